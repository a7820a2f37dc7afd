// korvelctl's commands. One object runs one command line from the event loop and reports its
// exit code through done().
#ifndef KORVELCTL_KORVELCTL_H
#define KORVELCTL_KORVELCTL_H

#include "BoxApplyEngine.h"
#include "BoxPreset.h"
#include "Discovery.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QTextStream>

#include <functional>

class ConMonLink;
class QTimer;

namespace Exit
{
enum : int {
    Ok = 0,
    Failure = 1,      // a file could not be read or written, or another failure
    Usage = 2,        // bad command line
    NoDnsSd = 3,      // no DNS-SD service (avahi-daemon not running)
    NoConMon = 4,     // no ConMon server
    NotFound = 5,     // no device of that name
    NotABox = 6,      // the device is not the maker's box
    OutOfRange = 7,   // channel, gain or name out of range
    NotConfirmed = 8, // no reply, or the box read back other values, within the time limit
    BadPreset = 9,    // the preset file is refused
    Interrupted = 130,
};
}

class KorvelCtl : public QObject
{
    Q_OBJECT
  public:
    explicit KorvelCtl(QStringList arguments, QObject* parent = nullptr);
    ~KorvelCtl() override;

    // Runs the command; done() follows once.
    void start();
    // SIGINT or SIGTERM: watch ends cleanly, other commands stop what they do.
    void interrupt();

    // Names sorted so that those closest to `wanted` come first.
    static QStringList closeMatchesFirst(const QString& wanted, QStringList names);

  signals:
    void done(int exitCode);

  private:
    // Command line
    int dispatch();
    int usage(const QString& message, const QString& command = QString());
    bool parseMs(const QString& text, const QString& option, int* out);
    void printHelp(const QString& command);
    int cmdList(const QStringList& args);
    int cmdWatch(const QStringList& args);
    int cmdBox(const QStringList& args);
    int cmdPreset(const QStringList& args);

    // Stages
    bool startDiscovery();
    void startConMon();
    // Calls then() with the boxes named (or every box when names is empty and allBoxes is set)
    // once they are known and the ConMon connection is up; ends the command with its error
    // otherwise.
    void findBoxes(const QStringList& names, bool allBoxes,
                   std::function<void(QVector<DeviceInfo>)> then);
    void checkLookup();
    void runEngine(bool write, const QVector<BoxApplyEngine::Job>& jobs,
                   std::function<void()> then);
    void finish(int code);
    void fail(int code, const QString& message);

    // Output
    void progress(const QString& text);
    void clearProgress();
    void printDevices(const QVector<DeviceInfo>& devices);
    void reportWatch();

    QStringList args;
    QTextStream out;
    QTextStream err;
    bool finished = false;
    bool interrupted = false;
    QString command;

    // Options of the command being run
    bool json = false;
    bool all = false;
    bool namesOnly = false;
    int waitMs = 1500;
    int timeoutMs = 5000;

    Discovery* discovery = nullptr;
    ConMonLink* conmon = nullptr;
    BoxApplyEngine* engine = nullptr;
    QTimer* ticker = nullptr;
    QElapsedTimer sinceStart;
    QElapsedTimer sinceChange;
    bool conmonWanted = false;
    bool conmonReady = false;

    // Look-up of boxes
    QStringList wantedNames;
    bool wantAllBoxes = false;
    std::function<void(QVector<DeviceInfo>)> lookupDone;
    bool lookupActive = false;

    // watch
    QHash<QString, DeviceInfo> reported; // by lower-case name

    // Progress line on a terminal
    bool progressShown = false;
    QString progressText;
    bool stderrIsTerminal = false;
};

#endif
