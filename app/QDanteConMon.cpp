/*
 * Runs a Dante control-and-monitoring client on its own thread: it connects to the server, retries
 * failed attempts with a doubling pause, checks a live connection with no-op probes and sends
 * queued messages in order. Other threads call the send slots, which append to `queue` under
 * `queueMutex` and signal the eventfd `wakeFd`. The loop moves that queue into `pending` and sends
 * from there. Status messages received on the thread are handed to the object's own thread one at
 * a time, and the thread waits for each to be delivered. The constructor makes the eventfd, run()
 * sets up the environment and client and then loops, and stop() ends the loop before releasing
 * both.
 */
#include "QDanteConMon.h"

#include "BoxCodec.h"

#include "conmon/conmon_client.h"
#include "dante/aud_env.h"
#include "dante/aud_result.h"

#include <QMetaMethod>
#include <QMutexLocker>

#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// First pause after a failed attempt; connectFailed doubles it each time up to maxRetryMs, so the
// pauses are 100, 200, 400 ms and so on.
constexpr int kFirstRetryMs = 100;
// How long the Connecting state waits for onConnected before afterProcess fails the attempt as
// timed out.
constexpr int kConnectTimeoutMs = 2000;
constexpr int kSelectErrorPauseMs = 100;
// Twice the time-out that control requests carry: longer without any answer means lost answers.
constexpr int kStuckMs = 2000;

// Always returns exactly CONMON_VENDOR_ID_LENGTH bytes, longer ids being cut, which the fixed-size
// memcpy in flushSends relies on.
QByteArray vendorBytes(const QString& vendorId)
{
    // Shorter ids are padded with zero bytes.
    QByteArray v = vendorId.toUtf8().left(CONMON_VENDOR_ID_LENGTH);
    v.append(QByteArray(CONMON_VENDOR_ID_LENGTH - v.size(), '\0'));
    return v;
}

// Stops at the first zero byte or at `size`, so a field that fills its whole buffer without a
// terminator is still read safely.
QString textUpToZero(const uint8_t* data, size_t size)
{
    const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t length = zero ? size_t(zero - data) : size;
    return QString::fromUtf8(reinterpret_cast<const char*>(data), int(length));
}

} // namespace

// Static functions with the client's C signatures; each finds its QDanteConMon through the context
// that run() sets before loop() starts.
struct QDanteConMonCallbacks {
    static QDanteConMon* owner(conmon_client_t* client)
    {
        return client ? static_cast<QDanteConMon*>(conmon_client_get_context(client)) : nullptr;
    }

    static void onNothing(conmon_client_t*) {}
    static void onSubscriptionsChanged(conmon_client_t*, unsigned,
                                       const conmon_client_subscription_t* const*)
    {
    }
    static void onIgnored(conmon_client_t*, conmon_client_request_id_t, aud_error_t) {}

    static void onResponse(conmon_client_t* client, conmon_client_request_id_t, aud_error_t result)
    {
        if (QDanteConMon* self = owner(client)) {
            self->awaitingResponse = false;
            self->lastResult = result;
        }
    }

    // Clearing the deadline ends the probe, so afterProcess waits a full probeIntervalMs of
    // silence before sending the next one.
    static void onProbeAnswered(conmon_client_t* client, conmon_client_request_id_t,
                                aud_error_t result)
    {
        QDanteConMon* self = owner(client);
        if (!self)
            return;
        self->probeDeadlineMs = 0;
        if (result != AUD_SUCCESS) {
            // A server that restarted in the meantime does not know this client any more.
            self->probeFailed = true;
            self->probeResult = result;
        }
    }

    // Only records the answer, and afterProcess makes the state change; on success it registers
    // for received messages on three channels and subscribes globally to status, though only
    // status messages become signals.
    static void onConnected(conmon_client_t* client, conmon_client_request_id_t,
                            aud_error_t result)
    {
        QDanteConMon* self = owner(client);
        if (!self)
            return;
        self->connectAnswered = true;
        self->connectResult = result;
        if (result != AUD_SUCCESS)
            return; // the loop tries again
        conmon_client_set_networks_changed_callback(client, &onNothing);
        conmon_client_set_dante_device_name_changed_callback(client, &onNothing);
        conmon_client_set_dns_domain_name_changed_callback(client, &onNothing);
        conmon_client_set_connection_state_changed_callback(client, &onNothing);
        conmon_client_set_subscriptions_changed_callback(client, &onSubscriptionsChanged);
        for (conmon_channel_type_t type : {CONMON_CHANNEL_TYPE_STATUS,
                                           CONMON_CHANNEL_TYPE_BROADCAST,
                                           CONMON_CHANNEL_TYPE_LOCAL})
            conmon_client_register_monitoring_messages(client, &onIgnored, nullptr, type,
                                                       CONMON_CHANNEL_DIRECTION_RX,
                                                       &onMonitoringMessage);
        conmon_client_subscribe_global(client, &onIgnored, &self->subscribeId,
                                       CONMON_CHANNEL_TYPE_STATUS);
    }

    // Builds a flat PaMap per status message; InstanceID is the hex device id, a slash and the
    // process id, so two processes on one device stay apart.
    static void onMonitoringMessage(conmon_client_t* client, conmon_channel_type_t channelType,
                                    conmon_channel_direction_t, const conmon_message_head_t* head,
                                    const uint8_t* body)
    {
        QDanteConMon* self = owner(client);
        if (!self || channelType != CONMON_CHANNEL_TYPE_STATUS || !head)
            return;
        conmon_instance_id_t id;
        conmon_message_head_get_instance_id(head, &id);
        const QString deviceId = hexId(id.device_id.data, CONMON_DEVICE_ID_LENGTH);
        const char* name = conmon_client_device_name_for_instance_id(client, &id);

        PaMap paMap;
        PaMapRef map(&paMap);
        map.set(QStringLiteral("InstanceID"),
                deviceId + QLatin1Char('/') + QString::number(id.process_id));
        map.set(QStringLiteral("DeviceID"), deviceId);
        map.set(QStringLiteral("DeviceName"), name ? QString::fromUtf8(name) : QString());
        map.set(QStringLiteral("VendorID"), textUpToZero(head->vendor.data, CONMON_VENDOR_ID_LENGTH));
        map.set(QStringLiteral("Body"),
                body ? textUpToZero(body, conmon_message_head_get_body_size(head)) : QString());
        self->emitStatus(paMap);
    }
};

// A failed or unusable eventfd is only recorded in wakeError; run() reports it and never starts
// the client.
QDanteConMon::QDanteConMon(QString clientName_, QObject* parent)
    : QThread(parent)
    , clientName(std::move(clientName_))
{
    qRegisterMetaType<PaMap>("PaMap");
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
        wakeError = errno;
    } else if (wakeFd >= FD_SETSIZE) {
        ::close(wakeFd);
        wakeFd = -1;
        wakeError = EMFILE; // beyond what select() can watch
    }
}

QDanteConMon::~QDanteConMon()
{
    stop();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

// Clamped to at least 1 ms. The same interval is both the silence before a probe and the time
// allowed for its answer, and wake() makes the loop recompute its wait.
void QDanteConMon::setProbeInterval(int milliseconds)
{
    probeIntervalMs = qMax(1, milliseconds);
    wake();
}

// Never below the first pause, so the back-off cannot shrink as it grows.
void QDanteConMon::setMaxRetryInterval(int milliseconds)
{
    maxRetryMs = qMax(kFirstRetryMs, milliseconds);
    wake();
}

// Not applied here: tryConnect passes it to the client at the next attempt, and only when it
// differs from appliedPort.
void QDanteConMon::setServerPort(quint16 port)
{
    serverPort = port;
}

// `stopping` is set under handOverMutex and handedOver is woken, so an emitStatus waiting for
// delivery returns. wake() then ends the loop's select, and only after wait() is release() run.
void QDanteConMon::stop()
{
    {
        // Under the lock, so a hand-over that is about to wait sees it.
        QMutexLocker lock(&handOverMutex);
        stopping = true;
        handedOver.wakeAll();
    }
    wake();
    if (QThread::currentThread() == this)
        return; // the loop ends by itself once this slot returns
    wait();
    release();
}

// Like the other send slots, this only queues the message; it is sent on the messaging thread by
// flushSends.
void QDanteConMon::onSendMonitoringMessage(QString vendorId, QByteArray data)
{
    enqueue({SendKind::Monitoring, QByteArray(), vendorBytes(vendorId), data});
}

void QDanteConMon::onSendBoardcastMessage(QString vendorId, QByteArray data)
{
    enqueue({SendKind::Broadcast, QByteArray(), vendorBytes(vendorId), data});
}

void QDanteConMon::onSendControlMessage(QString controlledName, QString vendorId, QByteArray data)
{
    enqueue({SendKind::Control, controlledName.toUtf8(), vendorBytes(vendorId), data});
}

void QDanteConMon::onStateChanged()
{
}

// Messages offered after stop() are dropped; wake() makes the loop take the queue at its next
// round.
void QDanteConMon::enqueue(Outgoing message)
{
    if (stopping)
        return;
    {
        QMutexLocker lock(&queueMutex);
        queue.append(std::move(message));
    }
    wake();
}

// Writes add to the eventfd counter, so a single read in the loop drains any number of wakes.
void QDanteConMon::wake()
{
    if (wakeFd < 0)
        return;
    const uint64_t one = 1;
    // A full counter (never reached in practice) still leaves the descriptor readable.
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void QDanteConMon::reportError(const char* operation, int result)
{
    aud_error_message(result, errorText);
    emit runError(QString::fromLatin1(operation) + QStringLiteral(": ")
                  + QString::fromUtf8(errorText));
}

// Example: 3 s and 250000 µs give 3250 ms.
int64_t QDanteConMon::nowMs()
{
    aud_utime_t now{0, 0};
    aud_env_get_time(env, &now);
    return now.seconds * 1000 + now.microseconds / 1000;
}

// The context must be set before loop(), or the callbacks would find no owner.
void QDanteConMon::run()
{
    if (wakeFd < 0) {
        reportError("eventfd", aud_error_from_system(wakeError));
        return;
    }
    aud_error_t result = aud_env_setup(&env);
    if (result != AUD_SUCCESS) {
        env = nullptr;
        reportError("aud_env_setup", result);
        release();
        return;
    }
    const QByteArray name = clientName.toUtf8();
    result = conmon_client_new(env, &client, name.constData());
    if (result != AUD_SUCCESS) {
        client = nullptr;
        reportError("conmon_client_new", result);
        release();
        return;
    }
    conmon_client_set_context(client, this);
    loop();
    release();
}

// The client is deleted before the environment it was made from; exchange() makes sure only one
// false connectionChanged is emitted.
void QDanteConMon::release()
{
    // Runs on the messaging thread when run() ends, or after it has ended; never both at once.
    pending.clear();
    if (client) {
        conmon_client_delete(client);
        client = nullptr;
    }
    if (env) {
        aud_env_release(env);
        env = nullptr;
    }
    if (connected.exchange(false))
        emit connectionChanged(false);
}

// Each round may start an attempt, waits on the eventfd and the client socket for at most
// waitTime(), takes the queue, processes the socket, advances the link state and then sends.
void QDanteConMon::loop()
{
    running = true;
    link = Link::Idle;
    nextAttemptMs = nowMs();
    retryMs = kFirstRetryMs;

    while (!stopping) {
        if (link == Link::Idle && nowMs() >= nextAttemptMs)
            tryConnect();

        // Without a usable socket (none, or one select() cannot hold) only the eventfd and the
        // time-outs drive the loop.
        const int sock = conmon_client_get_socket(client);
        const bool watchSocket = sock >= 0 && sock < FD_SETSIZE;
        fd_set readfds;
        FD_ZERO(&readfds);
        FD_SET(wakeFd, &readfds);
        if (watchSocket)
            FD_SET(sock, &readfds);
        // A deadline already past gives 0, a poll; 1500 ms becomes a timeval of 1 s and 500000 µs.
        const int64_t waitMs = qMax<int64_t>(0, waitTime(nowMs()));
        timeval timeout{time_t(waitMs / 1000), suseconds_t((waitMs % 1000) * 1000)};

        const int ready = select(qMax(wakeFd, watchSocket ? sock : -1) + 1, &readfds, nullptr,
                                 nullptr, &timeout);
        if (ready < 0) {
            const int error = errno;
            if (error == EINTR)
                continue;
            reportError("select()ing", aud_error_from_system(error));
            // A select() that keeps failing at once must not spin.
            QThread::msleep(kSelectErrorPauseMs);
            continue;
        }
        if (stopping)
            break;

        // The whole queue is moved under the lock, so senders on other threads hold it only
        // briefly.
        if (FD_ISSET(wakeFd, &readfds)) {
            uint64_t count;
            while (::read(wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
            }
            QMutexLocker lock(&queueMutex);
            pending.append(queue);
            queue.clear();
        }
        if (watchSocket && FD_ISSET(sock, &readfds)) {
            const aud_error_t result = conmon_client_process(client);
            if (result == AUD_SUCCESS) {
                lastHeardMs = nowMs();
            } else {
                reportError("conmon_client_process", result);
                // In a manual connection the client leaves this to the application.
                if (link == Link::Connected
                    && (result == AUD_ERR_CONNREFUSED || result == AUD_ERR_CONNRESET))
                    connectionLost();
            }
        }
        afterProcess();
        flushSends();
    }
    running = false;
}

// Connected: if a probe is out, its deadline is due; otherwise the time when silence reaches the
// interval, capped by the stuck limit. Example: heard at 10000, interval 5000 and blocked since
// 12000 give min(15000, 14000) = 14000.
int64_t QDanteConMon::waitTime(int64_t now) const
{
    switch (link) {
    case Link::Idle:
        return nextAttemptMs - now;
    case Link::Connecting:
        return connectDeadlineMs - now;
    case Link::Connected: {
        int64_t due = probeDeadlineMs ? probeDeadlineMs : lastHeardMs + probeIntervalMs;
        if (blockedSinceMs)
            due = qMin(due, blockedSinceMs + kStuckMs);
        return due - now;
    }
    }
    return 0;
}

// A successful connect resets the back-off and the outage report. On a live link a failed or late
// probe is checked first, then stuck sends, and only then is a new probe sent.
void QDanteConMon::afterProcess()
{
    const int64_t now = nowMs();
    if (link == Link::Connecting) {
        if (connectAnswered) {
            connectAnswered = false;
            if (connectResult != AUD_SUCCESS) {
                connectFailed(connectResult);
                return;
            }
            link = Link::Connected;
            lastHeardMs = now;
            probeDeadlineMs = 0;
            probeFailed = false;
            retryMs = kFirstRetryMs;
            outageReported = false;
            connected = true;
            emit connectionChanged(true);
        } else if (now >= connectDeadlineMs) {
            connectFailed(AUD_ERR_TIMEDOUT);
        }
    } else if (link == Link::Connected) {
        if (probeFailed || (probeDeadlineMs && now >= probeDeadlineMs)) {
            reportError("conmon_client_send_noop", probeFailed ? probeResult : AUD_ERR_TIMEDOUT);
            connectionLost();
        } else if (blockedSinceMs && now - blockedSinceMs >= kStuckMs) {
            // Answers lost on the way keep their requests busy until the connection is reset;
            // the queued messages go out on the new one.
            reportError("conmon_client_send_control_message", AUD_ERR_NOBUFS);
            connectionLost();
        } else if (!probeDeadlineMs && now - lastHeardMs >= probeIntervalMs) {
            probe();
        }
    }
}

// If the client refuses the port, appliedPort stays unchanged and the port is tried again on the
// next attempt.
void QDanteConMon::tryConnect()
{
    const int port = serverPort;
    if (port != appliedPort && conmon_client_set_server_port(client, uint16_t(port)) == AUD_SUCCESS)
        appliedPort = port;
    connectAnswered = false;
    const aud_error_t result = conmon_client_connect(client, &QDanteConMonCallbacks::onConnected,
                                                     &requestId);
    if (result != AUD_SUCCESS) {
        connectFailed(result);
        return;
    }
    link = Link::Connecting;
    connectDeadlineMs = nowMs() + kConnectTimeoutMs;
}

// The client is disconnected unless it has no connection, so the next connect starts clean;
// pending messages are dropped, while those still in `queue` wait for the next attempt.
void QDanteConMon::connectFailed(int result)
{
    // One report per outage; the attempts go on quietly at a growing pace.
    if (!outageReported) {
        reportError("conmon_client_connect", result);
        outageReported = true;
    }
    if (conmon_client_state(client) != CONMON_CLIENT_NO_CONNECTION)
        conmon_client_disconnect(client);
    link = Link::Idle;
    nextAttemptMs = nowMs() + retryMs;
    retryMs = qMin(retryMs * 2, int(maxRetryMs));
    // No server: what was to be sent is lost, like any message to an absent box.
    pending.clear();
    blockedSinceMs = 0;
}

// Unlike connectFailed, this keeps pending messages, resets the back-off and retries at once.
void QDanteConMon::connectionLost()
{
    conmon_client_disconnect(client);
    link = Link::Idle;
    blockedSinceMs = 0;
    probeDeadlineMs = 0;
    probeFailed = false;
    retryMs = kFirstRetryMs;
    nextAttemptMs = nowMs(); // a restarted server may be back already
    if (connected.exchange(false))
        emit connectionChanged(false);
}

// The deadline is cleared by onProbeAnswered; if it passes first, afterProcess treats the link as
// lost.
void QDanteConMon::probe()
{
    probeFailed = false;
    probeDeadlineMs = nowMs() + probeIntervalMs;
    conmon_client_send_noop(client, &QDanteConMonCallbacks::onProbeAnswered, &probeId);
}

// Sends in order. A full request table stops at the head message and keeps it, so order is kept;
// any other result, failure included, removes the message.
void QDanteConMon::flushSends()
{
    // Sending already happens while Connecting, not only once Connected.
    if (link == Link::Idle)
        return; // sent once the next attempt is under way, dropped if it fails
    while (!pending.isEmpty()) {
        const Outgoing& m = pending.first();
        conmon_vendor_id_t vendor;
        std::memcpy(vendor.data, m.vendor.constData(), CONMON_VENDOR_ID_LENGTH);
        const auto* body = reinterpret_cast<const uint8_t*>(m.body.constData());
        const auto size = uint16_t(m.body.size());
        // Bodies over 0xFFFF bytes cannot be described by the 16-bit size, so they are removed
        // without being sent.
        aud_error_t result = AUD_ERR_TRUNCATED; // too long for the size field
        if (m.body.size() <= 0xFFFF) {
            if (m.kind == SendKind::Control) {
                const aud_utime_t timeout{1, 0};
                result = conmon_client_send_control_message(
                    client, &QDanteConMonCallbacks::onResponse, &requestId,
                    m.target.constData(), 0xFFFF, &vendor, body, size, &timeout);
            } else {
                result = conmon_client_send_monitoring_message(
                    client, &QDanteConMonCallbacks::onResponse, &requestId,
                    m.kind == SendKind::Monitoring ? CONMON_CHANNEL_TYPE_LOCAL
                                                   : CONMON_CHANNEL_TYPE_BROADCAST,
                    0xFFFF, &vendor, body, size);
            }
        }
        // blockedSinceMs marks when the blocking began; if it lasts kStuckMs, afterProcess resets
        // the connection.
        if (result == AUD_ERR_NOBUFS) {
            // The client's request table is full; it frees up as the answers come in.
            if (!blockedSinceMs)
                blockedSinceMs = nowMs();
            return;
        }
        blockedSinceMs = 0;
        if (result == AUD_SUCCESS)
            awaitingResponse = true;
        pending.removeFirst();
    }
}

// Runs on the messaging thread and posts the call to the thread this object belongs to. Tickets
// make each call wait for its own message, so messages are handed over one at a time, and nothing
// is posted when no one is connected.
void QDanteConMon::emitStatus(const PaMap& paMap)
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&QDanteConMon::statusMassageReceived);
    if (stopping || !isSignalConnected(signal))
        return;
    const quint64 ticket = ++lastTicket;
    const int64_t handOverStart = nowMs();
    // A call posted to this object: if stop() abandons the wait, the call is dropped with the
    // object or finds `stopping` set; either way it touches no window being destroyed.
    QMetaObject::invokeMethod(
        this, [this, ticket, paMap] { deliverStatus(ticket, paMap); }, Qt::QueuedConnection);
    {
        QMutexLocker lock(&handOverMutex);
        while (delivered < ticket && !stopping)
            handedOver.wait(&handOverMutex);
    }
    // Time spent waiting for the windows is not the server's: its answers may be queued behind
    // this message, unread.
    const int64_t waited = nowMs() - handOverStart;
    // Example: a probe deadline of 20000 and a 300 ms wait give 20300, so a slow window is not
    // counted as a silent server.
    if (probeDeadlineMs)
        probeDeadlineMs += waited;
    if (blockedSinceMs)
        blockedSinceMs += waited;
    if (link == Link::Connecting)
        connectDeadlineMs += waited;
}

// `delivered` is set even when stopping, so a waiting emitStatus always wakes.
void QDanteConMon::deliverStatus(quint64 ticket, const PaMap& paMap)
{
    if (!stopping)
        emit statusMassageReceived(paMap);
    QMutexLocker lock(&handOverMutex);
    delivered = ticket;
    handedOver.wakeAll();
}
