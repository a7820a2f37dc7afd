// Without a DNS-SD service to talk to: the browsing thread reports its set-up failure once and
// ends, and the address resolver refuses the query.
#include "BonjourAddrInfo.h"
#include "QDanteBrowsing.h"

#include <QAbstractEventDispatcher>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QtTest>

class TestDiscoveryNoDnsSd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { qRegisterMetaType<DNSServiceErrorType>("DNSServiceErrorType"); }
    void browsingThreadReportsStartFailure();
    void resolverRefusesQuery();
};

void TestDiscoveryNoDnsSd::browsingThreadReportsStartFailure()
{
    QDanteBrowsing browsing;
    QSignalSpy errors(&browsing, &QDanteBrowsing::runError);
    QSignalSpy info(&browsing, &QDanteBrowsing::infoSend);
    browsing.start();
    QVERIFY(browsing.wait(10000)); // the thread ends by itself
    QCoreApplication::processEvents();
    QCOMPARE(errors.size(), 1);
    const QString text = errors.at(0).at(0).toString();
    QVERIFY2(text.startsWith(QLatin1String("db_browse_start_config: ")), qPrintable(text));
    QVERIFY2(text.endsWith(QLatin1String("(0x000c=DNSSDFAIL)")), qPrintable(text));
    QVERIFY(info.isEmpty());
    browsing.onRediscover(); // nothing left to ask
    browsing.stop();         // only releases what is left
    browsing.stop();
    QVERIFY(browsing.isFinished());
}

void TestDiscoveryNoDnsSd::resolverRefusesQuery()
{
    BonjourAddrInfo resolver;
    QSignalSpy answers(&resolver, &BonjourAddrInfo::addrReceived);
    QSignalSpy errors(&resolver, &BonjourAddrInfo::error);
    QVERIFY(!resolver.query(QStringLiteral("box-one.local."), false));
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.at(0).at(0).value<DNSServiceErrorType>() != kDNSServiceErr_NoError);
    // Nothing is left that could answer later: no time-out armed, no socket watched.
    QVERIFY(QAbstractEventDispatcher::instance()->registeredTimers(&resolver).isEmpty());
    QVERIFY(!resolver.findChild<QSocketNotifier*>());
    QCoreApplication::processEvents();
    QVERIFY(answers.isEmpty());
}

int main(int argc, char** argv)
{
    // Before anything connects: the bus (and with it the DNS-SD service) is out of reach.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/korvel-test-bus");
    QCoreApplication app(argc, argv);
    TestDiscoveryNoDnsSd test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_discovery_nodnssd.moc"
