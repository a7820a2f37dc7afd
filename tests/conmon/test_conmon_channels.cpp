// The client's own channels (SERIAL multicast, METERING unicast) on a private loopback network.
#include "conmon_test_support.h"

#include <QtTest>
#include <cstdlib>
#include <net/if.h>

namespace {

// One monitoring delivery as ChannelRig::onMessage records it. The body is copied out of the
// client's buffer, so the entry stays valid after the callback has returned.
struct Delivery {
    conmon_channel_type_t type;
    conmon_channel_direction_t direction;
    uint16_t seqnum;
    QByteArray body;
};

// A client with a chosen set of channels, a fake clock, captured logs and a scripted server for
// its local connection. The client's context points at the rig, so the static callbacks find it
// through of(). The rig must therefore stay at one address for as long as the client lives.
struct ChannelRig {
    aud_env_t* env = nullptr;
    conmon_client_t* client = nullptr;
    ScriptedServer server;
    FakeClock clock;
    LogCapture log;
    QList<Delivery> deliveries;
    QList<aud_error_t> responses;

    // channels is a bit mask indexed by channel type, such as kSerial. Only the METERING, SERIAL
    // and VENDOR_BROADCAST bits are read, and any other bit is ignored. meteringPort and batch are
    // passed to the config unchanged. meteringOnSystemChosenPort shows that port 0 ends up as a
    // port the system picks.
    explicit ChannelRig(uint32_t channels, uint16_t meteringPort = 0, uint32_t batch = 0)
    {
        aud_env_setup(&env);
        aud_env_set_log_level(env, AUD_LOG_VERBOSE);
        aud_env_set_log_hook(env, LogCapture::hook, &log);
        // The log hook and time source are installed before the client exists. This lets channel
        // set-up messages logged during creation ("initialising channel as ...") be captured, and
        // lets duplicate timing follow FakeClock from the first datagram.
        aud_env_set_time_source(env, FakeClock::read, &clock);
        conmon_client_config_t config;
        conmon_client_config_init(&config, "KorvelEx");
        config.server_port = server.port;
        for (conmon_channel_type_t t : {CONMON_CHANNEL_TYPE_METERING, CONMON_CHANNEL_TYPE_SERIAL,
                                        CONMON_CHANNEL_TYPE_VENDOR_BROADCAST})
            if (channels & (1u << t))
                conmon_client_config_enable_channel(&config, t, 1);
        conmon_client_config_set_metering_port(&config, meteringPort);
        conmon_client_config_set_metering_batch(&config, batch);
        // The creation result is stored rather than checked, because QtTest checks cannot stop a
        // constructor. connect() compares it first, and vendorBroadcastWithoutGroupSendsNothing
        // checks it directly.
        created = conmon_client_new_config(env, &client, &config);
        if (client)
            conmon_client_set_context(client, this);
    }
    ~ChannelRig()
    {
        if (client)
            conmon_client_delete(client);
        aud_env_release(env);
    }
    // Holds AUD_ERR_SYSTEM until the constructor body assigns the real creation result, because
    // member initialisers run before that body.
    aud_error_t created = AUD_ERR_SYSTEM;

    static ChannelRig* of(conmon_client_t* c)
    {
        return static_cast<ChannelRig*>(conmon_client_get_context(c));
    }
    // Collects every completion result. connect() empties the list afterwards, so tests see only
    // the answers to their own requests.
    static void onResponse(conmon_client_t* c, conmon_client_request_id_t, aud_error_t r)
    {
        of(c)->responses << r;
    }
    // The seqnum comes from the message head, so tests can check the channel's own counter on
    // delivered messages.
    static void onMessage(conmon_client_t* c, conmon_channel_type_t type,
                          conmon_channel_direction_t direction, const conmon_message_head_t* head,
                          const uint8_t* body)
    {
        of(c)->deliveries.append({type, direction, conmon_message_head_get_seqnum(head),
                                  QByteArray(reinterpret_cast<const char*>(body),
                                             conmon_message_head_get_body_size(head))});
    }

    // Uses the helper's connect info but moves its first network onto the loopback interface. The
    // channel sockets then join the group and send on lo, where the test sockets listen.
    void connect()
    {
        conmon_local_connect_info_t info = loopbackConnectInfo("Host-PC");
        info.networks.networks[0].interface_index = if_nametoindex("lo");
        connect(info);
    }
    void connect(const conmon_local_connect_info_t& info)
    {
        // A failed QCOMPARE or QVERIFY here returns from this helper only. QtTest still records
        // the failure, but the calling test goes on.
        QCOMPARE(created, AUD_SUCCESS);
        QCOMPARE(conmon_client_connect(client, onResponse, nullptr), AUD_SUCCESS);
        QByteArray c = server.receive();
        QVERIFY(!c.isEmpty());
        uint16_t size = 0;
        // The reply echoes the Connect's seqnum, read as a little-endian word at offset 4 of the
        // request header, and is written at protocol version 0x1503.
        conmon_local_write_connect_response(server.out, sizeof server.out, 0x1503, le16(c, 4),
                                            &info, &size);
        server.sendRaw(server.out, size);
        QVERIFY(waitReadable(client));
        QCOMPARE(conmon_client_process(client), AUD_SUCCESS);
        QCOMPARE(conmon_client_state(client), CONMON_CLIENT_CONNECTED);
        // Clears the connect completion so that later response counts start from zero.
        responses.clear();
    }

    // Waits (bounded) for any of the client's sockets and processes once.
    void pump(int timeoutMs = 500)
    {
        fd_set fds;
        FD_ZERO(&fds);
        int maxFd = -1;
        conmon_client_get_fds(client, &fds, &maxFd);
        timeval tv{0, timeoutMs * 1000};
        // The select result is ignored. process runs once whether a socket became readable or the
        // wait ran out, so a test that expects nothing still gets one processing pass. The default
        // 500 ms becomes 500000 µs.
        select(maxFd + 1, &fds, nullptr, nullptr, &tv);
        conmon_client_process(client);
    }
};

// Creates an IPv4 UDP socket bound on all addresses to port, where 0 lets the system choose. With
// reuse, SO_REUSEADDR and SO_REUSEPORT let it share the serial port that the client's channel
// socket also binds. IP_PKTINFO makes recvmsg report each datagram's destination address.
// Multicast this socket sends leaves through the loopback interface. None of these calls has its
// result checked.
int udpSocket(uint16_t port, bool reuse)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (reuse) {
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    return s;
}

void sendTo(int s, const char* ip, uint16_t port, const QByteArray& d)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    sendto(s, d.constData(), size_t(d.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Receives one datagram (bounded wait) with its destination address.
QByteArray receiveWithDestination(int s, QString* destination, int timeoutMs = 1000)
{
    // Returns an empty array when nothing arrives within timeoutMs. In that case *destination is
    // left untouched.
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return QByteArray();
    char buf[2048];
    char control[256];
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = recvmsg(s, &mh, 0);
    // Walks the ancillary data for IP_PKTINFO. Its ipi_addr is the datagram's header destination,
    // so a group send reads as the group address and a unicast send as 127.0.0.1. destination is
    // written only if such a record is present.
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            // Copied with memcpy rather than cast, because CMSG_DATA need not be aligned for
            // in_pktinfo.
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            char ip[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &pi.ipi_addr, ip, sizeof ip);
            *destination = QString::fromLatin1(ip);
        }
    // A failed recvmsg returns an empty array, the same as a timeout.
    return n > 0 ? QByteArray(buf, int(n)) : QByteArray();
}

// Builds a message of class 0xFFFF whose source device id differs between calls only in its last
// byte, with process id 2. Two calls with the same seq and deviceLast give the same source and
// seqnum, which is exactly what duplicateFilter resends.
QByteArray conmonMessage(uint16_t seq, uint8_t deviceLast, const QByteArray& body)
{
    conmon_instance_id_t src{};
    src.device_id.data[0] = 0x00;
    src.device_id.data[7] = deviceLast;
    src.process_id = 2;
    conmon_vendor_id_t v;
    std::memcpy(v.data, "Brenmoor", 8);
    uint8_t m[CONMON_MESSAGE_MAX_SIZE];
    size_t size = 0;
    conmon_message_write(m, sizeof m, 0xFFFF, seq, &src, &v, body.constData(),
                         uint16_t(body.size()), &size);
    return QByteArray(reinterpret_cast<const char*>(m), int(size));
}

// These masks use the layout ChannelRig's constructor reads: one bit per channel type, shifted by
// the type's value.
const uint32_t kSerial = 1u << CONMON_CHANNEL_TYPE_SERIAL;
const uint32_t kMetering = 1u << CONMON_CHANNEL_TYPE_METERING;

// Runs a command of the namespace's own set-up (ip ...); true on success.
bool sh(const QByteArray& command)
{
    // std::system returns the shell's status, which is 0 only when the command exited 0. A chain
    // joined with && therefore fails if any step fails.
    return std::system(command.constData()) == 0;
}

// Whether the interface has joined the group (hex as /proc/net/igmp writes it).
bool igmpJoined(const QByteArray& device, const QByteArray& groupHex)
{
    // In /proc/net/igmp, a line starting with a digit opens an interface block, and its second
    // word is the device name. Tab-indented lines below it list that interface's groups, with the
    // group as the first word in hex. current keeps the device of the latest block, so a group
    // matches only under the named interface.
    QFile f("/proc/net/igmp");
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QByteArray current;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        // Blank lines are skipped, including the empty piece after the final newline.
        if (line.isEmpty() || words.isEmpty())
            continue;
        if (line[0] >= '0' && line[0] <= '9')
            current = words.value(1);
        else if (line[0] == '\t' && current == device && words[0] == groupHex)
            return true;
    }
    return false;
}

// Bytes waiting in the receive queue of the UDP socket bound to port, as /proc/net/udp says.
long udpReceiveQueue(uint16_t port)
{
    QFile f("/proc/net/udp");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // Local addresses in /proc/net/udp look like ADDR:PORT in upper-case hex, so port 8080 becomes
    // ":1F90". Matching only the suffix accepts the port on any local address.
    const QByteArray local =
        QByteArray(":") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        // words[4] is "tx_queue:rx_queue", and the part after the colon is the receive queue in
        // hex. The header line's second word carries no ":PORT" suffix, so it never matches. -1
        // means no socket was found or the file could not be read.
        if (words.size() > 4 && words[1].endsWith(local))
            return words[4].split(':').value(1).toLong(nullptr, 16);
    }
    return -1;
}

// Spins until condition() is true, yielding the thread on each pass, and returns false once
// timeoutMs has passed (20 s by default). The condition is evaluated again on every pass, so it
// may store a side result, as receiveBatchLimit does.
template <typename F> bool waitFor(F condition, int timeoutMs = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QThread::yieldCurrentThread();
    }
    return true;
}
} // namespace

class TestConmonChannels : public QObject {
    Q_OBJECT
private slots:
    // These tests add and delete interfaces with ip and join multicast groups. They therefore run
    // only when KORVEL_NETNS is set, which marks a private network namespace; otherwise every test
    // in the class is skipped.
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("KORVEL_NETNS"))
            QSKIP("multicast tests run only inside a private network namespace (scripts/netns-run)");
    }

    // With no channel bit set, the connected client exposes exactly one descriptor: its local
    // socket to the server, which is also maxFd.
    void defaultConfigurationHasNoChannels()
    {
        ChannelRig rig(0);
        rig.connect();
        fd_set fds;
        FD_ZERO(&fds);
        int maxFd = -1;
        QCOMPARE(conmon_client_get_fds(rig.client, &fds, &maxFd), AUD_SUCCESS);
        int count = 0;
        // Counts the set bits from 0 to maxFd. Bits above maxFd would not be seen, but the maxFd
        // comparison below covers that.
        for (int fd = 0; fd <= maxFd; ++fd)
            count += FD_ISSET(fd, &fds) ? 1 : 0;
        QCOMPARE(count, 1);
        QCOMPARE(maxFd, conmon_client_get_socket(rig.client));
    }

    void serialSendsToGroupWithOwnSeqnums()
    {
        // The socket mode of the channel is logged when the client is created, before any
        // connection.
        ChannelRig rig(kSerial);
        QVERIFY(rig.log.contains("initialising channel as REMOTE_MULTICAST"));
        // The receiver binds the serial port with reuse next to the client's own socket and joins
        // the group on loopback, so it sees every group send the client makes.
        int receiver = udpSocket(CONMON_CLIENT_SERIAL_PORT, true);
        ip_mreq m{};
        inet_pton(AF_INET, CONMON_CLIENT_SERIAL_GROUP, &m.imr_multiaddr);
        m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(setsockopt(receiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
        // Group membership and the outgoing multicast interface are set up during connect, on the
        // connect info's network 0.
        rig.connect();
        QVERIFY(rig.log.contains("Added multicast membership"));
        QVERIFY(rig.log.contains("Set multicast interface for tx multicast socket on network 0"));

        // registering SERIAL sends nothing to the server: the channel carries it
        conmon_client_request_id_t id = reinterpret_cast<conmon_client_request_id_t>(1);
        // id starts non-null so the check below can show that the call overwrote it with nullptr.
        // No request is tracked, because registering SERIAL sends nothing to the server.
        QCOMPARE(conmon_client_register_monitoring_messages(rig.client, ChannelRig::onResponse,
                                                            &id, CONMON_CHANNEL_TYPE_SERIAL,
                                                            CONMON_CHANNEL_DIRECTION_TX,
                                                            ChannelRig::onMessage),
                 AUD_SUCCESS);
        QVERIFY(id == nullptr);
        QVERIFY(rig.server.receive(50).isEmpty());

        conmon_vendor_id_t v;
        std::memcpy(v.data, "Brenmoor", 8);
        const conmon_instance_id_t self = *conmon_client_get_instance_id(rig.client);
        // Each send goes straight out on the channel socket. The head layout is: class at 0, total
        // size at 2 (24 + body, e.g. 32 for "serial-0"), seqnum at 4, the client's process id at
        // 6, device id at 8..15, vendor id at 16..23, and body from 24. All 16-bit fields are
        // big-endian.
        for (int i = 0; i < 2; ++i) {
            QByteArray body = QByteArray("serial-") + QByteArray::number(i);
            id = reinterpret_cast<conmon_client_request_id_t>(1);
            QCOMPARE(conmon_client_send_monitoring_message(
                         rig.client, ChannelRig::onResponse, &id, CONMON_CHANNEL_TYPE_SERIAL,
                         0x1234, &v, reinterpret_cast<const uint8_t*>(body.constData()),
                         uint16_t(body.size())),
                     AUD_SUCCESS);
            // A channel send completes at once with no server round trip, so again no request id
            // is handed out.
            QVERIFY(id == nullptr);
            QString destination;
            QByteArray got = receiveWithDestination(receiver, &destination);
            QCOMPARE(destination, QString(CONMON_CLIENT_SERIAL_GROUP));
            QCOMPARE(got.size(), 24 + body.size());
            QCOMPARE(be16(got, 0), uint16_t(0x1234));
            QCOMPARE(be16(got, 2), uint16_t(24 + body.size()));
            QCOMPARE(be16(got, 4), uint16_t(i)); // the channel's own counter: 0, then 1
            QCOMPARE(be16(got, 6), self.process_id);
            QCOMPARE(got.mid(8, 8), QByteArray(reinterpret_cast<const char*>(self.device_id.data), 8));
            QCOMPARE(got.mid(16, 8), QByteArray("Brenmoor"));
            QCOMPARE(got.mid(24), body);
            // A second datagram within 50 ms would mean the message had gone out on more than one
            // network.
            QVERIFY(receiveWithDestination(receiver, &destination, 50).isEmpty()); // one network
        }
        // The server has still received nothing after two channel sends.
        QVERIFY(rig.server.receive(50).isEmpty());
        // our own messages come back over loopback as tx
        rig.pump();
        // One pump is enough for both. The client's socket receives its own two group sends over
        // loopback and delivers them as TX in send order, with seqnums 0 and 1.
        QCOMPARE(rig.deliveries.size(), 2);
        QCOMPARE(rig.deliveries[0].direction, CONMON_CHANNEL_DIRECTION_TX);
        QCOMPARE(rig.deliveries[1].seqnum, uint16_t(1));
        close(receiver);
    }

    // The same source and seqnum is dropped within the window and accepted again after it. The
    // third send comes only 1.5 s after the dropped copy and is still delivered. So the suppressed
    // copy did not restart the window; the window is timed from the first delivery.
    void duplicateFilter()
    {
        ChannelRig rig(kSerial);
        rig.connect();
        conmon_client_register_monitoring_messages(rig.client, nullptr, nullptr,
                                                   CONMON_CHANNEL_TYPE_SERIAL,
                                                   CONMON_CHANNEL_DIRECTION_RX,
                                                   ChannelRig::onMessage);
        // The sender uses an ephemeral port. Its multicast leaves through loopback, where the
        // client's serial socket holds the group membership.
        int sender = udpSocket(0, false);
        QByteArray msg = conmonMessage(7, 0x55, "dup");
        sendTo(sender, CONMON_CLIENT_SERIAL_GROUP, CONMON_CLIENT_SERIAL_PORT, msg);
        rig.pump();
        // The first copy counts as new and arrives as RX with its body intact.
        QCOMPARE(rig.deliveries.size(), 1);
        QCOMPARE(rig.deliveries[0].direction, CONMON_CHANNEL_DIRECTION_RX);
        QCOMPARE(rig.deliveries[0].body, QByteArray("dup"));

        rig.clock.advanceMs(1500); // within 2 s: a duplicate
        sendTo(sender, CONMON_CLIENT_SERIAL_GROUP, CONMON_CLIENT_SERIAL_PORT, msg);
        rig.pump();
        QCOMPARE(rig.deliveries.size(), 1);
        QVERIFY(rig.log.contains("finished (duplicate message)"));

        rig.clock.advanceMs(1500); // 3 s after the first: new again
        sendTo(sender, CONMON_CLIENT_SERIAL_GROUP, CONMON_CLIENT_SERIAL_PORT, msg);
        rig.pump();
        QCOMPARE(rig.deliveries.size(), 2);

        // another seqnum from the same source is never a duplicate
        sendTo(sender, CONMON_CLIENT_SERIAL_GROUP, CONMON_CLIENT_SERIAL_PORT,
               conmonMessage(8, 0x55, "next"));
        rig.pump();
        // Seqnum 8 from the same source is a new message, so the delivery count goes up to three.
        QCOMPARE(rig.deliveries.size(), 3);
        close(sender);
    }

    // Three bad datagrams arrive on the serial socket: one too short, one whose declared size is
    // wrong, and one unicast. Each is logged and dropped, and the socket keeps delivering
    // afterwards.
    void malformedAndMisdirectedDatagramsAreDropped()
    {
        ChannelRig rig(kSerial);
        rig.connect();
        conmon_client_register_monitoring_messages(rig.client, nullptr, nullptr,
                                                   CONMON_CHANNEL_TYPE_SERIAL,
                                                   CONMON_CHANNEL_DIRECTION_RX,
                                                   ChannelRig::onMessage);
        int sender = udpSocket(0, false);
        // 20 bytes is less than the 24-byte message head.
        sendTo(sender, CONMON_CLIENT_SERIAL_GROUP, CONMON_CLIENT_SERIAL_PORT, QByteArray(20, 'x'));
        rig.pump();
        QVERIFY(rig.log.contains("receved invalid message: size 20 < conmon message head size 24"));

        // A 24-byte head plus a 76-byte body gives 100 bytes. Bytes 2..3 are the big-endian size
        // field, here rewritten to 0x00C8 = 200, so the declared size no longer matches the
        // datagram.
        QByteArray wrongSize = conmonMessage(9, 0x56, QByteArray(76, 'y')); // 100 bytes
        wrongSize[2] = char(0);
        wrongSize[3] = char(200);
        sendTo(sender, CONMON_CLIENT_SERIAL_GROUP, CONMON_CLIENT_SERIAL_PORT, wrongSize);
        rig.pump();
        QVERIFY(rig.log.contains("receved invalid message: size 100 != expected size 200"));

        sendTo(sender, "127.0.0.1", CONMON_CLIENT_SERIAL_PORT, conmonMessage(10, 0x57, "uni"));
        rig.pump();
        QVERIFY(rig.log.contains("(serial): ignoring unexpected unicast message"));
        // None of the three rejected datagrams reached the RX callback.
        QVERIFY(rig.deliveries.isEmpty());

        // and a good one still gets through afterwards
        sendTo(sender, CONMON_CLIENT_SERIAL_GROUP, CONMON_CLIENT_SERIAL_PORT,
               conmonMessage(11, 0x57, "ok"));
        rig.pump();
        // After three drops the socket still delivers, and exactly once, for the good message.
        QCOMPARE(rig.deliveries.size(), 1);
        close(sender);
    }

    // METERING is opened in REMOTE_ANYCAST mode on a port the system chooses. That port is what
    // the client advertises to the server, and it is also where unicast messages are received.
    void meteringOnSystemChosenPort()
    {
        ChannelRig rig(kMetering, 0);
        QVERIFY(rig.log.contains("initialising channel as REMOTE_ANYCAST"));
        rig.connect();
        QCOMPARE(conmon_client_register_monitoring_messages(rig.client, ChannelRig::onResponse,
                                                            nullptr, CONMON_CHANNEL_TYPE_METERING,
                                                            CONMON_CHANNEL_DIRECTION_RX,
                                                            ChannelRig::onMessage),
                 AUD_SUCCESS);
        QByteArray reg = rig.server.receive();
        // Registering METERING sends a 16-byte request. The channel type is at offset 10, and the
        // port the metering socket actually got is at offset 14; it is never 0.
        QCOMPARE(reg.size(), 16);
        QCOMPARE(le16(reg, 10), uint16_t(CONMON_CHANNEL_TYPE_METERING));
        const uint16_t port = le16(reg, 14);
        QVERIFY(port != 0);
        QCOMPARE(conmon_client_subscribe(rig.client, ChannelRig::onResponse, nullptr,
                                         CONMON_CHANNEL_TYPE_METERING, "Box"),
                 AUD_SUCCESS);
        // Subscribe carries the same port, at offset 12 of its request.
        QCOMPARE(le16(rig.server.receive(), 12), port);

        // the advertised port is the one that receives
        int sender = udpSocket(0, false);
        // A unicast datagram to the advertised port is delivered as METERING with its body intact.
        sendTo(sender, "127.0.0.1", port, conmonMessage(1, 0x60, "levels"));
        rig.pump();
        QCOMPARE(rig.deliveries.size(), 1);
        QCOMPARE(rig.deliveries[0].type, CONMON_CHANNEL_TYPE_METERING);
        QCOMPARE(rig.deliveries[0].body, QByteArray("levels"));
        close(sender);
    }

    // Once tx metering is enabled and the server lists a subscriber with an address, a METERING
    // send goes unicast to that address instead of a group.
    void meteringGoesToSubscribers()
    {
        ChannelRig rig(kMetering, 0);
        rig.connect();
        // Enabling tx metering is an ordinary server request; its single answer completes it.
        QCOMPARE(conmon_client_set_tx_metering_enabled(rig.client, ChannelRig::onResponse, nullptr,
                                                       1),
                 AUD_SUCCESS);
        QByteArray enable = rig.server.receive();
        QCOMPARE(le16(enable, 6), uint16_t(CONMON_LOCAL_OPCODE_ENABLE_TX_METERING));
        rig.server.respond(0x1503, le16(enable, 4), CONMON_LOCAL_OPCODE_ENABLE_TX_METERING,
                           CONMON_LOCAL_STATUS_RESPONSE);
        rig.pump();
        QCOMPARE(rig.responses.size(), 1);

        // getsockname reveals the subscriber's ephemeral port, which the record below advertises.
        int subscriber = udpSocket(0, false);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(subscriber, reinterpret_cast<sockaddr*>(&a), &len);
        conmon_subscription_record_t rec;
        std::memset(&rec, 0, sizeof rec);
        // Only the addresses flag is set, so the record tells where to send but carries no
        // instance id.
        rec.flags = CONMON_SUBSCRIPTION_FLAG_ADDRESSES;
        rec.channel_type = CONMON_CHANNEL_TYPE_METERING;
        std::strcpy(rec.device_name, "Meter-Box");
        rec.address_count = 1;
        rec.address_valid_mask = 1;
        rec.addresses[0].address = htonl(INADDR_LOOPBACK);
        // The record holds the port in host order, hence ntohs on the bound address.
        rec.addresses[0].port = ntohs(a.sin_port);
        uint16_t size = 0;
        // A Subscriptions Changed event for the TX direction lists who receives this client's
        // metering. pump() processes it; this must happen before the send.
        conmon_local_write_subscription_list(rig.server.out, sizeof rig.server.out, 0x1503, 0,
                                             CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED,
                                             CONMON_LOCAL_STATUS_EVENT, CONMON_CHANNEL_DIRECTION_TX,
                                             &rec, 1, &size);
        rig.server.sendRaw(rig.server.out, size);
        rig.pump();

        conmon_vendor_id_t v;
        std::memcpy(v.data, "Brenmoor", 8);
        const uint8_t body[3] = {1, 2, 3};
        QCOMPARE(conmon_client_send_monitoring_message(rig.client, nullptr, nullptr,
                                                       CONMON_CHANNEL_TYPE_METERING, 1, &v, body,
                                                       3),
                 AUD_SUCCESS);
        // 24-byte head + 3-byte body = 27 bytes. The seqnum is 0 because this is the channel's
        // first send, and the destination is the listed unicast address.
        QString destination;
        QByteArray got = receiveWithDestination(subscriber, &destination);
        QCOMPARE(got.size(), 27);
        QCOMPARE(be16(got, 4), uint16_t(0));
        QCOMPARE(destination, QString("127.0.0.1"));
        close(subscriber);
    }

    void membershipFollowsItsInterface_data()
    {
        QTest::addColumn<bool>("byEvent");
        QTest::newRow("noticed by get_fds") << false;
        QTest::newRow("noticed on Networks Changed") << true;
    }
    // Both rows remove the interface address and then restore it. The client must drop the group
    // when the address goes and rejoin when it returns, whether it notices through the periodic
    // interface check in get_fds or through a Networks Changed event.
    void membershipFollowsItsInterface()
    {
        QFETCH(bool, byEvent);
        QVERIFY(sh("ip link add kvc0 type veth peer name kvc1 && ip link set kvc1 up && "
                   "ip link set kvc0 up && ip addr add 10.77.0.1/24 dev kvc0"));
        // Deleting one end of a veth pair removes both. The destructor runs on every return from
        // this point, including failed QVERIFYs.
        struct Cleanup {
            ~Cleanup() { sh("ip link del kvc0 2>/dev/null"); }
        } cleanup;
        ChannelRig rig(kSerial);
        conmon_local_connect_info_t info = loopbackConnectInfo("Host-PC");
        conmon_network_t& net = info.networks.networks[0];
        // The interface index comes from the name, and the address is given in network byte order.
        net.interface_index = if_nametoindex("kvc0");
        net.address = htonl(0x0A4D0001); // 10.77.0.1
        rig.connect(info);
        // Membership is read from the kernel's own table, not from the client.
        QVERIFY(igmpJoined("kvc0", "E80000E0")); // 224.0.0.232

        // speed seeds the link speed that the byEvent path increments on each notice.
        int speed = int(net.link_speed);
        auto notice = [&] {
            // Raising the link speed makes the list differ from the stored one. events() shows
            // that an unchanged Networks Changed is ignored.
            if (byEvent) { // the server still reports the network, with news of some other kind
                net.link_speed = uint32_t(++speed);
                uint16_t size = 0;
                conmon_local_write_networks_changed(rig.server.out, sizeof rig.server.out, 0x1503,
                                                    0, &info.networks, &size);
                rig.server.sendRaw(rig.server.out, size);
                QVERIFY(waitReadable(rig.client));
                QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS);
            } else {
                // get_fds is called only for its side effect of re-checking interfaces once the
                // clock has moved a full second.
                rig.clock.advanceMs(1000); // get_fds looks at the interfaces once a second
                fd_set fds;
                FD_ZERO(&fds);
                int maxFd = -1;
                QCOMPARE(conmon_client_get_fds(rig.client, &fds, &maxFd), AUD_SUCCESS);
            }
        };
        // Without the address the client must drop the group cleanly and log that
        // re-initialisation failed.
        QVERIFY(sh("ip addr del 10.77.0.1/24 dev kvc0"));
        notice();
        QVERIFY(!igmpJoined("kvc0", "E80000E0"));
        QVERIFY(rig.log.contains("(serial/0): dropped multicast membership"));
        QVERIFY(!rig.log.contains("Error dropping membership"));
        QVERIFY(rig.log.contains("Error initialising interfaces"));

        // With the address back the group is joined again. "Added multicast membership" is now
        // logged twice: once at connect and once here.
        QVERIFY(sh("ip addr add 10.77.0.1/24 dev kvc0"));
        notice();
        QVERIFY(igmpJoined("kvc0", "E80000E0"));
        QCOMPARE(rig.log.count("(serial/0): Added multicast membership"), 2);
    }

    // With a batch of 2, each process call reads at most two datagrams from the metering socket.
    // Five queued datagrams therefore take three calls.
    void receiveBatchLimit()
    {
        ChannelRig rig(kMetering, 0, 2);
        rig.connect();
        QCOMPARE(conmon_client_register_monitoring_messages(
                     rig.client, nullptr, nullptr, CONMON_CHANNEL_TYPE_METERING,
                     CONMON_CHANNEL_DIRECTION_RX, ChannelRig::onMessage),
                 AUD_SUCCESS);
        // The metering port is read from the Register request at offset 14, as in
        // meteringOnSystemChosenPort.
        const uint16_t port = le16(rig.server.receive(), 14);
        QVERIFY(port != 0);
        int sender = udpSocket(0, false);
        sendTo(sender, "127.0.0.1", port, conmonMessage(1, 0x61, "m"));
        // one records the receive-queue size of a single datagram. The kernel counts more than the
        // payload per datagram, so the wait below scales by this amount instead of the message
        // size. Identical messages make each one cost the same.
        long one = 0;
        QVERIFY(waitFor([&] { return (one = udpReceiveQueue(port)) > 0; }));
        for (uint16_t seq = 2; seq <= 5; ++seq)
            sendTo(sender, "127.0.0.1", port, conmonMessage(seq, 0x61, "m"));
        // Waits until all five datagrams are queued, so the first process call sees the full
        // backlog.
        QVERIFY(waitFor([&] { return udpReceiveQueue(port) >= 5 * one; }));
        // five waiting: two per pass
        for (int expected : {2, 4, 5}) {
            // Two, two, then the one left over give totals of 2, 4 and 5.
            QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS);
            QCOMPARE(rig.deliveries.size(), expected);
        }
        close(sender);
    }

    void vendorBroadcastWithoutGroupSendsNothing()
    {
        // VENDOR_BROADCAST is enabled, but this config sets no group for it.
        ChannelRig rig(1u << CONMON_CHANNEL_TYPE_VENDOR_BROADCAST);
        QCOMPARE(rig.created, AUD_SUCCESS);
        rig.connect();
        conmon_vendor_id_t v;
        std::memcpy(v.data, "Brenmoor", 8);
        const uint8_t body[1] = {1};
        // Creation and connect succeed, but a send on the channel returns AUD_ERR_NOTINITIALISED.
        QCOMPARE(conmon_client_send_monitoring_message(rig.client, nullptr, nullptr,
                                                       CONMON_CHANNEL_TYPE_VENDOR_BROADCAST, 1, &v,
                                                       body, 1),
                 AUD_ERR_NOTINITIALISED);
    }
};

QTEST_APPLESS_MAIN(TestConmonChannels)
#include "test_conmon_channels.moc"
