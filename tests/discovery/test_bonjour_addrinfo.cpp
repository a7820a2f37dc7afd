// The address resolver on the private test network: published hosts answer, missing ones end
// with an empty address after the 500 ms time-out, a new query replaces the running one. On each
// look-up backend.
#include "BonjourAddrInfo.h"
#include "DnsSdTestKit.h"

#include <QSignalSpy>
#include <QtTest>

#include <csignal>
#include <sys/socket.h>

using testkit::AddressPublisher;

namespace {

BonjourAddrInfo::Backend backendUnderTest()
{
    QFETCH_GLOBAL(QString, backend);
    return backend == QLatin1String("avahi") ? BonjourAddrInfo::Backend::Avahi
                                             : BonjourAddrInfo::Backend::DnsSd;
}

// Returns once a time-out started now has answered: one that a resolver started earlier would
// have given by then too. Waiting for this rather than for a length of time keeps the checks
// that nothing more arrives meaningful on a busy machine.
void waitPastTimeOut()
{
    BonjourAddrInfo reference(nullptr, backendUnderTest());
    QSignalSpy answered(&reference, &BonjourAddrInfo::addrReceived);
    QVERIFY(reference.query(QStringLiteral("nobody-at-all.local."), false));
    QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 1, 20000);
}

// Whether a query of our own has seen the host's address withdrawn.
struct WithdrawalWatch {
    static void DNSSD_API reply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err,
                                const char*, uint16_t, uint16_t, uint16_t, const void*, uint32_t, void* context)
    {
        if (err == kDNSServiceErr_NoError && !(flags & kDNSServiceFlagsAdd))
            static_cast<WithdrawalWatch*>(context)->withdrawn = true;
    }
    explicit WithdrawalWatch(const char* host)
    {
        if (DNSServiceQueryRecord(&ref, 0, 0, host, kDNSServiceType_A, kDNSServiceClass_IN, &reply, this) ==
            kDNSServiceErr_NoError) {
            notifier = new QSocketNotifier(DNSServiceRefSockFD(ref), QSocketNotifier::Read);
            QObject::connect(notifier, &QSocketNotifier::activated, [this] { DNSServiceProcessResult(ref); });
        } else {
            ref = nullptr;
        }
    }
    ~WithdrawalWatch()
    {
        delete notifier;
        if (ref)
            DNSServiceRefDeallocate(ref);
    }
    DNSServiceRef ref = nullptr;
    QSocketNotifier* notifier = nullptr;
    bool withdrawn = false;
};

} // namespace

class TestBonjourAddrInfo : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase_data();
    void initTestCase();
    void cleanupTestCase() { qDeleteAll(hosts); }
    void publishedHostAnswers();
    void unansweredQueryEndsEmpty_data();
    void unansweredQueryEndsEmpty();
    void newQueryReplacesRunningOne_data();
    void newQueryReplacesRunningOne();
    void queryFromInsideAnswer();
    void withdrawnAddressIsSilent();
    void failedProcessingTurnsNotifierOff();

private:
    QList<AddressPublisher*> hosts;
};

void TestBonjourAddrInfo::initTestCase_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("dns_sd") << QStringLiteral("dns_sd");
#ifdef TRELLIS_QBONJOUR_HAVE_AVAHI
    QTest::newRow("avahi") << QStringLiteral("avahi");
#endif
}

void TestBonjourAddrInfo::initTestCase()
{
    REQUIRE_TEST_NETWORK();
    qRegisterMetaType<DNSServiceErrorType>("DNSServiceErrorType");
    hosts << new AddressPublisher(QStringLiteral("box-one"), QStringLiteral("10.20.30.41"));
    hosts << new AddressPublisher(QStringLiteral("box-two"), QStringLiteral("10.20.30.42"));
    for (AddressPublisher* h : hosts)
        QVERIFY(h->waitEstablished());
}

void TestBonjourAddrInfo::publishedHostAnswers()
{
    BonjourAddrInfo resolver(nullptr, backendUnderTest());
    QSignalSpy answers(&resolver, &BonjourAddrInfo::addrReceived);
    QSignalSpy errors(&resolver, &BonjourAddrInfo::error);
    QElapsedTimer t;
    t.start();
    QVERIFY(resolver.query(QStringLiteral("box-one.local."), false));
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 2000);
    QCOMPARE(answers.at(0).at(0).toString(), QStringLiteral("box-one"));
    QCOMPARE(answers.at(0).at(1).toString(), QStringLiteral("10.20.30.41")); // an address, so before the time-out
    // The answer stopped the time-out: nothing more arrives.
    waitPastTimeOut();
    QCOMPARE(answers.size(), 1);
    QVERIFY(errors.isEmpty());
}

void TestBonjourAddrInfo::unansweredQueryEndsEmpty_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("timesOut"); // ends with the time-out rather than an error answer
    QTest::newRow("missing host") << "nobody-here.local." << "nobody-here" << true;
    QTest::newRow("name without dot") << "plainname" << "plainname" << false;
}

void TestBonjourAddrInfo::unansweredQueryEndsEmpty()
{
    QFETCH(QString, host);
    QFETCH(QString, name);
    QFETCH(bool, timesOut);
    BonjourAddrInfo resolver(nullptr, backendUnderTest());
    QSignalSpy answers(&resolver, &BonjourAddrInfo::addrReceived);
    QElapsedTimer t;
    t.start();
    QVERIFY(resolver.query(host, false));
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 3000);
    const qint64 elapsed = t.elapsed();
    QCOMPARE(answers.at(0).at(0).toString(), name);
    QVERIFY(answers.at(0).at(1).toString().isEmpty());
    // A coarse 500 ms timer may fire up to 5 % early.
    if (timesOut)
        QVERIFY2(elapsed >= 470, qPrintable(QString::number(elapsed)));
    waitPastTimeOut();
    QCOMPARE(answers.size(), 1);
}

void TestBonjourAddrInfo::newQueryReplacesRunningOne_data()
{
    QTest::addColumn<QString>("replaced");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ip");
    QTest::newRow("answering host") << "box-one.local." << "box-two.local." << "box-two" << "10.20.30.42";
    // Its time-out does not fire for the old name either.
    QTest::newRow("missing host") << "nobody-here.local." << "box-one.local." << "box-one" << "10.20.30.41";
}

void TestBonjourAddrInfo::newQueryReplacesRunningOne()
{
    QFETCH(QString, replaced);
    QFETCH(QString, host);
    QFETCH(QString, name);
    QFETCH(QString, ip);
    BonjourAddrInfo resolver(nullptr, backendUnderTest());
    QSignalSpy answers(&resolver, &BonjourAddrInfo::addrReceived);
    QVERIFY(resolver.query(replaced, false));
    QVERIFY(resolver.query(host, false));
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 2000);
    waitPastTimeOut();
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.at(0).at(0).toString(), name);
    QCOMPARE(answers.at(0).at(1).toString(), ip);
}

void TestBonjourAddrInfo::queryFromInsideAnswer()
{
    // The main window asks for the next row from inside the answer of the previous one.
    BonjourAddrInfo resolver(nullptr, backendUnderTest());
    QStringList order = {QStringLiteral("box-two.local."), QStringLiteral("nobody-here.local."),
                         QStringLiteral("box-one.local.")};
    QList<QPair<QString, QString>> got;
    connect(&resolver, &BonjourAddrInfo::addrReceived, this, [&](const QString& name, const QString& ip) {
        got << qMakePair(name, ip);
        if (!order.isEmpty())
            QVERIFY(resolver.query(order.takeFirst(), false));
    });
    QVERIFY(resolver.query(QStringLiteral("box-one.local."), false));
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), 4, 5000);
    waitPastTimeOut();
    QCOMPARE(got.size(), 4);
    QCOMPARE(got.at(0), qMakePair(QStringLiteral("box-one"), QStringLiteral("10.20.30.41")));
    QCOMPARE(got.at(1), qMakePair(QStringLiteral("box-two"), QStringLiteral("10.20.30.42")));
    QCOMPARE(got.at(2), qMakePair(QStringLiteral("nobody-here"), QString()));
    QCOMPARE(got.at(3), qMakePair(QStringLiteral("box-one"), QStringLiteral("10.20.30.41")));
}

void TestBonjourAddrInfo::withdrawnAddressIsSilent()
{
    AddressPublisher leaving(QStringLiteral("box-leaving"), QStringLiteral("10.20.30.43"));
    QVERIFY(leaving.waitEstablished());
    BonjourAddrInfo resolver(nullptr, backendUnderTest());
    QSignalSpy answers(&resolver, &BonjourAddrInfo::addrReceived);
    QVERIFY(resolver.query(QStringLiteral("box-leaving.local."), true));
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 2000);
    QCOMPARE(answers.at(0).at(1).toString(), QStringLiteral("10.20.30.43"));
    WithdrawalWatch watch("box-leaving.local.");
    QVERIFY(watch.ref);
    leaving.stop(); // the record is withdrawn with a goodbye
    QTRY_VERIFY_WITH_TIMEOUT(watch.withdrawn, 20000);
    waitPastTimeOut();
    QCOMPARE(answers.size(), 1);
}

void TestBonjourAddrInfo::failedProcessingTurnsNotifierOff()
{
    if (backendUnderTest() != BonjourAddrInfo::Backend::DnsSd)
        QSKIP("the dns_sd library's own socket");
    // The library's socket at end of file: every read fails, and the socket stays readable.
    std::signal(SIGPIPE, SIG_IGN); // the library's side may still write to it
    BonjourAddrInfo resolver(nullptr, BonjourAddrInfo::Backend::DnsSd);
    QSignalSpy answers(&resolver, &BonjourAddrInfo::addrReceived);
    QSignalSpy errors(&resolver, &BonjourAddrInfo::error);
    QVERIFY(resolver.query(QStringLiteral("nobody-here.local."), false));
    QSocketNotifier* notifier = resolver.findChild<QSocketNotifier*>();
    QVERIFY(notifier);
    QCOMPARE(::shutdown(int(notifier->socket()), SHUT_RD), 0);
    // The query still ends with its time-out, after one failure rather than one per turn of the
    // event loop.
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 20000);
    QVERIFY(answers.at(0).at(1).toString().isEmpty());
    QCOMPARE(errors.size(), 1);
    QVERIFY(!notifier->isEnabled());
    // A new query has a working socket again.
    QVERIFY(resolver.query(QStringLiteral("box-one.local."), false));
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 20000);
    QCOMPARE(answers.at(1).at(1).toString(), QStringLiteral("10.20.30.41"));
}

QTEST_GUILESS_MAIN(TestBonjourAddrInfo)
#include "test_bonjour_addrinfo.moc"
