// The browsing thread on the private test network: services published here through DNS-SD
// become the device tree, and withdrawals take their kinds back out.
#include "DnsSdTestKit.h"
#include "QDanteBrowsing.h"

#include <QSignalSpy>
#include <QtTest>

using testkit::Publisher;

namespace {

const char* const kMedia = "_netaudio-arc._udp";
const char* const kConMon = "_netaudio-cmc._udp";

} // namespace

class TestDiscoveryThread : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init() { clock.start(); }
    void cleanup() { qInfo("%s: %lld ms", QTest::currentTestFunction(), clock.elapsed()); }
    void conmonOnlyDevice();
    void mediaModelWhenConMonModelIsZero();
    void portZeroNeverCreatesRecord();
    void withdrawingKinds();
    void nameOrderIgnoresCase();
    void invalidValuesLeaveKeysAbsent();
    void otherKinds();
    void channelsOfOneDevice();
    void rediscoverKeepsDevices();
    void stopAndRestartOfObjects();

private:
    // The tree as the GUI thread would copy it, relative to the root.
    QMap<QString, QString> tree();
    // "Device/<i>" of the device with that name, or empty.
    QString devicePath(const QString& name);
    QMap<QString, QString> device(const QString& name);

    QElapsedTimer clock;
    QDanteBrowsing* browsing = nullptr;
    Publisher publisher;
    // Resolving needs the SRV target's address: every service names one of these hosts.
    QList<testkit::AddressPublisher*> hosts;
};

QMap<QString, QString> TestDiscoveryThread::tree()
{
    PaMap copy(QStringLiteral("copy"));
    browsing->getInfo(PaMapRef(&copy));
    return PaMapRef(&copy).toMap();
}

QString TestDiscoveryThread::devicePath(const QString& name)
{
    const QMap<QString, QString> t = tree();
    for (auto it = t.begin(); it != t.end(); ++it)
        if (it.key().endsWith(QLatin1String("/Name")) && it.value().compare(name, Qt::CaseInsensitive) == 0)
            return it.key().left(it.key().size() - 5);
    return QString();
}

QMap<QString, QString> TestDiscoveryThread::device(const QString& name)
{
    QMap<QString, QString> out;
    const QMap<QString, QString> t = tree();
    QString prefix;
    for (auto it = t.begin(); it != t.end(); ++it)
        if (it.key().endsWith(QLatin1String("/Name")) && it.value().compare(name, Qt::CaseInsensitive) == 0)
            prefix = it.key().left(it.key().size() - 4);
    if (prefix.isEmpty())
        return out;
    for (auto it = t.begin(); it != t.end(); ++it)
        if (it.key().startsWith(prefix))
            out.insert(it.key().mid(prefix.size()), it.value());
    return out;
}

void TestDiscoveryThread::initTestCase()
{
    REQUIRE_TEST_NETWORK();
    const QStringList names = {"dev-host", "cm-host", "zm-host"};
    for (int i = 0; i < names.size(); ++i) {
        hosts << new testkit::AddressPublisher(names[i], QStringLiteral("127.0.0.%1").arg(10 + i));
        QVERIFY(hosts.last()->waitEstablished());
    }
    publisher.defaultHost = QStringLiteral("dev-host.local");
    browsing = new QDanteBrowsing;
    QSignalSpy errors(browsing, &QDanteBrowsing::runError);
    browsing->start();
    QTest::qWait(200);
    QVERIFY2(errors.isEmpty(), errors.isEmpty() ? "" : qPrintable(errors.first().first().toString()));
    QVERIFY(browsing->isRunning());
}

void TestDiscoveryThread::cleanupTestCase()
{
    if (!browsing)
        return;
    browsing->stop();
    QVERIFY(browsing->isFinished());
    delete browsing;
    qDeleteAll(hosts);
}

void TestDiscoveryThread::conmonOnlyDevice()
{
    QSignalSpy info(browsing, &QDanteBrowsing::infoSend);
    publisher.publish(QStringLiteral("CmOnly"), kConMon, 8800,
                      {"id=001dc1fffe0102ab", "process=1", "mf=Brenmoor", "model=_0000000000000002",
                       "vid=Brenmoor", "vba=239.254.3.4", "cmcp_vers=1.2.0", "channels=0x6000"},
                      QStringLiteral("cm-host.local"));
    QTRY_VERIFY_WITH_TIMEOUT(!device(QStringLiteral("CmOnly")).isEmpty(), 10000);
    QVERIFY(!info.isEmpty());
    const QMap<QString, QString> expected = {
        {"Name", "CmOnly"},
        {"DefaultName", "cm-host"},
        {"RawType", "4"},
        {"Type", "CONMON"},
        {"Interface/#Num", "1"},
        {"Interface/0", "CONMON"},
        {"ConMon/InstanceID", "0x001DC1FFFE0102AB/1"},
        {"ConMon/DeviceID", "0x001DC1FFFE0102AB"},
        {"ConMon/VendorID", "Brenmoor"},
        {"ConMon/VendorBroadcastAddress", "239.254.3.4"},
        {"ManufacturerID", "Brenmoor"},
        {"ModelID", "_0000000000000002"},
    };
    QCOMPARE(device(QStringLiteral("CmOnly")), expected);
    QVERIFY(tree().contains(QStringLiteral("Device/#Num")));
}

void TestDiscoveryThread::mediaModelWhenConMonModelIsZero()
{
    publisher.publish(QStringLiteral("ZeroModel"), kMedia, 4440,
                      {"arcp_vers=4.1.0", "arcp_min=4.0", "router_vers=4.1.2", "router_info=\"Box\" rev2",
                       "mf=Acme", "model=_0000000000000001", "router_debug=x"},
                      QStringLiteral("zm-host.local"));
    publisher.publish(QStringLiteral("ZeroModel"), kConMon, 8800,
                      {"id=0x0000000000000007", "process=2", "mf=Brenmoor", "model=_0000000000000000",
                       "vid=_0000", "vba=0.0.0.0"},
                      QStringLiteral("zm-host.local"));
    QTRY_COMPARE_WITH_TIMEOUT(device(QStringLiteral("ZeroModel")).value(QStringLiteral("RawType")),
                              QStringLiteral("5"), 10000);
    const QMap<QString, QString> d = device(QStringLiteral("ZeroModel"));
    QCOMPARE(d.value("Type"), QStringLiteral("MEDIA|CONMON"));
    QCOMPARE(d.value("Interface/0"), QStringLiteral("MEDIA|CONMON"));
    QCOMPARE(d.value("ModelID"), QStringLiteral("_0000000000000001"));    // from the media service
    QCOMPARE(d.value("ManufacturerID"), QStringLiteral("Brenmoor"));      // ConMon's wins
    QCOMPARE(d.value("Media/ArcpVersion"), QStringLiteral("4.1.0"));
    QCOMPARE(d.value("Media/ArcpMinVersion"), QStringLiteral("4.0.0"));
    QCOMPARE(d.value("Media/RouterVersion"), QStringLiteral("4.1.2"));
    QCOMPARE(d.value("Media/RouterInfo"), QStringLiteral("\"Box\" rev2"));
    QCOMPARE(d.value("ConMon/InstanceID"), QStringLiteral("0x0000000000000007/2"));
    QVERIFY(!d.contains("ConMon/VendorID"));               // all zero
    QVERIFY(!d.contains("ConMon/VendorBroadcastAddress")); // 0
    QVERIFY(!d.contains("LocalHostType"));                 // everything arrives on network 0
    QCOMPARE(d.value("DefaultName"), QStringLiteral("zm-host"));
}

void TestDiscoveryThread::portZeroNeverCreatesRecord()
{
    publisher.publish(QStringLiteral("PortZero"), kMedia, 0, {"mf=Brenmoor"});
    publisher.publish(QStringLiteral("PortZero"), kConMon, 0, {"mf=Brenmoor", "process=1"});
    // A device published after them shows that their advertisements have been handled.
    publisher.publish(QStringLiteral("PortZeroSentinel"), kMedia, 4440, {"mf=Brenmoor"});
    QTRY_VERIFY_WITH_TIMEOUT(!devicePath(QStringLiteral("PortZeroSentinel")).isEmpty(), 10000);
    QTest::qWait(500);
    QVERIFY(devicePath(QStringLiteral("PortZero")).isEmpty());
}

void TestDiscoveryThread::withdrawingKinds()
{
    DNSServiceRef media = publisher.publish(QStringLiteral("Withdrawn"), kMedia, 4440,
                                            {"mf=Brenmoor", "model=_0000000000000001"});
    DNSServiceRef conmon = publisher.publish(QStringLiteral("Withdrawn"), kConMon, 8800,
                                             {"mf=Brenmoor", "model=_0000000000000002", "process=3"});
    QTRY_COMPARE_WITH_TIMEOUT(device(QStringLiteral("Withdrawn")).value("Type"),
                              QStringLiteral("MEDIA|CONMON"), 10000);
    publisher.withdraw(media);
    QTRY_COMPARE_WITH_TIMEOUT(device(QStringLiteral("Withdrawn")).value("Type"), QStringLiteral("CONMON"),
                              10000);
    const QMap<QString, QString> d = device(QStringLiteral("Withdrawn"));
    QCOMPARE(d.value("RawType"), QStringLiteral("4"));
    QCOMPARE(d.value("ModelID"), QStringLiteral("_0000000000000002"));
    QVERIFY(!d.contains("Media/ArcpVersion"));
    publisher.withdraw(conmon);
    QTRY_VERIFY_WITH_TIMEOUT(devicePath(QStringLiteral("Withdrawn")).isEmpty(), 10000);
}

void TestDiscoveryThread::nameOrderIgnoresCase()
{
    const QStringList names = {"order-delta", "Order-Bravo", "order-alpha", "ORDER-charlie",
                               "order-alpha2"};
    for (const QString& n : names)
        publisher.publish(n, kMedia, 4440, {"mf=Brenmoor"});
    // The same device announced in another letter case by another kind.
    publisher.publish(QStringLiteral("ORDER-ALPHA"), kConMon, 8800, {"process=9"});
    auto ordered = [this] {
        QStringList seen;
        const QMap<QString, QString> t = tree();
        const int count = t.value(QStringLiteral("Device/#Num")).toInt();
        for (int i = 0; i < count; ++i) {
            const QString name = t.value(QStringLiteral("Device/%1/Name").arg(i));
            if (name.startsWith(QLatin1String("order-"), Qt::CaseInsensitive))
                seen << name;
        }
        return seen;
    };
    QTRY_COMPARE_WITH_TIMEOUT(ordered().size(), 5, 10000);
    // "order-alpha" keeps the spelling of whichever of its two services was resolved first.
    QStringList seen = ordered();
    QVERIFY(seen.at(0) == QLatin1String("order-alpha") || seen.at(0) == QLatin1String("ORDER-ALPHA"));
    seen[0] = QStringLiteral("order-alpha");
    QCOMPARE(seen, QStringList({"order-alpha", "order-alpha2", "Order-Bravo", "ORDER-charlie", "order-delta"}));
    QTRY_COMPARE_WITH_TIMEOUT(device(QStringLiteral("order-alpha")).value("Type"),
                              QStringLiteral("MEDIA|CONMON"), 10000);

    // Every index below #Num is present and nothing beyond it.
    const QMap<QString, QString> t = tree();
    const int count = t.value(QStringLiteral("Device/#Num")).toInt();
    for (int i = 0; i < count; ++i)
        QVERIFY(t.contains(QStringLiteral("Device/%1/Name").arg(i)));
    QVERIFY(!t.contains(QStringLiteral("Device/%1/Name").arg(count)));
}

void TestDiscoveryThread::invalidValuesLeaveKeysAbsent()
{
    publisher.publish(QStringLiteral("BadValues"), kMedia, 4440,
                      {"arcp_vers=x1", "mf=_0g", "model=TooLongModel", "router_vers=2"});
    publisher.publish(QStringLiteral("BadValues"), kConMon, 8800,
                      {"id=12", "process=70000", "vba=1.2.3", "vid=_"});
    QTRY_COMPARE_WITH_TIMEOUT(device(QStringLiteral("BadValues")).value("RawType"), QStringLiteral("5"),
                              10000);
    const QMap<QString, QString> d = device(QStringLiteral("BadValues"));
    QCOMPARE(d.value("Media/ArcpVersion"), QStringLiteral("0.0.0")); // not taken
    QCOMPARE(d.value("Media/RouterVersion"), QStringLiteral("2.0.0"));
    QVERIFY(!d.contains("ManufacturerID"));
    QVERIFY(!d.contains("ModelID"));
    QVERIFY(!d.contains("Media/RouterInfo"));
    QCOMPARE(d.value("ConMon/InstanceID"), QStringLiteral("0x0000000000000000/0"));
    QVERIFY(!d.contains("ConMon/VendorBroadcastAddress"));
    QVERIFY(!d.contains("ConMon/VendorID"));

    // A ConMon advertisement with an empty TXT record is dropped.
    publisher.publish(QStringLiteral("EmptyConMon"), kConMon, 8800, {});
    publisher.publish(QStringLiteral("EmptyConMonSentinel"), kConMon, 8800, {"process=1"});
    QTRY_VERIFY_WITH_TIMEOUT(!devicePath(QStringLiteral("EmptyConMonSentinel")).isEmpty(), 10000);
    QTest::qWait(300);
    QVERIFY(devicePath(QStringLiteral("EmptyConMon")).isEmpty());
}

void TestDiscoveryThread::otherKinds()
{
    publisher.publish(QStringLiteral("Kinds"), "_dante-safe._udp", 8700,
                      {"safe=3", "id=00112233445566ff", "process=4"});
    publisher.publish(QStringLiteral("Kinds"), "_dante-upgr._udp", 8700, {"upgr=5", "id=0x1", "process=x"});
    publisher.publish(QStringLiteral("Kinds"), "_netaudio-via._tcp", 8708,
                      {"id=a1b2c3d4", "process=6", "vers_min=1.0.0", "vers_curr=1.2.3"});
    publisher.publish(QStringLiteral("ch1@Kinds"), "_netaudio-chan._udp", 4455,
                      {"id=1", "rate=48000", "enc=16 24 32", "default"});
    // Dropped: via without vers_curr, a channel without "enc", a channel name without "@".
    publisher.publish(QStringLiteral("ViaBroken"), "_netaudio-via._tcp", 8708,
                      {"id=a1b2c3d4", "process=6", "vers_min=1.0.0"});
    publisher.publish(QStringLiteral("ch1@ChanBroken"), "_netaudio-chan._udp", 4455, {"id=1", "rate=48000"});
    publisher.publish(QStringLiteral("NoAtSign"), "_netaudio-chan._udp", 4455,
                      {"id=1", "rate=48000", "enc=24"});
    QTRY_COMPARE_WITH_TIMEOUT(device(QStringLiteral("Kinds")).value("RawType"), QStringLiteral("58"), 10000);
    const QMap<QString, QString> d = device(QStringLiteral("Kinds"));
    QCOMPARE(d.value("Type"), QStringLiteral("CHANNEL|SAFE_MODE|UPGRADE_MODE|VIA"));
    QCOMPARE(d.value("SafeMode/Version"), QStringLiteral("3"));
    QCOMPARE(d.value("UpgradeMode/Version"), QStringLiteral("5"));
    QCOMPARE(d.value("Via/MinVersion"), QStringLiteral("1.0.0"));
    QCOMPARE(d.value("Via/CurrVersion"), QStringLiteral("1.2.3"));
    QCOMPARE(d.value("Via/Port"), QStringLiteral("8708"));
    QVERIFY(!d.contains("ManufacturerID")); // neither MEDIA nor CONMON
    QVERIFY(!d.contains("ConMon/InstanceID"));
    QTest::qWait(500);
    QVERIFY(devicePath(QStringLiteral("ViaBroken")).isEmpty());
    QVERIFY(devicePath(QStringLiteral("ChanBroken")).isEmpty());
    QVERIFY(devicePath(QStringLiteral("NoAtSign")).isEmpty());
}

void TestDiscoveryThread::channelsOfOneDevice()
{
    const QList<QByteArray> txt = {"id=1", "rate=48000", "enc=24", "default"};
    publisher.publish(QStringLiteral("Chans"), kMedia, 4440, {"mf=Brenmoor"});
    DNSServiceRef ch1 = publisher.publish(QStringLiteral("In 1@Chans"), "_netaudio-chan._udp", 4455, txt);
    DNSServiceRef ch2 = publisher.publish(QStringLiteral("In 2@Chans"), "_netaudio-chan._udp", 4455, txt);
    DNSServiceRef sentinel = publisher.publish(QStringLiteral("ChansSentinel"), kMedia, 4440, {"mf=x"});
    QTRY_COMPARE_WITH_TIMEOUT(device(QStringLiteral("Chans")).value("Type"), QStringLiteral("MEDIA|CHANNEL"),
                              10000);
    QTRY_VERIFY_WITH_TIMEOUT(!devicePath(QStringLiteral("ChansSentinel")).isEmpty(), 10000);
    // One channel goes (the sentinel with it, to know when the withdrawals have arrived): the
    // device still advertises the other.
    publisher.withdraw(ch1);
    publisher.withdraw(sentinel);
    QTRY_VERIFY_WITH_TIMEOUT(devicePath(QStringLiteral("ChansSentinel")).isEmpty(), 10000);
    QTest::qWait(200);
    QCOMPARE(device(QStringLiteral("Chans")).value("Type"), QStringLiteral("MEDIA|CHANNEL"));
    publisher.withdraw(ch2);
    QTRY_COMPARE_WITH_TIMEOUT(device(QStringLiteral("Chans")).value("Type"), QStringLiteral("MEDIA"), 10000);
}

void TestDiscoveryThread::rediscoverKeepsDevices()
{
    const QString before = tree().value(QStringLiteral("Device/#Num"));
    QVERIFY(before.toInt() > 0);
    browsing->onRediscover();
    browsing->onRediscover();
    QTest::qWait(300);
    QCOMPARE(tree().value(QStringLiteral("Device/#Num")), before);
}

void TestDiscoveryThread::stopAndRestartOfObjects()
{
    // A second thread object discovers the same network, and stop() ends it promptly.
    QDanteBrowsing second;
    QSignalSpy info(&second, &QDanteBrowsing::infoSend);
    second.start();
    QTRY_VERIFY_WITH_TIMEOUT(!info.isEmpty(), 10000);
    auto secondTree = [&second] {
        PaMap copy(QStringLiteral("copy"));
        second.getInfo(PaMapRef(&copy));
        return PaMapRef(&copy).toMap();
    };
    // The same tree, but for the letter case of a name that two kinds announce differently:
    // the record keeps the name of whichever service it met first.
    auto caseless = [](QMap<QString, QString> t) {
        for (auto it = t.begin(); it != t.end(); ++it)
            if (it.key().endsWith(QLatin1String("/Name")))
                it.value() = it.value().toLower();
        return t;
    };
    QTRY_COMPARE_WITH_TIMEOUT(caseless(secondTree()), caseless(tree()), 10000);
    QElapsedTimer t;
    t.start();
    second.stop();
    QVERIFY(second.isFinished());
    qInfo("stop() took %lld ms", t.elapsed());
    second.stop(); // a second stop only finds nothing left to release
    // stop() right after start() must not be lost.
    QDanteBrowsing third;
    third.start();
    third.stop();
    QVERIFY(third.isFinished());
}

QTEST_GUILESS_MAIN(TestDiscoveryThread)
#include "test_discovery_thread.moc"
