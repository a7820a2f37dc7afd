// Time from the start of discovery to the complete device tree, next to the time avahi-browse -rt
// takes to resolve the same services, measured in the same run.
//
//   scripts/netns-run -- build/bench/discovery/bench_discovery [rounds] [device file]
// publishes the devices itself, through avahi-daemon's D-Bus interface (korvel-sim's avahi
// advertiser), and waits until they are established. On a network korvel-sim serves:
//   scripts/netns-run --sim tests/discovery/devices-200.json --no-conmon
//       -- build/bench/discovery/bench_discovery [rounds] [device file]
// bench/discovery/run.sh measures 50, 200 and 1000 devices.
//
// Besides its table it prints one line for the benchmark report (scripts/bench.sh):
//   ROW <tab> work <tab> Korvel median <tab> anchor <tab> anchor median <tab> ratio <tab> spread
#include "AdvertiserAvahi.h"
#include "DeviceSpec.h"
#include "QDanteBrowsing.h"
#include "ScaleDevices.h"
#include "dante/db_browse.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace
{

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

// Whether the component holds exactly the devices of `kinds` (name -> type set).
bool complete(const db_browse_t* b, const QHash<QString, uint>& kinds)
{
    const db_browse_network_t* network = nullptr;
    unsigned count = 0;
    if (db_browse_get_network(b, &network) != AUD_SUCCESS ||
        db_browse_network_get_device_count(network, &count) != AUD_SUCCESS ||
        count != unsigned(kinds.size()))
        return false;
    for (unsigned i = 0; i < count; ++i) {
        const db_browse_device_t* d = nullptr;
        db_browse_network_device_at_index(network, i, &d);
        if (kinds.value(QString::fromUtf8(db_browse_device_get_name(d)), 0) !=
            db_browse_device_get_types(d))
            return false;
    }
    return true;
}

// Milliseconds until the browse component alone (no browsing thread, no tree) holds every device
// with its kinds: what discovery costs below the tree. -1 after 120 s.
qint64 componentRound(const QHash<QString, uint>& kinds)
{
    aud_env_t* env = nullptr;
    db_browse_t* b = nullptr;
    if (aud_env_setup(&env) != AUD_SUCCESS)
        return -1;
    QElapsedTimer t;
    t.start();
    qint64 done = -1;
    db_browse_config_t config;
    db_browse_config_init_defaults(&config);
    if (db_browse_new(env, 0x3F, &b) == AUD_SUCCESS &&
        db_browse_set_max_sockets(b, 18) == AUD_SUCCESS &&
        db_browse_start_config(b, &config) == AUD_SUCCESS) {
        while (t.elapsed() < 120000) {
            db_browse_sockets_t sockets;
            db_browse_sockets_clear(&sockets);
            timeval timeout = {1, 0};
            db_browse_get_sockets(b, &sockets, &timeout);
            if (select(sockets.n, &sockets.read_fds, &sockets.write_fds, nullptr, &timeout) <= 0)
                db_browse_sockets_clear(&sockets);
            db_browse_process(b, &sockets);
            if (complete(b, kinds)) {
                done = t.elapsed();
                break;
            }
        }
    }
    db_browse_delete(b);
    aud_env_release(env);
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
        p->start(
            QStringLiteral("avahi-browse"),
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

// Publishes the devices of the file and waits until the daemon has established them all.
bool publish(const QString& file, sim::AdvertiserAvahi* advertiser)
{
    QFile f(file);
    QList<sim::DeviceSpec> specs;
    QString error;
    if (!f.open(QIODevice::ReadOnly) || !sim::parseDeviceFile(f.readAll(), &specs, &error) ||
        !advertiser->open(&error)) {
        std::fprintf(stderr, "cannot publish %s: %s\n", qPrintable(file), qPrintable(error));
        return false;
    }
    int failed = 0;
    const QMetaObject::Connection watching = QObject::connect(
        advertiser, &sim::AdvertiserBase::failed, [&](const QString& key, const QString& why) {
            std::fprintf(stderr, "%s: %s\n", qPrintable(key), qPrintable(why));
            ++failed;
        });
    for (const sim::DeviceSpec& d : specs)
        advertiser->advertiseDevice(d);
    QElapsedTimer t;
    t.start();
    while (advertiser->pendingDevices() > 0 && !failed && t.elapsed() < 300000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    QObject::disconnect(watching);
    return advertiser->pendingDevices() == 0 && !failed;
}

QString seconds(qint64 ms)
{
    return QString::number(double(ms) / 1000.0, 'f', 2) + QStringLiteral(" s");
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
        std::fprintf(stderr,
                     "run on the test network: scripts/netns-run [--sim "
                     "tests/discovery/devices-200.json --no-conmon] -- %s\n",
                     argv[0]);
        return 2;
    }
    const bool simulated = qEnvironmentVariableIsSet("KORVEL_SIM_CONTROL");
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 3;
    const QString file =
        argc > 2 ? QString::fromLocal8Bit(argv[2])
                 : QStringLiteral(KORVEL_SOURCE_DIR "/tests/discovery/devices-200.json");
    const QJsonArray devices = scale::readDevices(file);
    if (devices.isEmpty()) {
        std::fprintf(stderr, "no devices in %s\n", qPrintable(file));
        return 2;
    }
    const QMap<QString, QString> expected = scale::expectedTree(devices);
    int services = 0;
    QHash<QString, uint> kinds;
    for (const QJsonValue& d : devices) {
        const QJsonArray list = d.toObject().value(QStringLiteral("services")).toArray();
        services += list.size();
        uint k = 0;
        for (const QJsonValue& s : list)
            k |= s.toString() == QLatin1String("arc")   ? 1u
                 : s.toString() == QLatin1String("cmc") ? 4u
                                                        : 0u;
        kinds.insert(d.toObject().value(QStringLiteral("name")).toString(), k);
    }

    sim::AdvertiserAvahi advertiser;
    if (!simulated) {
        if (!publish(file, &advertiser))
            return 2;
        // Until avahi-daemon has announced them all.
        int resolved = 0;
        QElapsedTimer wait;
        wait.start();
        while (avahiRound(services, &resolved) < 0 && wait.elapsed() < 60000)
            QThread::msleep(200);
    }
    std::printf("%s: %d devices, %d services, %d tree keys\n",
                simulated ? "simulated network (korvel-sim)"
                          : "published through avahi-daemon's D-Bus interface",
                int(devices.size()), services, int(expected.size()));
    std::printf("%-6s %14s %22s %8s %10s %14s\n", "round", "korvel ms", "avahi-browse -rt ms",
                "ratio", "rewrites", "component ms");
    QList<qint64> korvel, avahi, component;
    for (int r = 0; r < rounds; ++r) {
        int rewrites = 0;
        const qint64 c = componentRound(kinds);
        const qint64 k = korvelRound(expected, &rewrites);
        int resolved = 0;
        const qint64 a = avahiRound(services, &resolved);
        if (k < 0 || a < 0) {
            std::printf(
                "round %d failed: korvel %lld ms, avahi-browse %lld ms (%d of %d resolved)\n",
                r + 1, k, a, resolved, services);
            return 1;
        }
        korvel << k;
        avahi << a;
        component << c;
        std::printf("%-6d %14lld %22lld %8.2f %10d %14lld\n", r + 1, k, a, double(k) / double(a),
                    rewrites, c);
        std::fflush(stdout);
    }
    const qint64 mk = median(korvel), ma = median(avahi);
    std::printf("median %14lld %22lld %8.2f %10s %14lld\n", mk, ma, double(mk) / double(ma), "",
                median(component));
    const auto [kMin, kMax] = std::minmax_element(korvel.begin(), korvel.end());
    const auto [aMin, aMax] = std::minmax_element(avahi.begin(), avahi.end());
    std::printf("ROW\tDiscovery to the complete tree, %d devices\t%s\tavahi-browse -rt\t%s\t%.2f\t"
                "%d rounds: Korvel %.2f-%.2f s, avahi-browse %.2f-%.2f s\n",
                int(devices.size()), qPrintable(seconds(mk)), qPrintable(seconds(ma)),
                double(mk) / double(ma), rounds, double(*kMin) / 1000, double(*kMax) / 1000,
                double(*aMin) / 1000, double(*aMax) / 1000);
    return 0;
}
