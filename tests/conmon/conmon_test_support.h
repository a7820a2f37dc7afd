// Test helpers: a scripted local ConMon server on 127.0.0.1, a driven clock and a log capture.
#pragma once

#include "conmon/conmon_client.h"
#include "conmon/conmon_local_protocol.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A real UDP socket on 127.0.0.1 (ephemeral port) that the client under test talks to.
class ScriptedServer {
public:
    ScriptedServer()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~ScriptedServer() { close(fd); }

    // Next datagram, waiting at most timeoutMs for loopback delivery; empty when none.
    QByteArray receive(int timeoutMs = 1000)
    {
        int n = receiveRaw(timeoutMs);
        return n < 0 ? QByteArray() : QByteArray(reinterpret_cast<const char*>(buf), n);
    }

    // Same without building a QByteArray (no allocation): the datagram is left in buf.
    int receiveRaw(int timeoutMs)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0)
            return -1;
        socklen_t len = sizeof peer;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        return int(n);
    }

    void sendRaw(const uint8_t* data, size_t n)
    {
        sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }
    void send(const QByteArray& d)
    {
        sendRaw(reinterpret_cast<const uint8_t*>(d.constData()), size_t(d.size()));
    }

    // Header-only answer to the request last received (or any seqnum/opcode).
    void respond(uint16_t vers, uint16_t seqnum, uint16_t opcode, uint16_t status)
    {
        uint16_t size = 0;
        conmon_local_write_response(out, sizeof out, vers, seqnum, opcode, status, &size);
        sendRaw(out, size);
    }

    int fd = -1;
    uint16_t port = 0;
    sockaddr_in peer{};
    uint8_t buf[CONMON_LOCAL_BUFFER_SIZE];
    uint8_t out[CONMON_LOCAL_BUFFER_SIZE];
};

inline uint16_t le16(const QByteArray& d, int at)
{
    return uint16_t(uint8_t(d[at]) | (uint8_t(d[at + 1]) << 8));
}

inline uint16_t be16(const QByteArray& d, int at)
{
    return uint16_t((uint8_t(d[at]) << 8) | uint8_t(d[at + 1]));
}

// The clock the client reads instead of the system's.
struct FakeClock {
    aud_utime_t now{1000, 0};
    static void read(void* ctx, aud_utime_t* out) { *out = static_cast<FakeClock*>(ctx)->now; }
    void advanceMs(int64_t ms) { aud_utime_add_ms(&now, ms); }
    double seconds() const { return double(now.seconds) + now.microseconds / 1e6; }
};

// Collects every log line of an environment.
struct LogCapture {
    QStringList lines;
    static void hook(void* ctx, aud_log_level_t level, const char* line)
    {
        static_cast<LogCapture*>(ctx)->lines << QString::number(int(level)) + " " +
                                                    QString::fromUtf8(line);
    }
    bool contains(const QString& text) const
    {
        for (const QString& l : lines)
            if (l.contains(text))
                return true;
        return false;
    }
    int count(const QString& text) const
    {
        int n = 0;
        for (const QString& l : lines)
            if (l.contains(text))
                ++n;
        return n;
    }
};

// A Connect response for the loopback network with the given device name.
inline conmon_local_connect_info_t loopbackConnectInfo(const char* deviceName)
{
    conmon_local_connect_info_t info;
    std::memset(&info, 0, sizeof info);
    info.server_flags = 0;
    std::strncpy(info.dante_device_name, deviceName, CONMON_NAME_LENGTH - 1);
    std::strcpy(info.dns_domain_name, "");
    const uint8_t dev[8] = {0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0x12, 0x34, 0x56};
    std::memcpy(info.instance_id.device_id.data, dev, 8);
    info.instance_id.process_id = 77;
    info.server_version = {4, 1, 2, 345};
    info.networks.num_networks = 1;
    conmon_network_t& n = info.networks.networks[0];
    n.interface_index = 1; // lo
    n.link_flags = 1;
    n.link_speed = 1000;
    n.address = htonl(INADDR_LOOPBACK);
    n.netmask = htonl(0xFF000000);
    return info;
}

// Waits (bounded) for the client's socket to become readable.
inline bool waitReadable(conmon_client_t* client, int timeoutMs = 1000)
{
    int s = conmon_client_get_socket(client);
    if (s < 0)
        return false;
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
}
