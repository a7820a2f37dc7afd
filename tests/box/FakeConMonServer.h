// A small stand-in for the local ConMon server, run on a thread of its own inside a test: it
// answers the requests of any number of clients, keeps simulated boxes (ASK_INFO answered with a
// REPLY_INFO status message, CONFIG_INFO stored) and pushes status messages on demand.
#ifndef KORVEL_TESTS_FAKECONMONSERVER_H
#define KORVEL_TESTS_FAKECONMONSERVER_H

#include "BoxCodec.h"

#include "conmon/conmon_local_protocol.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

// The worker thread runs serve, which passes each datagram to handle, and from there to boxMessage
// and pushStatusLocked. Public methods run on the test thread and take the same mutex, so box
// state, clients and records are read consistently while the worker serves.
class FakeConMonServer
{
public:
    // This is one Send Message request as taken: its channel type, target name, the 8 vendor bytes
    // from the message head, and the body.
    struct Sent {
        uint16_t channelType;
        QString target;
        QByteArray vendor;
        QByteArray body;
    };

    ~FakeConMonServer() { stop(); }

    // Binds 127.0.0.1:port (0: any free port) and starts serving.
    bool start(quint16 wantedPort = 0)
    {
        // Calling start on a running server restarts it on a fresh socket. Boxes are not cleared
        // here, so they keep their channels and counters across a restart.
        stop();
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        // SO_REUSEADDR lets a restart bind again to the port the last run used.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // 4 << 20 is a 4 MiB receive buffer, room for bursts of requests that arrive while the
        // worker is busy.
        const int buffer = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(wantedPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
            ::close(fd);
            fd = -1;
            return false;
        }
        // When wantedPort is 0, this reads the port the kernel chose.
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        boundPort = ntohs(a.sin_port);
        // A write to this eventfd wakes the poll in serve, so stop does not wait for a datagram.
        stopFd = ::eventfd(0, EFD_CLOEXEC);
        quit = false;
        {
            // A new server knows nothing of the clients and requests of the last one.
            std::lock_guard<std::mutex> lock(mutex);
            clients.clear();
            requests.clear();
            sends.clear();
            held.clear();
            holding = false;
        }
        worker = std::thread([this] { serve(); });
        return true;
    }

    // Stops answering; the port is closed, so clients get "port unreachable".
    void stop()
    {
        // If no worker is running, this returns at once, so stopping twice, or destroying after a
        // stop, does nothing.
        if (!worker.joinable())
            return;
        quit = true;
        // The eventfd becomes readable, serve sees it and breaks, and only after the join are the
        // descriptors closed under it.
        const uint64_t one = 1;
        (void)!::write(stopFd, &one, sizeof one);
        worker.join();
        ::close(fd);
        ::close(stopFd);
        fd = stopFd = -1;
        std::lock_guard<std::mutex> lock(mutex);
        clients.clear();
    }

    quint16 port() const { return boundPort; }

    // Sends a marker datagram to the server; handled(marker) says when the server has taken it
    // and so every datagram that reached it before.
    unsigned sendMarker()
    {
        // Markers are numbered from 1 in the order they are sent, and handled compares that number
        // with the count the worker has seen.
        const unsigned marker = ++markersSent;
        const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(boundPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(out, kMarker, sizeof kMarker, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(out);
        return marker;
    }
    bool handled(unsigned marker) const { return markersSeen >= marker; }

    // Channels start zeroed and named "Box CH1" to "Box CH4". Adding a name that already exists
    // replaces that box, counters included.
    void addBox(const QString& name, uint8_t idByte)
    {
        std::lock_guard<std::mutex> lock(mutex);
        Box box;
        box.idByte = idByte;
        for (uint8_t c = 0; c < 4; ++c) {
            box.channels[c] = ChannelInfo{};
            box.channels[c].channel = c;
            writeName(box.channels[c].name, kChannelNameSize,
                      QStringLiteral("Box CH%1").arg(c + 1));
        }
        boxes.insert(name, box);
    }

    void setBoxChannel(const QString& name, const ChannelInfo& info)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // & 3 folds any channel number into 0..3, so channel 5 lands on 1. operator[] creates a
        // default box for an unknown name.
        boxes[name].channels[info.channel & 3] = info;
    }

    ChannelInfo boxChannel(const QString& name, int channel)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // value() gives a default Box for an unknown name without inserting it.
        return boxes.value(name).channels[channel & 3];
    }

    // How many CONFIG_INFO the box has taken.
    int configCount(const QString& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return boxes.value(name).configs;
    }

    // How many valid frames (questions and settings) the box has taken.
    int acceptedCount(const QString& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return boxes.value(name).accepted;
    }

    // The box leaves the next n questions unanswered (-1: all of them, 0: answers again).
    void dropReplies(const QString& name, int n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A positive n counts down with each question dropped. A negative n is never decremented,
        // so that box stays silent.
        boxes[name].drop = n;
    }

    QList<Sent> sent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sends;
    }

    void clearSent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        sends.clear();
    }

    int clientCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return int(clients.size());
    }

    // Counts of requests received, by opcode.
    int requestCount(uint16_t opcode)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests.value(opcode);
    }

    // Answer requests from clients that never connected (as a freshly restarted server would
    // see them) with "Invalid State" (default) or as if all were well.
    void setRejectUnknownClients(bool on) { rejectUnknown = on; }

    // While on, Send Message requests are taken but not answered; switching it off answers
    // them all (unless forget is set: then they stay unanswered for good, as if lost).
    void holdAnswers(bool on, bool forget = false)
    {
        // The held answers are sent from this thread, in the order they were taken. The lock is
        // held while sending, so they cannot interleave with the worker's answers.
        std::lock_guard<std::mutex> lock(mutex);
        holding = on;
        if (!on) {
            if (!forget)
                for (const auto& h : held)
                    answer(h.first, h.second, CONMON_LOCAL_STATUS_RESPONSE);
            held.clear();
        }
    }

    // A status message from a device to every connected client.
    void pushStatus(const QString& deviceName, uint8_t idByte, const QByteArray& vendor,
                    const QByteArray& body)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // pushStatusLocked expects the mutex to be held already.
        pushStatusLocked(deviceName, idByte, vendor, body);
    }

private:
    // configs counts only CONFIG_INFO frames. accepted counts those and every valid ASK_INFO,
    // including the ones dropped.
    struct Box {
        uint8_t idByte = 0;
        ChannelInfo channels[4];
        int configs = 0;
        int accepted = 0;
        int drop = 0;
    };
    // vers is the protocol version from the client's connect request, and every push to that
    // client is written in it.
    struct Client {
        sockaddr_in address;
        uint16_t vers;
    };

    // Only the IPv4 address and port are compared.
    static bool sameAddress(const sockaddr_in& a, const sockaddr_in& b)
    {
        return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
    }

    Client* findClient(const sockaddr_in& from)
    {
        for (Client& c : clients)
            if (sameAddress(c.address, from))
                return &c;
        return nullptr;
    }

    void sendTo(const sockaddr_in& to, const uint8_t* data, uint16_t size)
    {
        ::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // The response is a bare header that echoes the request's version, seqnum and opcode, with the
    // given status.
    void answer(const sockaddr_in& to, const conmon_local_header_t& h, uint16_t status)
    {
        uint8_t out[CONMON_LOCAL_HEADER_SIZE];
        uint16_t size = 0;
        conmon_local_write_response(out, sizeof out, h.vers, h.seqnum, h.opcode, status, &size);
        sendTo(to, out, size);
    }

    void pushStatusLocked(const QString& deviceName, uint8_t idByte, const QByteArray& vendor,
                          const QByteArray& body)
    {
        // The device id is built from fixed bytes with idByte in its last byte, so each idByte
        // gives a different source device.
        conmon_instance_id_t source{};
        source.device_id.data[0] = 0x00;
        source.device_id.data[1] = 0x1D;
        source.device_id.data[2] = 0xC1;
        source.device_id.data[7] = idByte;
        source.process_id = 0x1234;
        conmon_vendor_id_t v{};
        // At most 8 vendor bytes are copied, and a shorter vendor is zero-padded, so "Acme"
        // becomes 4 bytes followed by 4 zeros.
        std::memcpy(v.data, vendor.constData(), size_t(qMin(vendor.size(), 8)));
        uint8_t message[CONMON_MESSAGE_MAX_SIZE];
        size_t messageSize = 0;
        // statusSeq goes up with each push, even when no client is connected, and as a uint16_t it
        // wraps after 65535.
        conmon_message_write(message, sizeof message, 0xFFFF, ++statusSeq, &source, &v,
                             body.constData(), uint16_t(body.size()), &messageSize);
        const QByteArray name = deviceName.toUtf8();
        // Each client gets its own encoding of the same message, in the version it connected with.
        for (const Client& c : clients) {
            uint8_t out[CONMON_LOCAL_BUFFER_SIZE];
            uint16_t size = 0;
            conmon_local_write_named_channel_message(out, sizeof out, c.vers, 0,
                                                     CONMON_CHANNEL_TYPE_STATUS,
                                                     CONMON_CHANNEL_DIRECTION_RX, name.constData(),
                                                     message, messageSize, &size);
            sendTo(c.address, out, size);
        }
    }

    // This runs from handle with the mutex held. Targets that are not boxes are ignored.
    void boxMessage(const QString& target, const QByteArray& body)
    {
        auto it = boxes.find(target);
        if (it == boxes.end())
            return;
        const QByteArray p = unpackFrame(QString::fromLatin1(body));
        // accepted is counted before the drop check, so dropped questions still show in accepted.
        if (p.size() == kAskInfoPacketSize && uint8_t(p[0]) == BoxCode::ASK_INFO && p[3] < 4) {
            ++it->accepted;
            if (it->drop != 0) {
                if (it->drop > 0)
                    --it->drop;
                return;
            }
            QByteArray reply;
            reply.append(char(BoxCode::REPLY_INFO)).append('\0').append(char(0x20));
            reply.append(reinterpret_cast<const char*>(&it->channels[int(p[3])]),
                         sizeof(ChannelInfo));
            // The reply always carries the vendor id "Brenmoor" and goes to every connected client
            // as a status message from the target's name.
            pushStatusLocked(target, it->idByte, QByteArray("Brenmoor"),
                             packFrame(reply).toLatin1());
        } else if (p.size() == kInfoPacketSize && uint8_t(p[0]) == BoxCode::CONFIG_INFO
                   && p[3] >= 0 && p[3] < 4) {
            // The whole struct is replaced, and its channel byte is p[3] itself.
            std::memcpy(&it->channels[int(p[3])], p.constData() + 3, sizeof(ChannelInfo));
            ++it->configs;
            ++it->accepted;
        }
    }

    // Every valid request is counted by opcode before any check on the client, so requests from
    // unknown clients are counted too.
    void handle(const sockaddr_in& from, const uint8_t* msg, size_t len)
    {
        if (conmon_local_validate(msg, len) != CONMON_LOCAL_VALID)
            return;
        conmon_local_header_t h;
        conmon_local_read_header(msg, len, &h);
        if ((h.status & CONMON_LOCAL_STATUS_MASK) != CONMON_LOCAL_STATUS_REQUEST)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        requests[h.opcode] += 1;
        // A second connect from the same address adds no entry and keeps the first version, but it
        // is still answered.
        if (h.opcode == CONMON_LOCAL_OPCODE_CONNECT) {
            if (!findClient(from))
                clients.push_back(Client{from, h.vers});
            conmon_local_connect_info_t info{};
            info.server_flags = CONMON_LOCAL_SERVER_FLAG_NO_RESPONSE;
            std::strcpy(info.dante_device_name, "korvel-host");
            info.instance_id.device_id.data[7] = 0x01;
            info.instance_id.process_id = 1;
            uint8_t out[CONMON_LOCAL_BUFFER_SIZE];
            uint16_t size = 0;
            conmon_local_write_connect_response(out, sizeof out, h.vers, h.seqnum, &info, &size);
            sendTo(from, out, size);
            return;
        }
        // A disconnect removes the first matching client and gets no answer.
        if (h.opcode == CONMON_LOCAL_OPCODE_DISCONNECT) {
            for (auto it = clients.begin(); it != clients.end(); ++it) {
                if (sameAddress(it->address, from)) {
                    clients.erase(it);
                    break;
                }
            }
            return;
        }
        const bool known = findClient(from) != nullptr;
        // An answer is wanted only when none of the flag bits are set.
        const bool wantsAnswer = (h.status & CONMON_LOCAL_STATUS_FLAGS_MASK) == 0;
        if (!known && rejectUnknown) {
            if (wantsAnswer)
                answer(from, h, CONMON_LOCAL_STATUS_INVALID_STATE);
            return;
        }
        // The response is sent before boxMessage, so a client sees its send acknowledged before
        // the REPLY_INFO status it caused.
        if (h.opcode == CONMON_LOCAL_OPCODE_SEND_MESSAGE) {
            conmon_local_send_message_t m;
            if (conmon_local_read_send_message(msg, len, &m) == AUD_SUCCESS) {
                Sent s{m.channel_type, QString::fromUtf8(m.target_name),
                       QByteArray(reinterpret_cast<const char*>(m.head->vendor.data), 8),
                       QByteArray(reinterpret_cast<const char*>(m.body), m.body_size)};
                sends.append(s);
                if (wantsAnswer && holding)
                    held.push_back({from, h});
                else if (wantsAnswer)
                    answer(from, h, CONMON_LOCAL_STATUS_RESPONSE);
                if (m.channel_type == CONMON_CHANNEL_TYPE_CONTROL)
                    boxMessage(s.target, s.body);
                return;
            }
        }
        // Other opcodes, such as subscribe, and Send Message requests that fail to parse get a
        // plain success response.
        if (wantsAnswer)
            answer(from, h, CONMON_LOCAL_STATUS_RESPONSE);
    }

    void serve()
    {
        std::vector<uint8_t> buffer(CONMON_LOCAL_BUFFER_SIZE);
        while (!quit) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            // A failed poll, for example one interrupted by a signal, is simply tried again.
            if (::poll(fds, 2, -1) < 0)
                continue;
            // A stop wake takes priority, so datagrams still queued when stop is called are not
            // handled.
            if (fds[1].revents)
                break;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            // MSG_DONTWAIT keeps a wake with no datagram waiting from blocking the worker, and so
            // from blocking stop.
            const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            // A marker is counted only when the datagram is exactly 12 bytes with matching
            // content. It never reaches handle.
            if (n == ssize_t(sizeof kMarker) && std::memcmp(buffer.data(), kMarker, sizeof kMarker) == 0)
                ++markersSeen;
            else if (n > 0)
                handle(from, buffer.data(), size_t(n));
        }
    }

    int fd = -1;
    int stopFd = -1;
    quint16 boundPort = 0;
    std::atomic<bool> quit{false};
    // This is atomic because the test thread sets it while the worker reads it. Requests from
    // unknown clients are rejected until it is switched off.
    std::atomic<bool> rejectUnknown{true};
    static constexpr char kMarker[12] = {'k', 'o', 'r', 'v', 'e', 'l', '-', 'm', 'a', 'r', 'k', 0};
    std::atomic<unsigned> markersSent{0};
    std::atomic<unsigned> markersSeen{0};
    std::thread worker;
    std::mutex mutex;
    // clients, boxes, sends, requests, statusSeq, holding and held are guarded by mutex.
    std::vector<Client> clients;
    QMap<QString, Box> boxes;
    QList<Sent> sends;
    QMap<uint16_t, int> requests;
    uint16_t statusSeq = 0;
    bool holding = false;
    std::vector<std::pair<sockaddr_in, conmon_local_header_t>> held;
};

#endif
