// The browse component driven directly, with a clock the test moves: operation results, the
// resolve queue limit, the resolve time-out, the resources a browse holds and the rediscovery
// query. Every case runs on each DNS-SD backend the component was built with.
#include "DnsSdTestKit.h"
#include "QDanteBrowsing.h"
#include "dante/db_browse.h"
#include "db_browse_backend.h"
#ifdef DB_BROWSE_HAVE_AVAHI
#include "db_avahi_poll.h"
#endif

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <net/if.h>

#include <functional>

using testkit::Injector;
using testkit::Publisher;

namespace
{

// The backend of the current row of the global table.
const db_browse_backend_t* backend()
{
    QFETCH_GLOBAL(QString, backend);
#ifdef DB_BROWSE_HAVE_AVAHI
    if (backend == QLatin1String("avahi"))
        return &db_browse_backend_avahi;
#endif
    return &db_browse_backend_dnssd;
}

int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
        .size();
}

int threads()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
        .size();
}

const char* const kMedia = "_netaudio-arc._udp";
const char* const kConMon = "_netaudio-cmc._udp";

// Runs one component in the test thread. Time stands still unless the test moves it.
class Driver
{
  public:
    explicit Driver(db_browse_types_t types, int maxSockets = 0,
                    const db_browse_config_t* custom = nullptr)
    {
        aud_env_setup(&env);
        aud_env_get_time(env, &now);
        aud_env_set_time_source(env, &Driver::clock, this);
        result = db_browse_new_with_backend(env, types, backend(), &browse);
        if (result == AUD_SUCCESS && maxSockets)
            result = db_browse_set_max_sockets(browse, unsigned(maxSockets));
        if (result == AUD_SUCCESS) {
            db_browse_set_network_changed_callback(browse, &Driver::changed);
            db_browse_set_context(browse, this);
            db_browse_config_t config;
            db_browse_config_init_defaults(&config);
            if (custom)
                config = *custom;
            result = db_browse_start_config(browse, &config);
        }
    }
    ~Driver()
    {
        db_browse_delete(browse);
        aud_env_release(env);
    }

    void advance(int ms) { aud_utime_add_ms(&now, ms); }

    // One processing step of at most `ms` real milliseconds; Qt events (the publisher) too.
    void step(int ms = 20)
    {
        QCoreApplication::processEvents();
        db_browse_sockets_t sockets;
        db_browse_sockets_clear(&sockets);
        timeval timeout = {0, ms * 1000};
        db_browse_get_sockets(browse, &sockets, &timeout);
        int ready = select(sockets.n, &sockets.read_fds, &sockets.write_fds, nullptr, &timeout);
        if (ready <= 0)
            db_browse_sockets_clear(&sockets);
        db_browse_process(browse, &sockets);
        db_browse_stats_t stats;
        db_browse_get_stats(browse, &stats);
        maxRunning = qMax(maxRunning, stats.resolves_running);
    }

    bool runUntil(const std::function<bool()>& done, int ms = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > ms)
                return false;
            step();
        }
        return true;
    }

    const db_browse_device_t* device(const char* name) const
    {
        const db_browse_network_t* network = nullptr;
        db_browse_get_network(browse, &network);
        unsigned count = 0;
        db_browse_network_get_device_count(network, &count);
        for (unsigned i = 0; i < count; ++i) {
            const db_browse_device_t* d = nullptr;
            db_browse_network_device_at_index(network, i, &d);
            if (qstrcmp(db_browse_device_get_name(d), name) == 0)
                return d;
        }
        return nullptr;
    }

    unsigned deviceCount() const
    {
        const db_browse_network_t* network = nullptr;
        db_browse_get_network(browse, &network);
        unsigned count = 0;
        db_browse_network_get_device_count(network, &count);
        return count;
    }

    db_browse_stats_t stats() const
    {
        db_browse_stats_t s;
        db_browse_get_stats(browse, &s);
        return s;
    }

    aud_env_t* env = nullptr;
    db_browse_t* browse = nullptr;
    aud_error_t result = AUD_SUCCESS;
    aud_utime_t now;
    int changes = 0;
    unsigned maxRunning = 0;

  private:
    static void clock(void* context, aud_utime_t* out)
    {
        *out = static_cast<Driver*>(context)->now;
    }
    static void changed(db_browse_t* b)
    {
        static_cast<Driver*>(db_browse_get_context(b))->changes++;
    }
};

} // namespace

class TestDiscoveryComponent : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase_data();
    void initTestCase();
    void cleanupTestCase() { qDeleteAll(hosts); }
    void operationResults();
    void resolveQueueLimit();
    void resolveTimeOutAndReturn();
    void interfaceRules();
    void txtRecordForms_data();
    void txtRecordForms();
    void resources();
    void channelsCounted();
    void avahiMainLoop();
    void rediscoveryQuery_data();
    void rediscoveryQuery();

  private:
    QList<testkit::AddressPublisher*> hosts;
};

void TestDiscoveryComponent::initTestCase_data()
{
    QTest::addColumn<QString>("backend");
    // Whether the backend shares one connection to the DNS-SD service among all its work.
    QTest::addColumn<bool>("oneConnection");
    // Whether TXT strings arrive in their order on the wire (Avahi's dns_sd compatibility
    // library hands them over reversed; mDNSResponder and Avahi's own library do not).
    QTest::addColumn<bool>("txtInWireOrder");
    QTest::newRow("dns_sd") << QStringLiteral("dns_sd") << false << false;
#ifdef DB_BROWSE_HAVE_AVAHI
    QTest::newRow("avahi") << QStringLiteral("avahi") << true << true;
#endif
}

void TestDiscoveryComponent::initTestCase()
{
    QVERIFY(db_browse_default_backend() != nullptr);
    qInfo("default backend: %s", db_browse_backend_name(db_browse_default_backend()));
    REQUIRE_TEST_NETWORK();
    hosts << new testkit::AddressPublisher(QStringLiteral("comp-host"),
                                           QStringLiteral("127.0.0.20"));
    QVERIFY(hosts.last()->waitEstablished());
}

void TestDiscoveryComponent::operationResults()
{
    aud_env_t* env = nullptr;
    QCOMPARE(aud_env_setup(&env), AUD_SUCCESS);
    db_browse_t* b = reinterpret_cast<db_browse_t*>(0x1);
    QCOMPARE(db_browse_new_with_backend(env, 0, backend(), &b), AUD_ERR_INVALIDPARAMETER);
    QVERIFY(b == nullptr);
    QCOMPARE(db_browse_new_with_backend(env, DB_BROWSE_TYPE_AES67, backend(), &b),
             AUD_ERR_INVALIDPARAMETER);
    QCOMPARE(db_browse_new_with_backend(nullptr, 0x3F, backend(), &b), AUD_ERR_INVALIDPARAMETER);
    QCOMPARE(db_browse_new_with_backend(env, 0x3F, nullptr, &b), AUD_ERR_INVALIDPARAMETER);
    QCOMPARE(db_browse_new_with_backend(env, 0x3F, backend(), &b), AUD_SUCCESS);
    QCOMPARE(db_browse_set_max_sockets(b, 6), AUD_ERR_INVALIDPARAMETER); // not above the kinds
    QCOMPARE(db_browse_set_max_sockets(b, DB_BROWSE_MAX_SOCKETS + 1), AUD_ERR_INVALIDPARAMETER);
    QCOMPARE(db_browse_set_max_sockets(b, 18), AUD_SUCCESS);
    QCOMPARE(db_browse_rediscover(b, 127), AUD_ERR_INVALIDSTATE); // not started
    db_browse_sockets_t sockets;
    db_browse_sockets_clear(&sockets);
    timeval timeout = {1, 0};
    QCOMPARE(db_browse_get_sockets(b, &sockets, &timeout), AUD_ERR_INVALIDSTATE);
    QCOMPARE(db_browse_process(b, nullptr), AUD_ERR_INVALIDSTATE);

    db_browse_config_t config;
    QCOMPARE(db_browse_config_init_defaults(&config), AUD_SUCCESS);
    QCOMPARE(config.num_networks, 1u);
    QCOMPARE(config.interface_indexes[0], 0u);
    QCOMPARE(config.interface_indexes[1], 0u);
    QCOMPARE(config.network_mask, ~0u);
    QCOMPARE(config.include_local_host, 1);
    QCOMPARE(config.resolve_timeout.seconds, int64_t(30));
    QCOMPARE(config.resolve_timeout.microseconds, 0);
    config.num_networks = 3;
    QCOMPARE(db_browse_start_config(b, &config), AUD_ERR_INVALIDPARAMETER);
    config.num_networks = 1;
    QCOMPARE(db_browse_start_config(b, &config), AUD_SUCCESS);
    QCOMPARE(db_browse_start_config(b, &config), AUD_ERR_INVALIDSTATE);
    QCOMPARE(db_browse_set_max_sockets(b, 20), AUD_ERR_INVALIDSTATE);

    // One socket per kind is watched (one for all on a shared connection), and the wait is not
    // lengthened.
    QFETCH_GLOBAL(bool, oneConnection);
    QCOMPARE(db_browse_get_sockets(b, &sockets, &timeout), AUD_SUCCESS);
    int watched = 0;
    for (int fd = 0; fd < sockets.n; ++fd)
        watched += FD_ISSET(fd, &sockets.read_fds) ? 1 : 0;
    QCOMPARE(watched, oneConnection ? 1 : 6);
    QVERIFY(timeout.tv_sec <= 1);

    const db_browse_network_t* network = nullptr;
    QCOMPARE(db_browse_get_network(b, &network), AUD_SUCCESS);
    const db_browse_device_t* d = reinterpret_cast<const db_browse_device_t*>(0x1);
    QCOMPARE(db_browse_network_device_at_index(network, 100000, &d), AUD_ERR_NOTFOUND);
    QVERIFY(d == nullptr);
    QCOMPARE(db_browse_network_get_num_networks(network), 1u);
    db_browse_delete(b);
    db_browse_delete(nullptr);
    aud_env_release(env);
}

void TestDiscoveryComponent::resolveQueueLimit()
{
    // Media only and two sockets: one for the browse, one resolve at a time.
    Driver driver(DB_BROWSE_TYPE_MEDIA, 2);
    QCOMPARE(driver.result, AUD_SUCCESS);
    Publisher publisher;
    publisher.defaultHost = QStringLiteral("comp-host.local");
    for (int i = 0; i < 8; ++i)
        publisher.publish(QStringLiteral("queue-%1").arg(i), kMedia, 4440, {"mf=Brenmoor"});
    publisher.publish(QStringLiteral("queue-cmc"), kConMon, 8800,
                      {"process=1"}); // kind not browsed
    QVERIFY(driver.runUntil([&] { return driver.deviceCount() == 8; }));
    QCOMPARE(driver.maxRunning, 1u);
    QVERIFY(driver.stats().resolves_started >= 8);
    QVERIFY(driver.device("queue-cmc") == nullptr);
    const db_browse_device_t* d = driver.device("queue-3");
    QVERIFY(d);
    QCOMPARE(db_browse_device_get_media_port(d), quint16(4440));
    QCOMPARE(QByteArray(db_browse_device_get_default_name(d)), QByteArray("comp-host"));
    QVERIFY(db_browse_device_get_conmon_instance_id(d) == nullptr); // no CONMON
    QCOMPARE(db_browse_device_get_vendor_broadcast_address(d), 0u);
}

void TestDiscoveryComponent::resolveTimeOutAndReturn()
{
    Driver driver(DB_BROWSE_TYPE_MEDIA | DB_BROWSE_TYPE_CONMON);
    QCOMPARE(driver.result, AUD_SUCCESS);
    // Named per backend: the records of one row stay in the daemon's cache for the next.
    const QString ghost =
        QStringLiteral("Ghost-%1").arg(QString::fromLatin1(db_browse_backend_name(backend())));
    const QByteArray ghostName = ghost.toUtf8();
    const char* const g = ghostName.constData();
    Publisher publisher;
    publisher.defaultHost = QStringLiteral("comp-host.local");
    publisher.publish(ghost, kConMon, 8800, {"process=5"});
    QVERIFY(driver.runUntil([&] { return driver.device(g) != nullptr; }));

    // A media advertisement that nobody answers for: only its PTR record.
    Injector injector;
    QVERIFY(injector.send({Injector::ptr(QStringLiteral("_netaudio-arc._udp.local"), ghost)}));
    QVERIFY(driver.runUntil([&] { return driver.stats().resolves_running == 1; }));
    driver.advance(29000);
    for (int i = 0; i < 10; ++i)
        driver.step();
    QCOMPARE(driver.stats().resolves_timed_out, 0u);
    driver.advance(1500);
    QVERIFY(driver.runUntil([&] { return driver.stats().resolves_timed_out == 1; }, 2000));
    QCOMPARE(db_browse_device_get_types(driver.device(g)),
             db_browse_types_t(DB_BROWSE_TYPE_CONMON));
    QCOMPARE(driver.stats().resolves_running, 0u);
    QCOMPARE(driver.stats().resolves_queued, 1u); // asked for again later

    // The device answers now: the next try finds its media service.
    Injector::Record srv = Injector::srv(ghost + QStringLiteral("._netaudio-arc._udp.local"), 4440,
                                         QStringLiteral("comp-host.local"));
    Injector::Record txt =
        Injector::txt(ghost + QStringLiteral("._netaudio-arc._udp.local"), {"mf=Brenmoor"});
    QVERIFY(injector.send({srv, txt}));
    for (int i = 0; i < 10; ++i)
        driver.step();
    QCOMPARE(db_browse_device_get_types(driver.device(g)),
             db_browse_types_t(DB_BROWSE_TYPE_CONMON));
    driver.advance(31000);
    QVERIFY(driver.runUntil([&] {
        return db_browse_device_get_types(driver.device(g)) ==
               (DB_BROWSE_TYPE_MEDIA | DB_BROWSE_TYPE_CONMON);
    }));
    QVERIFY(db_browse_device_get_media_manufacturer_id(driver.device(g)));
    QVERIFY(injector.send({Injector::ptr(QStringLiteral("_netaudio-arc._udp.local"), ghost, 0)}));
}

void TestDiscoveryComponent::interfaceRules()
{
    Publisher publisher;
    publisher.defaultHost = QStringLiteral("comp-host.local");
    publisher.publish(QStringLiteral("Where"), kMedia, 4440, {"mf=Brenmoor"});

    // Network 0 without a fixed interface adopts the first answer's (the loopback here).
    Driver adopting(DB_BROWSE_TYPE_MEDIA);
    QVERIFY(adopting.runUntil([&] { return adopting.device("Where") != nullptr; }));
    QCOMPARE(db_browse_device_get_network_types(adopting.device("Where"), 0),
             db_browse_types_t(DB_BROWSE_TYPE_MEDIA));
    QCOMPARE(db_browse_device_get_local_host_types(adopting.device("Where")), db_browse_types_t(0));

    // Network 0 fixed to another interface: loopback answers count for the local host only.
    db_browse_config_t config;
    db_browse_config_init_defaults(&config);
    config.interface_indexes[0] = 999;
    Driver fixed(DB_BROWSE_TYPE_MEDIA, 0, &config);
    QCOMPARE(fixed.result, AUD_SUCCESS);
    QVERIFY(fixed.runUntil([&] { return fixed.device("Where") != nullptr; }));
    const db_browse_device_t* d = fixed.device("Where");
    QCOMPARE(db_browse_device_get_network_types(d, 0), db_browse_types_t(0));
    QCOMPARE(db_browse_device_get_local_host_types(d), db_browse_types_t(DB_BROWSE_TYPE_MEDIA));
    QCOMPARE(db_browse_device_get_types(d), db_browse_types_t(DB_BROWSE_TYPE_MEDIA));
    // In the tree: the type on the local host, nothing on network 0.
    PaMap store(QStringLiteral("tree"));
    const db_browse_network_t* network = nullptr;
    db_browse_get_network(fixed.browse, &network);
    QDanteBrowsing::writeTree(PaMapRef(&store), network);
    const QMap<QString, QString> tree = PaMapRef(&store).toMap();
    QString p;
    for (int i = 0; i < tree.value(QStringLiteral("Device/#Num")).toInt(); ++i)
        if (tree.value(QStringLiteral("Device/%1/Name").arg(i)) == QLatin1String("Where"))
            p = QStringLiteral("Device/%1/").arg(i);
    QVERIFY(!p.isEmpty());
    QCOMPARE(tree.value(p + "LocalHostType"), QStringLiteral("MEDIA"));
    QCOMPARE(tree.value(p + "Type"), QStringLiteral("MEDIA"));
    QCOMPARE(tree.value(p + "Interface/#Num"), QStringLiteral("1"));
    QVERIFY(!tree.contains(p + "Interface/0"));

    // Without the local host, answers from elsewhere than the network's interface are ignored.
    config.include_local_host = 0;
    Driver strict(DB_BROWSE_TYPE_MEDIA, 0, &config);
    QCOMPARE(strict.result, AUD_SUCCESS);
    QVERIFY(!strict.runUntil([&] { return strict.deviceCount() > 0; }, 1500));
    QCOMPARE(strict.stats().resolves_started, 0u);
}

void TestDiscoveryComponent::txtRecordForms_data()
{
    QTest::addColumn<QList<QByteArray>>("txt");
    QTest::addColumn<QByteArray>("manufacturer");         // hexadecimal; empty: none
    QTest::addColumn<QByteArray>("manufacturerReversed"); // when the strings arrive reversed
    QTest::addColumn<QByteArray>("routerInfo");
    const QByteArray brenmoor("4272656e6d6f6f72");
    QTest::newRow("first of a repeated key")
        << QList<QByteArray>({"mf=Brenmoor", "mf=Other"}) << brenmoor
        << QByteArray("4f74686572000000") << QByteArray();
    QTest::newRow("key in another case")
        << QList<QByteArray>({"MF=_0102", "Router_Info=Rack 2"}) << QByteArray("0102000000000000")
        << QByteArray("0102000000000000") << QByteArray("Rack 2");
    QTest::newRow("key without value")
        << QList<QByteArray>({"mf", "router_info"}) << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("empty record") << QList<QByteArray>() << QByteArray() << QByteArray()
                                  << QByteArray();
    QTest::newRow("router information cut")
        << QList<QByteArray>({"router_info=" + QByteArray(80, 'r'), "mf=Brenmoor"}) << brenmoor
        << brenmoor << QByteArray(63, 'r');
}

// Each backend hands the TXT record over as it came on the wire, and the component reads it the
// same way: the first of a repeated key counts, keys compare without regard to case.
void TestDiscoveryComponent::txtRecordForms()
{
    QFETCH(QList<QByteArray>, txt);
    QFETCH(QByteArray, manufacturer);
    QFETCH(QByteArray, manufacturerReversed);
    QFETCH(QByteArray, routerInfo);
    QFETCH_GLOBAL(bool, txtInWireOrder);
    const QString name = QStringLiteral("Txt-%1-%2")
                             .arg(QString::fromLatin1(QTest::currentDataTag())
                                      .left(8)
                                      .replace(QLatin1Char(' '), QLatin1Char('-')),
                                  QString::fromLatin1(db_browse_backend_name(backend())));
    // Sent as raw records, so the order of the strings on the wire is the test's.
    const QString full = name + QStringLiteral("._netaudio-arc._udp.local");
    Injector injector;
    QVERIFY(injector.send({Injector::ptr(QStringLiteral("_netaudio-arc._udp.local"), name),
                           Injector::srv(full, 4440, QStringLiteral("comp-host.local")),
                           Injector::txt(full, txt)}));
    Driver driver(DB_BROWSE_TYPE_MEDIA);
    QCOMPARE(driver.result, AUD_SUCCESS);
    const QByteArray utf8 = name.toUtf8();
    QVERIFY(driver.runUntil([&] { return driver.device(utf8.constData()) != nullptr; }));
    const db_browse_device_t* d = driver.device(utf8.constData());
    const db_browse_id64_t* mf = db_browse_device_get_media_manufacturer_id(d);
    QCOMPARE(mf ? QByteArray(reinterpret_cast<const char*>(mf->data), 8).toHex() : QByteArray(),
             txtInWireOrder ? manufacturer : manufacturerReversed);
    QCOMPARE(QByteArray(db_browse_device_get_router_info(d)), routerInfo);
    QCOMPARE(db_browse_device_get_media_port(d), quint16(4440));
    QVERIFY(injector.send({Injector::ptr(QStringLiteral("_netaudio-arc._udp.local"), name, 0)}));
}

// While many services are resolved, the browse holds no more than its socket limit allows, and a
// backend on one shared connection holds that connection only: no socket and no thread per
// resolve. Everything is given back when the browse is deleted.
void TestDiscoveryComponent::resources()
{
    QFETCH_GLOBAL(bool, oneConnection);
    Publisher publisher;
    publisher.defaultHost = QStringLiteral("comp-host.local");
    const int services = 30;
    for (int i = 0; i < services; ++i)
        publisher.publish(QStringLiteral("Res-%1-%2")
                              .arg(i)
                              .arg(QString::fromLatin1(db_browse_backend_name(backend()))),
                          kMedia, 4440, {"mf=Brenmoor"});
    QTRY_COMPARE_WITH_TIMEOUT(publisher.established.size(), services, 20000);
    const int fdsBefore = openDescriptors(), threadsBefore = threads();
    int maxFds = 0, maxThreads = 0;
    {
        Driver driver(0x3F, 18);
        QCOMPARE(driver.result, AUD_SUCCESS);
        QVERIFY(driver.runUntil(
            [&] {
                maxFds = qMax(maxFds, openDescriptors());
                maxThreads = qMax(maxThreads, threads());
                return driver.deviceCount() >= unsigned(services);
            },
            60000));
        QVERIFY(driver.maxRunning <= 12u);
    }
    if (oneConnection) {
        QCOMPARE(maxFds - fdsBefore, 1);
        QCOMPARE(maxThreads, threadsBefore);
    }
    QCOMPARE(openDescriptors(), fdsBefore);
    QTRY_COMPARE(threads(), threadsBefore);
}

// A device keeps its CHANNEL bit while any of its channel advertisements is left, however many
// come and go in between.
void TestDiscoveryComponent::channelsCounted()
{
    const QString suffix = QString::fromLatin1(db_browse_backend_name(backend()));
    const QString type = QStringLiteral("_netaudio-chan._udp.local");
    const QString a = QStringLiteral("ChanA-") + suffix, b = QStringLiteral("ChanB-") + suffix,
                  sentinel = QStringLiteral("ChanS-") + suffix;
    const int perDevice = 12;
    auto channel = [](int n, const QString& device) {
        return QStringLiteral("In %1@%2").arg(n).arg(device);
    };
    auto announce = [&](const QStringList& instances, quint32 ttl) {
        QList<Injector::Record> records;
        for (const QString& instance : instances) {
            records << Injector::ptr(type, instance, ttl);
            if (ttl) {
                records << Injector::srv(instance + QLatin1Char('.') + type, 4455,
                                         QStringLiteral("comp-host.local"))
                        << Injector::txt(instance + QLatin1Char('.') + type,
                                         {"id=1", "rate=48000", "enc=24", "default"});
            }
        }
        return Injector().send(records);
    };
    QStringList all, aChannels, bChannels;
    for (int n = 1; n <= perDevice; ++n) {
        aChannels << channel(n, a);
        bChannels << channel(n, b);
    }
    all << aChannels << bChannels << channel(1, sentinel);
    QVERIFY(announce(all.mid(0, perDevice), 4500));
    QVERIFY(announce(all.mid(perDevice), 4500));

    Driver driver(DB_BROWSE_TYPE_CHANNEL);
    QCOMPARE(driver.result, AUD_SUCCESS);
    const QByteArray aName = a.toUtf8(), bName = b.toUtf8(), sName = sentinel.toUtf8();
    QVERIFY(driver.runUntil(
        [&] {
            return driver.device(aName.constData()) && driver.device(bName.constData()) &&
                   driver.device(sName.constData());
        },
        30000));
    QVERIFY(driver.runUntil(
        [&] { return driver.stats().resolves_queued == 0 && driver.stats().resolves_running == 0; },
        30000));

    // All but the last channel of A and half of B go, with the sentinel to know when they have.
    QVERIFY(announce(aChannels.mid(0, perDevice - 1) + bChannels.mid(0, perDevice / 2) +
                         QStringList{channel(1, sentinel)},
                     0));
    QVERIFY(driver.runUntil([&] { return driver.device(sName.constData()) == nullptr; }, 20000));
    QCOMPARE(db_browse_device_get_types(driver.device(aName.constData())),
             db_browse_types_t(DB_BROWSE_TYPE_CHANNEL));
    QCOMPARE(db_browse_device_get_types(driver.device(bName.constData())),
             db_browse_types_t(DB_BROWSE_TYPE_CHANNEL));

    // The last of A goes: A with it, B stays; then the rest of B.
    QVERIFY(announce({aChannels.last()}, 0));
    QVERIFY(driver.runUntil([&] { return driver.device(aName.constData()) == nullptr; }, 20000));
    QVERIFY(driver.device(bName.constData()));
    QVERIFY(announce(bChannels.mid(perDevice / 2), 0));
    QVERIFY(driver.runUntil([&] { return driver.device(bName.constData()) == nullptr; }, 20000));
}

#ifdef DB_BROWSE_HAVE_AVAHI
namespace
{

struct LoopProbe {
    const AvahiPoll* api = nullptr;
    int rearm = 0; // times a time-out sets itself again, due at once
    int timeoutCalls = 0;
    int watchCalls = 0;
    AvahiWatchEvent events = AvahiWatchEvent(0);
};

timeval inMs(int ms)
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    tv.tv_usec += ms * 1000;
    tv.tv_sec += tv.tv_usec / 1000000;
    tv.tv_usec %= 1000000;
    return tv;
}

} // namespace
#endif

// The adapter that serves Avahi's main loop from the owner's select loop: sockets and the next
// deadline handed out, callbacks run in the step, freeing from inside a callback, every time-out
// that comes due during the step run in it.
void TestDiscoveryComponent::avahiMainLoop()
{
#ifdef DB_BROWSE_HAVE_AVAHI
    QFETCH_GLOBAL(QString, backend);
    if (backend != QLatin1String("avahi"))
        QSKIP("the adapter belongs to the avahi backend");
    db_avahi_poll_t* loop = db_avahi_poll_new();
    QVERIFY(loop);
    LoopProbe probe;
    probe.api = db_avahi_poll_get(loop);
    int fds[2];
    QCOMPARE(pipe(fds), 0);

    // A watch that frees itself from its callback, a time-out that sets itself again three times.
    AvahiWatch* w = probe.api->watch_new(
        probe.api, fds[0], AVAHI_WATCH_IN,
        [](AvahiWatch* self, int, AvahiWatchEvent, void* u) {
            auto* p = static_cast<LoopProbe*>(u);
            ++p->watchCalls;
            p->events = p->api->watch_get_events(self);
            p->api->watch_free(self);
        },
        &probe);
    QVERIFY(w);
    const timeval soon = inMs(50);
    probe.rearm = 3;
    AvahiTimeout* t = probe.api->timeout_new(
        probe.api, &soon,
        [](AvahiTimeout* self, void* u) {
            auto* p = static_cast<LoopProbe*>(u);
            ++p->timeoutCalls;
            if (p->rearm-- > 0) {
                const timeval now = inMs(0);
                p->api->timeout_update(self, &now);
            }
        },
        &probe);
    QVERIFY(t);

    db_browse_sockets_t sockets;
    db_browse_sockets_clear(&sockets);
    timeval timeout = {1, 0};
    QCOMPARE(db_avahi_poll_get_sockets(loop, &sockets, &timeout), AUD_SUCCESS);
    QVERIFY(FD_ISSET(fds[0], &sockets.read_fds));
    QCOMPARE(sockets.n, fds[0] + 1);
    QVERIFY(timeout.tv_sec == 0 && timeout.tv_usec <= 50000);

    // Nothing ready, nothing due: no callback.
    db_avahi_poll_process(loop, nullptr);
    db_browse_sockets_clear(&sockets);
    db_avahi_poll_process(loop, &sockets);
    QCOMPARE(probe.watchCalls + probe.timeoutCalls, 0);

    // Ready and due: the watch runs and is gone; the time-out runs four times in one step.
    QCOMPARE(write(fds[1], "x", 1), ssize_t(1));
    QTRY_VERIFY_WITH_TIMEOUT(inMs(0).tv_sec > soon.tv_sec ||
                                 (inMs(0).tv_sec == soon.tv_sec && inMs(0).tv_usec >= soon.tv_usec),
                             5000);
    db_browse_sockets_clear(&sockets);
    timeout = {1, 0};
    QCOMPARE(db_avahi_poll_get_sockets(loop, &sockets, &timeout), AUD_SUCCESS);
    QCOMPARE(timeout.tv_sec, time_t(0));
    QCOMPARE(timeout.tv_usec, suseconds_t(0));
    QVERIFY(select(sockets.n, &sockets.read_fds, nullptr, nullptr, &timeout) == 1);
    db_avahi_poll_process(loop, &sockets);
    QCOMPARE(probe.watchCalls, 1);
    QCOMPARE(int(probe.events), int(AVAHI_WATCH_IN));
    QCOMPARE(probe.timeoutCalls, 4);
    QCOMPARE(db_avahi_poll_count_watches(loop), 0u);
    QCOMPARE(db_avahi_poll_count_timeouts(loop), 1u);

    // An expired time-out waits until it is set again; a freed one is gone.
    db_browse_sockets_clear(&sockets);
    timeout = {1, 0};
    QCOMPARE(db_avahi_poll_get_sockets(loop, &sockets, &timeout), AUD_SUCCESS);
    QCOMPARE(sockets.n, 0);
    QCOMPARE(timeout.tv_sec, time_t(1));
    probe.api->timeout_free(t);
    QCOMPARE(db_avahi_poll_count_timeouts(loop), 0u);

    // A socket select() cannot watch is refused, the rest still watched.
    const int high = dup2(fds[0], FD_SETSIZE + 10);
    if (high >= 0) {
        AvahiWatch* far = probe.api->watch_new(
            probe.api, high, AVAHI_WATCH_IN, [](AvahiWatch*, int, AvahiWatchEvent, void*) {},
            nullptr);
        AvahiWatch* near = probe.api->watch_new(
            probe.api, fds[1], AVAHI_WATCH_OUT, [](AvahiWatch*, int, AvahiWatchEvent, void*) {},
            nullptr);
        db_browse_sockets_clear(&sockets);
        timeout = {1, 0};
        QCOMPARE(db_avahi_poll_get_sockets(loop, &sockets, &timeout), AUD_ERR_RANGE);
        QVERIFY(FD_ISSET(fds[1], &sockets.write_fds));
        probe.api->watch_free(far);
        probe.api->watch_free(near);
        ::close(high);
    }
    db_avahi_poll_delete(loop);
    ::close(fds[0]);
    ::close(fds[1]);
#else
    QSKIP("built without Avahi's client library");
#endif
}

namespace
{

// A second interface of the test network (one end of a veth pair), up with an address, for as
// long as the object lives.
class SecondInterface
{
  public:
    explicit SecondInterface(const QString& name) : name_(name)
    {
        ok_ = run({"link", "add", name, "type", "veth", "peer", "name", name + "p"}) &&
              run({"link", "set", name, "up", "multicast", "on"}) &&
              run({"link", "set", name + "p", "up"}) &&
              run({"addr", "add", "10.253.7.1/24", "dev", name});
        index_ = if_nametoindex(name.toLatin1().constData());
    }
    ~SecondInterface() { run({"link", "del", name_}); }
    bool ok() const { return ok_ && index_ > 0; }
    unsigned index() const { return index_; }

  private:
    static bool run(const QStringList& args)
    {
        return QProcess::execute(QStringLiteral("ip"), args) == 0;
    }
    QString name_;
    bool ok_ = false;
    unsigned index_ = 0;
};

} // namespace

void TestDiscoveryComponent::rediscoveryQuery_data()
{
    QTest::addColumn<uint>("mask");
    QTest::addColumn<QStringList>("questions");
    QTest::addColumn<bool>("fixed"); // network 0 fixed to a second interface
    const QStringList both({"_netaudio-arc._udp.local", "_netaudio-cmc._udp.local"});
    QTest::newRow("127") << 127u << both << false;
    QTest::newRow("0 counts as 5") << 0u << both << false;
    QTest::newRow("media") << 1u << QStringList({"_netaudio-arc._udp.local"}) << false;
    QTest::newRow("conmon") << 4u << QStringList({"_netaudio-cmc._udp.local"}) << false;
    QTest::newRow("neither") << 2u << QStringList() << false;
    QTest::newRow("127 on the fixed interface") << 127u << both << true;
}

// The query goes out on the fixed interface; with none fixed, on the one network 0 adopted or
// the system's route for the group (the loopback on the test network).
void TestDiscoveryComponent::rediscoveryQuery()
{
    QFETCH(uint, mask);
    QFETCH(QStringList, questions);
    QFETCH(bool, fixed);
    SecondInterface second(
        QStringLiteral("kdisc%1").arg(QCoreApplication::applicationPid() % 1000));
    QVERIFY(second.ok());
    const unsigned lo = if_nametoindex("lo");

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int one = 1;
    QCOMPARE(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    QCOMPARE(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    QCOMPARE(setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one), 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    QCOMPARE(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    for (unsigned ifindex : {lo, second.index()}) {
        ip_mreqn mreq{};
        QCOMPARE(inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr), 1);
        mreq.imr_ifindex = int(ifindex);
        QCOMPARE(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
    }

    db_browse_config_t config;
    db_browse_config_init_defaults(&config);
    if (fixed)
        config.interface_indexes[0] = second.index();
    Driver driver(0x3F, 0, &config);
    QCOMPARE(driver.result, AUD_SUCCESS);
    QCOMPARE(db_browse_rediscover(driver.browse, mask), AUD_SUCCESS);
    const unsigned expectedInterface = fixed ? second.index() : lo;

    // Our own query, among whatever avahi sends on the group.
    QStringList seen;
    bool found = false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < (questions.isEmpty() ? 500 : 3000) && !found) {
        unsigned char buf[1500];
        sockaddr_in from{};
        char control[256];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &msg, 0);
        if (n < 0) {
            QTest::qWait(10);
            continue;
        }
        unsigned arrival = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                arrival = unsigned(reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex);
        if (n < 12 || buf[0] || buf[1] || buf[2] || buf[3] || ntohs(from.sin_port) != 5353)
            continue;
        const int qd = buf[4] << 8 | buf[5];
        if (buf[6] || buf[7] || buf[8] || buf[9] || buf[10] || buf[11])
            continue; // answers or known answers: not ours
        QStringList names;
        ssize_t pos = 12;
        for (int q = 0; q < qd && pos < n; ++q) {
            QStringList labels;
            while (pos < n && buf[pos]) {
                labels << QString::fromLatin1(reinterpret_cast<char*>(buf + pos + 1), buf[pos]);
                pos += buf[pos] + 1;
            }
            pos += 1;
            if (pos + 4 > n || buf[pos] != 0 || buf[pos + 1] != 12 || buf[pos + 2] != 0 ||
                buf[pos + 3] != 1)
                break;
            pos += 4;
            names << labels.join(QLatin1Char('.'));
        }
        if (pos == n && names == questions && arrival == expectedInterface)
            found = true;
        seen << QStringLiteral("%1@%2").arg(names.join(QLatin1Char(','))).arg(arrival);
    }
    ::close(fd);
    if (questions.isEmpty())
        QVERIFY2(!found, qPrintable(seen.join(QLatin1Char(';'))));
    else
        QVERIFY2(found, qPrintable(seen.join(QLatin1Char(';'))));
}

QTEST_GUILESS_MAIN(TestDiscoveryComponent)
#include "test_discovery_component.moc"
