// Writes settings to boxes and confirms them by reading them back, or only reads boxes, many
// at a time. The engine owns no connection: it asks for each frame to be sent with
// sendControlMessage() and is fed every received status message through onStatusMessage(),
// so the program can drive it through its ConMon thread and a command-line tool through a
// client of its own. It lives in one thread and keeps time with its own timer.
//
// Per box: every channel of the mask gets a CONFIG_INFO, then an ASK_INFO; the REPLY_INFO of
// each channel is compared with what was written. A channel that reads back different is
// written again (a lost CONFIG_INFO looks like that) up to maxWrites times; an ASK_INFO that
// gets no answer is repeated every resendInterval. A box ends Confirmed when every channel
// reads back as written, or Failed when the time limit passes first, when it went away, or
// when it keeps reporting other values.
#ifndef KORVEL_BOXAPPLYENGINE_H
#define KORVEL_BOXAPPLYENGINE_H

#include "BoxSettings.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QVector>

class QTimer;

class BoxApplyEngine : public QObject
{
    Q_OBJECT
  public:
    enum class Operation { Write, Read };
    Q_ENUM(Operation)
    enum class State { Waiting, Running, Confirmed, Failed, Cancelled };
    Q_ENUM(State)
    enum class Failure { None, NoReply, BoxGone, ReadBackDiffers, NoServer };
    Q_ENUM(Failure)

    struct Job {
        QString deviceName;
        QString vendorId;     // the box's vendor id, "Brenmoor" for the maker's boxes
        BoxChannels channels; // what to write (ignored when reading)
        BoxChannelMask mask = kAllBoxChannels;
    };

    struct Result {
        QString deviceName;
        QString vendorId;
        Operation operation = Operation::Write;
        State state = State::Waiting;
        Failure failure = Failure::None;
        QString detail;              // one line for people: what failed and where
        BoxChannels readBack;        // the latest values the box reported
        BoxChannelMask readMask = 0; // the channels of readBack that the box reported
    };

    explicit BoxApplyEngine(QObject* parent = nullptr);
    ~BoxApplyEngine() override;

    // Time a box has from its first frame to its confirmation (default 5000 ms).
    void setTimeout(int milliseconds);
    int timeout() const { return timeoutMs; }
    // Pause before an unanswered ASK_INFO is sent again (default 1000 ms).
    void setResendInterval(int milliseconds);
    // Boxes worked on at once; the others wait (default 8).
    void setMaxParallel(int boxes);
    // CONFIG_INFO frames per channel at most, the first included (default 3).
    void setMaxWrites(int writes);

    // Starts a run over the boxes (a box named twice is handled once); the frames leave from the
    // event loop, not from within this call. False, and nothing changes, while a run is active.
    bool apply(const QVector<Job>& jobs);
    // Reads the channels of each job's mask without writing.
    bool read(const QVector<Job>& jobs);
    // Runs the failed and cancelled boxes of the last run again; the number of them (0: nothing
    // to do, or a run is active).
    int retryFailed();
    // Ends the run: boxes not yet finished become Cancelled. Frames already sent stay sent.
    void cancel();

    bool isRunning() const { return active; }
    int count() const { return jobs.size(); }
    Result result(int index) const;
    QVector<Result> results() const;
    int countIn(State state) const;

    // "no reply within the time limit", "the box went away", "read-back differs",
    // "no connection to the ConMon server".
    static QString failureText(Failure failure);
    // "confirmed", "read", "cancelled" or "failed: <reason>: <detail>".
    static QString resultText(const Result& result);

  signals:
    // Send data as the body of a ConMon control message to the device (message class 0xFFFF).
    void sendControlMessage(QString deviceName, QString vendorId, QByteArray data);
    void boxStarted(int index);
    void boxFinished(int index);
    // finished boxes out of all boxes of the run
    void progress(int finished, int total);
    // Every box of the run is confirmed, failed or cancelled.
    void finished();

  public slots:
    // One received ConMon status message; messages of other devices or vendors are ignored.
    void onStatusMessage(QString deviceName, QString vendorId, QString body);
    // The box is no longer on the network: its job fails at once.
    void onBoxGone(QString deviceName);
    // The ConMon server went away: every unfinished box fails.
    void onServerLost();

  private:
    enum class Channel : uint8_t { Unused, Awaiting, Matched, Differs };
    struct Entry {
        Job job;
        Result result;
        Channel channel[kBoxChannelCount] = {};
        int writesLeft[kBoxChannelCount] = {};
        // A box answers in order: replies up to staleUntil answer ASK_INFO frames sent before
        // the channel's latest CONFIG_INFO and say nothing about it.
        int asksSent[kBoxChannelCount] = {};
        int repliesSeen[kBoxChannelCount] = {};
        int staleUntil[kBoxChannelCount] = {};
        int badLevel[kBoxChannelCount] = {}; // last gain step above 3 reported, or -1
        qint64 deadline = 0;
        qint64 nextResend = 0;
    };

    bool startRun(const QVector<Job>& list, Operation operation);
    void schedulePump();
    void pump();
    void startEntry(int index);
    void finishEntry(int index, State state, Failure failure, const QString& detail);
    void checkDone(int index);
    void send(const Entry& entry, const QByteArray& frame);
    void ask(int index, int channel);
    void armTimer();
    int findRunning(const QString& deviceName) const;
    int finishedCount() const;

    QVector<Entry> jobs;
    bool active = false;
    bool pumpQueued = false;
    int timeoutMs = 5000;
    int resendMs = 1000;
    int maxParallel = 8;
    int maxWrites = 3;
    QElapsedTimer clock;
    QTimer* timer = nullptr;
};

#endif
