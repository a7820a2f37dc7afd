/*
 * Implements the korvelctl commands on top of Discovery, a ConMonLink and a BoxApplyEngine.
 * Everything after argument parsing runs in the Qt event loop. start() calls dispatch(), which
 * either returns an exit code at once or wires up signals and returns -1; later callbacks end the
 * run through finish() or fail(), which emit done only once. The box and preset commands share one
 * sequence: startDiscovery() and startConMon(), then findBoxes(), whose checkLookup() runs on
 * every discovery change and ticker tick until the boxes are found and the list is still, then one
 * or two runEngine() passes whose completion lambdas print the results. A progress line on
 * standard error appears only on a terminal and only after kQuietMs.
 */
#include "KorvelCtl.h"

#include "ConMonLink.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace
{

// The list counts as complete after this long at the most, whatever --wait says.
constexpr int kHardLimitMs = 20000;
// Waits shorter than this show no progress line.
constexpr int kQuietMs = 1000;
// The ticker period; list, watch and checkLookup poll at this rate, and it refreshes the progress
// line.
constexpr int kTickMs = 100;

// Sent as the vendor of every engine job.
const char kVendor[] = "Brenmoor";

// printHelp() prints this for an empty topic and for any topic it does not know.
const char kMainHelp[] =
    "Usage: korvelctl COMMAND [OPTIONS]\n"
    "\n"
    "Lists and configures Brenmoor devices on a Dante network from the command line.\n"
    "\n"
    "Commands:\n"
    "  list [--all] [--json] [--wait MS]          list the devices\n"
    "  watch [--all] [--json]                     report devices as they come, change and go\n"
    "  box NAME show [--json]                     show a box's four input channels\n"
    "  box NAME set CH [--name TEXT] [--gain DB] [--phantom on|off] [--mute on|off]\n"
    "                                             change one channel and confirm it\n"
    "  preset save NAME FILE                      save a box's channels to a preset file\n"
    "  preset apply FILE NAME... | --all-boxes    apply a preset file to boxes and confirm\n"
    "  help [COMMAND]                             show help\n"
    "\n"
    "Run 'korvelctl COMMAND --help' for a command's options; 'man korvelctl' lists the\n"
    "exit codes.\n";

const char kListHelp[] =
    "Usage: korvelctl list [--all] [--json] [--wait MS] [--names]\n"
    "\n"
    "Discovers the Dante devices and prints Brenmoor's devices (name, type, IPv4 address,\n"
    "model id, manufacturer) once the list has been still for MS milliseconds.\n"
    "\n"
    "  --all       every Dante device, not only Brenmoor's\n"
    "  --json      a JSON array of objects instead of a table\n"
    "  --wait MS   how long the list must stay still (default 1500)\n"
    "  --names     only the names, one a line\n";

const char kWatchHelp[] =
    "Usage: korvelctl watch [--all] [--json]\n"
    "\n"
    "Reports every device found at the start as added, then each addition, change and\n"
    "removal as it happens, one line each (with --json one JSON object a line), until\n"
    "interrupted (Ctrl-C, SIGTERM).\n"
    "\n"
    "  --all    every Dante device, not only Brenmoor's\n"
    "  --json   one JSON object a line\n";

const char kBoxHelp[] =
    "Usage: korvelctl box NAME show [--json] [--wait MS] [--timeout MS]\n"
    "       korvelctl box NAME set CH [--name TEXT] [--gain 0|6|12|18] [--phantom on|off]\n"
    "                                 [--mute on|off] [--wait MS] [--timeout MS]\n"
    "\n"
    "show reads the four input channels of the box NAME.\n"
    "set reads channel CH (1 to 4, as printed on the box), changes only the fields given,\n"
    "writes the channel and reads it back; it succeeds when the box confirms the values.\n"
    "\n"
    "  --name TEXT     channel name, at most 28 bytes (a longer name is refused)\n"
    "  --gain DB       0, 6, 12 or 18\n"
    "  --phantom on|off\n"
    "  --mute on|off\n"
    "  --json          show: the channels as a JSON object\n"
    "  --wait MS       how long discovery must stay still before a name counts as not\n"
    "                  found (default 1500)\n"
    "  --timeout MS    time the box has to answer and confirm (default 5000)\n";

const char kPresetHelp[] =
    "Usage: korvelctl preset save NAME FILE [--wait MS] [--timeout MS]\n"
    "       korvelctl preset apply FILE (NAME... | --all-boxes) [--json] [--wait MS]\n"
    "                                   [--timeout MS]\n"
    "\n"
    "save reads the four channels of the box NAME and writes them to FILE (a\n"
    "\".korvel-preset.json\" file).\n"
    "apply checks FILE, writes its channels to each box and reads them back; it prints one\n"
    "result a box (confirmed, or failed with the reason) and exits with 8 when any box\n"
    "failed. Nothing is sent when FILE is refused.\n"
    "\n"
    "  --all-boxes     every Brenmoor box found\n"
    "  --json          apply: the results as a JSON array\n"
    "  --wait MS       how long discovery must stay still (default 1500)\n"
    "  --timeout MS    time each box has to confirm (default 5000)\n";

// Levenshtein distance kept in one rolling row: row[j] is the distance between the prefix of a
// read so far and the first j characters of b, and diagonal holds the previous row's row[j-1]. It
// is case-sensitive, so callers lower-case both sides. Example: "box1" and "bx1" give 1.
int editDistance(const QString& a, const QString& b)
{
    QVector<int> row(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            row[j] = std::min(
                {row[j] + 1, row[j - 1] + 1, diagonal + (a.at(i - 1) == b.at(j - 1) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}

// channel is 0-based on input and written 1-based, matching the numbers printed on the box.
QJsonObject channelJson(int channel, const BoxChannelSettings& s)
{
    QJsonObject o;
    o.insert(QStringLiteral("channel"), channel + 1);
    o.insert(QStringLiteral("name"), s.name);
    o.insert(QStringLiteral("gain"), s.gainDb);
    o.insert(QStringLiteral("phantom"), s.phantom);
    o.insert(QStringLiteral("mute"), s.mute);
    return o;
}

// Each column is as wide as its longest cell plus two spaces. A row's last cell is not padded, so
// lines carry no trailing spaces, and rows may have different numbers of cells.
QString table(const QVector<QStringList>& rows)
{
    QVector<int> width;
    for (const QStringList& r : rows)
        for (int i = 0; i < r.size(); ++i) {
            if (width.size() <= i)
                width.append(0);
            width[i] = qMax(width[i], r.at(i).size());
        }
    QString text;
    for (const QStringList& r : rows) {
        QString line;
        for (int i = 0; i < r.size(); ++i)
            line += i + 1 < r.size() ? r.at(i).leftJustified(width[i] + 2) : r.at(i);
        text += line + QLatin1Char('\n');
    }
    return text;
}

} // namespace

// isatty() is checked once. Both timers start here, so the quiet period before the first progress
// line counts from construction.
KorvelCtl::KorvelCtl(QStringList arguments, QObject* parent)
    : QObject(parent), args(std::move(arguments)), out(stdout), err(stderr),
      stderrIsTerminal(isatty(STDERR_FILENO) == 1)
{
    sinceStart.start();
    sinceChange.start();
}

KorvelCtl::~KorvelCtl() = default;

void KorvelCtl::start()
{
    // -1 means the command goes on in the event loop and will call finish() itself.
    const int code = dispatch();
    if (code >= 0)
        finish(code);
}

// Runs only once: later calls (for example from a lambda after fail()) return early. An
// interrupted run that ends with any code other than Ok is reported as Interrupted, while one that
// still succeeded keeps Ok. The streams are flushed before done is emitted.
void KorvelCtl::finish(int code)
{
    if (finished)
        return;
    finished = true;
    clearProgress();
    if (interrupted && code != Exit::Ok && code != Exit::Interrupted) {
        err << "korvelctl: interrupted\n";
        code = Exit::Interrupted;
    }
    out.flush();
    err.flush();
    if (ticker)
        ticker->stop();
    emit done(code);
}

void KorvelCtl::fail(int code, const QString& message)
{
    // Clears the progress line so the message starts at the beginning of a clean line.
    clearProgress();
    err << "korvelctl: " << message << '\n';
    finish(code);
}

// Returns Exit::Usage so callers can return the result directly. Example: usage("x", "list")
// prints "korvelctl: x (see 'korvelctl list --help')".
int KorvelCtl::usage(const QString& message, const QString& helpCommand)
{
    err << "korvelctl: " << message << " (see 'korvelctl "
        << (helpCommand.isEmpty() ? QString() : helpCommand + QLatin1Char(' ')) << "--help')\n";
    return Exit::Usage;
}

// Accepts whole numbers from 0 to 3600000. toInt() refuses text such as "1.5" or "2s". On refusal
// *outValue is left unchanged and the usage message names the current command.
bool KorvelCtl::parseMs(const QString& text, const QString& option, int* outValue)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < 0 || v > 3600 * 1000) {
        usage(QStringLiteral("%1 takes milliseconds (0 to 3600000), not '%2'").arg(option, text),
              command);
        return false;
    }
    *outValue = v;
    return true;
}

void KorvelCtl::printHelp(const QString& which)
{
    if (which == QLatin1String("list"))
        out << kListHelp;
    else if (which == QLatin1String("watch"))
        out << kWatchHelp;
    else if (which == QLatin1String("box"))
        out << kBoxHelp;
    else if (which == QLatin1String("preset"))
        out << kPresetHelp;
    else
        out << kMainHelp;
}

// Returns an exit code, or -1 while the command goes on in the event loop.
int KorvelCtl::dispatch()
{
    // args[0] is the program name.
    QStringList rest = args.mid(1);
    if (rest.isEmpty())
        return usage(QStringLiteral("no command given"));
    command = rest.takeFirst();
    if (command == QLatin1String("--help") || command == QLatin1String("-h") ||
        command == QLatin1String("help")) {
        // A topic must be a known command; "help" with no topic prints the main help.
        const QString topic = rest.value(0);
        if (!topic.isEmpty() && !QStringList{"list", "watch", "box", "preset"}.contains(topic))
            return usage(QStringLiteral("no command '%1'").arg(topic));
        printHelp(topic);
        return Exit::Ok;
    }
    if (command == QLatin1String("--version")) {
        out << "korvelctl " << QCoreApplication::applicationVersion() << '\n';
        return Exit::Ok;
    }
    // --help anywhere after a known command wins over every other argument.
    if (rest.contains(QStringLiteral("--help")) || rest.contains(QStringLiteral("-h"))) {
        if (!QStringList{"list", "watch", "box", "preset"}.contains(command))
            return usage(QStringLiteral("no command '%1'").arg(command));
        printHelp(command);
        return Exit::Ok;
    }
    if (command == QLatin1String("list"))
        return cmdList(rest);
    if (command == QLatin1String("watch"))
        return cmdWatch(rest);
    if (command == QLatin1String("box"))
        return cmdBox(rest);
    if (command == QLatin1String("preset"))
        return cmdPreset(rest);
    // command is cleared so the hint points to the general --help rather than to the unknown
    // command's.
    const QString c = command;
    command.clear();
    return usage(QStringLiteral("no command '%1'").arg(c));
}

// ---- Stages ------------------------------------------------------------------------------------

bool KorvelCtl::startDiscovery()
{
    // On failure the run is already finished through fail(), and callers return -1 so start() does
    // not finish it again. The ticker exists only from here on, so the later stages need this call
    // first.
    discovery = new Discovery(this);
    QString error;
    if (!discovery->start(&error)) {
        fail(Exit::NoDnsSd,
             QStringLiteral("no DNS-SD service (is avahi-daemon running?): %1").arg(error));
        return false;
    }
    // Every discovery change restarts sinceChange, which is what "still" is measured against.
    connect(discovery, &Discovery::changed, this, [this] { sinceChange.restart(); });
    ticker = new QTimer(this);
    ticker->start(kTickMs);
    return true;
}

// Must run after option parsing, since the engine takes timeoutMs as parsed. The engine's control
// messages go out through the link, and the link's status, unknown-device and lost signals go to
// the engine.
void KorvelCtl::startConMon()
{
    conmonWanted = true;
    conmon = new ConMonLink(this);
    engine = new BoxApplyEngine(this);
    engine->setTimeout(timeoutMs);
    connect(engine, &BoxApplyEngine::sendControlMessage, conmon, &ConMonLink::send);
    connect(conmon, &ConMonLink::statusMessage, engine, &BoxApplyEngine::onStatusMessage);
    connect(conmon, &ConMonLink::deviceUnknown, engine, &BoxApplyEngine::onBoxGone);
    connect(conmon, &ConMonLink::lost, engine, &BoxApplyEngine::onServerLost);
    // The lookup may be waiting only on the ConMon link, so readiness checks it again.
    connect(conmon, &ConMonLink::ready, this, [this] {
        conmonReady = true;
        checkLookup();
    });
    // A link failure ends the run only while no engine run is going on; during a run the engine is
    // told through the lost signal and reports per box.
    connect(conmon, &ConMonLink::failed, this, [this](const QString& reason) {
        if (!engine->isRunning())
            fail(Exit::NoConMon, reason);
    });
    bool ok = false;
    // KORVEL_CONMON_PORT is used only when it parses to 1–65535; otherwise port 8900 is used.
    const int port = qEnvironmentVariableIntValue("KORVEL_CONMON_PORT", &ok);
    conmon->start(ok && port > 0 && port < 65536 ? quint16(port) : quint16(8900));
}

// Stable sort by three keys: whether one name contains the other, then edit distance, then
// lower-case name. Example: for "box", the names Amp-2, box-1 and Bx sort as box-1 (contains it),
// Bx (distance 1), Amp-2 (distance 5).
QStringList KorvelCtl::closeMatchesFirst(const QString& wanted, QStringList names)
{
    const QString w = wanted.toLower();
    std::stable_sort(names.begin(), names.end(), [&w](const QString& a, const QString& b) {
        const QString la = a.toLower();
        const QString lb = b.toLower();
        // A name that contains the wanted text (or is contained in it) is closest.
        const int ca = la.contains(w) || w.contains(la) ? 0 : 1;
        const int cb = lb.contains(w) || w.contains(lb) ? 0 : 1;
        if (ca != cb)
            return ca < cb;
        const int da = editDistance(w, la);
        const int db = editDistance(w, lb);
        if (da != db)
            return da < db;
        return la < lb;
    });
    return names;
}

// Needs startDiscovery() first, for discovery and the ticker. Restarting sinceChange makes the
// wait count from now. checkLookup runs on every change and tick until it hands over the result.
void KorvelCtl::findBoxes(const QStringList& names, bool allBoxes,
                          std::function<void(QVector<DeviceInfo>)> then)
{
    wantedNames = names;
    wantAllBoxes = allBoxes;
    lookupDone = std::move(then);
    lookupActive = true;
    sinceChange.restart();
    connect(discovery, &Discovery::changed, this, &KorvelCtl::checkLookup);
    connect(ticker, &QTimer::timeout, this, &KorvelCtl::checkLookup);
    checkLookup();
}

void KorvelCtl::checkLookup()
{
    // The signals may still arrive once the lookup has ended or the run has finished.
    if (!lookupActive || finished)
        return;
    const QVector<DeviceInfo> devices = discovery->devices();
    // Unresolved services or unanswered addresses count as change, so the stillness wait restarts
    // on every tick until discovery settles.
    if (!discovery->settled())
        sinceChange.restart();
    // Example: with waitMs 1500, the list counts as still after 1.5 s without change, or 21.5 s
    // after sinceStart began, whichever comes first.
    const bool still =
        sinceChange.elapsed() >= waitMs || sinceStart.elapsed() >= kHardLimitMs + waitMs;

    QVector<DeviceInfo> found;
    QStringList missing;
    bool unknownModel = false;
    // With --all-boxes, any box could still appear, so none is chosen until the list is still.
    if (wantAllBoxes) {
        if (!still) {
            progress(QStringLiteral("discovering: %1 devices").arg(devices.size()));
            return;
        }
        for (const DeviceInfo& d : devices)
            if (d.isBox())
                found.append(d);
        if (found.isEmpty()) {
            fail(Exit::NotFound, QStringLiteral("no Brenmoor box found"));
            return;
        }
    } else {
        // Names match case-insensitively, and the first matching device wins. found follows the
        // order of the names given.
        for (const QString& name : qAsConst(wantedNames)) {
            auto it = std::find_if(devices.begin(), devices.end(), [&name](const DeviceInfo& d) {
                return d.name.compare(name, Qt::CaseInsensitive) == 0;
            });
            if (it == devices.end()) {
                missing << name;
            } else {
                found.append(*it);
                // What the device is shows once one of its services with ids is resolved.
                unknownModel = unknownModel || it->manufacturer.isEmpty() || it->modelId.isEmpty();
            }
        }
        // Missing names or unresolved ids wait for stillness. Once still, a missing name fails,
        // and a device with unknown ids goes on to the box check, which refuses it as not a box.
        if (!missing.isEmpty() || unknownModel) {
            if (!still) {
                progress(QStringLiteral("looking for %1")
                             .arg((missing.isEmpty() ? wantedNames : missing)
                                      .join(QStringLiteral(", "))));
                return;
            }
            if (!missing.isEmpty()) {
                QStringList seenNames;
                for (const DeviceInfo& d : devices)
                    seenNames << d.name;
                // Suggestions are ranked against the first missing name only.
                seenNames = closeMatchesFirst(missing.first(), seenNames);
                const QString seen = seenNames.isEmpty() ? QStringLiteral("no devices were found")
                                                         : QStringLiteral("found: ") +
                                                               seenNames.join(QStringLiteral(", "));
                fail(Exit::NotFound,
                     QStringLiteral("no device named %1; %2")
                         .arg(missing.size() == 1 ? QStringLiteral("\"%1\"").arg(missing.first())
                                                  : QStringLiteral("\"%1\"").arg(
                                                        missing.join(QStringLiteral("\", \""))),
                              seen));
                return;
            }
        }
        // Commands print the box's address: wait for its look-up to answer (or give up).
        const bool addressesPending =
            std::any_of(found.begin(), found.end(),
                        [this](const DeviceInfo& d) { return !discovery->addressSettled(d.host); });
        if (addressesPending && sinceStart.elapsed() < kHardLimitMs + waitMs) {
            progress(QStringLiteral("looking up addresses"));
            return;
        }
        // The first device that is not a box fails the whole run before any box is contacted.
        for (const DeviceInfo& d : qAsConst(found)) {
            if (!d.isBox()) {
                fail(Exit::NotABox,
                     QStringLiteral("%1 is not a box (it is a %2 of %3, model %4)")
                         .arg(d.name, d.type(),
                              d.manufacturer.isEmpty() ? QStringLiteral("an unknown maker")
                                                       : d.manufacturer,
                              d.modelId.isEmpty() ? QStringLiteral("unknown") : d.modelId));
                return;
            }
        }
    }
    // The ConMon link comes last; its ready handler calls checkLookup again.
    if (!conmonReady) {
        progress(QStringLiteral("connecting to the ConMon server"));
        return;
    }
    // Disconnects before the callback runs, and lookupDone is moved out first, so the result is
    // handed over once and the callback may start a new lookup.
    lookupActive = false;
    disconnect(discovery, &Discovery::changed, this, &KorvelCtl::checkLookup);
    disconnect(ticker, &QTimer::timeout, this, &KorvelCtl::checkLookup);
    clearProgress();
    auto then = std::move(lookupDone);
    then(found);
}

void KorvelCtl::runEngine(bool write, const QVector<BoxApplyEngine::Job>& jobs,
                          std::function<void()> then)
{
    // The connections are shared with the finished handler, which removes them all, so a second
    // pass (box set's write) does not stack handlers. text is shared so the ticker repeats the
    // latest text.
    auto connections = std::make_shared<QVector<QMetaObject::Connection>>();
    auto text = std::make_shared<QString>(write ? QStringLiteral("writing and reading back")
                                                : QStringLiteral("reading"));
    connections->append(connect(
        engine, &BoxApplyEngine::progress, this, [this, write, text](int doneCount, int total) {
            // Example with several boxes: "applying: 2 of 5 boxes done".
            if (total > 1)
                *text = QStringLiteral("%1: %2 of %3 boxes done")
                            .arg(write ? QStringLiteral("applying") : QStringLiteral("reading"))
                            .arg(doneCount)
                            .arg(total);
            progress(*text);
        }));
    // The line appears once the wait passes a second, whether or not a box finished by then.
    connections->append(connect(ticker, &QTimer::timeout, this, [this, text] { progress(*text); }));
    // A box that leaves the network fails at once rather than at its time limit.
    connections->append(connect(discovery, &Discovery::changed, this, [this, jobs] {
        const QVector<DeviceInfo> devices = discovery->devices();
        for (const auto& job : jobs) {
            const bool present =
                std::any_of(devices.begin(), devices.end(), [&job](const DeviceInfo& d) {
                    return d.name.compare(job.deviceName, Qt::CaseInsensitive) == 0;
                });
            if (!present)
                engine->onBoxGone(job.deviceName);
        }
    }));
    connections->append(connect(engine, &BoxApplyEngine::finished, this, [this, connections, then] {
        for (const auto& c : qAsConst(*connections))
            disconnect(c);
        clearProgress();
        // A run already ended, for instance by fail() on interruption, skips the completion step.
        if (!finished)
            then();
    }));
    sinceStart.restart(); // progress shows only for a wait of its own longer than a second
    if (write)
        engine->apply(jobs);
    else
        engine->read(jobs);
}

// watch ends with Ok. A running engine is cancelled and its results still reported. Otherwise
// (during discovery or while waiting for the link) the run fails at once.
void KorvelCtl::interrupt()
{
    if (finished)
        return;
    if (command == QLatin1String("watch")) {
        finish(Exit::Ok);
        return;
    }
    interrupted = true;
    if (engine && engine->isRunning()) {
        // The run ends with the boxes not yet done as cancelled, and the results are still
        // reported; finish() then turns the exit code into the one for an interruption.
        engine->cancel();
        return;
    }
    fail(Exit::Interrupted, QStringLiteral("interrupted"));
}

// ---- Progress ----------------------------------------------------------------------------------

void KorvelCtl::progress(const QString& text)
{
    // Draws only on a terminal, only after kQuietMs since sinceStart, and only when the text
    // differs from the line already shown.
    if (!stderrIsTerminal || sinceStart.elapsed() < kQuietMs ||
        (progressShown && text == progressText))
        return;
    // "\r\033[K" returns to column 0 and erases the line. With no newline, the next call
    // overwrites it.
    err << "\r\033[K" << text << "...";
    err.flush();
    progressShown = true;
    progressText = text;
}

void KorvelCtl::clearProgress()
{
    // Runs before any real output so the output does not share a line with the progress text.
    if (!progressShown)
        return;
    err << "\r\033[K";
    err.flush();
    progressShown = false;
}

// ---- list and watch ----------------------------------------------------------------------------

int KorvelCtl::cmdList(const QStringList& rest)
{
    // Options may repeat; the last --wait wins.
    for (int i = 0; i < rest.size(); ++i) {
        const QString& a = rest.at(i);
        if (a == QLatin1String("--all"))
            all = true;
        else if (a == QLatin1String("--json"))
            json = true;
        else if (a == QLatin1String("--names"))
            namesOnly = true;
        else if (a == QLatin1String("--wait")) {
            if (i + 1 >= rest.size())
                return usage(QStringLiteral("--wait needs a value"), command);
            if (!parseMs(rest.at(++i), a, &waitMs))
                return Exit::Usage;
        } else
            return usage(QStringLiteral("unknown argument '%1'").arg(a), command);
    }
    if (json && namesOnly)
        return usage(QStringLiteral("--json and --names exclude each other"), command);
    if (!startDiscovery())
        return -1;
    // On each tick, prints once the list has been still for waitMs (settled() includes unanswered
    // address look-ups) or the hard limit has passed, showing maker devices unless --all was
    // given.
    connect(ticker, &QTimer::timeout, this, [this] {
        if (finished)
            return;
        if (!discovery->settled())
            sinceChange.restart();
        const bool still = sinceChange.elapsed() >= waitMs;
        if (!still && sinceStart.elapsed() < kHardLimitMs + waitMs) {
            progress(QStringLiteral("discovering: %1 devices").arg(discovery->devices().size()));
            return;
        }
        clearProgress();
        QVector<DeviceInfo> shown;
        for (const DeviceInfo& d : discovery->devices())
            if (all || d.isMaker())
                shown.append(d);
        printDevices(shown);
        finish(Exit::Ok);
    });
    return -1;
}

void KorvelCtl::printDevices(const QVector<DeviceInfo>& devices)
{
    // --json and --names cannot both be set: cmdList() refuses that.
    if (json) {
        QJsonArray list;
        for (const DeviceInfo& d : devices)
            list.append(d.toJson());
        out << QJsonDocument(list).toJson(QJsonDocument::Indented);
        return;
    }
    if (namesOnly) {
        for (const DeviceInfo& d : devices)
            out << d.name << '\n';
        return;
    }
    QVector<QStringList> rows;
    rows.append({QStringLiteral("NAME"), QStringLiteral("TYPE"), QStringLiteral("IPV4"),
                 QStringLiteral("MODEL"), QStringLiteral("MANUFACTURER")});
    const auto orDash = [](const QString& s) { return s.isEmpty() ? QStringLiteral("-") : s; };
    for (const DeviceInfo& d : devices)
        rows.append({d.name, d.type(), orDash(d.ipv4), orDash(d.modelId), orDash(d.manufacturer)});
    out << table(rows);
}

// Never finishes on its own; interrupt() ends it with Ok.
int KorvelCtl::cmdWatch(const QStringList& rest)
{
    for (const QString& a : rest) {
        if (a == QLatin1String("--all"))
            all = true;
        else if (a == QLatin1String("--json"))
            json = true;
        else
            return usage(QStringLiteral("unknown argument '%1'").arg(a), command);
    }
    if (!startDiscovery())
        return -1;
    connect(discovery, &Discovery::changed, this, &KorvelCtl::reportWatch);
    // Address look-ups that give up do not always change the list.
    connect(ticker, &QTimer::timeout, this, &KorvelCtl::reportWatch);
    return -1;
}

// Compares the devices now shown against the last reported copy, keyed by lower-case name: it
// reports removals first, then additions and changes in sorted key order.
void KorvelCtl::reportWatch()
{
    if (finished)
        return;
    // Two devices whose names differ only in letter case share one key, and the later one wins.
    QHash<QString, DeviceInfo> now;
    for (const DeviceInfo& d : discovery->devices())
        if (all || d.isMaker())
            now.insert(d.name.toLower(), d);

    const auto line = [this](const QString& event, const DeviceInfo& d, const QStringList& fields) {
        if (json) {
            QJsonObject o;
            o.insert(QStringLiteral("event"), event);
            o.insert(QStringLiteral("device"), d.toJson());
            if (!fields.isEmpty())
                o.insert(QStringLiteral("changed"), QJsonArray::fromStringList(fields));
            out << QJsonDocument(o).toJson(QJsonDocument::Compact) << '\n';
        } else {
            const auto orDash = [](const QString& s) {
                return s.isEmpty() ? QStringLiteral("-") : s;
            };
            // Fixed columns: a stream cannot know the widths of lines still to come.
            out << event.leftJustified(8) << ' ' << d.name.leftJustified(24) << ' '
                << d.type().leftJustified(13) << ' ' << orDash(d.ipv4).leftJustified(15) << ' '
                << orDash(d.modelId).leftJustified(18) << ' ' << orDash(d.manufacturer);
            if (!fields.isEmpty())
                out << "  (" << fields.join(QStringLiteral(", ")) << ')';
            out << '\n';
        }
        out.flush();
    };

    // A removed device is reported with the values it had when last printed.
    for (auto it = reported.begin(); it != reported.end();) {
        if (now.contains(it.key())) {
            ++it;
            continue;
        }
        line(QStringLiteral("removed"), it.value(), {});
        it = reported.erase(it);
    }
    // Sorting makes devices that appear in the same pass print in a stable order.
    QStringList keys = now.keys();
    std::sort(keys.begin(), keys.end());
    for (const QString& key : keys) {
        // operator[] cannot add an entry here, since key comes from now's own keys.
        const DeviceInfo& d = now[key];
        auto it = reported.find(key);
        if (it == reported.end()) {
            // A new device is reported with its address, once the look-up has answered.
            if (!discovery->addressSettled(d.host))
                continue;
            line(QStringLiteral("added"), d, {});
            reported.insert(key, d);
            continue;
        }
        if (it.value() == d)
            continue;
        QStringList fields;
        const DeviceInfo& o = it.value();
        if (o.name != d.name)
            fields << QStringLiteral("name");
        // type is derived from manufacturer and model, so a change of either can list "type" as
        // well.
        if (o.type() != d.type())
            fields << QStringLiteral("type");
        if (o.ipv4 != d.ipv4)
            fields << QStringLiteral("ipv4");
        if (o.modelId != d.modelId)
            fields << QStringLiteral("model");
        if (o.manufacturer != d.manufacturer)
            fields << QStringLiteral("manufacturer");
        if (o.host != d.host)
            fields << QStringLiteral("host");
        if (o.deviceId != d.deviceId)
            fields << QStringLiteral("device_id");
        if (o.services != d.services)
            fields << QStringLiteral("services");
        // Stores what was just printed, so the next comparison is against it.
        it.value() = d;
        line(QStringLiteral("changed"), d, fields);
    }
}

// ---- box ---------------------------------------------------------------------------------------

namespace
{

// Only lower-case "on" and "off" are accepted; on refusal *value is left unchanged.
bool parseOnOff(const QString& text, bool* value)
{
    if (text == QLatin1String("on"))
        *value = true;
    else if (text == QLatin1String("off"))
        *value = false;
    else
        return false;
    return true;
}

} // namespace

// Validates everything before touching the network. It then looks up the box, reads it, and for
// set writes one channel and confirms it.
int KorvelCtl::cmdBox(const QStringList& rest)
{
    if (rest.size() < 2)
        return usage(QStringLiteral("box needs a device name and 'show' or 'set'"), command);
    const QString name = rest.at(0);
    const QString action = rest.at(1);
    if (action != QLatin1String("show") && action != QLatin1String("set"))
        return usage(QStringLiteral("unknown box action '%1' (show or set)").arg(action), command);
    const bool set = action == QLatin1String("set");

    int channel = -1;
    bool haveName = false, haveGain = false, havePhantom = false, haveMute = false;
    QString newName;
    int newGain = 0;
    bool newPhantom = false, newMute = false;
    QStringList positional;
    for (int i = 2; i < rest.size(); ++i) {
        const QString& a = rest.at(i);
        // A value-taking option in last place is refused here, before any branch reads past the
        // end.
        const bool takesValue =
            QStringList{"--name", "--gain", "--phantom", "--mute", "--wait", "--timeout"}.contains(
                a);
        if (takesValue && i + 1 >= rest.size())
            return usage(QStringLiteral("%1 needs a value").arg(a), command);
        // Options belonging to the other action (--json with set, --name with show) fall through
        // to the unknown-option refusal.
        if (a == QLatin1String("--json") && !set) {
            json = true;
        } else if (a == QLatin1String("--wait")) {
            if (!parseMs(rest.at(++i), a, &waitMs))
                return Exit::Usage;
        } else if (a == QLatin1String("--timeout")) {
            if (!parseMs(rest.at(++i), a, &timeoutMs))
                return Exit::Usage;
        } else if (set && a == QLatin1String("--name")) {
            haveName = true;
            newName = rest.at(++i);
        } else if (set && a == QLatin1String("--gain")) {
            bool ok = false;
            newGain = rest.at(++i).toInt(&ok);
            if (!ok)
                return usage(
                    QStringLiteral("--gain takes a number of dB (0, 6, 12 or 18), not '%1'")
                        .arg(rest.at(i)),
                    command);
            haveGain = true;
        } else if (set && a == QLatin1String("--phantom")) {
            if (!parseOnOff(rest.at(++i), &newPhantom))
                return usage(QStringLiteral("--phantom takes on or off, not '%1'").arg(rest.at(i)),
                             command);
            havePhantom = true;
        } else if (set && a == QLatin1String("--mute")) {
            if (!parseOnOff(rest.at(++i), &newMute))
                return usage(QStringLiteral("--mute takes on or off, not '%1'").arg(rest.at(i)),
                             command);
            haveMute = true;
        } else if (a.startsWith(QLatin1String("--")) && a.size() > 2) {
            return usage(QStringLiteral("unknown option '%1' for box %2").arg(a, action), command);
        } else {
            positional << a;
        }
    }
    if (set) {
        if (positional.size() != 1)
            return usage(QStringLiteral("box set needs one channel number (1 to 4)"), command);
        bool ok = false;
        channel = positional.first().toInt(&ok);
        if (!ok)
            return usage(QStringLiteral("channel '%1' is not a number").arg(positional.first()),
                         command);
        if (!haveName && !haveGain && !havePhantom && !haveMute)
            return usage(
                QStringLiteral("nothing to set (give --name, --gain, --phantom or --mute)"),
                command);
        // Values out of range are refused before anything is sent.
        if (channel < 1 || channel > kBoxChannelCount) {
            err << "korvelctl: channel " << channel << " is out of range (1 to 4)\n";
            return Exit::OutOfRange;
        }
        // Called with a null output, so it serves only as a check.
        if (haveGain && !gainDbToLevel(newGain, nullptr)) {
            err << "korvelctl: gain " << newGain << " dB is out of range (0, 6, 12 or 18)\n";
            return Exit::OutOfRange;
        }
        if (haveName) {
            // Only the name is being checked; the other fields are placeholders.
            const QString problem = boxChannelProblem({newName, 0, false, false});
            if (!problem.isEmpty()) {
                err << "korvelctl: " << problem << '\n';
                return Exit::OutOfRange;
            }
        }
    } else if (!positional.isEmpty()) {
        return usage(QStringLiteral("unexpected argument '%1'").arg(positional.first()), command);
    }

    if (!startDiscovery())
        return -1;
    startConMon();
    // c is -1 for show and is used only when setting.
    const int c = channel - 1;
    findBoxes({name}, false, [=](QVector<DeviceInfo> boxes) {
        const DeviceInfo box = boxes.first();
        // set reads only its channel's bit, and show reads all channels. Example: CH 3 gives c = 2
        // and mask 0b100.
        BoxApplyEngine::Job job{box.name, QString::fromLatin1(kVendor), BoxChannels(),
                                set ? BoxChannelMask(1u << c) : kAllBoxChannels};
        // The first pass only reads, so set starts from the box's current values.
        runEngine(false, {job}, [=]() mutable {
            const BoxApplyEngine::Result read = engine->result(0);
            if (read.state != BoxApplyEngine::State::Confirmed) {
                fail(Exit::NotConfirmed,
                     QStringLiteral("%1: %2").arg(box.name, BoxApplyEngine::resultText(read)));
                return;
            }
            if (!set) {
                if (json) {
                    QJsonArray channels;
                    for (int i = 0; i < kBoxChannelCount; ++i)
                        channels.append(channelJson(i, read.readBack[size_t(i)]));
                    QJsonObject o;
                    o.insert(QStringLiteral("name"), box.name);
                    o.insert(QStringLiteral("ipv4"),
                             box.ipv4.isEmpty() ? QJsonValue() : QJsonValue(box.ipv4));
                    o.insert(QStringLiteral("model"), box.modelId);
                    o.insert(QStringLiteral("channels"), channels);
                    out << QJsonDocument(o).toJson(QJsonDocument::Indented);
                } else {
                    out << box.name
                        << (box.ipv4.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(box.ipv4))
                        << '\n';
                    QVector<QStringList> rows;
                    rows.append({QStringLiteral("CH"), QStringLiteral("NAME"),
                                 QStringLiteral("GAIN"), QStringLiteral("PHANTOM"),
                                 QStringLiteral("MUTE")});
                    for (int i = 0; i < kBoxChannelCount; ++i) {
                        const BoxChannelSettings& s = read.readBack[size_t(i)];
                        rows.append({QString::number(i + 1), QStringLiteral("\"%1\"").arg(s.name),
                                     QStringLiteral("%1 dB").arg(s.gainDb), onOff(s.phantom),
                                     onOff(s.mute)});
                    }
                    out << table(rows);
                }
                finish(Exit::Ok);
                return;
            }
            // Fields not given keep the values just read from the box, and the write job keeps the
            // read job's single-channel mask.
            BoxChannelSettings wanted = read.readBack[size_t(c)];
            if (haveName)
                wanted.name = newName;
            if (haveGain)
                wanted.gainDb = newGain;
            if (havePhantom)
                wanted.phantom = newPhantom;
            if (haveMute)
                wanted.mute = newMute;
            BoxApplyEngine::Job write = job;
            write.channels[size_t(c)] = wanted;
            runEngine(true, {write}, [=] {
                const BoxApplyEngine::Result r = engine->result(0);
                if (r.state != BoxApplyEngine::State::Confirmed) {
                    fail(Exit::NotConfirmed,
                         QStringLiteral("%1: %2").arg(box.name, BoxApplyEngine::resultText(r)));
                    return;
                }
                // Prints the values read back after the write, that is, what the box confirmed.
                out << box.name << " CH" << (c + 1) << ": "
                    << describeChannel(r.readBack[size_t(c)]) << ": confirmed\n";
                finish(Exit::Ok);
            });
        });
    });
    return -1;
}

// ---- preset ------------------------------------------------------------------------------------

int KorvelCtl::cmdPreset(const QStringList& rest)
{
    if (rest.isEmpty() ||
        (rest.first() != QLatin1String("save") && rest.first() != QLatin1String("apply")))
        return usage(QStringLiteral("preset needs 'save' or 'apply'"), command);
    const bool save = rest.first() == QLatin1String("save");
    bool allBoxes = false;
    QStringList positional;
    for (int i = 1; i < rest.size(); ++i) {
        const QString& a = rest.at(i);
        // A value-taking option in last place is refused before ++i could read past the end.
        if ((a == QLatin1String("--wait") || a == QLatin1String("--timeout")) &&
            i + 1 >= rest.size())
            return usage(QStringLiteral("%1 needs a value").arg(a), command);
        if (a == QLatin1String("--wait")) {
            if (!parseMs(rest.at(++i), a, &waitMs))
                return Exit::Usage;
        } else if (a == QLatin1String("--timeout")) {
            if (!parseMs(rest.at(++i), a, &timeoutMs))
                return Exit::Usage;
        } else if (!save && a == QLatin1String("--all-boxes")) {
            allBoxes = true;
        } else if (!save && a == QLatin1String("--json")) {
            json = true;
        } else if (a.startsWith(QLatin1String("--")) && a.size() > 2) {
            return usage(QStringLiteral("unknown option '%1' for preset %2").arg(a, rest.first()),
                         command);
        } else {
            positional << a;
        }
    }

    if (save) {
        if (positional.size() != 2)
            return usage(QStringLiteral("preset save needs a box name and a file"), command);
        const QString name = positional.at(0);
        const QString path = positional.at(1);
        const QFileInfo target(path);
        // The target folder is checked before any discovery, so a bad path fails at once;
        // writability is left to BoxPresetFile::write().
        if (target.isDir() || !QFileInfo(target.absolutePath()).isDir()) {
            err << "korvelctl: cannot write " << path << ": "
                << (target.isDir() ? "it is a folder" : "no such folder") << '\n';
            return Exit::Failure;
        }
        if (!startDiscovery())
            return -1;
        startConMon();
        findBoxes({name}, false, [=](QVector<DeviceInfo> boxes) {
            const DeviceInfo box = boxes.first();
            // Reads all channels and stores them with the box's model id, which apply later
            // compares.
            runEngine(
                false, {{box.name, QString::fromLatin1(kVendor), BoxChannels(), kAllBoxChannels}},
                [=] {
                    const BoxApplyEngine::Result r = engine->result(0);
                    if (r.state != BoxApplyEngine::State::Confirmed) {
                        fail(Exit::NotConfirmed,
                             QStringLiteral("%1: %2").arg(box.name, BoxApplyEngine::resultText(r)));
                        return;
                    }
                    BoxPreset preset;
                    preset.modelId = box.modelId;
                    preset.channels = r.readBack;
                    QString error;
                    if (!BoxPresetFile::write(path, preset, &error)) {
                        fail(Exit::Failure, QStringLiteral("%1: %2").arg(path, error));
                        return;
                    }
                    out << "saved " << box.name << " to " << path << '\n';
                    finish(Exit::Ok);
                });
        });
        return -1;
    }

    if (positional.isEmpty())
        return usage(QStringLiteral("preset apply needs a file"), command);
    const QString path = positional.takeFirst();
    // True when both or neither were given. Example: --all-boxes together with a name makes both
    // sides true, and the command is refused.
    if (allBoxes == !positional.isEmpty())
        return usage(QStringLiteral("preset apply needs box names or --all-boxes (not both)"),
                     command);
    BoxPreset preset;
    QString error;
    // The file is read and checked before any network activity, so a refused file sends nothing.
    if (!BoxPresetFile::read(path, &preset, &error)) {
        err << "korvelctl: " << path << ": " << error << '\n';
        return Exit::BadPreset;
    }
    if (!startDiscovery())
        return -1;
    startConMon();
    findBoxes(positional, allBoxes, [=](QVector<DeviceInfo> boxes) {
        for (const DeviceInfo& box : boxes) {
            // Every box is checked before any job starts, so one model mismatch sends nothing to
            // any box.
            if (box.modelId != preset.modelId) {
                fail(Exit::BadPreset, QStringLiteral("%1: taken from model %2; %3 is model %4")
                                          .arg(path, preset.modelId, box.name, box.modelId));
                return;
            }
        }
        QVector<BoxApplyEngine::Job> jobs;
        for (const DeviceInfo& box : boxes)
            jobs.append({box.name, QString::fromLatin1(kVendor), preset.channels, kAllBoxChannels});
        if (!json) {
            // Each box's line as soon as it is done: a long run shows where it stands.
            int width = 0;
            for (const auto& job : jobs)
                width = qMax(width, job.deviceName.size());
            // One line per box as it finishes, padded to the longest name plus two spaces.
            connect(engine, &BoxApplyEngine::boxFinished, this, [this, width](int index) {
                const BoxApplyEngine::Result r = engine->result(index);
                clearProgress();
                out << r.deviceName.leftJustified(width + 2) << BoxApplyEngine::resultText(r)
                    << '\n';
                out.flush();
            });
        }
        runEngine(true, jobs, [=] {
            const QVector<BoxApplyEngine::Result> results = engine->results();
            int confirmed = 0;
            if (json) {
                QJsonArray list;
                for (const auto& r : results) {
                    QJsonObject o;
                    o.insert(QStringLiteral("name"), r.deviceName);
                    const bool ok = r.state == BoxApplyEngine::State::Confirmed;
                    // Cancelled boxes are reported apart from failed ones; both count as
                    // unconfirmed.
                    o.insert(QStringLiteral("result"), ok ? QStringLiteral("confirmed")
                                                       : r.state == BoxApplyEngine::State::Cancelled
                                                           ? QStringLiteral("cancelled")
                                                           : QStringLiteral("failed"));
                    if (!ok) {
                        o.insert(QStringLiteral("reason"), BoxApplyEngine::failureText(r.failure));
                        o.insert(QStringLiteral("detail"), r.detail);
                    }
                    list.append(o);
                }
                out << QJsonDocument(list).toJson(QJsonDocument::Indented);
            }
            for (const auto& r : results)
                confirmed += r.state == BoxApplyEngine::State::Confirmed ? 1 : 0;
            if (!json)
                out << confirmed << " of " << results.size() << " boxes confirmed\n";
            // Any box short of confirmed gives NotConfirmed, which finish() turns into Interrupted
            // after a cancel.
            finish(confirmed == results.size() ? Exit::Ok : Exit::NotConfirmed);
        });
    });
    return -1;
}
