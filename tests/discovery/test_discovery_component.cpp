// The browse component driven directly, with a clock the test moves: operation results, the
// resolve queue limit, the resolve time-out and the rediscovery query.
#include "DnsSdTestKit.h"
#include "QDanteBrowsing.h"
#include "dante/db_browse.h"

#include <QtTest>

#include <functional>

using testkit::Injector;
using testkit::Publisher;

namespace {

const char* const kMedia = "_netaudio-arc._udp";
const char* const kConMon = "_netaudio-cmc._udp";

// Runs one component in the test thread. Time stands still unless the test moves it.
class Driver
{
public:
    explicit Driver(db_browse_types_t types, int maxSockets = 0, const db_browse_config_t* custom = nullptr)
    {
        aud_env_setup(&env);
        aud_env_get_time(env, &now);
        aud_env_set_time_source(env, &Driver::clock, this);
        result = db_browse_new(env, types, &browse);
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
    static void clock(void* context, aud_utime_t* out) { *out = static_cast<Driver*>(context)->now; }
    static void changed(db_browse_t* b) { static_cast<Driver*>(db_browse_get_context(b))->changes++; }
};

} // namespace

class TestDiscoveryComponent : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase() { qDeleteAll(hosts); }
    void operationResults();
    void resolveQueueLimit();
    void resolveTimeOutAndReturn();
    void interfaceRules();
    void rediscoveryQuery_data();
    void rediscoveryQuery();

private:
    QList<testkit::AddressPublisher*> hosts;
};

void TestDiscoveryComponent::initTestCase()
{
    REQUIRE_TEST_NETWORK();
    hosts << new testkit::AddressPublisher(QStringLiteral("comp-host"), QStringLiteral("127.0.0.20"));
    QVERIFY(hosts.last()->waitEstablished());
}

void TestDiscoveryComponent::operationResults()
{
    aud_env_t* env = nullptr;
    QCOMPARE(aud_env_setup(&env), AUD_SUCCESS);
    db_browse_t* b = reinterpret_cast<db_browse_t*>(0x1);
    QCOMPARE(db_browse_new(env, 0, &b), AUD_ERR_INVALIDPARAMETER);
    QVERIFY(b == nullptr);
    QCOMPARE(db_browse_new(env, DB_BROWSE_TYPE_AES67, &b), AUD_ERR_INVALIDPARAMETER);
    QCOMPARE(db_browse_new(nullptr, 0x3F, &b), AUD_ERR_INVALIDPARAMETER);
    QCOMPARE(db_browse_new(env, 0x3F, &b), AUD_SUCCESS);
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

    // One socket per kind is watched, and the wait is not lengthened.
    QCOMPARE(db_browse_get_sockets(b, &sockets, &timeout), AUD_SUCCESS);
    int watched = 0;
    for (int fd = 0; fd < sockets.n; ++fd)
        watched += FD_ISSET(fd, &sockets.read_fds) ? 1 : 0;
    QCOMPARE(watched, 6);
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
    publisher.publish(QStringLiteral("queue-cmc"), kConMon, 8800, {"process=1"}); // kind not browsed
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
    Publisher publisher;
    publisher.defaultHost = QStringLiteral("comp-host.local");
    publisher.publish(QStringLiteral("Ghost"), kConMon, 8800, {"process=5"});
    QVERIFY(driver.runUntil([&] { return driver.device("Ghost") != nullptr; }));

    // A media advertisement that nobody answers for: only its PTR record.
    Injector injector;
    QVERIFY(injector.send({Injector::ptr(QStringLiteral("_netaudio-arc._udp.local"), QStringLiteral("Ghost"))}));
    QVERIFY(driver.runUntil([&] { return driver.stats().resolves_running == 1; }));
    driver.advance(29000);
    for (int i = 0; i < 10; ++i)
        driver.step();
    QCOMPARE(driver.stats().resolves_timed_out, 0u);
    driver.advance(1500);
    QVERIFY(driver.runUntil([&] { return driver.stats().resolves_timed_out == 1; }, 2000));
    QCOMPARE(db_browse_device_get_types(driver.device("Ghost")), db_browse_types_t(DB_BROWSE_TYPE_CONMON));
    QCOMPARE(driver.stats().resolves_running, 0u);
    QCOMPARE(driver.stats().resolves_queued, 1u); // asked for again later

    // The device answers now: the next try finds its media service.
    Injector::Record srv = Injector::srv(QStringLiteral("Ghost._netaudio-arc._udp.local"), 4440,
                                         QStringLiteral("comp-host.local"));
    Injector::Record txt = Injector::txt(QStringLiteral("Ghost._netaudio-arc._udp.local"), {"mf=Brenmoor"});
    QVERIFY(injector.send({srv, txt}));
    for (int i = 0; i < 10; ++i)
        driver.step();
    QCOMPARE(db_browse_device_get_types(driver.device("Ghost")), db_browse_types_t(DB_BROWSE_TYPE_CONMON));
    driver.advance(31000);
    QVERIFY(driver.runUntil([&] {
        return db_browse_device_get_types(driver.device("Ghost")) ==
               (DB_BROWSE_TYPE_MEDIA | DB_BROWSE_TYPE_CONMON);
    }));
    QVERIFY(db_browse_device_get_media_manufacturer_id(driver.device("Ghost")));
    QVERIFY(injector.send({Injector::ptr(QStringLiteral("_netaudio-arc._udp.local"), QStringLiteral("Ghost"), 0)}));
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

void TestDiscoveryComponent::rediscoveryQuery_data()
{
    QTest::addColumn<uint>("mask");
    QTest::addColumn<QStringList>("questions");
    QTest::newRow("127") << 127u << QStringList({"_netaudio-arc._udp.local", "_netaudio-cmc._udp.local"});
    QTest::newRow("0 counts as 5") << 0u << QStringList({"_netaudio-arc._udp.local", "_netaudio-cmc._udp.local"});
    QTest::newRow("media") << 1u << QStringList({"_netaudio-arc._udp.local"});
    QTest::newRow("conmon") << 4u << QStringList({"_netaudio-cmc._udp.local"});
    QTest::newRow("neither") << 2u << QStringList();
}

void TestDiscoveryComponent::rediscoveryQuery()
{
    QFETCH(uint, mask);
    QFETCH(QStringList, questions);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    QCOMPARE(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ip_mreqn mreq {};
    mreq.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    mreq.imr_ifindex = 1;
    QCOMPARE(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);

    Driver driver(0x3F);
    QCOMPARE(driver.result, AUD_SUCCESS);
    QCOMPARE(db_browse_rediscover(driver.browse, mask), AUD_SUCCESS);

    // Our own query, among whatever avahi sends on the group.
    QStringList seen;
    bool found = false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < (questions.isEmpty() ? 500 : 3000) && !found) {
        unsigned char buf[1500];
        sockaddr_in from {};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            QTest::qWait(10);
            continue;
        }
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
            if (pos + 4 > n || buf[pos] != 0 || buf[pos + 1] != 12 || buf[pos + 2] != 0 || buf[pos + 3] != 1)
                break;
            pos += 4;
            names << labels.join(QLatin1Char('.'));
        }
        if (pos == n && names == questions)
            found = true;
        seen << names.join(QLatin1Char(','));
    }
    ::close(fd);
    if (questions.isEmpty())
        QVERIFY2(!found, qPrintable(seen.join(QLatin1Char(';'))));
    else
        QVERIFY2(found, qPrintable(seen.join(QLatin1Char(';'))));
}

QTEST_GUILESS_MAIN(TestDiscoveryComponent)
#include "test_discovery_component.moc"
