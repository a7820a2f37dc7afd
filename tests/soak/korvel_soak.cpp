// Faults and flapping on the simulated network, driven through the program's own windows:
//   korvel_soak conmon ROUNDS               the ConMon server killed and restarted with a box
//                                           window open (scripts/netns-run --no-avahi)
//   korvel_soak avahi ROUNDS                avahi-daemon killed and restarted under the main
//                                           window (scripts/netns-run --sim FILE)
//   korvel_soak flap DEVICES SECONDS RATE   devices added, removed, withdrawn and advertised
//                                           again at random (scripts/netns-run --sim FILE)
// Prints one line per round or phase and a summary; exit code 0 when every check held.
#include "AppHarness.h"
#include "BoxWindowDriver.h"
#include "DanteBox.h"
#include "EventWait.h"
#include "QDanteConMon.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTimer>

#include <signal.h>

#include <cstdio>
#include <memory>

namespace {

// Number of checks that failed so far. Each round loop stops starting new rounds once it is
// nonzero, and main turns any nonzero count into exit code 1.
int g_failures = 0;

// Flushes after every line, so progress shows during a long run even when output goes to a pipe or
// a file.
void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// A failed check is counted and printed but does not return or throw, so the caller carries on.
// The round loops test g_failures themselves.
void check(bool ok, const QString& what)
{
    if (!ok) {
        ++g_failures;
        say(QStringLiteral("FAIL: ") + what);
    }
}

// ---- the process's own resources ----------------------------------------------------------

int countEntries(const char* dir)
{
    // Counts every entry except "." and "..". QDir::System is part of the filter so that special
    // entries, such as the links of socket and pipe descriptors, are counted too.
    return QDir(QString::fromLatin1(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size();
}

// Resident set size in KiB, read from the process status file. A line such as "VmRSS:   51234 kB"
// loses its six-character label, is trimmed to "51234 kB" and split at the space, giving 51234.
// Only the first 64 KiB are read, and -1 comes back when the file cannot be opened or has no such
// line.
qint64 rssKb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.read(1 << 16).split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// A snapshot of this process's threads, open descriptors and RSS. It is taken before and after a
// soak so that growth can be checked; rss is -1 when it cannot be read.
struct Resources {
    int threads = 0, fds = 0;
    qint64 rss = 0;
    static Resources now() { return {countEntries("/proc/self/task"), countEntries("/proc/self/fd"), rssKb()}; }
    QString text() const { return QStringLiteral("threads %1, descriptors %2, RSS %3 KiB").arg(threads).arg(fds).arg(rss); }
};

// ---- ConMon server killed and restarted -------------------------------------------------

// A simulator of the driver's own: ConMon server only, on the namespace's port 8900.
class OwnSimulator
{
  public:
    // Starts a fresh simulator. Returns true only once the process runs (within 10 s) and has
    // written its ready file (within 30 s). The second wait runs the event loop, so open windows
    // keep working meanwhile.
    bool start()
    {
        const QString dir = qEnvironmentVariable("KORVEL_NETNS_DIR", QDir::tempPath());
        // Every start takes a new generation number, so the second start uses soak-sim-2.sock and
        // soak-sim-2.ready. A socket or ready file left behind by a killed instance therefore
        // cannot be mistaken for the new one.
        control_ = QStringLiteral("%1/soak-sim-%2.sock").arg(dir).arg(++generation_);
        const QString ready = QStringLiteral("%1/soak-sim-%2.ready").arg(dir).arg(generation_);
        process_ = std::make_unique<QProcess>();
        // The simulator's error output appears on this program's stderr; its standard output stays
        // with QProcess and is not read.
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_->start(qEnvironmentVariable("KORVEL_SIM_EXE"),
                        {QStringLiteral("--devices"), qEnvironmentVariable("KORVEL_SOAK_DEVICES"),
                         QStringLiteral("--no-dnssd"), QStringLiteral("--control"), control_,
                         QStringLiteral("--ready-file"), ready, QStringLiteral("--quiet")});
        return process_->waitForStarted(10000) &&
               waitInEventLoop([&] { return QFile::exists(ready); }, 30000);
    }
    // Alternately SIGKILL (a crash) and SIGTERM (an orderly stop).
    void stop(bool crash)
    {
        // With no simulator running there is nothing to do, so stop may follow a failed start or
        // an earlier stop.
        if (!process_)
            return;
        if (crash)
            process_->kill();
        else
            process_->terminate();
        // Waits for the old process to end before its QProcess is destroyed, so the next start
        // does not overlap it.
        process_->waitForFinished(30000);
        process_.reset();
    }
    // Sends one command on a new connection and returns the answer line without its line end. The
    // reply is read until a newline arrives or 10 s pass without data. A silent simulator gives an
    // empty string; one that cannot be reached gives "ERR no simulator".
    QString command(const QString& line) const
    {
        QLocalSocket s;
        s.connectToServer(control_);
        if (!s.waitForConnected(5000))
            return QStringLiteral("ERR no simulator");
        s.write(line.toUtf8() + '\n');
        QByteArray answer;
        while (!answer.contains('\n') && s.waitForReadyRead(10000))
            answer += s.readAll();
        return QString::fromUtf8(answer).trimmed();
    }
    // The simulator's current state of channel c of Box-1. The answer "OK {...}" is parsed after
    // its three-character prefix and the object at channels[c] is taken. A refusal, a stopped
    // simulator or an index past the end all give an empty object.
    QJsonObject channel(int c) const
    {
        const QString a = command(QStringLiteral("show Box-1"));
        if (!a.startsWith(QLatin1String("OK ")))
            return {};
        return QJsonDocument::fromJson(a.mid(3).toUtf8()).object().value(QStringLiteral("channels")).toArray().at(c).toObject();
    }

  private:
    // Path of the current instance's control socket; command() connects here.
    QString control_;
    std::unique_ptr<QProcess> process_;
    // Count of starts, used only to name each instance's files.
    int generation_ = 0;
};

// True when the simulator's channel c holds exactly the level, phantom, mute and name the window
// shows. An empty object from a simulator that cannot be asked always counts as a mismatch.
bool channelMatches(const OwnSimulator& sim, DanteBox* box, int c)
{
    using namespace boxtest;
    const QJsonObject ch = sim.channel(c);
    return !ch.isEmpty() && ch.value(QStringLiteral("level")).toInt() == slider(box, c)->value() &&
           ch.value(QStringLiteral("phantom")).toBool() == phantom(box, c)->isChecked() &&
           ch.value(QStringLiteral("mute")).toBool() == mute(box, c)->isChecked() &&
           ch.value(QStringLiteral("name")).toString() == nameEdit(box, c)->text();
}

// Each round stops the server, waits until the ConMon side reports the loss and restarts the
// server. It then waits for the reconnect, makes one change in the window and waits until the
// simulator holds it. The timer restarts between phases, so the three figures are separate
// durations.
int soakConMon(int rounds)
{
    using namespace boxtest;
    OwnSimulator sim;
    check(sim.start(), QStringLiteral("simulator starts"));
    QDanteConMon conMon(QStringLiteral("KorvelEx"));  // the program's own settings
    QStringList errors;
    // The error texts are only counted for the summary.
    QObject::connect(&conMon, &QDanteConMon::runError, [&](const QString& e) { errors << e; });
    conMon.start();
    auto box = std::make_unique<DanteBox>(&conMon);
    box->prepare(QStringLiteral("Box-1"), QStringLiteral("Brenmoor"));
    box->show();
    auto allMatch = [&] {
        for (int c = 0; c < 4; ++c)
            if (!channelMatches(sim, box.get(), c))
                return false;
        return true;
    };
    // Synchronising first means the resource baseline below is taken after the window has loaded
    // its state.
    check(waitInEventLoop(allMatch, 30000), QStringLiteral("the box window reads its four channels"));
    const Resources before = Resources::now();
    qint64 worstDown = 0, worstUp = 0, worstApplied = 0, sumUp = 0;
    int good = 0;
    // The loop ends at the first failed check instead of piling further failures on a broken
    // state.
    for (int r = 1; r <= rounds && g_failures == 0; ++r) {
        QElapsedTimer t;
        t.start();
        // Round 1 kills, round 2 terminates, and so on alternately.
        const bool crash = r % 2 == 1;
        sim.stop(crash);
        const bool down = waitInEventLoop([&] { return !conMon.isConnected(); }, 60000);
        const qint64 tDown = t.restart();
        // Because of &&, the simulator is restarted only when the loss was seen; otherwise the
        // round fails here without a restart.
        check(down && sim.start(), QStringLiteral("round %1: server gone and back").arg(r));
        const bool up = waitInEventLoop([&] { return conMon.isConnected(); }, 60000);
        const qint64 tUp = t.restart();
        check(up, QStringLiteral("round %1: ConMon thread reconnects").arg(r));
        // One change in the open window, each round another kind on another channel.
        const int c = r % 4;
        // The channel and the kind of change both come from r % 4. Round 1 mutes channel 1, round
        // 2 toggles phantom on channel 2, round 3 renames channel 3 and round 4 moves the slider
        // of channel 0.
        switch (r % 4) {
        case 0: stepSlider(box.get(), c, slider(box.get(), c)->value() < 3); break;
        case 1: QTest::mouseClick(mute(box.get(), c), Qt::LeftButton); break;
        case 2: QTest::mouseClick(phantom(box.get(), c), Qt::LeftButton); break;
        default: editName(box.get(), c, QStringLiteral("Round %1").arg(r)); break;
        }
        // t was last restarted at the reconnect, so tApplied covers the click and its way to the
        // box.
        const bool applied = waitInEventLoop([&] { return channelMatches(sim, box.get(), c); }, 60000);
        const qint64 tApplied = t.elapsed();
        check(applied, QStringLiteral("round %1: the change reaches the box").arg(r));
        // A round counts as held only when all three phases finished within their limits.
        if (down && up && applied)
            ++good;
        worstDown = qMax(worstDown, tDown);
        worstUp = qMax(worstUp, tUp);
        worstApplied = qMax(worstApplied, tApplied);
        // Summed for the mean reconnect time in the summary.
        sumUp += tUp;
        say(QStringLiteral("round %1 (%2): loss seen after %3 ms, reconnected %4 ms after restart, change applied %5 ms later")
                .arg(r, 2)
                .arg(crash ? QStringLiteral("SIGKILL") : QStringLiteral("SIGTERM"))
                .arg(tDown)
                .arg(tUp)
                .arg(tApplied));
    }
    // The whole window reads back what the box now holds.
    QTest::mouseClick(box->findChild<QAbstractButton*>(QStringLiteral("pushButton_reflash")), Qt::LeftButton);
    check(waitInEventLoop(allMatch, 30000), QStringLiteral("after the last restart the window and the box agree"));
    const Resources after = Resources::now();
    // When zero rounds were asked, the mean prints as 0 instead of dividing by zero.
    say(QStringLiteral("conmon: %1 of %2 rounds held; worst: loss seen %3 ms, reconnect %4 ms (mean %5 ms), change applied %6 ms; "
                       "runError texts: %7")
            .arg(good)
            .arg(rounds)
            .arg(worstDown)
            .arg(worstUp)
            .arg(rounds ? sumUp / rounds : 0)
            .arg(worstApplied)
            .arg(errors.size()));
    say(QStringLiteral("resources before: %1; after: %2").arg(before.text(), after.text()));
    // Only threads and descriptors are compared in this mode; RSS is reported but not checked.
    check(after.threads <= before.threads && after.fds <= before.fds, QStringLiteral("no more threads or descriptors than before"));
    // The window, built with a pointer to conMon, is destroyed before conMon stops, and the
    // simulator goes last with an orderly stop.
    box.reset();
    conMon.stop();
    sim.stop(false);
    return g_failures ? 1 : 0;
}

// ---- the main window and the simulator's control channel ----------------------------------

// The Brenmoor devices the simulator has with every service advertised: what the list must show.
QSet<QString> expectedNames()
{
    QSet<QString> out;
    // The answer is "OK " followed by a JSON array of device names; any other answer gives an
    // empty set.
    const QString list = apptest::simCtl({QStringLiteral("list")});
    if (!list.startsWith(QLatin1String("OK ")))
        return out;
    // Each device is asked for separately. A device with an empty service list counts as fully
    // advertised, since the loop leaves all true.
    for (const QJsonValue& v : QJsonDocument::fromJson(list.mid(3).toUtf8()).array()) {
        const QJsonObject d = apptest::simShow(v.toString());
        if (d.value(QStringLiteral("manufacturer")).toString() != QLatin1String("Brenmoor"))
            continue;
        bool all = true;
        for (const QJsonValue& s : d.value(QStringLiteral("services")).toArray())
            all = all && s.toObject().value(QStringLiteral("advertised")).toBool();
        if (all)
            out.insert(d.value(QStringLiteral("name")).toString());
    }
    return out;
}

// Duplicated rows collapse into one name here, so only the set of names is compared.
QSet<QString> shownNames(const apptest::Korvel& k)
{
    const QStringList names = k.names();
    return QSet<QString>(names.begin(), names.end());
}

// The list shows exactly these devices, each with an address. No rebuild is forced meanwhile:
// each one starts the address look-ups from the top again, which a long list never survives.
bool listIs(const apptest::Korvel& k, const QSet<QString>& expected, int ms)
{
    // Both conditions are tested on every poll: the exact name set, and a non-empty third column
    // in every row. A list with the right names but a row still lacking its address keeps the wait
    // going.
    return waitInEventLoop([&] {
        if (shownNames(k) != expected)
            return false;
        for (int r = 0; r < k.table()->rowCount(); ++r)
            if (k.cell(r, 2).isEmpty())
                return false;
        return true;
    }, ms);
}

// What differs between a list and what it should be, for a failure message.
QString difference(const apptest::Korvel& k, const QSet<QString>& expected)
{
    // Example: expected {A, B} and shown {B, C} give missing [A] and extra [C]. The lists are
    // sorted so the message does not depend on set order.
    const QSet<QString> shown = shownNames(k);
    const QSet<QString> missingSet = QSet<QString>(expected).subtract(shown);
    const QSet<QString> extraSet = QSet<QString>(shown).subtract(expected);
    QStringList missing(missingSet.begin(), missingSet.end());
    QStringList extra(extraSet.begin(), extraSet.end());
    QStringList noAddress;
    for (int r = 0; r < k.table()->rowCount(); ++r)
        if (k.cell(r, 2).isEmpty())
            noAddress << k.cell(r, 0);
    missing.sort();
    extra.sort();
    noAddress.sort();
    return QStringLiteral("%1 expected, %2 shown; missing [%3]; extra [%4]; without an address [%5]")
        .arg(expected.size())
        .arg(shown.size())
        .arg(missing.join(QLatin1Char(' ')), extra.join(QLatin1Char(' ')), noAddress.join(QLatin1Char(' ')));
}


int soakAvahi(int rounds)
{
    apptest::Korvel k;
    k.start();
    // Read once, since nothing in this mode changes the simulator's devices, only the daemon.
    const QSet<QString> expected = expectedNames();
    check(!expected.isEmpty(), QStringLiteral("the simulated network has Brenmoor devices"));
    check(listIs(k, expected, 60000), QStringLiteral("the first list is complete: ") + difference(k, expected));
    // 0 when the variable is missing, which the check below reports.
    pid_t avahi = pid_t(qEnvironmentVariableIntValue("KORVEL_AVAHI_PID"));
    // The daemon rewrites its own command line; netns-run says how it started it.
    const QString program = QStringLiteral("avahi-daemon");
    const QStringList args{QStringLiteral("-f"), qEnvironmentVariable("KORVEL_AVAHI_CONF"),
                           QStringLiteral("--no-drop-root"), QStringLiteral("--no-chroot"),
                           QStringLiteral("--no-rlimits")};
    check(avahi > 0 && !args[1].isEmpty(), QStringLiteral("avahi-daemon's process id and configuration"));
    const Resources before = Resources::now();
    qint64 worst = 0, sum = 0;
    int good = 0;
    QList<QProcess*> daemons;
    for (int r = 1; r <= rounds && g_failures == 0; ++r) {
        ::kill(avahi, SIGKILL);
        // Signal 0 only tests whether the process still exists, so a nonzero result means it is
        // gone.
        check(waitInEventLoop([&] { return ::kill(avahi, 0) != 0; }, 30000), QStringLiteral("avahi-daemon gone"));
        // The daemon is not ours to wait for (netns-run started it); its zombie goes with the namespace.
        QElapsedTimer t;
        t.start();
        // Each restarted daemon is a child kept in daemons so it can be stopped and deleted at the
        // end. The next round kills this one through its process id.
        auto* p = new QProcess;
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Daemon output is discarded; its errors still reach stderr.
        p->setStandardOutputFile(QProcess::nullDevice());
        p->start(program, args);
        check(p->waitForStarted(10000), QStringLiteral("avahi-daemon restarts"));
        daemons << p;
        avahi = pid_t(p->processId());
        // t started before the restart, so the time includes the daemon's own start-up and the
        // program finding every device again.
        const bool complete = listIs(k, expected, 120000);
        const qint64 ms = t.elapsed();
        check(complete, QStringLiteral("round %1: the list is complete again: %2").arg(r).arg(difference(k, expected)));
        // Adds 1 for a complete round and 0 otherwise.
        good += complete;
        worst = qMax(worst, ms);
        sum += ms;
        say(QStringLiteral("round %1: list complete again %2 ms after avahi-daemon restarted").arg(r, 2).arg(ms));
    }
    const Resources after = Resources::now();
    say(QStringLiteral("avahi: %1 of %2 rounds held; list complete again after %3 ms at worst (mean %4 ms), %5 devices")
            .arg(good)
            .arg(rounds)
            .arg(worst)
            .arg(rounds ? sum / rounds : 0)
            .arg(expected.size()));
    say(QStringLiteral("resources before: %1; after: %2").arg(before.text(), after.text()));
    check(after.threads <= before.threads && after.fds <= before.fds, QStringLiteral("no more threads or descriptors than before"));
    // The program stops first. Then every daemon started here is terminated, waited for up to 10 s
    // and deleted.
    k.stop();
    for (QProcess* p : daemons) {
        p->terminate();
        p->waitForFinished(10000);
        delete p;
    }
    return g_failures ? 1 : 0;
}

// ---- flapping --------------------------------------------------------------------------------

// Commands on several control connections; each device always uses the same one, so that its
// commands run in order, and the model follows the answers.
class Flapper : public QObject
{
  public:
    // One device as the simulator last confirmed it; it changes only when an OK answer arrives.
    struct Device {
        bool present = false;
        bool withdrawn[2] = {false, false};  // arc, cmc
        bool busy = false;                   // a command of its own is waiting for its answer
    };

    // Opens the given number of control connections, and connection i's answers reach onAnswers
    // with index i. devices_ starts with that many devices, all absent.
    Flapper(int devices, int connections) : devices_(devices)
    {
        for (int i = 0; i < connections; ++i) {
            auto* s = new QLocalSocket(this);
            s->connectToServer(qEnvironmentVariable("KORVEL_SIM_CONTROL"));
            s->waitForConnected(10000);
            connect(s, &QLocalSocket::readyRead, this, [this, s, i] { onAnswers(s, i); });
            sockets_ << s;
        }
    }

    // Three-digit zero-padded names: device 7 is "Soak-007". From 1000 on the name simply grows,
    // as in "Soak-1234".
    static QString name(int i) { return QStringLiteral("Soak-%1").arg(i, 3, 10, QLatin1Char('0')); }

    // One random change of a device not waiting for an answer (the first free one from a random
    // place); false when all are busy.
    bool change(QRandomGenerator& rng)
    {
        // Example with 200 devices and a start of 198: devices 198, 199, 0, 1 … are tried in turn.
        // An absent device is always added. A present one is removed with chance 1/4; otherwise
        // one of its two services is toggled, each with chance 3/8.
        const int start = int(rng.bounded(devices_.size()));
        for (int k = 0; k < devices_.size(); ++k) {
            const int i = (start + k) % devices_.size();
            Device& d = devices_[i];
            if (d.busy)
                continue;
            if (!d.present)
                return send(i, Op::Add);
            const int what = int(rng.bounded(4));
            const int svc = int(rng.bounded(2));
            if (what == 0)
                return send(i, Op::Remove);
            return send(i, d.withdrawn[svc] ? (svc ? Op::AdvertiseCmc : Op::AdvertiseArc)
                                           : (svc ? Op::WithdrawCmc : Op::WithdrawArc));
        }
        return false;
    }

    // Every present device fully advertised again.
    void advertiseAll()
    {
        // Ignores busy flags; it is called only after every answer has arrived, when the model is
        // final.
        for (int i = 0; i < devices_.size(); ++i) {
            if (!devices_[i].present)
                continue;
            if (devices_[i].withdrawn[0])
                send(i, Op::AdvertiseArc);
            if (devices_[i].withdrawn[1])
                send(i, Op::AdvertiseCmc);
        }
    }
    void removeAll()
    {
        for (int i = 0; i < devices_.size(); ++i)
            if (devices_[i].present)
                send(i, Op::Remove);
    }
    // Commands sent but not yet answered, over all connections.
    int waiting() const
    {
        int n = 0;
        for (const auto& p : pendingList_)
            n += p.size();
        return n;
    }
    // Names of devices whose last confirmed change left them present.
    QSet<QString> present() const
    {
        QSet<QString> out;
        for (int i = 0; i < devices_.size(); ++i)
            if (devices_[i].present)
                out.insert(name(i));
        return out;
    }
    // sent counts writes, answered counts answers matched to a command, and refused counts those
    // not starting with "OK". refusals keeps the first five texts.
    int sent = 0, answered = 0, refused = 0;
    QStringList refusals;

  private:
    enum class Op { Add, Remove, WithdrawArc, WithdrawCmc, AdvertiseArc, AdvertiseCmc };
    // Which device a command was for and what it asked; it is matched to its answer by position in
    // its connection's list.
    struct Pending {
        int device;
        Op op;
    };

    // Always returns true, which change() passes on to say a command went out.
    bool send(int i, Op op)
    {
        const QString n = name(i);
        QString line;
        switch (op) {
        case Op::Add:
            // A new device starts with both services advertised. This matches the model, which
            // resets to no withdrawn service when the addition is confirmed.
            line = QStringLiteral("add {\"name\":\"%1\",\"manufacturer\":\"Brenmoor\",\"model\":\"_0000000000000002\","
                                  "\"services\":[\"arc\",\"cmc\"]}").arg(n);
            break;
        case Op::Remove: line = QStringLiteral("remove ") + n; break;
        case Op::WithdrawArc: line = QStringLiteral("withdraw %1 arc").arg(n); break;
        case Op::WithdrawCmc: line = QStringLiteral("withdraw %1 cmc").arg(n); break;
        case Op::AdvertiseArc: line = QStringLiteral("advertise %1 arc").arg(n); break;
        case Op::AdvertiseCmc: line = QStringLiteral("advertise %1 cmc").arg(n); break;
        }
        // With 20 connections, devices 7 and 27 both use connection 7. Each device's commands thus
        // stay on one connection and are answered in the order sent.
        const int c = i % sockets_.size();
        sockets_[c]->write(line.toUtf8() + '\n');
        pendingOps(c).append({i, op});
        devices_[i].busy = true;
        ++sent;
        return true;
    }
    // QMap's operator[] creates the connection's empty list on first use.
    QList<Pending>& pendingOps(int c) { return pendingList_[c]; }

    // Answers can arrive in chunks of any size. Complete lines are cut from the connection's
    // buffer and matched in order to its oldest pending command. A partial line stays buffered for
    // the next readyRead.
    void onAnswers(QLocalSocket* s, int c)
    {
        buffers_[c] += s->readAll();
        int nl;
        while ((nl = buffers_[c].indexOf('\n')) >= 0) {
            const QByteArray line = buffers_[c].left(nl);
            buffers_[c].remove(0, nl + 1);
            // A line with no command waiting for it is dropped.
            if (pendingOps(c).isEmpty())
                continue;
            const Pending p = pendingOps(c).takeFirst();
            Device& d = devices_[p.device];
            d.busy = false;
            ++answered;
            // A refused command frees the device but leaves its model unchanged.
            if (!line.startsWith("OK")) {
                ++refused;
                if (refusals.size() < 5)
                    refusals << QString::fromUtf8(line);
                continue;
            }
            switch (p.op) {
            // Confirmed addition: present, both services advertised, not busy.
            case Op::Add: d = Device{true, {false, false}, false}; break;
            // Confirmed removal puts the device back in its initial state.
            case Op::Remove: d = Device{}; break;
            case Op::WithdrawArc: d.withdrawn[0] = true; break;
            case Op::WithdrawCmc: d.withdrawn[1] = true; break;
            case Op::AdvertiseArc: d.withdrawn[0] = false; break;
            case Op::AdvertiseCmc: d.withdrawn[1] = false; break;
            }
        }
    }

    QVector<Device> devices_;
    QList<QLocalSocket*> sockets_;
    QMap<int, QList<Pending>> pendingList_;  // by connection, in the order sent
    // Unfinished answer text for each connection.
    QMap<int, QByteArray> buffers_;
};

int soakFlap(int devices, int seconds, int rate)
{
    apptest::Korvel k;
    k.start();
    // The simulator's own devices before any flapping. They are never touched; the Soak- devices
    // come on top of them.
    const QSet<QString> base = expectedNames();
    check(listIs(k, base, 60000), QStringLiteral("the first list is complete: ") + difference(k, base));
    // Settled: let the start-up's own threads and caches come to rest before the baseline.
    const Resources before = Resources::now();
    // The simulator runs each connection's commands one after the other, and an addition answers
    // only once advertised: enough connections keep the rate up.
    auto owned = std::make_unique<Flapper>(devices, 20);
    Flapper& flapper = *owned;
    // The same seed gives the same sequence of changes. KORVEL_SOAK_SEED unset or 0 picks the
    // fixed default.
    QRandomGenerator rng(quint32(qEnvironmentVariableIntValue("KORVEL_SOAK_SEED") ?: 20261213));
    QTimer tick;
    int skipped = 0;
    // One change per tick; a tick that finds every device busy is only counted.
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (!flapper.change(rng))
            ++skipped;
    });
    QElapsedTimer t;
    t.start();
    // The interval is 1000 / rate ms, so a rate of 20 gives a tick every 50 ms.
    tick.start(1000 / rate);
    // Runs the event loop for the given seconds; the extra second on the limit keeps the wait from
    // timing out first.
    waitInEventLoop([&] { return t.elapsed() >= seconds * 1000; }, seconds * 1000 + 1000);
    tick.stop();
    // The rate uses the measured duration, not the requested one: 1200 changes in 60000 ms print
    // as 20.0 a second.
    const qint64 flapMs = t.elapsed();
    // The model changes only on answers, so all of them must be in before the report and before
    // advertiseAll reads the model.
    check(waitInEventLoop([&] { return flapper.waiting() == 0; }, 120000), QStringLiteral("every command answered"));
    say(QStringLiteral("flap: %1 changes sent in %2 s (%3 a second), %4 answered, %5 refused%6, %7 ticks found every device busy")
            .arg(flapper.sent)
            .arg(flapMs / 1000.0, 0, 'f', 1)
            .arg(flapper.sent * 1000.0 / flapMs, 0, 'f', 1)
            .arg(flapper.answered)
            .arg(flapper.refused)
            .arg(flapper.refusals.isEmpty() ? QString() : QStringLiteral(" (") + flapper.refusals.join(QStringLiteral("; ")) + QLatin1Char(')'))
            .arg(skipped));
    // The list follows: once every remaining device is whole again, exactly those show.
    flapper.advertiseAll();
    check(waitInEventLoop([&] { return flapper.waiting() == 0; }, 120000), QStringLiteral("every service advertised again"));
    // The simulator's own devices plus every Soak- device still present.
    const QSet<QString> remaining = base + flapper.present();
    // From here t measures how long the list takes to settle after the last command.
    t.restart();
    const bool exact = listIs(k, remaining, 180000);
    check(exact, QStringLiteral("the final list is exact: ") + difference(k, remaining));
    say(QStringLiteral("flap: final list exact (%1 devices) %2 ms after the last change").arg(remaining.size()).arg(t.elapsed()));
    flapper.removeAll();
    check(waitInEventLoop([&] { return flapper.waiting() == 0; }, 120000), QStringLiteral("every device removed"));
    // Back to exactly the devices of the start.
    check(listIs(k, base, 180000), QStringLiteral("the list is back to the start: ") + difference(k, base));
    owned.reset();  // its control connections are the driver's, not the program's
    const Resources after = Resources::now();
    say(QStringLiteral("resources before: %1; after: %2").arg(before.text(), after.text()));
    check(after.threads <= before.threads, QStringLiteral("threads back to their level"));
    check(after.fds <= before.fds, QStringLiteral("descriptors back to their level"));
    // RSS is in KiB, so growth of up to 32 MiB passes, and shrinking always passes.
    check(after.rss - before.rss < 32 * 1024, QStringLiteral("memory back near its level"));
    k.stop();
    return g_failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Keeps a platform already set in the environment and otherwise uses offscreen, so no display
    // is needed. It has to be set before QApplication is constructed.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    // Registers the Korvel resource collection for the windows created below.
    Q_INIT_RESOURCE(Korvel);
    const QStringList a = app.arguments();
    const QString mode = a.value(1);
    // Stays 2 for an unknown mode, after the usage line is printed.
    int rc = 2;
    // Defaults: 20 ConMon rounds, 5 avahi rounds, and for flap 200 devices, 60 seconds and 20
    // changes a second.
    if (mode == QLatin1String("conmon"))
        rc = soakConMon(a.value(2, QStringLiteral("20")).toInt());
    else if (mode == QLatin1String("avahi"))
        rc = soakAvahi(a.value(2, QStringLiteral("5")).toInt());
    else if (mode == QLatin1String("flap"))
        rc = soakFlap(a.value(2, QStringLiteral("200")).toInt(), a.value(3, QStringLiteral("60")).toInt(),
                      a.value(4, QStringLiteral("20")).toInt());
    else
        std::fprintf(stderr, "usage: korvel_soak conmon ROUNDS | avahi ROUNDS | flap DEVICES SECONDS RATE\n");
    if (rc == 0 && g_failures == 0)
        say(QStringLiteral("soak %1: all checks held").arg(mode));
    // Any failed check gives 1; otherwise the mode's own result, which is 2 for an unknown mode.
    return g_failures ? 1 : rc;
}
