/*
 * Runs a write-and-confirm pass, or a read-only pass, over a list of boxes as a state machine
 * driven by pump(). startRun() or retryFailed() set up the entries and queue pump() on the event
 * loop. pump() fails entries past their deadline, resends ASK_INFO to silent channels, starts
 * Waiting entries up to maxParallel and rearms the single-shot timer for the nearest due time.
 * Replies reach onStatusMessage(), which marks each channel Matched, writes it again or marks it
 * Differs, and checkDone() then finishes the entry. Each finish goes through finishEntry(), which
 * emits boxFinished and progress and queues another pump; the run ends in pump() once every entry
 * is Confirmed, Failed or Cancelled.
 */
#include "BoxApplyEngine.h"

#include <QMetaObject>
#include <QStringList>
#include <QTimer>

namespace
{

// Builds a list of one-based channel names for people: channels {0, 2} give "CH1, CH3".
QString channelList(const QVector<int>& channels)
{
    QStringList names;
    for (int c : channels)
        names << QStringLiteral("CH%1").arg(c + 1);
    return names.join(QStringLiteral(", "));
}

} // namespace

// The timer is single-shot and armTimer() restarts it for each next due time; clock supplies the
// millisecond times that deadlines and resends are compared with.
BoxApplyEngine::BoxApplyEngine(QObject* parent) : QObject(parent), timer(new QTimer(this))
{
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &BoxApplyEngine::pump);
    clock.start();
}

BoxApplyEngine::~BoxApplyEngine() = default;

void BoxApplyEngine::setTimeout(int milliseconds)
{
    // Each setter keeps its value at one or more, so zero or negative arguments become 1.
    timeoutMs = qMax(1, milliseconds);
}

void BoxApplyEngine::setResendInterval(int milliseconds)
{
    resendMs = qMax(1, milliseconds);
}

void BoxApplyEngine::setMaxParallel(int boxes)
{
    maxParallel = qMax(1, boxes);
}

void BoxApplyEngine::setMaxWrites(int writes)
{
    // With 1, writesLeft starts at 0, so a channel that reads back different goes straight to
    // Differs without a second CONFIG_INFO.
    maxWrites = qMax(1, writes);
}

bool BoxApplyEngine::apply(const QVector<Job>& list)
{
    return startRun(list, Operation::Write);
}

bool BoxApplyEngine::read(const QVector<Job>& list)
{
    return startRun(list, Operation::Read);
}

bool BoxApplyEngine::startRun(const QVector<Job>& list, Operation operation)
{
    // While a run is active, jobs and their results are left untouched.
    if (active)
        return false;
    jobs.clear();
    QStringList seen;
    for (const Job& job : list) {
        // Deduplication ignores case and keeps the first job, so "BoxA" followed by "boxa" gives
        // one entry with the first job's settings and mask.
        if (seen.contains(job.deviceName, Qt::CaseInsensitive))
            continue;
        seen << job.deviceName;
        Entry e;
        e.job = job;
        // Mask bits beyond the box's channels are dropped, so the per-channel loops never see
        // them.
        e.job.mask &= kAllBoxChannels;
        e.result.deviceName = job.deviceName;
        e.result.vendorId = job.vendorId;
        e.result.operation = operation;
        jobs.append(e);
    }
    active = true;
    // An empty list still becomes active; the queued pump then finds finishedCount() equal to zero
    // entries and emits finished().
    emit progress(0, jobs.size());
    schedulePump();
    return true;
}

int BoxApplyEngine::retryFailed()
{
    if (active)
        return 0;
    int again = 0;
    for (Entry& e : jobs) {
        // Only Failed and Cancelled entries get a fresh Waiting result. Confirmed entries keep
        // theirs, and each reset entry keeps the operation of its last run.
        if (e.result.state != State::Failed && e.result.state != State::Cancelled)
            continue;
        const Operation operation = e.result.operation;
        e.result = Result();
        e.result.deviceName = e.job.deviceName;
        e.result.vendorId = e.job.vendorId;
        e.result.operation = operation;
        ++again;
    }
    if (again == 0)
        return 0;
    active = true;
    // Progress resumes from the entries already done, for example 7 of 10 when three had failed.
    emit progress(finishedCount(), jobs.size());
    schedulePump();
    return again;
}

void BoxApplyEngine::cancel()
{
    if (!active)
        return;
    // active stays true here; the queued pump sees every entry finished and ends the run with
    // finished().
    for (int i = 0; i < jobs.size(); ++i) {
        const State s = jobs[i].result.state;
        if (s == State::Waiting || s == State::Running)
            finishEntry(i, State::Cancelled, Failure::None, QString());
    }
    schedulePump();
}

BoxApplyEngine::Result BoxApplyEngine::result(int index) const
{
    // An index out of range yields a default Result (Waiting, no device name).
    return index >= 0 && index < jobs.size() ? jobs[index].result : Result();
}

QVector<BoxApplyEngine::Result> BoxApplyEngine::results() const
{
    QVector<Result> list;
    list.reserve(jobs.size());
    for (const Entry& e : jobs)
        list.append(e.result);
    return list;
}

int BoxApplyEngine::countIn(State state) const
{
    int n = 0;
    for (const Entry& e : jobs)
        n += e.result.state == state ? 1 : 0;
    return n;
}

// pump() ends the run when this equals the entry count.
int BoxApplyEngine::finishedCount() const
{
    return countIn(State::Confirmed) + countIn(State::Failed) + countIn(State::Cancelled);
}

QString BoxApplyEngine::failureText(Failure failure)
{
    switch (failure) {
    case Failure::None:
        return QString();
    case Failure::NoReply:
        return QStringLiteral("no reply within the time limit");
    case Failure::BoxGone:
        return QStringLiteral("the box went away");
    case Failure::ReadBackDiffers:
        return QStringLiteral("read-back differs");
    case Failure::NoServer:
        return QStringLiteral("no connection to the ConMon server");
    }
    return QString();
}

QString BoxApplyEngine::resultText(const Result& r)
{
    switch (r.state) {
    case State::Waiting:
        return QStringLiteral("waiting");
    case State::Running:
        return QStringLiteral("running");
    case State::Confirmed:
        return r.operation == Operation::Read ? QStringLiteral("read")
                                              : QStringLiteral("confirmed");
    case State::Cancelled:
        return QStringLiteral("cancelled");
    case State::Failed:
        // The detail is appended after the reason only when one was given, as in "failed:
        // read-back differs: CH2: ...".
        return r.detail.isEmpty()
                   ? QStringLiteral("failed: %1").arg(failureText(r.failure))
                   : QStringLiteral("failed: %1: %2").arg(failureText(r.failure), r.detail);
    }
    return QString();
}

void BoxApplyEngine::schedulePump()
{
    // Work starts from the event loop, so that a caller never sees frames or results from
    // inside its own call, and a receiver that answers at once does not nest in a send loop.
    if (pumpQueued)
        return;
    // pumpQueued folds every request made before the event loop runs into one pump call. pump()
    // clears it first, so a finish during the pump queues a new one.
    pumpQueued = true;
    QMetaObject::invokeMethod(this, &BoxApplyEngine::pump, Qt::QueuedConnection);
}

void BoxApplyEngine::pump()
{
    pumpQueued = false;
    if (!active)
        return;
    // Every time check in this pass uses the same now.
    const qint64 now = clock.elapsed();
    int running = 0;
    for (int i = 0; i < jobs.size(); ++i) {
        Entry& e = jobs[i];
        if (e.result.state != State::Running)
            continue;
        // silent collects the channels still Awaiting. odd collects those whose last reply carried
        // a gain step the box cannot store, which explains a timeout.
        QVector<int> silent;
        QStringList odd;
        for (int c = 0; c < kBoxChannelCount; ++c) {
            if (e.channel[c] != Channel::Awaiting)
                continue;
            silent << c;
            if (e.badLevel[c] >= 0)
                odd << QStringLiteral("CH%1 reports gain step %2").arg(c + 1).arg(e.badLevel[c]);
        }
        // The deadline counts from startEntry and covers every rewrite and resend. With a 5000 ms
        // timeout, a box fails 5000 ms after it started while any channel is still Awaiting.
        if (now >= e.deadline) {
            QString detail = QStringLiteral("no answer for %1 within %2 ms")
                                 .arg(channelList(silent))
                                 .arg(timeoutMs);
            if (!odd.isEmpty())
                detail += QStringLiteral(" (%1)").arg(odd.join(QStringLiteral(", ")));
            finishEntry(i, State::Failed, Failure::NoReply, detail);
            continue;
        }
        if (now >= e.nextResend) {
            // The next resend is set before asking, so one pass sends at most one ASK_INFO per
            // silent channel.
            e.nextResend = now + resendMs;
            for (int c : silent) {
                // State and channel are checked again before each ask, because a receiver that
                // answers at once may already have finished the entry or the channel.
                if (jobs[i].result.state == State::Running &&
                    jobs[i].channel[c] == Channel::Awaiting)
                    ask(i, c);
            }
        }
        if (jobs[i].result.state == State::Running)
            ++running;
    }
    // Waiting entries start in list order until running reaches maxParallel. An entry with an
    // empty mask finishes Confirmed inside startEntry and does not count toward running.
    for (int i = 0; i < jobs.size() && running < maxParallel && active; ++i) {
        if (jobs[i].result.state != State::Waiting)
            continue;
        startEntry(i);
        if (jobs[i].result.state == State::Running)
            ++running;
    }
    // Stopping the timer keeps a pending timeout from waking a run that has ended.
    if (finishedCount() == jobs.size()) {
        active = false;
        timer->stop();
        emit finished();
        return;
    }
    armTimer();
}

void BoxApplyEngine::armTimer()
{
    // due is the earliest deadline or resend among Running entries; -1 means none is running, and
    // the timer is then stopped.
    qint64 due = -1;
    for (const Entry& e : jobs) {
        if (e.result.state != State::Running)
            continue;
        const qint64 next = qMin(e.deadline, e.nextResend);
        due = due < 0 ? next : qMin(due, next);
    }
    if (due < 0) {
        timer->stop();
        return;
    }
    // The delay is clamped to 0 to 24 hours, so a due time already past fires at once and the
    // value fits in an int.
    timer->start(int(qBound<qint64>(0, due - clock.elapsed(), 24 * 3600 * 1000)));
}

void BoxApplyEngine::startEntry(int index)
{
    Entry& e = jobs[index];
    const qint64 now = clock.elapsed();
    e.result.state = State::Running;
    // The deadline and the first resend count from the moment the entry starts, not from the start
    // of the run.
    e.deadline = now + timeoutMs;
    e.nextResend = now + resendMs;
    QVector<int> used;
    for (int c = 0; c < kBoxChannelCount; ++c) {
        const bool inMask = e.job.mask & (1u << c);
        e.channel[c] = inMask ? Channel::Awaiting : Channel::Unused;
        // writesLeft counts rewrites after the first CONFIG_INFO: maxWrites 3 gives 2.
        e.writesLeft[c] = maxWrites - 1;
        e.asksSent[c] = e.repliesSeen[c] = e.staleUntil[c] = 0;
        e.badLevel[c] = -1;
        if (inMask)
            used << c;
    }
    emit boxStarted(index);
    // A mask with no channels confirms the box without sending anything.
    if (used.isEmpty()) {
        finishEntry(index, State::Confirmed, Failure::None, QString());
        return;
    }
    const Job job = e.job; // the entry may finish while frames leave
    const Operation operation = e.result.operation;
    // For a write, every masked channel gets its CONFIG_INFO before any ASK_INFO, so each ASK_INFO
    // follows the write it checks.
    if (operation == Operation::Write) {
        for (int c : used)
            if (jobs[index].result.state == State::Running)
                send(jobs[index], configInfoFrame(c, job.channels[size_t(c)]));
    }
    for (int c : used)
        if (jobs[index].result.state == State::Running)
            ask(index, c);
}

void BoxApplyEngine::ask(int index, int channel)
{
    // asksSent counts ASK_INFO frames per channel; a rewrite copies it into staleUntil to tell old
    // replies from new ones.
    ++jobs[index].asksSent[channel];
    send(jobs[index], askInfoFrame(channel));
}

void BoxApplyEngine::send(const Entry& entry, const QByteArray& frame)
{
    const QString name = entry.job.deviceName;
    const QString vendor = entry.job.vendorId;
    emit sendControlMessage(name, vendor, frame);
}

void BoxApplyEngine::finishEntry(int index, State state, Failure failure, const QString& detail)
{
    Entry& e = jobs[index];
    e.result.state = state;
    e.result.failure = failure;
    e.result.detail = detail;
    // No channel is left Awaiting, so neither checkDone nor the timeout list sees one for a
    // finished entry.
    for (auto& c : e.channel)
        if (c == Channel::Awaiting)
            c = Channel::Unused;
    emit boxFinished(index);
    emit progress(finishedCount(), jobs.size());
    schedulePump();
}

int BoxApplyEngine::findRunning(const QString& deviceName) const
{
    // Only Running entries are found, so replies for Waiting or finished boxes are dropped. The
    // name matches without regard to case.
    for (int i = 0; i < jobs.size(); ++i)
        if (jobs[i].result.state == State::Running &&
            jobs[i].job.deviceName.compare(deviceName, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

void BoxApplyEngine::onStatusMessage(QString deviceName, QString vendorId, QString body)
{
    if (!active)
        return;
    const int index = findRunning(deviceName);
    // The vendor id must match exactly, case included.
    if (index < 0 || jobs[index].job.vendorId != vendorId)
        return;
    ChannelInfo info;
    // Bodies that decodeReplyInfo rejects, or that name a channel beyond the box, are ignored.
    if (!decodeReplyInfo(body, &info) || info.channel >= kBoxChannelCount)
        return;
    const int c = info.channel;
    Entry& e = jobs[index];
    if (e.channel[c] == Channel::Unused)
        return;

    BoxChannelSettings reported;
    // Every valid reply updates readBack, stale or not, so the result shows the latest reported
    // values. A level the box cannot store goes to badLevel instead.
    const bool valid = fromChannelInfo(info, &reported);
    if (valid) {
        e.result.readBack[size_t(c)] = reported;
        e.result.readMask |= BoxChannelMask(1u << c);
    }
    e.badLevel[c] = valid ? -1 : info.level;
    // For example, one ASK_INFO went unanswered and its resend made asksSent 2. The first reply
    // differs, so staleUntil becomes 2 and a new ask makes it 3. The second reply (repliesSeen 2)
    // answers the resend and is skipped; the third is the first one that counts.
    if (++e.repliesSeen[c] <= e.staleUntil[c] && e.channel[c] == Channel::Awaiting)
        return; // answers an ASK_INFO from before the last write: wait for a later one
    if (e.result.operation == Operation::Read) {
        // A level a box never stores is no reading; the ASK_INFO is repeated.
        if (valid)
            e.channel[c] = Channel::Matched;
    } else if (valid && reported == e.job.channels[size_t(c)]) {
        e.channel[c] = Channel::Matched;
    } else if (e.writesLeft[c] > 0) {
        --e.writesLeft[c];
        e.channel[c] = Channel::Awaiting;
        e.staleUntil[c] = e.asksSent[c];
        const BoxChannelSettings wanted = e.job.channels[size_t(c)];
        send(jobs[index], configInfoFrame(c, wanted));
        if (jobs[index].result.state == State::Running)
            ask(index, c);
    } else {
        // With no rewrites left, the channel is given up as Differs; checkDone reports it once no
        // channel is Awaiting.
        e.channel[c] = Channel::Differs;
    }
    // The entry may already have finished during the sends above.
    if (jobs[index].result.state == State::Running)
        checkDone(index);
}

void BoxApplyEngine::checkDone(int index)
{
    const Entry& e = jobs[index];
    QStringList differences;
    for (int c = 0; c < kBoxChannelCount; ++c) {
        // Any channel still Awaiting keeps the entry running.
        if (e.channel[c] == Channel::Awaiting)
            return;
        if (e.channel[c] != Channel::Differs)
            continue;
        // Without a valid reading (readMask bit clear), the only difference can be a gain step the
        // box cannot have.
        const QString what =
            e.result.readMask & (1u << c)
                ? describeDifference(e.result.readBack[size_t(c)], e.job.channels[size_t(c)])
                : QStringLiteral("a gain step the box cannot have");
        differences << QStringLiteral("CH%1: %2").arg(c + 1).arg(what);
    }
    if (differences.isEmpty())
        finishEntry(index, State::Confirmed, Failure::None, QString());
    else
        finishEntry(index, State::Failed, Failure::ReadBackDiffers,
                    differences.join(QStringLiteral("; ")));
}

void BoxApplyEngine::onBoxGone(QString deviceName)
{
    if (!active)
        return;
    for (int i = 0; i < jobs.size(); ++i) {
        const State s = jobs[i].result.state;
        // Waiting entries with that name fail too, so a box that is gone is never started.
        if ((s == State::Waiting || s == State::Running) &&
            jobs[i].job.deviceName.compare(deviceName, Qt::CaseInsensitive) == 0)
            finishEntry(i, State::Failed, Failure::BoxGone, QString());
    }
}

void BoxApplyEngine::onServerLost()
{
    if (!active)
        return;
    for (int i = 0; i < jobs.size(); ++i) {
        const State s = jobs[i].result.state;
        // Each unfinished entry fails with NoServer, and the queued pump then ends the run.
        if (s == State::Waiting || s == State::Running)
            finishEntry(i, State::Failed, Failure::NoServer, QString());
    }
}
