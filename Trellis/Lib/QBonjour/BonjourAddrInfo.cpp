#include "BonjourAddrInfo.h"

#include <QSocketNotifier>
#include <QTimerEvent>

#ifdef TRELLIS_QBONJOUR_HAVE_AVAHI
#include "AvahiQtPoll.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#endif

namespace {

const int kQueryTimeoutMs = 500;

QString firstLabel(const QString& hostName)
{
    int dot = hostName.indexOf(QLatin1Char('.'));
    return dot < 0 ? hostName : hostName.left(dot);
}

QString dottedDecimal(const void* rdata)
{
    const unsigned char* b = static_cast<const unsigned char*>(rdata);
    return QString::number(b[0]) + QLatin1Char('.') + QString::number(b[1]) + QLatin1Char('.') +
           QString::number(b[2]) + QLatin1Char('.') + QString::number(b[3]);
}

} // namespace

BonjourAddrInfo::Backend BonjourAddrInfo::defaultBackend()
{
#ifdef TRELLIS_QBONJOUR_HAVE_AVAHI
    return Backend::Avahi;
#else
    return Backend::DnsSd;
#endif
}

BonjourAddrInfo::BonjourAddrInfo(QObject* parent, Backend chosen)
    : QObject(parent)
#ifdef TRELLIS_QBONJOUR_HAVE_AVAHI
    , backend(chosen)
#endif
{
#ifndef TRELLIS_QBONJOUR_HAVE_AVAHI
    Q_UNUSED(chosen); // the dns_sd library is the only one there is
#endif
}

BonjourAddrInfo::~BonjourAddrInfo()
{
    endQuery();
#ifdef TRELLIS_QBONJOUR_HAVE_AVAHI
    if (client)
        avahi_client_free(client); // frees its resolvers, then the poll may go
#endif
}

void BonjourAddrInfo::endQuery()
{
    if (notifier) {
        // A new query may be started from inside the previous one's answer, i.e. from this
        // notifier's own signal: delete it only once control is back in the event loop.
        notifier->setEnabled(false);
        notifier->deleteLater();
        notifier = nullptr;
    }
    if (sdRef) {
        DNSServiceRefDeallocate(sdRef);
        sdRef = nullptr;
    }
#ifdef TRELLIS_QBONJOUR_HAVE_AVAHI
    if (hostResolver) {
        avahi_host_name_resolver_free(hostResolver);
        hostResolver = nullptr;
    }
    avahiHost.clear();
#endif
}

void BonjourAddrInfo::stopTimer()
{
    if (timerId != 0) {
        killTimer(timerId);
        timerId = 0;
    }
}

bool BonjourAddrInfo::query(const QString& hostName, bool longLived)
{
    Q_UNUSED(longLived); // Avahi's DNS-SD library refuses the flag
    endQuery();
    ++generation;
    // The replaced query's time-out must not answer for it, even when this one fails to start.
    stopTimer();
#ifdef TRELLIS_QBONJOUR_HAVE_AVAHI
    if (backend == Backend::Avahi)
        return queryAvahi(hostName);
#endif
    return queryDnsSd(hostName);
}

bool BonjourAddrInfo::queryDnsSd(const QString& hostName)
{
    DNSServiceErrorType err =
        DNSServiceQueryRecord(&sdRef, 0, 0, hostName.toUtf8().constData(), kDNSServiceType_A,
                              kDNSServiceClass_IN, &BonjourAddrInfo::recordReply, this);
    if (err != kDNSServiceErr_NoError) {
        sdRef = nullptr;
        emit error(err);
        return false;
    }
    int fd = DNSServiceRefSockFD(sdRef);
    if (fd == -1) {
        DNSServiceRefDeallocate(sdRef);
        sdRef = nullptr;
        emit error(kDNSServiceErr_Invalid);
        return false;
    }
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &BonjourAddrInfo::bonjourSocketReadyRead);
    timerId = startTimer(kQueryTimeoutMs, Qt::CoarseTimer);
    name = firstLabel(hostName);
    return true;
}

void BonjourAddrInfo::bonjourSocketReadyRead()
{
    if (!sdRef)
        return;
    const quint64 running = generation;
    DNSServiceErrorType err = DNSServiceProcessResult(sdRef);
    if (err == kDNSServiceErr_NoError)
        return;
    // The socket stays readable after a failure (at end of file, for one): watching it on would
    // call this again on every turn of the event loop. A query started from inside the answer
    // has a notifier of its own, which stays on.
    if (generation == running && notifier)
        notifier->setEnabled(false);
    emit error(err); // the time-out stays armed, so the query still ends with an answer
}

void BonjourAddrInfo::recordReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                  DNSServiceErrorType errorCode, const char* fullName,
                                  uint16_t rrType, uint16_t, uint16_t rdLength, const void* rdata,
                                  uint32_t, void* context)
{
    BonjourAddrInfo* self = static_cast<BonjourAddrInfo*>(context);
    const QString shortName = firstLabel(QString::fromUtf8(fullName ? fullName : ""));
    if (errorCode != kDNSServiceErr_NoError) {
        self->stopTimer();
        emit self->error(errorCode);
        emit self->addrReceived(shortName.isEmpty() ? self->name : shortName, QString());
        return;
    }
    if (rrType != kDNSServiceType_A || rdLength != 4 || !rdata)
        return;
    self->stopTimer();
    if (flags & kDNSServiceFlagsAdd)
        emit self->addrReceived(shortName, dottedDecimal(rdata));
    // else an address withdrawn: the query stays silent
}

void BonjourAddrInfo::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != timerId) {
        QObject::timerEvent(event);
        return;
    }
    stopTimer();
    emit addrReceived(name, QString());
}

#ifdef TRELLIS_QBONJOUR_HAVE_AVAHI

namespace {

// Avahi's errors are small negative numbers: they go out as the nearest DNS-SD code, the one
// the error signal carries.
DNSServiceErrorType fromAvahi(int avahiError)
{
    switch (avahiError) {
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_DBUS_ERROR:
        return kDNSServiceErr_NotInitialized;
    case AVAHI_ERR_NO_MEMORY:
        return kDNSServiceErr_NoMemory;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_ARGUMENT:
        return kDNSServiceErr_BadParam;
    case AVAHI_ERR_TIMEOUT:
    case AVAHI_ERR_NOT_FOUND:
        return kDNSServiceErr_NoSuchRecord;
    default:
        return kDNSServiceErr_Unknown;
    }
}

} // namespace

struct AvahiCallbacks {
    static void clientChanged(AvahiClient* c, AvahiClientState state, void* userdata)
    {
        auto* self = static_cast<BonjourAddrInfo*>(userdata);
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // Also called from inside avahi_client_new(), before it has returned the client.
            if (!self->hostResolver && !self->avahiHost.isEmpty()) {
                const int err = self->startHostResolver(c);
                if (err != AVAHI_OK) {
                    // The query was accepted, so it still ends with an answer.
                    emit self->error(fromAvahi(err));
                    if (self->timerId != 0) {
                        self->stopTimer();
                        emit self->addrReceived(self->name, QString());
                    }
                }
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            // The daemon went away (or the bus did). The client is dead for good and may not be
            // freed from inside its own callback: make a new one once back in the event loop. The
            // running query stays and is asked again on the new connection.
            // Only a client that avahi_client_new() has handed over: one failing inside it is
            // refused there, and remaking it at once would spin while the bus is missing.
            if (c == self->client && !self->remakeQueued) {
                self->remakeQueued = true;
                QMetaObject::invokeMethod(self, [self] { self->remakeClient(); },
                                          Qt::QueuedConnection);
            }
            break;
        default: // registering, collision, connecting: nothing of ours depends on them
            break;
        }
    }

    static void hostResolved(AvahiHostNameResolver* r, AvahiIfIndex, AvahiProtocol,
                             AvahiResolverEvent event, const char* hostName, const AvahiAddress* a,
                             AvahiLookupResultFlags, void* userdata)
    {
        auto* self = static_cast<BonjourAddrInfo*>(userdata);
        if (r != self->hostResolver)
            return;
        const int err = avahi_client_errno(avahi_host_name_resolver_get_client(r));
        // A look-up answers once: it goes now, so that a query started from inside the answer
        // below does not free it a second time.
        avahi_host_name_resolver_free(r);
        self->hostResolver = nullptr;
        if (event == AVAHI_RESOLVER_FOUND && a && a->proto == AVAHI_PROTO_INET) {
            char text[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(text, sizeof text, a);
            self->stopTimer();
            emit self->addrReceived(firstLabel(QString::fromUtf8(hostName ? hostName : "")),
                                    QString::fromLatin1(text));
            return;
        }
        if (event == AVAHI_RESOLVER_FOUND)
            return; // not an IPv4 address, which was not asked for
        if (err == AVAHI_ERR_DISCONNECTED || err == AVAHI_ERR_NO_DAEMON)
            return; // asked again on the next connection; the time-out answers meanwhile
        emit self->error(fromAvahi(err));
        // The query answers once: an error after its time-out has no empty answer to add.
        if (self->timerId != 0) {
            self->stopTimer();
            emit self->addrReceived(self->name, QString());
        }
    }
};

bool BonjourAddrInfo::ensureClient(int* avahiError)
{
    *avahiError = AVAHI_OK;
    if (client)
        return true;
    if (!poll)
        poll.reset(new AvahiQtPoll);
    // No fail: while the daemon is not (yet, or again) on the bus the client waits for it.
    client = avahi_client_new(poll->api(), AVAHI_CLIENT_NO_FAIL, &AvahiCallbacks::clientChanged,
                              this, avahiError);
    if (client && avahi_client_get_state(client) == AVAHI_CLIENT_FAILURE) {
        *avahiError = avahi_client_errno(client);
        avahi_client_free(client);
        client = nullptr;
    }
    return client != nullptr;
}

void BonjourAddrInfo::remakeClient()
{
    remakeQueued = false;
    if (hostResolver) {
        avahi_host_name_resolver_free(hostResolver);
        hostResolver = nullptr;
    }
    if (client) {
        avahi_client_free(client);
        client = nullptr;
    }
    int err = AVAHI_OK;
    // The running query (if any) is asked once the new client is running; without a bus at all
    // the next query tries again.
    if (!ensureClient(&err))
        emit error(fromAvahi(err));
}

int BonjourAddrInfo::startHostResolver(AvahiClient* c)
{
    hostResolver = avahi_host_name_resolver_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                avahiHost.toUtf8().constData(), AVAHI_PROTO_INET,
                                                AvahiLookupFlags(0), &AvahiCallbacks::hostResolved,
                                                this);
    return hostResolver ? AVAHI_OK : avahi_client_errno(c);
}

bool BonjourAddrInfo::queryAvahi(const QString& hostName)
{
    int err = AVAHI_OK;
    if (!ensureClient(&err)) {
        emit error(fromAvahi(err));
        return false;
    }
    avahiHost = hostName;
    name = firstLabel(hostName);
    if (avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING) {
        err = startHostResolver(client);
        if (err != AVAHI_OK) {
            // A name the daemon refuses (one without a domain, say) fails like a look-up that
            // found nothing: the empty answer comes from the event loop, as any answer does,
            // and not from inside this call.
            avahiHost.clear();
            emit error(fromAvahi(err));
            timerId = startTimer(0);
            return true;
        }
    }
    // else: asked as soon as the client reaches the daemon; the time-out answers meanwhile
    timerId = startTimer(kQueryTimeoutMs, Qt::CoarseTimer);
    return true;
}

#endif
