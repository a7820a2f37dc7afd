/*
 * Implements the ConMonLink client on top of the ConMon C library. start() sets up the environment
 * and client and begins connecting. The static callbacks then register for status messages and
 * subscribe, and onSubscribed marks the link ready and sends what was queued. A socket notifier
 * calls process(), which runs the library's callbacks and reports resets. Outgoing messages wait
 * in pending until the client accepts them. Each accepted one is tracked by a request context
 * until onSent reports its answer.
 */
#include "ConMonLink.h"

#include "conmon/conmon_client.h"
#include "dante/aud_env.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cstdlib>
#include <cstring>

namespace
{

QString errorText(aud_error_t result)
{
    char text[AUD_ERRBUF_LEN];
    aud_error_message(result, text);
    return QString::fromUtf8(text);
}

// Decodes UTF-8 up to the first zero byte, or all size bytes if there is none: "ab\0c" with size 4
// gives "ab".
QString textUpToZero(const uint8_t* data, size_t size)
{
    const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    return QString::fromUtf8(reinterpret_cast<const char*>(data),
                             int(zero ? size_t(zero - data) : size));
}

} // namespace

// Static functions handed to the C client. Each one finds its ConMonLink through the context that
// start() stored in the client.
struct ConMonLinkCallbacks {
    static ConMonLink* owner(conmon_client_t* client)
    {
        return client ? static_cast<ConMonLink*>(conmon_client_get_context(client)) : nullptr;
    }
    static void onIgnored(conmon_client_t*, conmon_client_request_id_t, aud_error_t) {}

    static void onConnected(conmon_client_t* client, conmon_client_request_id_t, aud_error_t result)
    {
        ConMonLink* self = owner(client);
        // Answers that come after the link has failed, or has moved past connecting, are ignored.
        if (!self || !self->connecting)
            return;
        if (result != AUD_SUCCESS) {
            // A refused or timed-out connection is reported as no server. Any other error carries
            // the library's text.
            self->fail(
                result == AUD_ERR_CONNREFUSED || result == AUD_ERR_TIMEDOUT
                    ? QStringLiteral("no ConMon server at 127.0.0.1:%1").arg(self->serverPort)
                    : QStringLiteral("cannot connect to the ConMon server: %1")
                          .arg(errorText(result)));
            return;
        }
        conmon_client_register_monitoring_messages(
            client, &onIgnored, nullptr, CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_RX,
            &onMonitoringMessage);
        const aud_error_t sent = conmon_client_subscribe_global(
            client, &onSubscribed, &self->requestId, CONMON_CHANNEL_TYPE_STATUS);
        // Only a request that could not be issued is caught here. A failed answer arrives in
        // onSubscribed.
        if (sent != AUD_SUCCESS)
            self->fail(
                QStringLiteral("cannot subscribe to status messages: %1").arg(errorText(sent)));
    }

    static void onSubscribed(conmon_client_t* client, conmon_client_request_id_t,
                             aud_error_t result)
    {
        ConMonLink* self = owner(client);
        if (!self || !self->connecting)
            return;
        if (result != AUD_SUCCESS) {
            self->fail(
                QStringLiteral("cannot subscribe to status messages: %1").arg(errorText(result)));
            return;
        }
        // The state changes before flush(), since flush() sends only once subscribed is set. This
        // releases the messages queued while connecting.
        self->connecting = false;
        self->subscribed = true;
        self->timer->stop();
        emit self->ready();
        self->flush();
    }

    static void onSent(conmon_client_t* client, conmon_client_request_id_t request,
                       aud_error_t result)
    {
        ConMonLink* self = owner(client);
        if (!self)
            return;
        // take() removes the entry, so each context yields its name once. A request with no entry
        // gives an empty name, and deviceUnknown is not emitted for it.
        const QString name = self->inFlight.take(conmon_client_request_get_context(request));
        if (result == AUD_ERR_NOTFOUND && !name.isEmpty())
            emit self->deviceUnknown(name);
        // A free request entry: what waited may go now.
        QTimer::singleShot(0, self, [self] { self->flush(); });
    }

    static void onMonitoringMessage(conmon_client_t* client, conmon_channel_type_t type,
                                    conmon_channel_direction_t, const conmon_message_head_t* head,
                                    const uint8_t* body)
    {
        ConMonLink* self = owner(client);
        if (!self || type != CONMON_CHANNEL_TYPE_STATUS || !head)
            return;
        conmon_instance_id_t id;
        conmon_message_head_get_instance_id(head, &id);
        // The name is null when the instance is unknown to the client; the signal then carries an
        // empty name.
        const char* name = conmon_client_device_name_for_instance_id(client, &id);
        emit self->statusMessage(name ? QString::fromUtf8(name) : QString(),
                                 textUpToZero(head->vendor.data, CONMON_VENDOR_ID_LENGTH),
                                 body ? textUpToZero(body, conmon_message_head_get_body_size(head))
                                      : QString());
    }
};

// The single-shot timer spans both connecting and subscribing. onSubscribed() or fail() stops it,
// and the lambda acts only while still connecting.
ConMonLink::ConMonLink(QObject* parent) : QObject(parent), timer(new QTimer(this))
{
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this] {
        if (connecting)
            fail(QStringLiteral("no ConMon server at 127.0.0.1:%1 (no answer)").arg(serverPort));
    });
}

ConMonLink::~ConMonLink()
{
    // The notifier is deleted before the client that owns its socket.
    delete notifier;
    if (client)
        conmon_client_delete(client);
    if (env)
        aud_env_release(env);
}

void ConMonLink::start(quint16 port)
{
    serverPort = port;
    // Each step runs only if the one before it succeeded, so result holds the first error.
    aud_error_t result = aud_env_setup(&env);
    if (result == AUD_SUCCESS) {
        // Library logging is silenced unless the log level variable is set in the environment.
        if (!std::getenv(AUD_ENV_LOG_LEVEL_VARIABLE))
            aud_env_set_log_level(env, AUD_LOG_NONE);
        result = conmon_client_new(env, &client, "korvelctl");
    }
    if (result == AUD_SUCCESS) {
        conmon_client_set_context(client, this);
        conmon_client_set_server_port(client, port);
        connecting = true;
        result = conmon_client_connect(client, &ConMonLinkCallbacks::onConnected, &requestId);
    }
    if (result != AUD_SUCCESS) {
        // Reported from the event loop, like every other outcome.
        const QString reason =
            result == AUD_ERR_CONNREFUSED
                ? QStringLiteral("no ConMon server at 127.0.0.1:%1").arg(port)
                : QStringLiteral("cannot connect to the ConMon server: %1").arg(errorText(result));
        connecting = true;
        // Deferring the failure means failed() is emitted only after start() has returned.
        QTimer::singleShot(0, this, [this, reason] { fail(reason); });
        return;
    }
    timer->start(kConnectTimeoutMs);
    watchSocket();
}

void ConMonLink::watchSocket()
{
    // The socket may change across process() calls. After the link ends, -1 removes the notifier.
    const int sock = client && !ended ? conmon_client_get_socket(client) : -1;
    if (sock == watchedSocket)
        return;
    if (notifier) {
        notifier->setEnabled(false);
        // deleteLater is used because watchSocket() may run inside this notifier's activated
        // signal, via process().
        notifier->deleteLater();
        notifier = nullptr;
    }
    watchedSocket = sock;
    if (sock < 0)
        return;
    notifier = new QSocketNotifier(sock, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ConMonLink::process);
}

void ConMonLink::process()
{
    if (!client || ended)
        return;
    const aud_error_t result = conmon_client_process(client);
    // A callback run by conmon_client_process may have called fail().
    if (ended)
        return;
    // A refusal or reset during connecting is a failure. After subscription it is a loss, and
    // ended stops any further processing.
    if (result == AUD_ERR_CONNREFUSED || result == AUD_ERR_CONNRESET) {
        if (connecting) {
            fail(QStringLiteral("no ConMon server at 127.0.0.1:%1").arg(serverPort));
        } else if (subscribed) {
            ended = true;
            subscribed = false;
            watchSocket();
            emit lost();
        }
        return;
    }
    watchSocket();
}

void ConMonLink::fail(const QString& reason)
{
    // fail() runs at most once; later calls, such as from the timer, do nothing.
    if (ended)
        return;
    ended = true;
    connecting = false;
    subscribed = false;
    timer->stop();
    watchSocket();
    emit failed(reason);
}

void ConMonLink::send(QString deviceName, QString vendorId, QByteArray data)
{
    // The vendor id is cut or zero-padded to exactly CONMON_VENDOR_ID_LENGTH bytes. With a length
    // of 8, "abc" becomes "abc" plus five zero bytes.
    QByteArray vendor = vendorId.toUtf8().left(CONMON_VENDOR_ID_LENGTH);
    vendor.append(QByteArray(CONMON_VENDOR_ID_LENGTH - vendor.size(), '\0'));
    // Messages sent before the link is ready are kept here until subscription.
    pending.append({deviceName.toUtf8(), vendor, data});
    flush();
}

void ConMonLink::flush()
{
    // Before subscription or after the end, messages stay queued.
    if (!subscribed || ended)
        return;
    while (!pending.isEmpty()) {
        const Outgoing& m = pending.first();
        conmon_vendor_id_t vendor;
        std::memcpy(vendor.data, m.vendor.constData(), CONMON_VENDOR_ID_LENGTH);
        const aud_utime_t timeout{1, 0};
        conmon_client_request_id_t request = nullptr;
        const aud_error_t result = conmon_client_send_control_message(
            client, &ConMonLinkCallbacks::onSent, &request, m.target.constData(), 0xFFFF, &vendor,
            reinterpret_cast<const uint8_t*>(m.body.constData()), uint16_t(m.body.size()),
            &timeout);
        // The message stays at the head, which keeps the order. onSent() triggers the next flush.
        if (result == AUD_ERR_NOBUFS)
            return; // the next answer frees an entry
        // Only accepted requests are tracked. A message refused with any other error is dropped
        // from the queue without a signal.
        if (result == AUD_SUCCESS && request) {
            // Contexts start at 1 and count up, one per tracked request.
            const quint64 context = nextContext++;
            conmon_client_request_set_context(request, context);
            inFlight.insert(context, QString::fromUtf8(m.target));
        }
        pending.removeFirst();
    }
}
