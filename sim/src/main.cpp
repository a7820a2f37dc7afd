// korvel-sim: the simulated Dante network (see sim/README.md), and "korvel-sim ctl", a client
// for its control socket.
#include "ControlServer.h"
#include "SimLog.h"
#include "Simulator.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QSaveFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace sim;

namespace {

// Printed to stderr after an argument error and to stdout for -h or --help; the ctl line describes
// the client mode that main hands to runCtl.
const char* const kUsage =
    "usage: korvel-sim [--devices FILE] [--port N] [--control SOCKET] [--ready-file FILE]\n"
    "                  [--no-dnssd] [--publish files|dnssd|avahi] [--no-conmon]\n"
    "                  [--stdin]\n"
    "                  [--local-name NAME]\n"
    "                  [--protocol-version 0xNNNN] [--named-channel-messages]\n"
    "                  [--quiet]\n"
    "       korvel-sim ctl [--control SOCKET] COMMAND [ARGS...]\n"
    "The control socket defaults to $KORVEL_SIM_CONTROL; see sim/README.md for the commands.\n";

// Self-pipe that turns a signal into an event-loop event: onSignal writes one byte to end 1 and a
// socket notifier on end 0 quits the loop. Both ends stay -1 if pipe() fails, and then no handlers
// are installed.
int g_signalPipe[2] = {-1, -1};

// Does nothing but a single write(), which may be called from a signal handler; its result is
// ignored because the byte only needs to wake the notifier.
void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

// Returns exit code 2 so that callers can write "return usage(...)" straight from main or runCtl.
int usage(const char* error = nullptr)
{
    if (error)
        std::fprintf(stderr, "korvel-sim: %s\n", error);
    std::fputs(kUsage, stderr);
    return 2;
}

// Leaves a word as it is unless it is empty or holds a space, tab, double quote or backslash.
// Otherwise it wraps the word in quotes and escapes backslashes and quotes, the grouping that
// splitWords undoes. For example, a b becomes "a b", and an empty word becomes "" so that it
// survives splitting.
QString quoteWord(const QString& w)
{
    if (!w.isEmpty() && !w.contains(QLatin1Char(' ')) && !w.contains(QLatin1Char('"')) &&
        !w.contains(QLatin1Char('\t')) && !w.contains(QLatin1Char('\\')))
        return w;
    QString q = w;
    q.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

// Sends one command line to the control socket and prints the first reply line. It exits 0 only
// when that reply starts with OK.
int runCtl(const QStringList& args)
{
    QString path = qEnvironmentVariable("KORVEL_SIM_CONTROL");
    QStringList rest = args;
    // --control is recognised only as the first two words after ctl.
    if (rest.size() >= 2 && rest[0] == QLatin1String("--control")) {
        path = rest[1];
        rest = rest.mid(2);
    }
    if (rest.isEmpty())
        return usage("ctl needs a command");
    if (path.isEmpty())
        return usage("no control socket (set KORVEL_SIM_CONTROL or pass --control)");
    QString line = rest[0];
    // The words after add are joined without quoting, so quotes typed in them reach the simulator
    // as written.
    if (rest[0] == QLatin1String("add"))
        line += QLatin1Char(' ') + rest.mid(1).join(QLatin1Char(' '));
    else
        for (int i = 1; i < rest.size(); ++i)
            line += QLatin1Char(' ') + quoteWord(rest[i]);
    // The server reads one command per line, so a newline inside an argument would split the
    // command.
    if (line.contains(QLatin1Char('\n')))
        return usage("a command is one line");
    QLocalSocket s;
    s.connectToServer(path);
    if (!s.waitForConnected(5000)) {
        std::fprintf(stderr, "korvel-sim ctl: cannot connect to %s: %s\n", qPrintable(path),
                     qPrintable(s.errorString()));
        return 1;
    }
    s.write(line.toUtf8() + '\n');
    s.flush();
    QByteArray answer;
    // A reply can arrive in pieces, so reading goes on until a newline arrives. Each wait may last
    // 60 s because commands that advertise answer only once the advertisement is established.
    while (!answer.contains('\n')) {
        if (!s.waitForReadyRead(60000)) {
            std::fprintf(stderr, "korvel-sim ctl: no answer: %s\n", qPrintable(s.errorString()));
            return 1;
        }
        answer += s.readAll();
    }
    // Anything after the first reply line is dropped.
    answer = answer.left(answer.indexOf('\n'));
    std::printf("%s\n", answer.constData());
    return answer.startsWith("OK") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // "ctl" as the first argument selects client mode, and no simulator is started.
    QStringList args = app.arguments().mid(1);
    if (!args.isEmpty() && args[0] == QLatin1String("ctl"))
        return runCtl(args.mid(1));

    Simulator::Options options;
    QString devicesFile, controlPath, readyFile;
    bool useStdin = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        // Takes the next argument by advancing i, so the loop skips it. It returns false when no
        // argument is left.
        auto value = [&](QString* out) {
            if (i + 1 >= args.size())
                return false;
            *out = args[++i];
            return true;
        };
        QString v;
        if (a == QLatin1String("--devices")) {
            if (!value(&devicesFile))
                return usage("--devices needs a file");
        } else if (a == QLatin1String("--port")) {
            bool ok = false;
            // The port is stored inside the condition. The separate check against 65535 rejects
            // values that the quint16 cast would wrap: 70000 would become 4464.
            if (!value(&v) || (options.server.port = quint16(v.toUInt(&ok)), !ok) || v.toUInt() > 65535)
                return usage("--port needs a port number");
        } else if (a == QLatin1String("--control")) {
            if (!value(&controlPath))
                return usage("--control needs a path");
        } else if (a == QLatin1String("--ready-file")) {
            if (!value(&readyFile))
                return usage("--ready-file needs a path");
        } else if (a == QLatin1String("--no-dnssd")) {
            options.dnssd = false;
        } else if (a == QLatin1String("--publish")) {
            if (!value(&v) || (v != QLatin1String("files") && v != QLatin1String("dnssd") && v != QLatin1String("avahi")))
                return usage("--publish needs files, dnssd or avahi");
            // The check above leaves only three words, so anything that is neither files nor avahi
            // is dnssd.
            options.publish = v == QLatin1String("files")   ? Simulator::Options::Publish::Files
                              : v == QLatin1String("avahi") ? Simulator::Options::Publish::Avahi
                                                            : Simulator::Options::Publish::DnsSd;
        } else if (a == QLatin1String("--no-conmon")) {
            options.conmon = false;
        } else if (a == QLatin1String("--stdin")) {
            useStdin = true;
        } else if (a == QLatin1String("--local-name")) {
            if (!value(&options.server.localName) || options.server.localName.isEmpty())
                return usage("--local-name needs a name");
        } else if (a == QLatin1String("--protocol-version")) {
            bool ok = false;
            if (!value(&v))
                return usage("--protocol-version needs a value");
            // Base 0 accepts a 0x prefix as hex and a leading 0 as octal, and reads anything else
            // as decimal. For example, 0x0102 gives 258.
            const uint vers = v.toUInt(&ok, 0);
            if (!ok || vers > 0xFFFF)
                return usage("bad --protocol-version");
            options.server.protocolVersion = uint16_t(vers);
        } else if (a == QLatin1String("--named-channel-messages")) {
            options.server.namedChannelMessages = true;
        } else if (a == QLatin1String("--quiet")) {
            setSimLogEnabled(false);
        } else if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            return usage(qPrintable(QStringLiteral("unknown argument %1").arg(a)));
        }
    }

    QList<DeviceSpec> devices;
    if (!devicesFile.isEmpty()) {
        QFile f(devicesFile);
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "korvel-sim: cannot read %s: %s\n", qPrintable(devicesFile),
                         qPrintable(f.errorString()));
            return 1;
        }
        QString error;
        // A bad device file ends the run before any socket listens or anything is advertised.
        if (!parseDeviceFile(f.readAll(), &devices, &error)) {
            std::fprintf(stderr, "korvel-sim: %s: %s\n", qPrintable(devicesFile), qPrintable(error));
            return 1;
        }
    }

    // SIGTERM/SIGINT end the run the ordinary way, so every advertisement is withdrawn.
    if (::pipe(g_signalPipe) == 0) {
        auto* n = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(n, &QSocketNotifier::activated, &app, [] {
            char c;
            // Draining the byte keeps the notifier from firing again for the same signal.
            [[maybe_unused]] ssize_t r = ::read(g_signalPipe[0], &c, 1);
            simLog(QStringLiteral("signal received, stopping"));
            QCoreApplication::quit();
        });
        // SIGHUP ends the run the same way as SIGTERM and SIGINT.
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGHUP, &sa, nullptr);
    }
    // With SIGPIPE ignored, writing to a peer that has gone away returns an error instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    Simulator simulator;
    ControlServer control(&simulator);
    int exitCode = 0;
    // Queued, so the quit takes effect only after the handler that emitted quitRequested has
    // returned.
    QObject::connect(&simulator, &Simulator::quitRequested, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    // Setting exitCode makes the run end with 1 even though app.exec() itself returns 0 after
    // quit.
    QObject::connect(&simulator, &Simulator::startFailed, &app, [&](const QString& error) {
        std::fprintf(stderr, "korvel-sim: %s\n", qPrintable(error));
        exitCode = 1;
        QCoreApplication::quit();
    });
    // ready may fire without a ready file being asked for; only then is nothing written.
    QObject::connect(&simulator, &Simulator::ready, &app, [&] {
        if (readyFile.isEmpty())
            return;
        // Written whole at once: whoever waits for the file reads the port from it.
        QSaveFile f(readyFile);
        if (f.open(QIODevice::WriteOnly)) {
            f.write(QByteArray::number(simulator.conmonPort()) + '\n');
            f.commit();
        }
    });
    QString error;
    // The control socket listens before start(), so a socket that cannot be opened ends the run
    // before anything is advertised.
    if (!controlPath.isEmpty() && !control.listen(controlPath, &error)) {
        std::fprintf(stderr, "korvel-sim: %s\n", qPrintable(error));
        return 1;
    }
    if (!simulator.start(options, devices, &error)) {
        std::fprintf(stderr, "korvel-sim: %s\n", qPrintable(error));
        return 1;
    }
    // With --stdin, closing standard input ends the run just as a quit command does.
    if (useStdin) {
        control.readStdin();
        QObject::connect(&control, &ControlServer::stdinClosed, &app, &QCoreApplication::quit);
    }
    const int rc = app.exec();
    // A start failure reported through startFailed takes precedence over the event loop's own
    // return code.
    return exitCode ? exitCode : rc;
}
