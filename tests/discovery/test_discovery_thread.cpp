// The browsing thread on the private test network: advertisements become the device tree,
// withdrawals take their kinds back out. One table of cases runs in two settings: services
// published here through DNS-SD (test_discovery_thread), and devices of korvel-sim's simulated
// network added and withdrawn through its control socket (test_discovery_sim).
#include "DnsSdTestKit.h"
#include "QDanteBrowsing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QScopeGuard>
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

namespace {

const int kDeadlineMs = 20000;

struct Service {
    QString kind; // arc, cmc, chan, safe, upgr, via
    quint16 port;
    QList<QByteArray> txt;
    QString channel = QString(); // chan: the part before the at sign; none gives a name without one
};

struct Device {
    QString name;
    QString host; // empty: any host that resolves (its name is then not checked)
    QList<Service> services;
};

struct Step {
    enum Kind { Advertise, Withdraw, AdvertiseAgain, Remove, Expect, Gone, NeverListed, Order, Settle };
    Kind kind;
    Device device;
    QString name;         // the device the step is about, or the prefix of Order
    QString service;      // Withdraw, AdvertiseAgain: arc, cmc, ... or chan:<channel>
    QStringList expected; // Expect: key=value of every entry (Name only when given); Order: names
};
using Script = QVector<Step>;

Step advertise(const Device& d)
{
    return {Step::Advertise, d, d.name, {}, {}};
}
Step withdraw(const QString& name, const QString& service)
{
    return {Step::Withdraw, {}, name, service, {}};
}
Step advertiseAgain(const QString& name, const QString& service)
{
    return {Step::AdvertiseAgain, {}, name, service, {}};
}
Step removeDevice(const QString& name)
{
    return {Step::Remove, {}, name, {}, {}};
}
// Waits until the device's entries are exactly these.
Step expect(const QString& name, const QStringList& entries)
{
    return {Step::Expect, {}, name, {}, entries};
}
// Waits until the device has left the tree.
Step gone(const QString& name)
{
    return {Step::Gone, {}, name, {}, {}};
}
// Once a device advertised later has been listed, these have not been.
Step neverListed(const QStringList& names)
{
    return {Step::NeverListed, {}, {}, {}, names};
}
// Waits until the devices whose names begin with the prefix are listed in this order.
Step order(const QString& prefix, const QStringList& names)
{
    return {Step::Order, {}, prefix, {}, names};
}
// Waits until a device advertised now has been listed: what was advertised before has been seen.
Step settle()
{
    return {Step::Settle, {}, {}, {}, {}};
}

const char* serviceType(const QString& kind)
{
    static const QMap<QString, const char*> types = {
        {"arc", "_netaudio-arc._udp"}, {"cmc", "_netaudio-cmc._udp"}, {"chan", "_netaudio-chan._udp"},
        {"safe", "_dante-safe._udp"},  {"upgr", "_dante-upgr._udp"},  {"via", "_netaudio-via._tcp"}};
    return types.value(kind);
}

QString serviceKey(const Service& s)
{
    return s.kind == QLatin1String("chan") ? QStringLiteral("chan:") + s.channel : s.kind;
}

// Where the cases advertise.
class TestNetwork
{
public:
    virtual ~TestNetwork() = default;
    virtual bool advertise(const QList<Device>& devices) = 0;
    virtual bool setAdvertised(const QString& name, const QString& service, bool on) = 0;
    virtual bool remove(const QString& name) = 0;
    // Returns once everything advertised so far is established on the network.
    virtual bool waitEstablished() = 0;
    // Whether it can send advertisements a well-behaved device would not (a channel without a
    // device part, a device name in two letter cases).
    virtual bool rawPublishing() const = 0;
};

// Services registered with DNSServiceRegister, host addresses with avahi-publish. Registrations
// run side by side: only waitEstablished() waits for them.
class PublishedNetwork : public TestNetwork
{
public:
    PublishedNetwork()
    {
        publisher.defaultHost = QStringLiteral("any-host.local");
        addHost(QStringLiteral("any-host"));
    }
    ~PublishedNetwork() override { qDeleteAll(hosts); }

    bool advertise(const QList<Device>& list) override
    {
        for (const Device& device : list) {
            if (!device.host.isEmpty() && !hosts.contains(device.host))
                addHost(device.host);
            devices.insert(device.name, device);
            for (const Service& s : device.services)
                if (!publish(device, s))
                    return false;
        }
        return true;
    }

    bool setAdvertised(const QString& name, const QString& service, bool on) override
    {
        for (const Service& s : devices.value(name).services) {
            if (serviceKey(s) != service)
                continue;
            if (on)
                return publish(devices.value(name), s);
            publisher.withdraw(refs.take(name + QLatin1Char('/') + service));
            return true;
        }
        return false;
    }

    bool remove(const QString& name) override
    {
        for (const Service& s : devices.take(name).services)
            publisher.withdraw(refs.take(name + QLatin1Char('/') + serviceKey(s)));
        return true;
    }

    bool waitEstablished() override
    {
        for (testkit::AddressPublisher* h : hosts)
            if (!h->waitEstablished(kDeadlineMs))
                return false;
        // Only the registrations still running: one withdrawn early may never be answered.
        return QTest::qWaitFor(
                   [this] {
                       for (DNSServiceRef ref : refs)
                           if (!publisher.isAnswered(ref))
                               return false;
                       return true;
                   },
                   kDeadlineMs) &&
               publisher.failed.isEmpty();
    }

    bool rawPublishing() const override { return true; }

private:
    void addHost(const QString& host)
    {
        hosts.insert(host, new testkit::AddressPublisher(host, QStringLiteral("127.0.0.%1").arg(10 + hosts.size())));
    }

    bool publish(const Device& device, const Service& s)
    {
        const QString instance = s.kind != QLatin1String("chan") ? device.name
                                 : s.channel.isEmpty()         ? device.name
                                                               : s.channel + QLatin1Char('@') + device.name;
        DNSServiceRef ref =
            publisher.publish(instance, serviceType(s.kind), s.port, s.txt,
                              device.host.isEmpty() ? QString() : device.host + QStringLiteral(".local"));
        if (!ref)
            return false;
        refs.insert(device.name + QLatin1Char('/') + serviceKey(s), ref);
        return true;
    }

    testkit::Publisher publisher;
    QMap<QString, testkit::AddressPublisher*> hosts;
    QMap<QString, Device> devices;
    QMap<QString, DNSServiceRef> refs; // "<device>/<service>"
};

// Devices of korvel-sim, through its control socket.
class SimulatedNetwork : public TestNetwork
{
public:
    // One command for all of them: the simulator establishes them side by side.
    bool advertise(const QList<Device>& list) override
    {
        QJsonArray all;
        for (const Device& device : list)
            all.append(describe(device));
        return command(QStringLiteral("add ") + QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact)));
    }

    bool setAdvertised(const QString& name, const QString& service, bool on) override
    {
        return command(QStringLiteral("%1 %2 %3").arg(on ? "advertise" : "withdraw", name, service));
    }

    bool remove(const QString& name) override { return command(QStringLiteral("remove ") + name); }

    bool waitEstablished() override { return true; } // each command answers once it is done

    bool rawPublishing() const override { return false; }

private:
    static QJsonObject describe(const Device& device)
    {
        QJsonArray services;
        for (const Service& s : device.services) {
            QJsonObject o{{"kind", s.kind}, {"port", int(s.port)}};
            QJsonArray txt;
            for (const QByteArray& t : s.txt)
                txt.append(QString::fromUtf8(t));
            o.insert(QStringLiteral("txt_raw"), txt);
            if (s.kind == QLatin1String("chan"))
                o.insert(QStringLiteral("channel"), s.channel);
            services.append(o);
        }
        QJsonObject d{{"name", device.name}, {"services", services}};
        if (!device.host.isEmpty())
            d.insert(QStringLiteral("host"), device.host);
        return d;
    }

    static bool command(const QString& line)
    {
        QLocalSocket s;
        s.connectToServer(qEnvironmentVariable("KORVEL_SIM_CONTROL"));
        if (!s.waitForConnected(kDeadlineMs))
            return false;
        s.write(line.toUtf8() + '\n');
        QByteArray answer;
        while (!answer.contains('\n') && s.waitForReadyRead(60000))
            answer += s.readAll();
        if (!answer.startsWith("OK"))
            qWarning("korvel-sim: %s: %s", qPrintable(line), answer.constData());
        return answer.startsWith("OK");
    }
};

QMap<QString, QString> entriesOf(const QStringList& pairs)
{
    QMap<QString, QString> out;
    for (const QString& p : pairs)
        out.insert(p.section(QLatin1Char('='), 0, 0), p.section(QLatin1Char('='), 1));
    return out;
}

// The mDNS query of a rediscovery: message id 0, no flags, the PTR questions of the media and
// the ConMon service types, nothing else.
QByteArray rediscoveryQuery()
{
    QByteArray q("\0\0\0\0\0\2\0\0\0\0\0\0", 12);
    for (const char* type : {"_netaudio-arc._udp.local", "_netaudio-cmc._udp.local"})
        q += testkit::Injector::name(QString::fromLatin1(type)) + QByteArray("\0\x0c\0\x01", 4);
    return q;
}

} // namespace

Q_DECLARE_METATYPE(Script)

class TestDiscoveryThread : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void discovery_data();
    void discovery();
    void rediscoverySendsQuery();
    void stopAndRestartOfObjects();

private:
    // The tree as the GUI thread would copy it, relative to the root.
    QMap<QString, QString> tree();
    // The entries of the device with that name (any letter case) below Device/<i>/; empty when
    // it is not listed.
    QMap<QString, QString> device(const QString& name);
    QStringList namesBeginningWith(const QString& prefix);
    void run(const Step& step);

    QDanteBrowsing* browsing = nullptr;
    TestNetwork* network = nullptr;
    int infos = 0;
    int infosAtLastChange = 0;
    QStringList errors;
    int sentinels = 0;
};

QMap<QString, QString> TestDiscoveryThread::tree()
{
    PaMap copy(QStringLiteral("copy"));
    browsing->getInfo(PaMapRef(&copy));
    return PaMapRef(&copy).toMap();
}

QMap<QString, QString> TestDiscoveryThread::device(const QString& name)
{
    const QMap<QString, QString> t = tree();
    QString prefix;
    for (auto it = t.begin(); it != t.end(); ++it)
        if (it.key().endsWith(QLatin1String("/Name")) && it.value().compare(name, Qt::CaseInsensitive) == 0)
            prefix = it.key().left(it.key().size() - 4);
    QMap<QString, QString> out;
    if (prefix.isEmpty())
        return out;
    for (auto it = t.lowerBound(prefix); it != t.end() && it.key().startsWith(prefix); ++it)
        out.insert(it.key().mid(prefix.size()), it.value());
    return out;
}

QStringList TestDiscoveryThread::namesBeginningWith(const QString& prefix)
{
    const QMap<QString, QString> t = tree();
    QStringList seen;
    const int count = t.value(QStringLiteral("Device/#Num")).toInt();
    for (int i = 0; i < count; ++i) {
        const QString name = t.value(QStringLiteral("Device/%1/Name").arg(i));
        if (name.startsWith(prefix, Qt::CaseInsensitive))
            seen << name;
    }
    return seen;
}

void TestDiscoveryThread::initTestCase()
{
    REQUIRE_TEST_NETWORK();
    if (qEnvironmentVariableIsSet("KORVEL_SIM_CONTROL")) {
        network = new SimulatedNetwork;
    } else {
        network = new PublishedNetwork;
        QVERIFY(network->waitEstablished());
    }
    browsing = new QDanteBrowsing;
    // Queued: the counts are kept by this thread only.
    connect(browsing, &QDanteBrowsing::infoSend, this, [this] { ++infos; });
    connect(browsing, &QDanteBrowsing::runError, this, [this](const QString& e) { errors << e; });
    browsing->start();
}

void TestDiscoveryThread::cleanupTestCase()
{
    if (browsing) {
        browsing->stop();
        QVERIFY(browsing->isFinished());
        delete browsing;
    }
    delete network;
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
}

void TestDiscoveryThread::run(const Step& step)
{
    if (step.kind != Step::Expect && step.kind != Step::Gone && step.kind != Step::Order)
        infosAtLastChange = infos;
    switch (step.kind) {
    case Step::Advertise:
        QVERIFY2(network->advertise({step.device}), qPrintable(step.name));
        break;
    case Step::Withdraw:
    case Step::AdvertiseAgain:
        QVERIFY2(network->setAdvertised(step.name, step.service, step.kind == Step::AdvertiseAgain),
                 qPrintable(step.name + QLatin1Char(' ') + step.service));
        break;
    case Step::Remove:
        QVERIFY(network->remove(step.name));
        break;
    case Step::Expect: {
        const QMap<QString, QString> expected = entriesOf(step.expected);
        auto actual = [&] {
            QMap<QString, QString> d = device(step.name);
            if (!expected.contains(QStringLiteral("Name")))
                d.remove(QStringLiteral("Name"));
            return d;
        };
        QTRY_COMPARE_WITH_TIMEOUT(actual(), expected, kDeadlineMs);
        // The main window is told of the change (the signal is queued, so it may come later).
        QTRY_VERIFY_WITH_TIMEOUT(infos > infosAtLastChange, kDeadlineMs);
        break;
    }
    case Step::Gone:
        QTRY_VERIFY_WITH_TIMEOUT(device(step.name).isEmpty(), kDeadlineMs);
        break;
    case Step::NeverListed:
        run(settle());
        for (const QString& name : step.expected)
            QVERIFY2(device(name).isEmpty(), qPrintable(name));
        break;
    case Step::Order:
        QTRY_COMPARE_WITH_TIMEOUT(namesBeginningWith(step.name), step.expected, kDeadlineMs);
        break;
    case Step::Settle: {
        QVERIFY(network->waitEstablished());
        const QString name = QStringLiteral("zz-sentinel-%1").arg(++sentinels);
        QVERIFY(network->advertise({{name, {}, {{"arc", 4440, {"mf=x"}}}}}));
        QTRY_VERIFY_WITH_TIMEOUT(!device(name).isEmpty(), kDeadlineMs);
        break;
    }
    }
}

void TestDiscoveryThread::discovery_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<bool>("raw"); // needs advertisements that korvel-sim does not send

    const QList<QByteArray> channel = {"id=1", "rate=48000", "enc=24", "default"};

    QTest::newRow("ConMon only") << Script{
        advertise({"CmOnly", "cmonly-host",
                   {{"cmc", 8800,
                     {"id=001dc1fffe0102ab", "process=1", "mf=Brenmoor", "model=_0000000000000002", "vid=Brenmoor",
                      "vba=239.254.3.4", "cmcp_vers=1.2.0", "channels=0x6000"}}}}),
        expect("CmOnly", {"Name=CmOnly", "DefaultName=cmonly-host", "RawType=4", "Type=CONMON", "Interface/#Num=1",
                          "Interface/0=CONMON", "ConMon/InstanceID=0x001DC1FFFE0102AB/1",
                          "ConMon/DeviceID=0x001DC1FFFE0102AB", "ConMon/VendorID=Brenmoor",
                          "ConMon/VendorBroadcastAddress=239.254.3.4", "ManufacturerID=Brenmoor",
                          "ModelID=_0000000000000002"})} << false;

    // ConMon's manufacturer id wins; its all-zero model id gives way to the media service's.
    QTest::newRow("media model when the ConMon model is zero") << Script{
        advertise({"ZeroModel", "zeromodel-host",
                   {{"arc", 4440,
                     {"arcp_vers=4.1.0", "arcp_min=4.0", "router_vers=4.1.2", "router_info=\"Box\" rev2", "mf=Acme",
                      "model=_0000000000000001", "router_debug=x"}},
                    {"cmc", 8800,
                     {"id=0x0000000000000007", "process=2", "mf=Brenmoor", "model=_0000000000000000", "vid=_0000",
                      "vba=0.0.0.0"}}}}),
        expect("ZeroModel", {"Name=ZeroModel", "DefaultName=zeromodel-host", "RawType=5", "Type=MEDIA|CONMON",
                             "Interface/#Num=1", "Interface/0=MEDIA|CONMON", "Media/RouterVersion=4.1.2",
                             "Media/ArcpVersion=4.1.0", "Media/ArcpMinVersion=4.0.0", "Media/RouterInfo=\"Box\" rev2",
                             "ConMon/InstanceID=0x0000000000000007/2", "ConMon/DeviceID=0x0000000000000007",
                             "ManufacturerID=Brenmoor", "ModelID=_0000000000000001"})} << false;

    QTest::newRow("port zero never creates a record") << Script{
        advertise({"PortZero", "portzero-host", {{"arc", 0, {"mf=Brenmoor"}}, {"cmc", 0, {"mf=Brenmoor", "process=1"}}}}),
        neverListed({"PortZero"})} << false;

    const QStringList withdrawnBoth = {"DefaultName=withdrawn-host", "RawType=5", "Type=MEDIA|CONMON",
                                       "Interface/#Num=1", "Interface/0=MEDIA|CONMON", "Media/RouterVersion=0.0.0",
                                       "Media/ArcpVersion=0.0.0", "Media/ArcpMinVersion=0.0.0",
                                       "ConMon/InstanceID=0x0000000000000000/3", "ConMon/DeviceID=0x0000000000000000",
                                       "ManufacturerID=Brenmoor", "ModelID=_0000000000000002"};
    QTest::newRow("kinds withdrawn and advertised again") << Script{
        advertise({"Withdrawn", "withdrawn-host",
                   {{"arc", 4440, {"mf=Brenmoor", "model=_0000000000000001"}},
                    {"cmc", 8800, {"mf=Brenmoor", "model=_0000000000000002", "process=3"}}}}),
        expect("Withdrawn", withdrawnBoth),
        withdraw("Withdrawn", "arc"),
        expect("Withdrawn", {"DefaultName=withdrawn-host", "RawType=4", "Type=CONMON", "Interface/#Num=1",
                             "Interface/0=CONMON", "ConMon/InstanceID=0x0000000000000000/3",
                             "ConMon/DeviceID=0x0000000000000000", "ManufacturerID=Brenmoor",
                             "ModelID=_0000000000000002"}),
        withdraw("Withdrawn", "cmc"),
        gone("Withdrawn"),
        advertiseAgain("Withdrawn", "arc"),
        expect("Withdrawn", {"DefaultName=withdrawn-host", "RawType=1", "Type=MEDIA", "Interface/#Num=1",
                             "Interface/0=MEDIA", "Media/RouterVersion=0.0.0", "Media/ArcpVersion=0.0.0",
                             "Media/ArcpMinVersion=0.0.0", "ManufacturerID=Brenmoor", "ModelID=_0000000000000001"}),
        advertiseAgain("Withdrawn", "cmc"),
        expect("Withdrawn", withdrawnBoth)} << false;

    QTest::newRow("names ordered without regard to case") << Script{
        advertise({"order-delta", {}, {{"arc", 4440, {"mf=Brenmoor"}}}}),
        advertise({"Order-Bravo", {}, {{"arc", 4440, {"mf=Brenmoor"}}}}),
        advertise({"order-alpha", {}, {{"arc", 4440, {"mf=Brenmoor"}}}}),
        advertise({"ORDER-charlie", {}, {{"arc", 4440, {"mf=Brenmoor"}}}}),
        advertise({"order-alpha2", {}, {{"arc", 4440, {"mf=Brenmoor"}}}}),
        order("order-", {"order-alpha", "order-alpha2", "Order-Bravo", "ORDER-charlie", "order-delta"})} << false;

    // The record keeps the spelling of whichever service it met first, so Name is not compared.
    QTest::newRow("one device in two letter cases") << Script{
        advertise({"case-merge", "casemerge-host", {{"arc", 4440, {"mf=Brenmoor"}}}}),
        advertise({"CASE-MERGE", "casemerge-host", {{"cmc", 8800, {"process=9"}}}}),
        expect("case-merge", {"DefaultName=casemerge-host", "RawType=5", "Type=MEDIA|CONMON", "Interface/#Num=1",
                              "Interface/0=MEDIA|CONMON", "Media/RouterVersion=0.0.0", "Media/ArcpVersion=0.0.0",
                              "Media/ArcpMinVersion=0.0.0", "ConMon/InstanceID=0x0000000000000000/9",
                              "ConMon/DeviceID=0x0000000000000000", "ManufacturerID=Brenmoor"})} << true;

    QTest::newRow("invalid values leave keys absent") << Script{
        advertise({"BadValues", "badvalues-host",
                   {{"arc", 4440, {"arcp_vers=x1", "mf=_0g", "model=TooLongModel", "router_vers=2"}},
                    {"cmc", 8800, {"id=12", "process=70000", "vba=1.2.3", "vid=_"}}}}),
        expect("BadValues", {"Name=BadValues", "DefaultName=badvalues-host", "RawType=5", "Type=MEDIA|CONMON",
                             "Interface/#Num=1", "Interface/0=MEDIA|CONMON", "Media/RouterVersion=2.0.0",
                             "Media/ArcpVersion=0.0.0", "Media/ArcpMinVersion=0.0.0",
                             "ConMon/InstanceID=0x0000000000000000/0", "ConMon/DeviceID=0x0000000000000000"}),
        advertise({"EmptyConMon", {}, {{"cmc", 8800, {}}}}),
        neverListed({"EmptyConMon"})} << false;

    QTest::newRow("other kinds") << Script{
        advertise({"Kinds", "kinds-host",
                   {{"safe", 8700, {"safe=3", "id=00112233445566ff", "process=4"}},
                    {"upgr", 8700, {"upgr=5", "id=0x1", "process=x"}},
                    {"via", 8708, {"id=a1b2c3d4", "process=6", "vers_min=1.0.0", "vers_curr=1.2.3"}},
                    {"chan", 4455, {"id=1", "rate=48000", "enc=16 24 32", "default"}, "ch1"}}}),
        expect("Kinds", {"Name=Kinds", "DefaultName=kinds-host", "RawType=58",
                         "Type=CHANNEL|SAFE_MODE|UPGRADE_MODE|VIA", "Interface/#Num=1",
                         "Interface/0=CHANNEL|SAFE_MODE|UPGRADE_MODE|VIA", "SafeMode/Version=3",
                         "UpgradeMode/Version=5", "Via/MinVersion=1.0.0", "Via/CurrVersion=1.2.3", "Via/Port=8708"}),
        // Dropped: via without vers_curr, a channel without "enc".
        advertise({"ViaBroken", {}, {{"via", 8708, {"id=a1b2c3d4", "process=6", "vers_min=1.0.0"}}}}),
        advertise({"ChanBroken", {}, {{"chan", 4455, {"id=1", "rate=48000"}, "ch1"}}}),
        neverListed({"ViaBroken", "ChanBroken"})} << false;

    QTest::newRow("channel name without at sign") << Script{
        advertise({"NoAtSign", {}, {{"chan", 4455, {"id=1", "rate=48000", "enc=24"}}}}),
        neverListed({"NoAtSign"})} << true;

    const QStringList chansEntries = {"Name=Chans", "DefaultName=chans-host", "Interface/#Num=1",
                                      "Media/RouterVersion=0.0.0", "Media/ArcpVersion=0.0.0",
                                      "Media/ArcpMinVersion=0.0.0", "ManufacturerID=Brenmoor"};
    QTest::newRow("channels of one device") << Script{
        advertise({"Chans", "chans-host",
                   {{"arc", 4440, {"mf=Brenmoor"}}, {"chan", 4455, channel, "In1"}, {"chan", 4455, channel, "In2"}}}),
        expect("Chans", chansEntries + QStringList{"RawType=3", "Type=MEDIA|CHANNEL", "Interface/0=MEDIA|CHANNEL"}),
        // One channel goes: the device still advertises the other.
        withdraw("Chans", "chan:In1"),
        settle(),
        expect("Chans", chansEntries + QStringList{"RawType=3", "Type=MEDIA|CHANNEL", "Interface/0=MEDIA|CHANNEL"}),
        withdraw("Chans", "chan:In2"),
        expect("Chans", chansEntries + QStringList{"RawType=1", "Type=MEDIA", "Interface/0=MEDIA"})} << false;

    QTest::newRow("device removed") << Script{
        advertise({"Leaving", "leaving-host",
                   {{"arc", 4440, {"mf=Brenmoor"}}, {"cmc", 8800, {"mf=Brenmoor", "process=5"}}}}),
        expect("Leaving", {"Name=Leaving", "DefaultName=leaving-host", "RawType=5", "Type=MEDIA|CONMON",
                           "Interface/#Num=1", "Interface/0=MEDIA|CONMON", "Media/RouterVersion=0.0.0",
                           "Media/ArcpVersion=0.0.0", "Media/ArcpMinVersion=0.0.0",
                           "ConMon/InstanceID=0x0000000000000000/5", "ConMon/DeviceID=0x0000000000000000",
                           "ManufacturerID=Brenmoor"}),
        removeDevice("Leaving"),
        gone("Leaving")} << false;
}

void TestDiscoveryThread::discovery()
{
    QFETCH(Script, script);
    QFETCH(bool, raw);
    if (raw && !network->rawPublishing())
        QSKIP("korvel-sim advertises well-formed names only");
    for (int i = 0; i < script.size() && !QTest::currentTestFailed();) {
        if (script[i].kind != Step::Advertise) {
            run(script[i++]);
            continue;
        }
        // Advertisements in a row go out together.
        QList<Device> batch;
        for (; i < script.size() && script[i].kind == Step::Advertise; ++i)
            batch << script[i].device;
        infosAtLastChange = infos;
        QVERIFY(network->advertise(batch));
    }
}

void TestDiscoveryThread::rediscoverySendsQuery()
{
    // Listen where the query goes: the mDNS group on the loopback interface.
    const int fd = testkit::mdnsSocket(SOCK_NONBLOCK);
    QVERIFY(fd >= 0);
    auto closeFd = qScopeGuard([fd] { ::close(fd); });
    QVERIFY(testkit::joinMdnsGroup(fd));

    // The interface is known once an answer has been accepted.
    run(settle());
    const QByteArray query = rediscoveryQuery();
    bool seen = false;
    auto receive = [&] {
        char buffer[9000];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            seen = seen || QByteArray(buffer, int(n)) == query;
        return seen;
    };
    const QString before = tree().value(QStringLiteral("Device/#Num"));
    QVERIFY(before.toInt() > 0);
    browsing->onRediscover();
    QTRY_VERIFY_WITH_TIMEOUT(receive(), kDeadlineMs);
    // The answers it draws are the devices already listed.
    QCOMPARE(tree().value(QStringLiteral("Device/#Num")), before);
}

void TestDiscoveryThread::stopAndRestartOfObjects()
{
    // A second thread object discovers the same network, and stop() ends it promptly.
    QDanteBrowsing second;
    second.start();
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
    QTRY_COMPARE_WITH_TIMEOUT(caseless(secondTree()), caseless(tree()), kDeadlineMs);
    QElapsedTimer t;
    t.start();
    second.stop();
    QVERIFY(second.isFinished());
    // The loop notices stop() within a step of at most a second; this only bounds a hang.
    QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
    second.stop(); // a second stop only finds nothing left to release
    // stop() right after start() must not be lost.
    QDanteBrowsing third;
    third.start();
    third.stop();
    QVERIFY(third.isFinished());
}

QTEST_GUILESS_MAIN(TestDiscoveryThread)
#include "test_discovery_thread.moc"
