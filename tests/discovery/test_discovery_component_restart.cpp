// The browse component when the DNS-SD service goes away and comes back: the browses notice,
// start again by themselves once the daemon is back, and find what is advertised then. On each
// backend; in a namespace of its own, since the daemon is stopped and started here.
#include "DnsSdTestKit.h"
#include "dante/db_browse.h"
#include "db_browse_backend.h"

#include <QFile>
#include <QtTest>

#include <signal.h>

using testkit::Publisher;

namespace
{

// Runs one browse test for each backend row. The browse is polled by hand through its sockets
// until a published name appears in the device list. The daemon, found through its pid file or
// KORVEL_AVAHI_PID, is then sent SIGTERM, and polling goes on until the browse's stats count a
// DNS-SD failure. The daemon is started again from the namespace's config file, and a second name
// published after that must appear with no further call on the browse. Polling is capped at 30
// seconds, and waits for the daemon to end or answer at 20 seconds.
const db_browse_backend_t* backendOf(const QString& name)
{
#ifdef DB_BROWSE_HAVE_AVAHI
    if (name == QLatin1String("avahi"))
        return &db_browse_backend_avahi;
#endif
    // Without the avahi backend compiled in, the name is never read, so every row falls through to
    // the dns_sd backend.
    Q_UNUSED(name);
    return &db_browse_backend_dnssd;
}

pid_t daemonPid()
{
    // The daemon's own pid file is tried first; a missing, unreadable or non-positive entry falls
    // back to the environment.
    QFile f(QStringLiteral("/run/avahi-daemon/pid"));
    if (f.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int pid = f.readAll().trimmed().toInt(&ok);
        if (ok && pid > 0)
            return pid_t(pid);
    }
    // qEnvironmentVariableIntValue gives 0 when the variable is unset or not a number, which the
    // caller's pid > 0 check then rejects.
    return pid_t(qEnvironmentVariableIntValue("KORVEL_AVAHI_PID"));
}

// Whether the daemon answers on the bus.
bool daemonRunning()
{
    // Success is taken as avahi-browse exiting with status 0.
    return QProcess::execute(QStringLiteral("avahi-browse"), {QStringLiteral("-at")}) == 0;
}

bool gone(pid_t pid)
{
    // A missing /proc entry means the process no longer exists at all.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    return status.readAll().contains("State:\tZ"); // ended, not yet reaped by netns-run
}

} // namespace

class TestDiscoveryComponentRestart : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase_data();
    void initTestCase();
    void browsesComeBack();
};

// Global data rows make every test slot run once per backend, read back with QFETCH_GLOBAL.
void TestDiscoveryComponentRestart::initTestCase_data()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("dns_sd") << QStringLiteral("dns_sd");
#ifdef DB_BROWSE_HAVE_AVAHI
    QTest::newRow("avahi") << QStringLiteral("avahi");
#endif
}

void TestDiscoveryComponentRestart::initTestCase()
{
    REQUIRE_TEST_NETWORK();
    // The restart step later starts the daemon with this file, so the test stops here if it is
    // absent.
    QVERIFY(QFile::exists(qEnvironmentVariable("KORVEL_NETNS_DIR") +
                          QStringLiteral("/avahi-daemon.conf")));
}

void TestDiscoveryComponentRestart::browsesComeBack()
{
    QFETCH_GLOBAL(QString, backend);
    aud_env_t* env = nullptr;
    QCOMPARE(aud_env_setup(&env), AUD_SUCCESS);
    db_browse_t* b = nullptr;
    QCOMPARE(db_browse_new_with_backend(env, DB_BROWSE_TYPE_MEDIA, backendOf(backend), &b),
             AUD_SUCCESS);
    db_browse_config_t config;
    db_browse_config_init_defaults(&config);
    QCOMPARE(db_browse_start_config(b, &config), AUD_SUCCESS);
    // One polling round: Qt events are run first so the test's own publishers can make progress.
    // Then select waits at most 20 ms on the browse's sockets, and db_browse_process is handed
    // whichever sockets are ready.
    auto step = [&] {
        QCoreApplication::processEvents();
        db_browse_sockets_t sockets;
        db_browse_sockets_clear(&sockets);
        timeval timeout = {0, 20000};
        db_browse_get_sockets(b, &sockets, &timeout);
        // On timeout or error the sets are emptied, so process sees no socket as ready instead of
        // stale bits.
        if (select(sockets.n, &sockets.read_fds, &sockets.write_fds, nullptr, &timeout) <= 0)
            db_browse_sockets_clear(&sockets);
        return db_browse_process(b, &sockets);
    };
    // Linear scan of the current device list, matching the exact UTF-8 name.
    auto has = [&](const QString& name) {
        const db_browse_network_t* network = nullptr;
        db_browse_get_network(b, &network);
        unsigned count = 0;
        db_browse_network_get_device_count(network, &count);
        for (unsigned i = 0; i < count; ++i) {
            const db_browse_device_t* d = nullptr;
            db_browse_network_device_at_index(network, i, &d);
            if (name == QString::fromUtf8(db_browse_device_get_name(d)))
                return true;
        }
        return false;
    };
    // Calls step until done holds or 30000 ms pass. done is checked once more at the end, so a
    // condition met in the last round still counts.
    auto runUntil = [&](const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 30000)
            step();
        return done();
    };

    // Two distinct names, so finding the second one can only come from browsing after the restart;
    // the backend suffix keeps rows apart.
    const QString before = QStringLiteral("Before-") + backend,
                  after = QStringLiteral("After-") + backend;
    {
        // The dns_sd compatibility library resolves the host's address too.
        testkit::AddressPublisher host(QStringLiteral("restart-host"),
                                       QStringLiteral("127.0.0.31"));
        QVERIFY(host.waitEstablished());
        Publisher publisher;
        publisher.defaultHost = QStringLiteral("restart-host.local");
        QVERIFY(publisher.publish(before, "_netaudio-arc._udp", 4440, {"mf=Brenmoor"}));
        QVERIFY(runUntil([&] { return has(before); }));

        // The daemon goes: the step reports the broken connection.
        const pid_t pid = daemonPid();
        QVERIFY(pid > 0);
        // SIGTERM lets the daemon shut down in its usual way; kill must return 0, or the pid was
        // wrong.
        QCOMPARE(::kill(pid, SIGTERM), 0);
        QTRY_VERIFY_WITH_TIMEOUT(gone(pid), 20000);
        bool noticed = false;
        // The failure counter is the only thing checked here, so the browse has to count the
        // broken connection itself.
        QVERIFY(runUntil([&] {
            db_browse_stats_t stats;
            db_browse_get_stats(b, &stats);
            noticed = stats.dnssd_failures > 0;
            return noticed;
        }));
    }

    // It comes back; what is advertised then is found without any call of ours.
    QCOMPARE(QProcess::execute(
                 QStringLiteral("avahi-daemon"),
                 {QStringLiteral("-f"),
                  qEnvironmentVariable("KORVEL_NETNS_DIR") + QStringLiteral("/avahi-daemon.conf"),
                  QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"),
                  QStringLiteral("--no-rlimits"), QStringLiteral("-D")}),
             0);
    // With -D the daemon detaches, so execute returns at once; this waits until it actually
    // answers.
    QTRY_VERIFY_WITH_TIMEOUT(daemonRunning(), 20000);
    testkit::AddressPublisher host(QStringLiteral("restart-host"), QStringLiteral("127.0.0.31"));
    QVERIFY(host.waitEstablished());
    Publisher publisher;
    publisher.defaultHost = QStringLiteral("restart-host.local");
    QVERIFY(publisher.publish(after, "_netaudio-arc._udp", 4440, {"mf=Brenmoor"}));
    QVERIFY(runUntil([&] { return has(after); }));

    // The browse was created on env, so it is deleted before env is released.
    db_browse_delete(b);
    aud_env_release(env);
}

QTEST_GUILESS_MAIN(TestDiscoveryComponentRestart)
#include "test_discovery_component_restart.moc"
