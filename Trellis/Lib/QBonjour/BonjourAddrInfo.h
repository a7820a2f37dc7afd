// BonjourAddrInfo: turns a host name of the multicast DNS domain ("<host>.local.") into IPv4
// address texts. Where Avahi's client library is at hand it asks avahi-daemon through it (one
// connection, remade when the daemon restarts; a query made meanwhile waits and is asked again
// once the daemon is back), else with a DNS-SD query for the host's A records. Runs wholly in the
// thread that owns it (socket notifiers, 500 ms timer and callbacks come from its event loop).
// Every started query ends in addrReceived(): once per address that arrives, or once with an
// empty ip when the host did not answer in time or the look-up failed. A new query replaces the
// running one.
#ifndef TRELLIS_BONJOURADDRINFO_H
#define TRELLIS_BONJOURADDRINFO_H

#include <dns_sd.h>

#include <QObject>
#include <QString>

#include <memory>

class QSocketNotifier;
class QTimerEvent;
class AvahiQtPoll;
struct AvahiClient;
struct AvahiHostNameResolver;

class BonjourAddrInfo : public QObject
{
    Q_OBJECT
public:
    enum class Backend { Avahi, DnsSd };
    // Avahi where the library was built with it.
    static Backend defaultBackend();

    explicit BonjourAddrInfo(QObject* parent = nullptr, Backend backend = defaultBackend());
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
    bool queryDnsSd(const QString& hostName);
#ifdef TRELLIS_QBONJOUR_HAVE_AVAHI
    bool queryAvahi(const QString& hostName);
    bool ensureClient(int* avahiError);
    int startHostResolver(AvahiClient* c); // Avahi error code
    void remakeClient();
    friend struct AvahiCallbacks; // Avahi's callback types need its headers, kept out of here
#endif

    DNSServiceRef sdRef = nullptr;
    QSocketNotifier* notifier = nullptr;
    int timerId = 0;
    QString name;
    // Counts started queries, so that a step can tell whether its query was replaced meanwhile.
    quint64 generation = 0;

#ifdef TRELLIS_QBONJOUR_HAVE_AVAHI
    Backend backend;
    // Avahi: the host name the running query asks for (empty when none), its look-up once the
    // daemon is reachable, and the connection to the daemon.
    QString avahiHost;
    AvahiHostNameResolver* hostResolver = nullptr;
    AvahiClient* client = nullptr;
    std::unique_ptr<AvahiQtPoll> poll;
    bool remakeQueued = false;
#endif
};

#endif
