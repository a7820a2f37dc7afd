// Time from the start of discovery to the complete device tree, next to the time avahi-browse -rt
// takes to resolve the same services, measured in the same run.
//
// On the simulated network (each advertisement of korvel-sim is a D-Bus client of avahi-daemon):
//   scripts/netns-run --sim tests/discovery/devices-200.json --no-conmon
//       -- build/bench/discovery/bench_discovery [rounds] [device file]
// With the same devices as avahi-daemon's own static services and hosts (no D-Bus client per
// advertisement, closer to a real network where devices are remote):
//   scripts/netns-run -- build/bench/discovery/bench_discovery [rounds] [device file]
#include "QDanteBrowsing.h"
#include "ScaleDevices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

QMap<QString, QString> treeOf(QDanteBrowsing& browsing)
{
    PaMap copy(QStringLiteral("copy"));
    browsing.getInfo(PaMapRef(&copy));
    return PaMapRef(&copy).toMap();
}

// Milliseconds until the tree equals the expected one; -1 after 120 s. A check copies the whole
// tree, so checks are coalesced: one after the latest infoSend() that arrived while the last ran.
qint64 korvelRound(const QMap<QString, QString>& expected, int* rewrites)
{
    QElapsedTimer t;
    QDanteBrowsing browsing;
    QEventLoop loop;
    qint64 done = -1, lastInfo = 0;
    bool checkPending = false;
    *rewrites = 0;
    QObject::connect(&browsing, &QDanteBrowsing::infoSend, &loop, [&] {
        ++*rewrites;
        lastInfo = t.elapsed();
        if (checkPending || done >= 0)
            return;
        checkPending = true;
        QTimer::singleShot(0, &loop, [&] {
            checkPending = false;
            const qint64 seen = lastInfo;
            if (done < 0 && treeOf(browsing) == expected) {
                done = seen;
                loop.quit();
            }
        });
    });
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    t.start();
    browsing.start();
    loop.exec();
    browsing.stop();
    return done;
}

// Milliseconds until avahi-browse -rt has resolved both service types and ended.
qint64 avahiRound(int expectedResolved, int* resolved)
{
    QElapsedTimer t;
    t.start();
    QList<QProcess*> procs;
    for (const char* type : {"_netaudio-arc._udp", "_netaudio-cmc._udp"}) {
        auto* p = new QProcess;
        p->start(QStringLiteral("avahi-browse"),
                 {QStringLiteral("-rtp"), QStringLiteral("--no-db-lookup"), QString::fromLatin1(type)});
        procs << p;
    }
    *resolved = 0;
    for (QProcess* p : procs) {
        p->waitForFinished(120000);
        for (const QByteArray& line : p->readAllStandardOutput().split('\n'))
            if (line.startsWith("=;"))
                ++*resolved;
        delete p;
    }
    const qint64 ms = t.elapsed();
    return *resolved == expectedResolved ? ms : -1;
}

QString xml(const QString& text)
{
    return text.toHtmlEscaped();
}

// Writes the devices as avahi-daemon's static services and hosts (private to the test network's
// mount namespace) and makes the daemon load them.
bool publishStatic(const QJsonArray& devices)
{
    // Only inside the private namespace, where both paths are mounts of the namespace's own.
    if (!qEnvironmentVariableIsSet("KORVEL_NETNS"))
        return false;
    for (const char* path : {"/etc/avahi/hosts", "/etc/avahi/services"})
        if (QProcess::execute(QStringLiteral("mountpoint"), {QStringLiteral("-q"), QString::fromLatin1(path)}) != 0)
            return false;
    QFile hosts(QStringLiteral("/etc/avahi/hosts"));
    if (!hosts.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    int n = 0;
    for (const QJsonValue& v : devices) {
        const QJsonObject d = v.toObject();
        const QString host = d.value("host").toString() + QStringLiteral(".local");
        hosts.write(QStringLiteral("%1 %2\n").arg(d.value("address").toString(), host).toUtf8());
        for (const QJsonValue& s : d.value("services").toArray()) {
            QStringList txt;
            QString type;
            int port = 0;
            if (s.toString() == QLatin1String("arc")) {
                type = QStringLiteral("_netaudio-arc._udp");
                port = 4440;
                txt << "arcp_vers=" + d.value("arcp_vers").toString() << "arcp_min=" + d.value("arcp_min").toString()
                    << "router_vers=" + d.value("router_vers").toString()
                    << "router_info=" + d.value("router_info").toString();
            } else {
                type = QStringLiteral("_netaudio-cmc._udp");
                port = 8800;
                txt << "id=" + d.value("device_id").toString() << "process=" + QString::number(d.value("process").toInt())
                    << "vid=" + d.value("vendor").toString();
                if (d.contains("vba"))
                    txt << "vba=" + d.value("vba").toString();
            }
            txt << "mf=" + d.value("manufacturer").toString() << "model=" + d.value("model").toString();
            QString body = QStringLiteral("<?xml version=\"1.0\" standalone='no'?>\n"
                                          "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
                                          "<service-group><name>%1</name><service protocol=\"ipv4\">"
                                          "<type>%2</type><port>%3</port><host-name>%4</host-name>")
                               .arg(xml(d.value("name").toString()), type)
                               .arg(port)
                               .arg(host);
            for (const QString& t : txt)
                body += QStringLiteral("<txt-record>%1</txt-record>").arg(xml(t));
            body += QStringLiteral("</service></service-group>\n");
            QFile f(QStringLiteral("/etc/avahi/services/korvel-%1.service").arg(n++));
            if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(body.toUtf8()) < 0)
                return false;
        }
    }
    hosts.close();
    return QProcess::execute(QStringLiteral("avahi-daemon"), {QStringLiteral("--reload")}) == 0;
}

qint64 median(QList<qint64> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet("KORVEL_NETNS")) {
        std::fprintf(stderr, "run on the test network: scripts/netns-run [--sim "
                             "tests/discovery/devices-200.json --no-conmon] -- %s\n", argv[0]);
        return 2;
    }
    const bool simulated = qEnvironmentVariableIsSet("KORVEL_SIM_CONTROL");
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 3;
    const QString file = argc > 2 ? QString::fromLocal8Bit(argv[2])
                                  : QStringLiteral(KORVEL_SOURCE_DIR "/tests/discovery/devices-200.json");
    const QJsonArray devices = scale::readDevices(file);
    if (devices.isEmpty()) {
        std::fprintf(stderr, "no devices in %s\n", qPrintable(file));
        return 2;
    }
    const QMap<QString, QString> expected = scale::expectedTree(devices);
    int services = 0;
    for (const QJsonValue& d : devices)
        services += d.toObject().value(QStringLiteral("services")).toArray().size();

    if (!simulated) {
        if (!publishStatic(devices)) {
            std::fprintf(stderr, "cannot publish the devices as static services\n");
            return 2;
        }
        // Until avahi-daemon has announced them all.
        int resolved = 0;
        QElapsedTimer wait;
        wait.start();
        while (avahiRound(services, &resolved) < 0 && wait.elapsed() < 60000)
            QThread::msleep(200);
    }
    std::printf("%s: %d devices, %d services, %d tree keys\n",
                simulated ? "simulated network (korvel-sim)" : "static services of avahi-daemon",
                int(devices.size()), services, int(expected.size()));
    std::printf("%-6s %14s %22s %8s %10s\n", "round", "korvel ms", "avahi-browse -rt ms", "ratio", "rewrites");
    QList<qint64> korvel, avahi;
    for (int r = 0; r < rounds; ++r) {
        int rewrites = 0;
        const qint64 k = korvelRound(expected, &rewrites);
        int resolved = 0;
        const qint64 a = avahiRound(services, &resolved);
        if (k < 0 || a < 0) {
            std::printf("round %d failed: korvel %lld ms, avahi-browse %lld ms (%d of %d resolved)\n", r + 1,
                        k, a, resolved, services);
            return 1;
        }
        korvel << k;
        avahi << a;
        std::printf("%-6d %14lld %22lld %8.2f %10d\n", r + 1, k, a, double(k) / double(a), rewrites);
        std::fflush(stdout);
    }
    const qint64 mk = median(korvel), ma = median(avahi);
    std::printf("median %14lld %22lld %8.2f\n", mk, ma, double(mk) / double(ma));
    return 0;
}
