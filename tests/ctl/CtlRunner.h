// Runs korvelctl and the simulator's control command as child processes and collects what
// they print.
#ifndef KORVEL_TESTS_CTLRUNNER_H
#define KORVEL_TESTS_CTLRUNNER_H

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

struct CtlResult {
    int exitCode = -1;
    bool crashed = false;
    QString out;
    QString err;
};

// Bounds a failure only; every run ends by itself long before.
constexpr int kProcessDeadlineMs = 120000;

inline QString korvelctlPath()
{
    return qEnvironmentVariable("KORVEL_BINARY_DIR") + QStringLiteral("/ctl/korvelctl");
}

inline CtlResult runProgram(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    CtlResult r;
    if (!p.waitForStarted(kProcessDeadlineMs)) {
        r.err = p.errorString();
        return r;
    }
    p.closeWriteChannel();
    if (!p.waitForFinished(kProcessDeadlineMs))
        p.kill();
    p.waitForFinished(kProcessDeadlineMs);
    r.crashed = p.exitStatus() != QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

inline CtlResult korvelctl(const QStringList& args)
{
    return runProgram(korvelctlPath(), args);
}

// One control command to the running simulator; the text after "OK " (empty on failure).
inline QString simCtl(const QStringList& args, bool* ok = nullptr)
{
    const CtlResult r =
        runProgram(qEnvironmentVariable("KORVEL_SIM_EXE"), QStringList{"ctl"} + args);
    const QString line = r.out.trimmed();
    if (ok)
        *ok = r.exitCode == 0 && line.startsWith(QLatin1String("OK"));
    return line.startsWith(QLatin1String("OK")) ? line.mid(2).trimmed() : QString();
}

inline QJsonObject simShow(const QString& device)
{
    return QJsonDocument::fromJson(simCtl({"show", device}).toUtf8()).object();
}

// Control messages the simulated device has received, accepted or not.
inline int simReceived(const QString& device)
{
    const QJsonObject o = simShow(device);
    return o.value(QStringLiteral("accepted")).toInt() + o.value(QStringLiteral("ignored")).toInt();
}

#endif
