// The simulator as a program on the private test network (scripts/netns-run --sim): its devices
// seen through avahi-daemon with avahi-browse, getent and the dns_sd interface, changed at run
// time through its control socket, and its ConMon server on the port it reports.
#include "RawConMonClient.h"

#include "BoxFrame.h"
#include "DeviceDescription.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSocketNotifier>
#include <QtTest>

#include <arpa/inet.h>
#include <dns_sd.h>
#include <sys/select.h>

#include <memory>
#include <vector>

using namespace sim;

namespace {

struct Resolved {
    QString name, type, host, address;
    int port = -1;
    QStringList txt;
};

// avahi-browse writes "\DDD" (decimal) for characters such as "@" in names.
QString unescapeLabel(const QByteArray& in)
{
    // Decodes the escapes avahi-browse prints: a backslash and three digits become the byte of
    // that decimal value, so "In2\064Test-Box" turns into "In2@Test-Box". Any other backslash
    // keeps only the next character, and a backslash at the very end is kept as it is. The bytes
    // are read as UTF-8 only at the end, so a multi-byte character written as several escapes
    // comes out whole.
    QByteArray out;
    for (int i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size() && isdigit(uchar(in[i + 1])) && isdigit(uchar(in[i + 2])) &&
            isdigit(uchar(in[i + 3]))) {
            out.append(char(in.mid(i + 1, 3).toInt()));
            i += 3;
        } else if (in[i] == '\\' && i + 1 < in.size()) {
            out.append(in[++i]);
        } else {
            out.append(in[i]);
        }
    }
    return QString::fromUtf8(out);
}

// avahi-browse -p lines: "=;iface;proto;name;type;domain;host;address;port;"txt" "txt"..."
QList<Resolved> avahiBrowse(const QStringList& types)
{
    // One browser per type, all at once: each takes about a second to call its list complete.
    std::vector<std::unique_ptr<QProcess>> procs;
    for (const QString& type : types) {
        procs.push_back(std::make_unique<QProcess>());
        // -r resolves each service, -t ends the browse once the list is complete, -p gives the
        // semicolon lines parsed below, and -k leaves type names raw so they compare with the
        // service kinds' types. All processes are started before any is waited for.
        procs.back()->start(QStringLiteral("avahi-browse"), {QStringLiteral("-rtpk"), type});
    }
    QList<Resolved> out;
    static const QRegularExpression quoted(QStringLiteral("\"([^\"]*)\""));
    for (auto& p : procs) {
        // A single browser that does not finish within twenty seconds throws away what every
        // browser found; the empty list then fails the counts in the caller.
        if (!p->waitForFinished(20000))
            return {};
        for (const QByteArray& line : p->readAllStandardOutput().split('\n')) {
            const QList<QByteArray> f = line.split(';');
            // Only resolved ("=") lines over IPv4 are kept, so a service also resolved over IPv6
            // is counted once; browse lines and the blank line after the last newline have fewer
            // fields and are skipped.
            if (f.size() < 10 || f[0] != "=" || f[2] != "IPv4")
                continue;
            Resolved r;
            r.name = unescapeLabel(f[3]);
            r.type = QString::fromUtf8(f[4]);
            r.host = QString::fromUtf8(f[6]);
            r.address = QString::fromUtf8(f[7]);
            r.port = f[8].toInt();
            // The TXT field is joined again with ';' because a TXT string that holds a semicolon
            // was cut apart by the split above.
            auto it = quoted.globalMatch(QString::fromUtf8(f.mid(9).join(';')));
            while (it.hasNext())
                r.txt.append(it.next().captured(1));
            out.append(r);
        }
    }
    return out;
}

QString getentAddress(const QString& host)
{
    // Takes the text before the first space of getent's output, which is the address; an empty
    // string means the name did not resolve or getent took more than ten seconds.
    QProcess p;
    // "hosts", not "ahosts": getaddrinfo's address-configuration rule ignores loopback.
    p.start(QStringLiteral("getent"), {QStringLiteral("hosts"), host});
    if (!p.waitForFinished(10000) || p.exitCode() != 0)
        return {};
    return QString::fromLatin1(p.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0).trimmed();
}

// A running DNSServiceBrowse of one type that keeps the set of instance names present.
class Browser {
public:
    // this is passed to dns_sd as the callback context, so the object must stay where it is; the
    // user-declared destructor and the unique_ptr member leave it neither copyable nor movable. If
    // the browse cannot start, ref_ stays null and ok() reports false.
    explicit Browser(const char* type)
    {
        if (DNSServiceBrowse(&ref_, 0, 0, type, nullptr, &Browser::reply, this) != kDNSServiceErr_NoError) {
            ref_ = nullptr;
            return;
        }
        // Replies are read only when Qt's event loop runs and the notifier fires, so names changes
        // only while a QTRY_ macro or similar is waiting.
        notifier_ = std::make_unique<QSocketNotifier>(DNSServiceRefSockFD(ref_), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { DNSServiceProcessResult(ref_); });
    }
    ~Browser()
    {
        // The notifier goes first so it no longer watches the socket that DNSServiceRefDeallocate
        // closes.
        notifier_.reset();
        if (ref_)
            DNSServiceRefDeallocate(ref_);
    }
    bool ok() const { return ref_ != nullptr; }
    QSet<QString> names;

private:
    // A reply with the Add flag inserts the instance name and one without it removes it; replies
    // that carry an error are ignored. A name reported again is stored once, since names is a set.
    static void DNSSD_API reply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err,
                                const char* name, const char*, const char*, void* ctx)
    {
        auto* self = static_cast<Browser*>(ctx);
        if (err != kDNSServiceErr_NoError)
            return;
        if (flags & kDNSServiceFlagsAdd)
            self->names.insert(QString::fromUtf8(name));
        else
            self->names.remove(QString::fromUtf8(name));
    }
    DNSServiceRef ref_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// A running DNSServiceQueryRecord for the address records of a host name.
class AddressWatcher {
public:
    // Works like Browser: a host name with a trailing dot, A records only, and replies arrive
    // through the notifier in the event loop.
    explicit AddressWatcher(const QString& host)
    {
        if (DNSServiceQueryRecord(&ref_, 0, 0, host.toUtf8().constData(), kDNSServiceType_A,
                                  kDNSServiceClass_IN, &AddressWatcher::reply, this) != kDNSServiceErr_NoError) {
            ref_ = nullptr;
            return;
        }
        notifier_ = std::make_unique<QSocketNotifier>(DNSServiceRefSockFD(ref_), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { DNSServiceProcessResult(ref_); });
    }
    ~AddressWatcher()
    {
        notifier_.reset();
        if (ref_)
            DNSServiceRefDeallocate(ref_);
    }
    bool ok() const { return ref_ != nullptr; }
    QSet<QString> addresses;

private:
    static void DNSSD_API reply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType err,
                                const char*, uint16_t, uint16_t, uint16_t len, const void* data, uint32_t,
                                void* ctx)
    {
        auto* self = static_cast<AddressWatcher*>(ctx);
        // Only four-byte IPv4 data is used; error replies are dropped.
        if (err != kDNSServiceErr_NoError || len != 4)
            return;
        const auto* b = static_cast<const uint8_t*>(data);
        const QString a = QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
        if (flags & kDNSServiceFlagsAdd)
            self->addresses.insert(a);
        else
            self->addresses.remove(a);
    }
    DNSServiceRef ref_ = nullptr;
    std::unique_ptr<QSocketNotifier> notifier_;
};

// done becomes true only when a reply without an error arrives; until then port is -1 and host and
// txt are empty. txt holds the record as sent, as length-prefixed strings.
struct ResolveResult {
    bool done = false;
    QString host;
    int port = -1;
    QByteArray txt;
};

void DNSSD_API resolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType err,
                            const char*, const char* host, uint16_t port, uint16_t txtLen,
                            const unsigned char* txt, void* ctx)
{
    auto* r = static_cast<ResolveResult*>(ctx);
    if (err != kDNSServiceErr_NoError)
        return;
    r->done = true;
    r->host = QString::fromUtf8(host);
    // dns_sd gives the port in network byte order; ntohs turns it into the number the device file
    // holds, such as 4440.
    r->port = ntohs(port);
    // The TXT bytes are copied so the result outlives the callback.
    r->txt = QByteArray(reinterpret_cast<const char*>(txt), txtLen);
}

// One DNSServiceResolve, waited for at most five seconds.
ResolveResult resolve(const QString& name, const char* type)
{
    ResolveResult r;
    DNSServiceRef ref = nullptr;
    if (DNSServiceResolve(&ref, 0, 0, name.toUtf8().constData(), type, "local", &resolveReply, &r) !=
        kDNSServiceErr_NoError)
        return r;
    // Waits with select in 100 ms slices instead of a QSocketNotifier, so the event loop does not
    // run here and Browser or AddressWatcher replies pile up until it does. The first good reply
    // ends the loop, and a failed start returns with done still false.
    const int fd = DNSServiceRefSockFD(ref);
    QElapsedTimer t;
    t.start();
    while (!r.done && t.elapsed() < 5000) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 100000};
        if (select(fd + 1, &set, nullptr, nullptr, &tv) > 0)
            DNSServiceProcessResult(ref);
    }
    DNSServiceRefDeallocate(ref);
    return r;
}

// The strings of a TXT record. The compatibility library hands them out last first, so they
// are compared as a set; on the wire they go out in the device file's order.
QStringList txtStrings(const QByteArray& record)
{
    QStringList out;
    // Each string is one length byte and that many bytes; "\x03a=1\x01b" yields "a=1" and "b".
    // Sorting makes the result comparable with the overload below.
    for (int i = 0; i < record.size();) {
        const int n = uchar(record[i]);
        out.append(QString::fromUtf8(record.mid(i + 1, n)));
        i += 1 + n;
    }
    out.sort();
    return out;
}

QStringList txtStrings(const QList<QByteArray>& txt)
{
    QStringList out;
    for (const QByteArray& b : txt)
        out.append(QString::fromUtf8(b));
    out.sort();
    return out;
}

}  // namespace

// QtTest runs the slots in the order they are declared, and each acts on the same running
// simulator: Test-Amp is removed, Late-Box and Queued are added, and Taken-Name is refused. Later
// slots such as hostsFileFollowsTheDevices and conmonServerOfTheProgram count on those changes, so
// reordering or running them alone changes what they see.
class TestSimDnsSd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void publishesThroughTheChosenPath();
    void everyDeviceResolvesWithItsTxt();
    void txtRecordsThroughDnsSd();
    void hostNamesResolve();
    void withdrawAndAdvertiseOneService();
    void removeDeviceWithdrawsItsServices();
    void addDeviceAtRunTime();
    void updateTxtRecord();
    void updateTxtTwiceAtOnce();
    void nameTakenOnTheNetwork();
    void hostsFileFollowsTheDevices();
    void commandsAnswerInOrder();
    void controlErrors_data();
    void controlErrors();
    void conmonServerOfTheProgram();

private:
    QString ctl(const QString& line);
    // The devices as the device file lists them at start; control commands never update it.
    QList<DeviceDescription> devices_;
};

QString TestSimDnsSd::ctl(const QString& line)
{
    // Each command uses a new connection and reads until a newline arrives or thirty seconds pass
    // without data; the text is returned trimmed. A failed connection returns "no connection",
    // which no check here takes for success.
    QLocalSocket s;
    s.connectToServer(qEnvironmentVariable("KORVEL_SIM_CONTROL"));
    if (!s.waitForConnected(5000))
        return QStringLiteral("no connection");
    s.write(line.toUtf8() + '\n');
    QByteArray answer;
    while (!answer.contains('\n') && s.waitForReadyRead(30000))
        answer += s.readAll();
    return QString::fromUtf8(answer).trimmed();
}

void TestSimDnsSd::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("KORVEL_SIM_CONTROL"))
        QSKIP("needs the simulated network: run through scripts/netns-run --sim tests/sim/devices.json");
    // Keeps the avahi compatibility library from printing its warning each time the dns_sd calls
    // are used.
    qputenv("AVAHI_COMPAT_NOWARN", "1");
    QFile f(qEnvironmentVariable("KORVEL_SOURCE_DIR") + QStringLiteral("/tests/sim/devices.json"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QString error;
    QVERIFY2(parseDeviceFile(f.readAll(), &devices_, &error), qPrintable(error));
    // The control socket must answer before any slot runs.
    QCOMPARE(ctl(QStringLiteral("ping")), QStringLiteral("OK"));
}

void TestSimDnsSd::publishesThroughTheChosenPath()
{
    // On the test network the daemon's static files are used unless --publish dnssd was given.
    const bool files = qEnvironmentVariable("KORVEL_SIM_EXPECT_PUBLISH", QStringLiteral("files")) ==
                       QLatin1String("files");
    int advertised = 0;
    for (const DeviceDescription& d : devices_)
        for (const ServiceDescription& s : d.services)
            advertised += s.advertised ? 1 : 0;
    // In files mode each advertised service has one service file, and withdrawn ones have none.
    const QStringList serviceFiles =
        QDir(QStringLiteral("/etc/avahi/services")).entryList({QStringLiteral("korvel-sim-*.service")}, QDir::Files);
    QCOMPARE(serviceFiles.size(), files ? advertised : 0);
    QFile hosts(QStringLiteral("/etc/avahi/hosts"));
    QVERIFY(hosts.open(QIODevice::ReadOnly));
    QStringList active;
    // Blank and commented lines do not count, and simplified() folds runs of spaces so each line
    // compares as "address host.local".
    for (const QByteArray& line : hosts.readAll().split('\n'))
        if (!line.trimmed().isEmpty() && !line.startsWith('#'))
            active.append(QString::fromUtf8(line.simplified()));
    QStringList wanted;
    if (files)
        for (const DeviceDescription& d : devices_)
            wanted.append(d.address + QLatin1Char(' ') + d.host + QStringLiteral(".local"));
    active.sort();
    wanted.sort();
    QCOMPARE(active, wanted);
}

void TestSimDnsSd::everyDeviceResolvesWithItsTxt()
{
    QStringList types;
    // One avahi-browse per service kind, so every published type is seen, including any this
    // device file does not use.
    for (const ServiceKindInfo& k : serviceKinds())
        types.append(QLatin1String(k.type));
    const QList<Resolved> seen = avahiBrowse(types);
    int expected = 0;
    for (const DeviceDescription& d : devices_) {
        for (const ServiceDescription& s : d.services) {
            const QString type = QLatin1String(serviceKindInfo(s.kind).type);
            const QString name = s.instanceName(d.name);
            const Resolved* r = nullptr;
            // The last match wins if a name and type show up twice; the count check below catches
            // such extras.
            for (const Resolved& x : seen)
                if (x.name == name && x.type == type)
                    r = &x;
            if (!s.advertised) {
                QVERIFY2(!r, qPrintable(name + QLatin1Char(' ') + type + QStringLiteral(" should be withdrawn")));
                continue;
            }
            ++expected;
            QVERIFY2(r, qPrintable(name + QLatin1Char(' ') + type + QStringLiteral(" not resolved")));
            // avahi-browse prints host names without the trailing dot that dns_sd adds.
            QCOMPARE(r->host, d.host + QStringLiteral(".local"));
            QCOMPARE(r->address, d.address);
            QCOMPARE(r->port, int(s.port));
            QStringList txt = r->txt;
            txt.sort();
            QCOMPARE(txt, txtStrings(s.txt));
        }
    }
    // Each resolved line must belong to an advertised service, so leftovers or duplicates fail
    // here.
    QCOMPARE(seen.size(), expected);
}

void TestSimDnsSd::txtRecordsThroughDnsSd()
{
    // Every string byte for byte, as a dns_sd reader gets them.
    for (const DeviceDescription& d : devices_) {
        for (const ServiceDescription& s : d.services) {
            if (!s.advertised)
                continue;
            // Each resolve can take up to five seconds, so this slot grows with the number of
            // advertised services.
            const ResolveResult r = resolve(s.instanceName(d.name), serviceKindInfo(s.kind).type);
            QVERIFY2(r.done, qPrintable(s.instanceName(d.name)));
            QCOMPARE(r.host, d.host + QStringLiteral(".local."));
            QCOMPARE(r.port, int(s.port));
            QCOMPARE(txtStrings(r.txt), txtStrings(s.txt));
        }
    }
}

void TestSimDnsSd::hostNamesResolve()
{
    // Through the system's resolver (nss-mdns) and through dns_sd.
    for (const DeviceDescription& d : devices_) {
        // getent goes through the system resolver; the watcher then asks dns_sd directly, and
        // QTRY_COMPARE spins the event loop until exactly the device's one address is present.
        QCOMPARE(getentAddress(d.host + QStringLiteral(".local")), d.address);
        AddressWatcher w(d.host + QStringLiteral(".local."));
        QVERIFY(w.ok());
        QTRY_COMPARE(w.addresses, QSet<QString>{d.address});
    }
}

void TestSimDnsSd::withdrawAndAdvertiseOneService()
{
    Browser arc("_netaudio-arc._udp"), cmc("_netaudio-cmc._udp");
    QVERIFY(arc.ok() && cmc.ok());
    // Both browsers start empty, so the test waits until the device shows up before changing
    // anything.
    QTRY_VERIFY(arc.names.contains(QStringLiteral("Test-Amp")) && cmc.names.contains(QStringLiteral("Test-Amp")));
    QCOMPARE(ctl(QStringLiteral("withdraw Test-Amp arc")), QStringLiteral("OK"));
    QTRY_VERIFY(!arc.names.contains(QStringLiteral("Test-Amp")));
    QVERIFY(cmc.names.contains(QStringLiteral("Test-Amp")));
    QVERIFY(arc.names.contains(QStringLiteral("Test-Box")));
    // Withdrawing a service that is already withdrawn is refused.
    QVERIFY(ctl(QStringLiteral("withdraw Test-Amp arc")).startsWith(QLatin1String("ERR")));
    QCOMPARE(ctl(QStringLiteral("advertise Test-Amp arc")), QStringLiteral("OK"));
    QTRY_VERIFY(arc.names.contains(QStringLiteral("Test-Amp")));

    // One channel of a device.
    Browser chan("_netaudio-chan._udp");
    // Channel services are named "channel@device", and dns_sd delivers the name with the "@"
    // unescaped; "chan:In2" in the command picks one channel.
    QTRY_VERIFY(chan.names.contains(QStringLiteral("In2@Test-Box")));
    QCOMPARE(ctl(QStringLiteral("withdraw Test-Box chan:In2")), QStringLiteral("OK"));
    QTRY_VERIFY(!chan.names.contains(QStringLiteral("In2@Test-Box")));
    QVERIFY(chan.names.contains(QStringLiteral("In1@Test-Box")));

    // A service that starts withdrawn.
    QTRY_VERIFY(cmc.names.contains(QStringLiteral("Hidden-Arc")));
    QVERIFY(!arc.names.contains(QStringLiteral("Hidden-Arc")));
    QCOMPARE(ctl(QStringLiteral("advertise Hidden-Arc arc")), QStringLiteral("OK"));
    QTRY_VERIFY(arc.names.contains(QStringLiteral("Hidden-Arc")));
}

void TestSimDnsSd::removeDeviceWithdrawsItsServices()
{
    Browser arc("_netaudio-arc._udp"), cmc("_netaudio-cmc._udp"), safe("_dante-safe._udp");
    AddressWatcher address(QStringLiteral("test-amp.local."));
    // The address has to be seen first so that its later absence shows a withdrawal and not a slow
    // start.
    QTRY_VERIFY(!address.addresses.isEmpty());
    QTRY_VERIFY(cmc.names.contains(QStringLiteral("Test-Amp")) && safe.names.contains(QStringLiteral("Test-Amp")) &&
                arc.names.contains(QStringLiteral("Test-Amp")));
    QCOMPARE(ctl(QStringLiteral("remove Test-Amp")), QStringLiteral("OK"));
    QTRY_VERIFY(!cmc.names.contains(QStringLiteral("Test-Amp")) && !arc.names.contains(QStringLiteral("Test-Amp")) &&
                !safe.names.contains(QStringLiteral("Test-Amp")));
    QVERIFY(cmc.names.contains(QStringLiteral("Test-Box")));
    QVERIFY(!ctl(QStringLiteral("list")).contains(QLatin1String("Test-Amp")));
    // Its address record goes too.
    QTRY_VERIFY(address.addresses.isEmpty());
}

void TestSimDnsSd::addDeviceAtRunTime()
{
    Browser cmc("_netaudio-cmc._udp");
    QVERIFY(cmc.ok());
    const QString answer = ctl(QStringLiteral(
        R"(add {"name":"Late-Box","host":"late-box","address":"127.0.0.47","manufacturer":"Brenmoor","model":"_0000000000000002","services":["cmc"]})"));
    // The answer lists the names added as a JSON array.
    QCOMPARE(answer, QStringLiteral(R"(OK ["Late-Box"])"));
    // Established when the answer comes: resolvable at once.
    const ResolveResult r = resolve(QStringLiteral("Late-Box"), "_netaudio-cmc._udp");
    QVERIFY(r.done);
    QCOMPARE(r.host, QStringLiteral("late-box.local."));
    QVERIFY(r.txt.contains("mf=Brenmoor"));
    QTRY_VERIFY(cmc.names.contains(QStringLiteral("Late-Box")));
    QCOMPARE(getentAddress(QStringLiteral("late-box.local")), QStringLiteral("127.0.0.47"));
    // Taken names and hosts are refused.
    QVERIFY(ctl(QStringLiteral(R"(add {"name":"late-box"})")).startsWith(QLatin1String("ERR")));
    QVERIFY(ctl(QStringLiteral(R"(add {"name":"Other","host":"late-box"})")).startsWith(QLatin1String("ERR")));
}

void TestSimDnsSd::updateTxtRecord()
{
    // The strings after the device and service names replace the whole TXT record.
    QCOMPARE(ctl(QStringLiteral("txt Only-ConMon cmc id=00000000000000AA process=9 mf=Changed model=Z-10")),
             QStringLiteral("OK"));
    const QStringList wanted = txtStrings({"id=00000000000000AA", "process=9", "mf=Changed", "model=Z-10"});
    // QTRY_COMPARE calls resolve again on each try, so the record may take several attempts to
    // change.
    QTRY_COMPARE(txtStrings(resolve(QStringLiteral("Only-ConMon"), "_netaudio-cmc._udp").txt), wanted);
}

void TestSimDnsSd::updateTxtTwiceAtOnce()
{
    // Both within one second: the daemon notices a changed service file by its time in seconds.
    QCOMPARE(ctl(QStringLiteral("txt Test-Box arc first=1")), QStringLiteral("OK"));
    // The second command replaces the first entirely, so "first=1" is absent from the expected
    // set. The quoted argument keeps its space, and "&<>" are characters that are special in the
    // daemon's XML service files.
    QCOMPARE(ctl(QStringLiteral("txt Test-Box arc second=2 \"spaced value=a b\" amp=&<>")), QStringLiteral("OK"));
    const QStringList wanted = txtStrings({"second=2", "spaced value=a b", "amp=&<>"});
    QTRY_COMPARE(txtStrings(resolve(QStringLiteral("Test-Box"), "_netaudio-arc._udp").txt), wanted);
    // The other services of the device stay as they were.
    QVERIFY(resolve(QStringLiteral("Test-Box"), "_netaudio-cmc._udp").txt.contains("mf=Brenmoor"));
}

void TestSimDnsSd::nameTakenOnTheNetwork()
{
    // Registrations made through dns_sd are renamed by the daemon on a conflict, so this refusal
    // can happen only with static files.
    if (qEnvironmentVariable("KORVEL_SIM_EXPECT_PUBLISH") == QLatin1String("dnssd"))
        QSKIP("dns_sd registrations let the daemon pick another name");
    // Someone else holds the name: adding a device of that name fails and leaves nothing behind.
    QProcess other;
    // avahi-publish holds the name for as long as the process runs.
    other.start(QStringLiteral("avahi-publish"),
                {QStringLiteral("-s"), QStringLiteral("Taken-Name"), QStringLiteral("_netaudio-cmc._udp"),
                 QStringLiteral("4440")});
    Browser cmc("_netaudio-cmc._udp");
    QVERIFY(cmc.ok());
    QTRY_VERIFY(cmc.names.contains(QStringLiteral("Taken-Name")));
    const auto serviceFiles = [] {
        return QDir(QStringLiteral("/etc/avahi/services"))
            .entryList({QStringLiteral("korvel-sim-*.service")}, QDir::Files)
            .size();
    };
    const int before = serviceFiles();
    const QString answer = ctl(QStringLiteral(
        R"(add {"name":"Taken-Name","host":"taken-name","address":"127.0.0.48","services":["cmc"]})"));
    // The refusal must name the conflict; the answer is printed when it does not.
    QVERIFY2(answer.startsWith(QLatin1String("ERR")) && answer.contains(QLatin1String("conflict")), qPrintable(answer));
    QTRY_VERIFY(!ctl(QStringLiteral("list")).contains(QLatin1String("Taken-Name")));
    // The service file written for the refused device must be gone again, and the event loop is
    // spun until it is.
    QTRY_COMPARE(serviceFiles(), before);
    // Nothing of ours went out under another name either.
    QVERIFY(cmc.names.contains(QStringLiteral("Taken-Name")));
    // "Taken-Name #2" is the form in which the daemon renames a conflicting service.
    QVERIFY(!cmc.names.contains(QStringLiteral("Taken-Name #2")));
    other.terminate();
    other.waitForFinished(5000);
}

void TestSimDnsSd::hostsFileFollowsTheDevices()
{
    if (qEnvironmentVariable("KORVEL_SIM_EXPECT_PUBLISH") == QLatin1String("dnssd"))
        QSKIP("addresses are published by avahi-publish");
    // Test-Amp was removed and Late-Box added: the freed line was reused. The refused Taken-Name
    // left one line behind, switched off.
    QFile hosts(QStringLiteral("/etc/avahi/hosts"));
    QVERIFY(hosts.open(QIODevice::ReadOnly));
    QStringList active;
    int lines = 0;
    for (const QByteArray& line : hosts.readAll().split('\n')) {
        // Blank lines are not counted, but commented lines are.
        if (line.isEmpty())
            continue;
        ++lines;
        if (!line.startsWith('#'))
            active.append(QString::fromUtf8(line.simplified()));
    }
    QVERIFY(active.contains(QStringLiteral("127.0.0.47 late-box.local")));
    QVERIFY(!active.contains(QStringLiteral("127.0.0.42 test-amp.local")));
    // One device was removed and one added, so the active lines match the starting count; Queued
    // is added only in a later slot.
    QCOMPARE(active.size(), devices_.size());
    // The extra line is the one Taken-Name left behind, now switched off.
    QCOMPARE(lines, devices_.size() + 1);
    // The removed host must no longer resolve at all.
    QCOMPARE(getentAddress(QStringLiteral("test-amp.local")), QString());
}

void TestSimDnsSd::commandsAnswerInOrder()
{
    // Several commands in one write; the first answers only once advertised, yet all come in order.
    QLocalSocket s;
    s.connectToServer(qEnvironmentVariable("KORVEL_SIM_CONTROL"));
    QVERIFY(s.waitForConnected(5000));
    // Four commands in one write: the adjacent string literals join into one buffer, and "Queued"
    // has neither host nor address.
    s.write(R"(add {"name":"Queued","services":["cmc"]})" "\nlist\nbogus\nping\n");
    QByteArray answer;
    // Reads until four answers have come, each ended by a newline, or until thirty seconds pass
    // without data.
    while (answer.count('\n') < 4 && s.waitForReadyRead(30000))
        answer += s.readAll();
    const QList<QByteArray> lines = answer.trimmed().split('\n');
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], QByteArray(R"(OK ["Queued"])"));
    // list runs after add has finished, so it already includes Queued.
    QVERIFY(lines[1].startsWith("OK [") && lines[1].contains("\"Queued\""));
    QVERIFY(lines[2].startsWith("ERR "));
    QCOMPARE(lines[3], QByteArray("OK"));
}

void TestSimDnsSd::controlErrors_data()
{
    QTest::addColumn<QString>("command");
    // Each row is a command the control socket must refuse with an "ERR " answer.
    QTest::newRow("unknown command") << "frobnicate";
    QTest::newRow("unknown device") << "remove Nobody";
    QTest::newRow("unknown service") << "withdraw Test-Box via";
    QTest::newRow("bad json") << "add {\"name\":";
    QTest::newRow("address off loopback") << R"(add {"name":"Out","address":"192.168.1.9"})";
    QTest::newRow("bad delay") << "delay Test-Box -5";
    QTest::newRow("not a box") << "announce Only-ConMon 0";
    QTest::newRow("missing argument") << "drop Test-Box";
}

void TestSimDnsSd::controlErrors()
{
    QFETCH(QString, command);
    QVERIFY(ctl(command).startsWith(QLatin1String("ERR ")));
    // After each refusal the socket still answers, so an error leaves the server running.
    QCOMPARE(ctl(QStringLiteral("ping")), QStringLiteral("OK"));
}

void TestSimDnsSd::conmonServerOfTheProgram()
{
    // The program reports its ConMon port in the environment, and it must be the default local
    // port.
    const quint16 port = quint16(qEnvironmentVariableIntValue("KORVEL_SIM_PORT"));
    QCOMPARE(port, quint16(CONMON_LOCAL_DEFAULT_PORT));
    RawConMonClient c(port);
    QVERIFY(!c.connectAs("KorvelEx").isEmpty());
    // Each call must get a status response before the next message is sent.
    QCOMPARE(c.call(RawConMonClient::subscription(CONMON_LOCAL_OPCODE_SUBSCRIBE, CONMON_CHANNEL_TYPE_STATUS)),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    // Channel 3 of Test-Box is configured with these values and then read back with
    // askInfoFrame(3).
    ChannelInfo wanted;
    wanted.channel = 3;
    wanted.level = 2;
    wanted.flags = kFlagPhantom;
    wanted.name = "Talkback";
    QCOMPARE(c.call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Test-Box", configInfoFrame(wanted))),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    QCOMPARE(c.call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Test-Box", askInfoFrame(3))),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    QVERIFY(c.barrier());
    const QList<QByteArray> ev = c.takeEvents(CONMON_LOCAL_OPCODE_CHANNEL_MESSAGE);
    // Exactly one channel message must come: the box's reply to the request.
    QCOMPARE(ev.size(), 1);
    conmon_local_channel_message_t m;
    QCOMPARE(conmon_local_read_channel_message(RawConMonClient::bytes(ev[0]), size_t(ev[0].size()), &m), AUD_SUCCESS);
    // The reply body equals the reply frame built from the same values, so the box stored the
    // configuration it was sent.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(m.body), m.body_size), replyInfoFrame(wanted));
    // The control socket sees the same box.
    QVERIFY(ctl(QStringLiteral("show Test-Box")).contains(QLatin1String("\"name\":\"Talkback\"")));
    QCOMPARE(c.call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Test-Amp", askInfoFrame(0))),
             int(CONMON_LOCAL_STATUS_NOT_FOUND));  // removed above
}

// The core application gives the QSocketNotifiers in Browser and AddressWatcher an event loop
// without needing a display.
QTEST_GUILESS_MAIN(TestSimDnsSd)
#include "test_sim_dnssd.moc"
