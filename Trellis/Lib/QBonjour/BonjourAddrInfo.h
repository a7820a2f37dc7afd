// BonjourAddrInfo: turns a host name of the multicast DNS domain ("<host>.local.") into IPv4
// address texts. Runs wholly in the thread that owns it (socket notifier, 500 ms timer and the
// DNS-SD callback come from its event loop). Every started query ends in addrReceived(): once
// per address that arrives, or once with an empty ip when the host did not answer in time or
// the look-up failed. A new query replaces the running one.
#ifndef TRELLIS_BONJOURADDRINFO_H
#define TRELLIS_BONJOURADDRINFO_H

#include "DnsSdAddrInfo.h"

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
    static void DNSSD_API addrInfoReply(DNSServiceRef sdRef, DNSServiceFlags flags,
                                        uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                        const char* hostname, const struct sockaddr* address,
                                        uint32_t ttl, void* context);
    void endQuery();

    DNSServiceRef sdRef = nullptr;
    QSocketNotifier* notifier = nullptr;
    int timerId = 0;
    QString name;
};

#endif
