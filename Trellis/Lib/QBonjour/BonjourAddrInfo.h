// BonjourAddrInfo: turns a host name of the multicast DNS domain ("<host>.local.") into IPv4
// address texts with a DNS-SD query for the host's A records. Runs wholly in the thread that
// owns it (socket notifier, 500 ms timer and the DNS-SD callback come from its event loop).
// Every started query ends in addrReceived(): once per address that arrives, or once with an
// empty ip when the host did not answer in time or the look-up failed. A new query replaces the
// running one.
#ifndef TRELLIS_BONJOURADDRINFO_H
#define TRELLIS_BONJOURADDRINFO_H

#include <dns_sd.h>

#include <QObject>
#include <QString>

class QSocketNotifier;
class QTimerEvent;

class BonjourAddrInfo : public QObject
{
    Q_OBJECT
public:
    explicit BonjourAddrInfo(QObject* parent = nullptr);
    ~BonjourAddrInfo() override;

    // Starts resolving hostName; false (after error()) when the query cannot be started.
    // longLived is accepted for the callers' sake: a multicast query runs until it is replaced
    // anyway, and the flag only concerns unicast DNS.
    bool query(const QString& hostName, bool longLived);

signals:
    // name: the host name up to its first "."; ip: dotted decimal, or empty.
    void addrReceived(QString name, QString ip);
    void error(DNSServiceErrorType err);

public slots:
    void bonjourSocketReadyRead();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    static void DNSSD_API recordReply(DNSServiceRef sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                      const char* fullName, uint16_t rrType, uint16_t rrClass,
                                      uint16_t rdLength, const void* rdata, uint32_t ttl,
                                      void* context);
    void endQuery();
    void stopTimer();

    DNSServiceRef sdRef = nullptr;
    QSocketNotifier* notifier = nullptr;
    int timerId = 0;
    QString name;
    // Counts started queries, so that a step can tell whether its query was replaced meanwhile.
    quint64 generation = 0;
};

#endif
