// Helpers for the discovery tests on the private test network: services published through the
// DNS-SD client interface, host addresses published with avahi-publish, and raw multicast DNS
// packets for advertisements no well-behaved responder would send.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QProcess>
#include <QSet>
#include <QSocketNotifier>
#include <QString>
#include <QtTest>

#include <dns_sd.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testkit {

inline bool onTestNetwork()
{
    // Only whether the variable is set matters; its value is never read.
    return qEnvironmentVariableIsSet("KORVEL_NETNS");
}

// The do/while(0) makes the macro a single statement; QSKIP returns from the enclosing function,
// so it belongs inside a test function.
#define REQUIRE_TEST_NETWORK()                                                                    \
    do {                                                                                          \
        if (!testkit::onTestNetwork())                                                            \
            QSKIP("needs the private test network (scripts/netns-run)");                          \
    } while (0)

// Builds DNS TXT rdata: each string is written as one length byte followed by its bytes, and
// strings over 255 bytes are cut to 255, the most one length byte can express. {"a=1"} gives 0x03
// 'a' '=' '1'; an empty list gives an empty array.
inline QByteArray txtRecord(const QList<QByteArray>& strings)
{
    QByteArray out;
    for (const QByteArray& s : strings) {
        out.append(char(qMin(s.size(), 255)));
        out.append(s.left(255));
    }
    return out;
}

// Services registered with DNSServiceRegister; each one is withdrawn (with a goodbye) when
// withdrawn explicitly or when the publisher is destroyed.
class Publisher : public QObject
{
public:
    ~Publisher() override
    {
        // keys() returns a separate list, so withdraw can remove entries from refs while the loop
        // runs.
        for (DNSServiceRef ref : refs.keys())
            withdraw(ref);
    }

    // Returns the ref, or nullptr if the call fails at once; the outcome for the name shows up in
    // established or failed only later, when the callback runs.
    DNSServiceRef publish(const QString& name, const char* type, quint16 port,
                          const QList<QByteArray>& txt, const QString& host = QString())
    {
        QByteArray record = txtRecord(txt);
        DNSServiceRef ref = nullptr;
        // Falls back to defaultHost; when both are empty a null host is passed, so
        // DNSServiceRegister uses the machine's own host name.
        QByteArray hostUtf8 = (host.isEmpty() ? defaultHost : host).toUtf8();
        DNSServiceErrorType err = DNSServiceRegister(
            &ref, 0, 0, name.toUtf8().constData(), type, "local", hostUtf8.isEmpty() ? nullptr : hostUtf8.constData(),
            htons(port), quint16(record.size()), record.isEmpty() ? nullptr : record.constData(),
            &Publisher::registered, this);
        if (err != kDNSServiceErr_NoError) {
            qWarning("DNSServiceRegister(%s, %s) failed: %d", qPrintable(name), type, int(err));
            return nullptr;
        }
        // The registered callback runs only from DNSServiceProcessResult, which this notifier
        // calls when the ref's socket becomes readable. The caller must therefore keep the Qt
        // event loop running to see answers.
        auto* n = new QSocketNotifier(DNSServiceRefSockFD(ref), QSocketNotifier::Read, this);
        connect(n, &QSocketNotifier::activated, this, [ref] { DNSServiceProcessResult(ref); });
        refs.insert(ref, n);
        return ref;
    }

    void withdraw(DNSServiceRef ref)
    {
        if (!refs.contains(ref))
            return;
        QSocketNotifier* n = refs.take(ref);
        // The notifier is disabled and deleted before DNSServiceRefDeallocate closes its socket,
        // so it never watches a closed descriptor.
        n->setEnabled(false);
        delete n;
        // Cleared so that a later ref with the same pointer value does not look answered.
        answered.remove(ref);
        DNSServiceRefDeallocate(ref);
    }

    // Whether the registration has been answered (established or failed).
    bool isAnswered(DNSServiceRef ref) const { return answered.contains(ref); }

    // Instance names, in the order the callbacks report them.
    QStringList established;
    QStringList failed;
    QString defaultHost; // SRV target of services published without a host

private:
    static void DNSSD_API registered(DNSServiceRef ref, DNSServiceFlags, DNSServiceErrorType err,
                                     const char* name, const char*, const char*, void* context)
    {
        // context is the this pointer that publish passes to DNSServiceRegister.
        auto* self = static_cast<Publisher*>(context);
        (err == kDNSServiceErr_NoError ? self->established : self->failed) << QString::fromUtf8(name);
        self->answered.insert(ref);
    }

    // Live registrations, each with the notifier that drives it; withdraw removes both together.
    QMap<DNSServiceRef, QSocketNotifier*> refs;
    QSet<DNSServiceRef> answered;
};

// An address record "<host>.local" published by avahi-publish for the life of the object.
class AddressPublisher
{
public:
    AddressPublisher(const QString& host, const QString& address)
    {
        // With the channels merged, the "Established" text is found whichever stream avahi-publish
        // writes it to.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("avahi-publish"),
                      {QStringLiteral("-a"), QStringLiteral("-R"), host + QStringLiteral(".local"), address});
    }
    ~AddressPublisher() { stop(); }

    // Polls in 50 ms steps, appending output, until "Established" appears, the process exits, or
    // ms run out; it returns false in the last two cases.
    bool waitEstablished(int ms = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            process.waitForReadyRead(50);
            output += process.readAll();
            if (output.contains("Established"))
                return true;
            if (process.state() == QProcess::NotRunning)
                return false;
        }
        return false;
    }

    // Ends the publisher; avahi withdraws the record with a goodbye.
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        // Waits up to three seconds for the exit and does not kill the process if it is still
        // running after that.
        process.waitForFinished(3000);
    }

    // All output read so far by waitEstablished.
    QByteArray output;

private:
    QProcess process;
};

// A UDP socket on the multicast DNS port beside the daemon's (and anyone else's); -1 when it
// cannot be bound.
inline int mdnsSocket(int typeFlags = 0)
{
    // typeFlags is added to the socket type, for example SOCK_NONBLOCK.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | typeFlags, 0);
    int one = 1;
    // Both reuse options are set before bind so the socket can share port 5353 with the daemon's
    // own socket.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    // Binds to any address on port 5353 and returns -1 if that fails. If socket itself failed, fd
    // is already -1 and bind is skipped.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// Makes an mDNS socket receive what is sent to the multicast DNS group on the loopback interface.
inline bool joinMdnsGroup(int fd)
{
    ip_mreqn group {};
    group.imr_multiaddr.s_addr = inet_addr("224.0.0.251");
    // Joins the group on the loopback interface only.
    group.imr_ifindex = int(if_nametoindex("lo"));
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0;
}

// Multicast DNS responses sent from port 5353 on the loopback interface.
class Injector
{
public:
    Injector()
    {
        // fd may be -1 when the port cannot be bound; every send then returns false.
        fd = mdnsSocket();
        // Multicast DNS requires an IP TTL of 255 on the packets it sends.
        unsigned char ttl = 255;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        // Sends multicast out of the loopback interface.
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    }
    ~Injector() { ::close(fd); }

    // Turns a dotted name into uncompressed wire labels ended by a zero byte: "_x._tcp.local"
    // becomes 2 "_x" 4 "_tcp" 5 "local" 0.
    static QByteArray name(const QString& dotted)
    {
        QByteArray out;
        for (const QString& label : dotted.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
            QByteArray l = label.toUtf8();
            out.append(char(l.size()));
            out.append(l);
        }
        out.append('\0');
        return out;
    }

    struct Record {
        QByteArray owner; // wire form
        quint16 type;
        quint32 ttl;
        QByteArray rdata;
        // Sets the top bit of the class field, the mDNS cache-flush bit, which marks a unique
        // record.
        bool flush;
    };

    static Record ptr(const QString& service, const QString& instance, quint32 ttl = 4500)
    {
        // Shared PTR records never set cache-flush; srv and txt build unique records and set it.
        return {name(service), kDNSServiceType_PTR, ttl, name(instance + QLatin1Char('.') + service), false};
    }
    static Record srv(const QString& fullName, quint16 port, const QString& host, quint32 ttl = 120)
    {
        // Priority and weight stay zero, the port goes big-endian into bytes 4 and 5, and the
        // target name follows.
        QByteArray rdata(6, '\0');
        rdata[4] = char(port >> 8);
        rdata[5] = char(port & 0xff);
        rdata.append(name(host));
        return {name(fullName), kDNSServiceType_SRV, ttl, rdata, true};
    }
    static Record txt(const QString& fullName, const QList<QByteArray>& strings, quint32 ttl = 4500)
    {
        return {name(fullName), kDNSServiceType_TXT, ttl, txtRecord(strings), true};
    }

    bool send(const QList<Record>& records)
    {
        // A 12-byte header: id 0, flags 0x84 in byte 2, the answer count in bytes 6 and 7, and
        // every other count zero.
        QByteArray msg(12, '\0');
        msg[2] = char(0x84); // response, authoritative
        msg[6] = char(records.size() >> 8);
        msg[7] = char(records.size() & 0xff);
        for (const Record& r : records) {
            msg.append(r.owner);
            msg.append(char(r.type >> 8));
            msg.append(char(r.type & 0xff));
            // High byte of the class: the cache-flush bit, then IN in the low byte.
            msg.append(char(r.flush ? 0x80 : 0x00));
            msg.append(char(kDNSServiceClass_IN));
            // TTL written big-endian, most significant byte first.
            for (int shift = 24; shift >= 0; shift -= 8)
                msg.append(char((r.ttl >> shift) & 0xff));
            msg.append(char(r.rdata.size() >> 8));
            msg.append(char(r.rdata.size() & 0xff));
            msg.append(r.rdata);
        }
        sockaddr_in group {};
        group.sin_family = AF_INET;
        group.sin_port = htons(5353);
        group.sin_addr.s_addr = inet_addr("224.0.0.251");
        // True only when sendto reports that the whole message went out.
        return sendto(fd, msg.constData(), size_t(msg.size()), 0, reinterpret_cast<sockaddr*>(&group),
                      sizeof group) == msg.size();
    }

private:
    int fd = -1;
};

} // namespace testkit
