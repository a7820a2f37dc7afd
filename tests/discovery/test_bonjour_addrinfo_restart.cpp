// The address resolver while avahi-daemon goes away and comes back: it keeps answering (empty
// while the daemon is gone), does not crash, and resolves again once the daemon is back. In a
// namespace of its own, since the daemon is stopped and started here.
#include "BonjourAddrInfo.h"
#include "DnsSdTestKit.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <signal.h>

using testkit::AddressPublisher;

namespace
{

pid_t daemonPid()
{
    QFile f(QStringLiteral("/run/avahi-daemon/pid"));
    if (f.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int pid = f.readAll().trimmed().toInt(&ok);
        if (ok && pid > 0)
            return pid_t(pid);
    }
    return pid_t(qEnvironmentVariableIntValue("KORVEL_AVAHI_PID"));
}

bool daemonRunning()
{
    return QProcess::execute(QStringLiteral("avahi-browse"), {QStringLiteral("-at")}) == 0;
}

bool gone(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return true;
    return status.readAll().contains("State:\tZ"); // ended, not yet reaped by netns-run
}

// The test's other descriptors are pipes and files; its sockets are the resolver's connections.
int openSockets()
{
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        n += QFile::symLinkTarget(fds.filePath(fd)).contains(QLatin1String("socket:"));
    return n;
}

} // namespace

class TestBonjourAddrInfoRestart : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();
    void survivesDaemonRestart();
};

void TestBonjourAddrInfoRestart::initTestCase()
{
    REQUIRE_TEST_NETWORK();
    qRegisterMetaType<DNSServiceErrorType>("DNSServiceErrorType");
    QVERIFY(QFile::exists(qEnvironmentVariable("KORVEL_NETNS_DIR") +
                          QStringLiteral("/avahi-daemon.conf")));
}

void TestBonjourAddrInfoRestart::survivesDaemonRestart()
{
#ifndef TRELLIS_QBONJOUR_HAVE_AVAHI
    QSKIP("built on the dns_sd library alone, which itself breaks when the daemon goes");
#endif
    BonjourAddrInfo resolver;
    QStringList answers;
    // Like the main window: the next query is started from inside the previous answer, so a
    // query is always running when the daemon goes.
    connect(&resolver, &BonjourAddrInfo::addrReceived, this,
            [&](const QString& name, const QString& ip) {
                answers << name + QLatin1Char('=') + ip;
                resolver.query(QStringLiteral("addr-host.local."), false);
            });
    auto answeredSince = [&](int from, const QString& answer) {
        return answers.mid(from).contains(answer);
    };
    const QString resolved = QStringLiteral("addr-host=127.0.0.32");
    int sockets = 0;
    {
        AddressPublisher host(QStringLiteral("addr-host"), QStringLiteral("127.0.0.32"));
        QVERIFY(host.waitEstablished());
        QVERIFY(resolver.query(QStringLiteral("addr-host.local."), false));
        QTRY_VERIFY_WITH_TIMEOUT(answeredSince(0, resolved), 20000);

        sockets = openSockets();
        QVERIFY(sockets > 0);
        const pid_t pid = daemonPid();
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid, SIGTERM), 0);
        QTRY_VERIFY_WITH_TIMEOUT(gone(pid), 20000);
    }
    // Queries go on while the daemon is away; each still ends with an answer.
    int mark = answers.size();
    QTRY_VERIFY_WITH_TIMEOUT(answers.size() >= mark + 3, 20000);

    QCOMPARE(QProcess::execute(
                 QStringLiteral("avahi-daemon"),
                 {QStringLiteral("-f"),
                  qEnvironmentVariable("KORVEL_NETNS_DIR") + QStringLiteral("/avahi-daemon.conf"),
                  QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"),
                  QStringLiteral("--no-rlimits"), QStringLiteral("-D")}),
             0);
    QTRY_VERIFY_WITH_TIMEOUT(daemonRunning(), 20000);
    AddressPublisher host(QStringLiteral("addr-host"), QStringLiteral("127.0.0.32"));
    QVERIFY(host.waitEstablished());
    mark = answers.size();
    QTRY_VERIFY_WITH_TIMEOUT(answeredSince(mark, resolved), 30000);
    // The broken connection was closed, not left beside the new one.
    QCOMPARE(openSockets(), sockets);
}

QTEST_GUILESS_MAIN(TestBonjourAddrInfoRestart)
#include "test_bonjour_addrinfo_restart.moc"
