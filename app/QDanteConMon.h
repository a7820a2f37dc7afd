// The program's one connection to the local ConMon server, run on a thread of its own.
#ifndef KORVEL_QDANTECONMON_H
#define KORVEL_QDANTECONMON_H

#include "PaMap.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

#include <cstdint>

struct aud_env;
struct conmon_client;
struct conmon_client_request;

// Owns the runtime environment and the ConMon client. Everything that touches the client runs
// on this thread: the slots below only queue their message and wake the loop, so the windows
// never wait for the loop and the loop never waits for a lock while it hands a status message
// to a window.
//
// Status messages are handed to this object's own thread (the windows' thread) one at a time:
// the messaging thread posts the message to this object and waits until it has been emitted
// there, so a flood of status traffic cannot pile up in the windows' event queue. stop() can
// break that wait, so it never has to run anybody else's queued calls to end the thread.
// statusMassageReceived is therefore emitted in the windows' thread: connect to it with the
// default connection type (a blocking queued connection would wait for itself).
class QDanteConMon : public QThread
{
    Q_OBJECT

public:
    explicit QDanteConMon(QString clientName, QObject* parent = nullptr);
    // Stops the thread if that has not happened yet.
    ~QDanteConMon() override;

    // True while the client is connected to the server (and subscribed to status messages).
    bool isConnected() const { return connected.load(); }

    // Silence after which the loop checks that the server is still there, in milliseconds
    // (default 2000). A server that does not answer within the same time counts as lost.
    void setProbeInterval(int milliseconds);
    // Longest pause between two connection attempts while there is no server (default 1000).
    void setMaxRetryInterval(int milliseconds);
    // The server's UDP port on 127.0.0.1 (default 8900); takes effect at the next connection.
    void setServerPort(quint16 port);

signals:
    // Emitted in the thread this object lives in, while the messaging thread waits.
    void statusMassageReceived(PaMap paMap);
    void runError(QString errorString);
    // The client connected to the server (true) or lost it (false).
    void connectionChanged(bool connected);

public slots:
    // Wakes the loop, waits for the thread to end and releases the client and the environment.
    void stop();
    void onSendMonitoringMessage(QString vendorId, QByteArray data);
    void onSendBoardcastMessage(QString vendorId, QByteArray data);
    void onSendControlMessage(QString controlledName, QString vendorId, QByteArray data);
    void onStateChanged();

protected:
    void run() override;

private:
    enum class SendKind { Control, Monitoring, Broadcast };
    struct Outgoing {
        SendKind kind;
        QByteArray target;  // device name, UTF-8 (control messages only)
        QByteArray vendor;  // 8 bytes
        QByteArray body;
    };

    void enqueue(Outgoing message);
    void wake();
    void loop();
    int64_t waitTime(int64_t now) const;
    void afterProcess();
    void tryConnect();
    void connectFailed(int result);
    void connectionLost();
    void flushSends();
    void dropSends();
    void probe();
    void reportError(const char* operation, int result);
    void release();
    int64_t nowMs();
    void emitStatus(const PaMap& paMap);
    void deliverStatus(quint64 ticket, const PaMap& paMap);

    friend struct QDanteConMonCallbacks; // the ConMon client's callbacks

    QString clientName;
    aud_env* env = nullptr;
    conmon_client* client = nullptr;
    char errorText[512] = {};
    conmon_client_request* requestId = nullptr;
    std::atomic<bool> running{false};
    bool awaitingResponse = false;
    int lastResult = 0;

    // Shared between the windows' thread and this one.
    std::atomic<bool> stopping{false};
    std::atomic<bool> connected{false};
    std::atomic<int> probeIntervalMs{2000};
    std::atomic<int> maxRetryMs{1000};
    QMutex queueMutex; // guards queue only; never held while calling the client or emitting
    QList<Outgoing> queue;
    std::atomic<int> serverPort{0};
    int wakeFd = -1;
    int wakeError = 0;
    // The status hand-over: the messaging thread waits for `delivered` to reach its ticket, or
    // for `stopping`, which stop() sets under this lock.
    QMutex handOverMutex;
    QWaitCondition handedOver;
    quint64 delivered = 0;

    // This thread only.
    QList<Outgoing> pending;
    quint64 lastTicket = 0;
    enum class Link { Idle, Connecting, Connected } link = Link::Idle;
    int64_t nextAttemptMs = 0;
    int retryMs = 100;
    int64_t connectDeadlineMs = 0;
    int64_t lastHeardMs = 0;
    int64_t probeDeadlineMs = 0; // 0: no probe outstanding
    bool probeFailed = false;
    int probeResult = 0;
    int64_t blockedSinceMs = 0; // sends waiting for a free request entry since
    conmon_client_request* probeId = nullptr;
    conmon_client_request* subscribeId = nullptr;
    int appliedPort = 0;
    int connectResult = 0;
    bool connectAnswered = false;
    bool outageReported = false;
};

#endif
