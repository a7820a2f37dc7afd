#include "BonjourAddrInfo.h"

#include <QSocketNotifier>
#include <QTimerEvent>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

const int kQueryTimeoutMs = 500;

QString firstLabel(const QString& hostName)
{
    int dot = hostName.indexOf(QLatin1Char('.'));
    return dot < 0 ? hostName : hostName.left(dot);
}

} // namespace

BonjourAddrInfo::BonjourAddrInfo(QObject* parent) : QObject(parent) {}

BonjourAddrInfo::~BonjourAddrInfo()
{
    endQuery();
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
}

bool BonjourAddrInfo::query(const QString& hostName, bool longLived)
{
    endQuery();
    // The replaced query's time-out must not answer for it, even when this one fails to start.
    if (timerId != 0) {
        killTimer(timerId);
        timerId = 0;
    }
    DNSServiceFlags flags = longLived ? kDNSServiceFlagsLongLivedQuery : 0;
    DNSServiceErrorType err =
        DNSServiceGetAddrInfo(&sdRef, flags, 0, kDNSServiceProtocol_IPv4,
                              hostName.toUtf8().constData(), &BonjourAddrInfo::addrInfoReply, this);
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
    DNSServiceErrorType err = DNSServiceProcessResult(sdRef);
    if (err != kDNSServiceErr_NoError)
        emit error(err); // the time-out stays armed, so the query still ends with an answer
}

void BonjourAddrInfo::addrInfoReply(DNSServiceRef sdRef, DNSServiceFlags flags,
                                    uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                    const char* hostname, const struct sockaddr* address,
                                    uint32_t ttl, void* context)
{
    Q_UNUSED(sdRef);
    Q_UNUSED(interfaceIndex);
    Q_UNUSED(ttl);
    BonjourAddrInfo* self = static_cast<BonjourAddrInfo*>(context);
    const QString shortName = firstLabel(QString::fromUtf8(hostname ? hostname : ""));
    if (self->timerId != 0) {
        self->killTimer(self->timerId);
        self->timerId = 0;
    }
    if (errorCode != kDNSServiceErr_NoError) {
        emit self->error(errorCode);
        emit self->addrReceived(shortName, QString());
        return;
    }
    if (!(flags & kDNSServiceFlagsAdd))
        return; // an address withdrawn
    if (!address || address->sa_family != AF_INET)
        return;
    const struct sockaddr_in* in = reinterpret_cast<const struct sockaddr_in*>(address);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    emit self->addrReceived(shortName, QString::fromLatin1(text));
}

void BonjourAddrInfo::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != timerId) {
        QObject::timerEvent(event);
        return;
    }
    killTimer(timerId);
    timerId = 0;
    emit addrReceived(name, QString());
}
