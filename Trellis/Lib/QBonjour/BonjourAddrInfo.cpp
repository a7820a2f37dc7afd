#include "BonjourAddrInfo.h"

#include <QSocketNotifier>
#include <QTimerEvent>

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
