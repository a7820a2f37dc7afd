// The ConMon client against a scripted local server: every datagram is checked byte for byte.
#include "conmon_client_private.h"
#include "conmon_test_support.h"

#include <QtTest>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>

namespace {

// One completion as Rig::onResponse records it: the request id handed out and the result.
struct Response {
    conmon_client_request_id_t id;
    aud_error_t result;
};

// One delivery, with the 24-byte head and the body copied out of the client's buffer so they
// outlive the callback.
struct Received {
    conmon_channel_type_t type;
    conmon_channel_direction_t direction;
    QByteArray head;
    QByteArray body;
    QString nameDuring; // device_name_for_instance_id of the source, asked inside the callback
};

// One client in its own environment, talking to its own scripted server.
struct Rig {
    aud_env_t* env = nullptr;
    conmon_client_t* client = nullptr;
    ScriptedServer server;
    FakeClock clock;
    LogCapture log;
    QList<Response> responses;
    QList<Received> messages;
    QList<Received> controls;
    // Each counter is incremented by its matching notification callback, so a test can check how
    // often that notification fired.
    int networksChanged = 0;
    int nameChanged = 0;
    int domainChanged = 0;
    int stateChanged = 0;
    int socketsChanged = 0;
    // Event flags in arrival order; a test may check the last one or scan them all.
    QList<uint32_t> events;
    QStringList subscriptionChanges;
    // Filled by conmon_client_connect with the id that the Connect's response later carries.
    conmon_client_request_id_t connectId = nullptr;

    // If a config is given it is used and name is ignored. With fakeTime false the env keeps its
    // own clock. The server port is set right after creation, before any connect. Every
    // notification callback is installed here, while response, message and control callbacks are
    // passed per request.
    explicit Rig(const char* name = "KorvelEx", const conmon_client_config_t* config = nullptr,
                 bool fakeTime = true)
    {
        aud_env_setup(&env);
        aud_env_set_log_level(env, AUD_LOG_VERBOSE);
        aud_env_set_log_hook(env, LogCapture::hook, &log);
        if (fakeTime)
            aud_env_set_time_source(env, FakeClock::read, &clock);
        if (config)
            conmon_client_new_config(env, &client, config);
        else
            conmon_client_new(env, &client, name);
        // The client's context is this Rig, so the rig must not move while the client exists.
        conmon_client_set_context(client, this);
        conmon_client_set_server_port(client, server.port);
        conmon_client_set_networks_changed_callback(client, onNetworks);
        conmon_client_set_dante_device_name_changed_callback(client, onName);
        conmon_client_set_dns_domain_name_changed_callback(client, onDomain);
        conmon_client_set_connection_state_changed_callback(client, onState);
        conmon_client_set_sockets_changed_callback(client, onSockets);
        conmon_client_set_subscriptions_changed_callback(client, onSubscriptions);
        conmon_client_set_event_callback(client, onEvent);
    }
    // A test that deleted the client itself sets client to nullptr. The delete here is then
    // refused with AUD_ERR_INVALIDPARAMETER, as nullArguments shows.
    ~Rig()
    {
        conmon_client_delete(client);
        aud_env_release(env);
    }

    static Rig* of(conmon_client_t* c) { return static_cast<Rig*>(conmon_client_get_context(c)); }
    static void onResponse(conmon_client_t* c, conmon_client_request_id_t id, aud_error_t r)
    {
        of(c)->responses.append({id, r});
    }
    static void onNetworks(conmon_client_t* c) { of(c)->networksChanged++; }
    static void onName(conmon_client_t* c) { of(c)->nameChanged++; }
    static void onDomain(conmon_client_t* c) { of(c)->domainChanged++; }
    static void onState(conmon_client_t* c) { of(c)->stateChanged++; }
    static void onSockets(conmon_client_t* c) { of(c)->socketsChanged++; }
    // The event carries its client, so the rig is found the same way as in the other callbacks.
    static void onEvent(const conmon_client_event_t* e) { of(e->client)->events << e->flags; }
    // Records the device name of each changed entry, in the order the client passes them.
    static void onSubscriptions(conmon_client_t* c, unsigned n,
                                const conmon_client_subscription_t* const* changes)
    {
        for (unsigned i = 0; i < n; ++i)
            of(c)->subscriptionChanges << QString::fromUtf8(
                conmon_client_subscription_get_device_name(changes[i]));
    }
    // The source's name is looked up inside the callback. A name learned from a Named Channel
    // Message is known only while its callback runs (see events()).
    static void onMessage(conmon_client_t* c, conmon_channel_type_t type,
                          conmon_channel_direction_t direction, const conmon_message_head_t* head,
                          const uint8_t* body)
    {
        conmon_instance_id_t source;
        conmon_message_head_get_instance_id(head, &source);
        const char* name = conmon_client_device_name_for_instance_id(c, &source);
        of(c)->messages.append(
            {type, direction,
             QByteArray(reinterpret_cast<const char*>(head), CONMON_MESSAGE_HEAD_SIZE),
             QByteArray(reinterpret_cast<const char*>(body),
                        conmon_message_head_get_body_size(head)),
             name ? QString::fromUtf8(name) : QString()});
    }
    static void onControl(conmon_client_t* c, const conmon_message_head_t* head,
                          const uint8_t* body)
    {
        of(c)->controls.append(
            {CONMON_CHANNEL_TYPE_CONTROL, CONMON_CHANNEL_DIRECTION_RX,
             QByteArray(reinterpret_cast<const char*>(head), CONMON_MESSAGE_HEAD_SIZE),
             QByteArray(reinterpret_cast<const char*>(body),
                        conmon_message_head_get_body_size(head)),
             QString()});
    }

    // Processes one datagram the server has sent.
    void processOne()
    {
        // Waits for the client's socket to become readable, then processes once. A failure returns
        // from this helper only.
        QVERIFY(waitReadable(client));
        QCOMPARE(conmon_client_process(client), AUD_SUCCESS);
    }

    // Answers a Connect request. The reply echoes the request's seqnum from offset 4 and is
    // written in the layout for vers, which may differ from the version the request used.
    void answerConnect(const QByteArray& request, uint16_t vers = 0x1503,
                       const char* deviceName = "Host-PC")
    {
        conmon_local_connect_info_t info = loopbackConnectInfo(deviceName);
        uint16_t size = 0;
        QCOMPARE(conmon_local_write_connect_response(server.out, sizeof server.out, vers,
                                                     le16(request, 4), &info, &size),
                 AUD_SUCCESS);
        server.sendRaw(server.out, size);
    }

    // Manual connect answered at 0x1503.
    void connect()
    {
        // A 44-byte request is the 0x1503 Connect: a 10-byte header, a 32-byte name field and one
        // 16-bit word at offset 42. After one successful completion the response list is emptied.
        QCOMPARE(conmon_client_connect(client, onResponse, &connectId), AUD_SUCCESS);
        QByteArray c = server.receive();
        QCOMPARE(c.size(), 44);
        answerConnect(c);
        processOne();
        QCOMPARE(conmon_client_state(client), CONMON_CLIENT_CONNECTED);
        QCOMPARE(responses.size(), 1);
        QCOMPARE(responses[0].result, AUD_SUCCESS);
        responses.clear();
    }

    // Sends an event built by write(buf, capacity, &size) and processes it.
    template <typename W> void event(W write)
    {
        // write receives the server's buffer and its capacity and reports the size written. A
        // builder error fails the check before anything is sent.
        uint16_t size = 0;
        QCOMPARE(write(server.out, sizeof server.out, &size), AUD_SUCCESS);
        server.sendRaw(server.out, size);
        processOne();
    }
};

// Builds expected datagrams field by field, independently of the codec under test.
struct Bytes {
    QByteArray d;
    Bytes& u8(int v)
    {
        d.append(char(v));
        return *this;
    }
    // le16 writes the low byte first, so 0x1503 becomes 03 15; be16 writes 15 03. le32 is two le16
    // halves, low half first.
    Bytes& le16(int v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
    Bytes& be16(int v) { return u8((v >> 8) & 0xFF).u8(v & 0xFF); }
    Bytes& le32(uint32_t v) { return le16(int(v & 0xFFFF)).le16(int(v >> 16)); }
    // Cuts or zero-pads t to exactly field bytes: "Box" in 32 becomes 3 bytes followed by 29
    // zeros. A text at least field bytes long leaves no terminator.
    Bytes& text(const QByteArray& t, int field)
    {
        QByteArray f = t.left(field);
        f.append(QByteArray(field - f.size(), '\0'));
        d.append(f);
        return *this;
    }
    Bytes& seq(std::initializer_list<int> values)
    {
        for (int v : values)
            u8(v);
        return *this;
    }
    Bytes& zeros(int n)
    {
        d.append(QByteArray(n, '\0'));
        return *this;
    }
    Bytes& raw(const QByteArray& r)
    {
        d.append(r);
        return *this;
    }
    // The 10-byte local header, all words little-endian: version at 0, total size at 2, seqnum at
    // 4, opcode at 6 and status at 8. These are the offsets le16() reads throughout the tests.
    Bytes& header(int vers, int size, int seqnum, int opcode, int status = 0)
    {
        return le16(vers).le16(size).le16(seqnum).le16(opcode).le16(status);
    }
};

// Zero-fills first, then copies at most 8 bytes. A shorter id therefore ends in zeros, while an
// 8-character id fills the field with no terminator.
conmon_vendor_id_t vendor(const char* v)
{
    conmon_vendor_id_t id;
    std::memset(id.data, 0, 8);
    std::memcpy(id.data, v, std::min<size_t>(8, std::strlen(v)));
    return id;
}

// 20 distinct bytes from 'A' to 'T', so any shifted or cut body shows up in a hex comparison.
QByteArray body20()
{
    QByteArray b;
    for (int i = 0; i < 20; ++i)
        b.append(char(0x41 + i));
    return b;
}

const uint8_t* u8p(const QByteArray& b)
{
    return reinterpret_cast<const uint8_t*>(b.constData());
}

// Builds a message with the codec itself. Events use it when the layout is not what is being
// checked; the golden tests write their messages by hand instead.
QByteArray conmonMessage(uint16_t cls, uint16_t seq, const conmon_instance_id_t& src,
                         const char* vend, const QByteArray& body)
{
    uint8_t m[CONMON_MESSAGE_MAX_SIZE];
    size_t size = 0;
    conmon_vendor_id_t v = vendor(vend);
    conmon_message_write(m, sizeof m, cls, seq, &src, &v, body.constData(), uint16_t(body.size()),
                         &size);
    return QByteArray(reinterpret_cast<const char*>(m), int(size));
}

// Device ids share seven bytes and differ only in last. instance(0x02, 1) and instance(0x02, 99)
// are one device with two processes, which events() relies on.
conmon_instance_id_t instance(uint8_t last, uint16_t process)
{
    conmon_instance_id_t id;
    const uint8_t dev[8] = {0x00, 0x1D, 0xC1, 0xAB, 0xCD, 0xEF, 0x00, last};
    std::memcpy(id.device_id.data, dev, 8);
    id.process_id = process;
    return id;
}

// Occupies every descriptor below the first one at or above FD_SETSIZE, which is left free for
// the next socket().
struct LowDescriptorsTaken {
    QList<int> fds;
    rlimit saved{};
    bool ok = false;
    // Sets ok and returns early when the hard limit cannot reach FD_SETSIZE + 64. Otherwise it
    // raises the soft limit and opens /dev/null repeatedly. Each open takes the lowest free
    // descriptor, so every hole below FD_SETSIZE is filled first. With FD_SETSIZE 1024, everything
    // up to 1023 ends up held, and 1024 is opened and closed again, so the next socket() gets
    // 1024.
    LowDescriptorsTaken()
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit raised = saved;
        if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < rlim_t(FD_SETSIZE + 64))
            return;
        raised.rlim_cur = rlim_t(FD_SETSIZE + 64);
        if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
            return;
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            if (fd >= FD_SETSIZE) {
                ::close(fd);
                ok = true;
                return;
            }
            fds << fd;
        }
    }
    // Freeing the held descriptors lets later sockets land low again. The destructor also restores
    // the saved limit.
    void release()
    {
        for (int fd : fds)
            ::close(fd);
        fds.clear();
    }
    ~LowDescriptorsTaken()
    {
        release();
        setrlimit(RLIMIT_NOFILE, &saved);
    }
};

// A byte-wise comparison with a zeroed set, so a bit anywhere in the set counts, not only bits up
// to some maxFd.
bool fdSetIsEmpty(const fd_set& set)
{
    fd_set empty;
    FD_ZERO(&empty);
    return std::memcmp(&set, &empty, sizeof set) == 0;
}

// Deletes the client from inside the named callback and counts every callback after that.
struct DeleteProbe {
    // where names the callback that deletes the client. calls lists the callbacks seen up to the
    // deletion, and callsAfter counts any callbacks that arrive after it.
    Rig* rig = nullptr;
    QByteArray where;
    bool deleted = false;
    aud_error_t deleteResult = AUD_ERR_SYSTEM;
    int callsAfter = 0;
    QList<QByteArray> calls;
};
// The probe callbacks receive only the client, so the probe is reached through this global. It is
// set for one test and cleared right after processing.
DeleteProbe* g_probe = nullptr;

// After deletion, every further call only increments callsAfter and never touches the client. On
// the named callback, the client is deleted from inside that callback and rig->client is set to
// nullptr, so the Rig destructor does not delete it a second time.
void probeCall(conmon_client_t* c, const char* where)
{
    DeleteProbe* p = g_probe;
    if (p->deleted) {
        ++p->callsAfter;
        return;
    }
    p->calls << where;
    if (p->where == where) {
        p->deleted = true;
        p->deleteResult = conmon_client_delete(c);
        p->rig->client = nullptr;
    }
}

void probeResponse(conmon_client_t* c, conmon_client_request_id_t, aud_error_t)
{
    probeCall(c, "response");
}
void probeEvent(const conmon_client_event_t* e)
{
    probeCall(e->client, "event");
}
void probeState(conmon_client_t* c)
{
    probeCall(c, "state");
}
void probeSockets(conmon_client_t* c)
{
    probeCall(c, "sockets");
}
void probeMessage(conmon_client_t* c, conmon_channel_type_t, conmon_channel_direction_t,
                  const conmon_message_head_t*, const uint8_t*)
{
    probeCall(c, "message");
}

// Passed only to show that registering CONTROL as a monitoring channel is refused. Any call to it
// fails the test.
void neverCalled(conmon_client_t*, conmon_channel_type_t, conmon_channel_direction_t,
                 const conmon_message_head_t*, const uint8_t*)
{
    QFAIL("a monitoring callback for CONTROL was called");
}

// Box-0 through Box-95 give the 96 distinct names that fill the subscription table.
QByteArray boxName(int i)
{
    return "Box-" + QByteArray::number(i);
}

// ---- Golden vectors: written by hand from the documented layouts, not with the codec. ----

const uint8_t kGoldenDevice[8] = {0x00, 0x1D, 0xC1, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};

// One 36-byte network record (the newer layout); n picks distinct values.
QByteArray network36(int n, int padTo = 36)
{
    // Field sizes 4+4+2+6+4+4+4+4+4 add up to 36. n shifts every value, so records 0 and 1 differ
    // in every field. A padTo above 36 appends zeros (40 adds 4), so the client must step by the
    // advertised record size.
    Bytes b;
    b.le32(uint32_t(40 + n))                           // interface index
        .le32(uint32_t(0xA0B0C0D0 + n))                // kept, not interpreted
        .le16(n == 0 ? 1 : 0)                          // link flags
        .seq({0x02, 0x11, 0x22, 0x33, 0x44, 0x50 + n}) // MAC
        .le32(uint32_t(1000 * (n + 1)))                // link speed
        .seq({10, 0, n, 7})                            // address, network order
        .seq({255, 255, 255, 0})                       // netmask
        .seq({10, 0, n, 254})                          // gateway
        .seq({9, 9, 9, 9 + n});                        // DNS server
    b.zeros(padTo - b.d.size());
    return b.d;
}

// One 88-byte network record (before 0x1200).
QByteArray network88(int n)
{
    // 64 unread filler bytes, then the fields at the listed offsets: 64+4+6+2+4+4+4 = 88. This
    // layout has no reserved, gateway or DNS field.
    Bytes b;
    b.raw(QByteArray(64, char(0xAA)))                  // not read
        .le32(uint32_t(40 + n))                        // interface index at 64
        .seq({0x02, 0x11, 0x22, 0x33, 0x44, 0x50 + n}) // MAC at 68
        .le16(n == 0 ? 1 : 0)                          // link flags at 74
        .le32(uint32_t(1000 * (n + 1)))                // link speed at 76
        .seq({10, 0, n, 7})                            // address at 80
        .seq({255, 255, 255, 0});                      // netmask at 84
    return b.d;
}

// Address bytes {10,0,n,7} in network order equal htonl(10<<24 | n<<8 | 7); n = 1 gives 10.0.1.7.
// Old records carry no reserved, gateway or DNS field, so those must read as 0.
void checkNetwork(const conmon_network_t& net, int n, bool old)
{
    QCOMPARE(net.interface_index, uint32_t(40 + n));
    QCOMPARE(net.reserved, old ? 0u : uint32_t(0xA0B0C0D0 + n));
    QCOMPARE(net.link_flags, uint16_t(n == 0 ? 1 : 0));
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, uint8_t(0x50 + n)};
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(net.mac), 6),
             QByteArray(reinterpret_cast<const char*>(mac), 6));
    QCOMPARE(net.link_speed, uint32_t(1000 * (n + 1)));
    QCOMPARE(net.address, htonl((10u << 24) | (uint32_t(n) << 8) | 7u));
    QCOMPARE(net.netmask, htonl(0xFFFFFF00u));
    QCOMPARE(net.gateway, old ? 0u : htonl((10u << 24) | (uint32_t(n) << 8) | 254u));
    QCOMPARE(net.dns_server, old ? 0u : htonl(0x09090900u | uint32_t(9 + n)));
}

// A whole Connect response for vers (two networks).
QByteArray connectResponseBytes(int vers, int seqnum, int recordOffset, int recordSize)
{
    // Old layout: size 56 + 2*88 = 232. The records follow directly after the count word at 54,
    // and the reply has no flags, domain or server version.
    Bytes b;
    if (vers < 0x1200) {
        b.header(vers, 56 + 88 * 2, seqnum, 0x0100, 1)
            .seq({0xEE, 0xEE})                                                // 10..11: not read
            .text("Old-Host", 32)                                             // name at 12
            .raw(QByteArray(reinterpret_cast<const char*>(kGoldenDevice), 8)) // id at 44
            .le16(0x0304)
            .le16(2) // count at 54
            .raw(network88(0))
            .raw(network88(1));
        return b.d;
    }
    // New layout: flags at 10, name at 12, domain at 44, device id at 300, process id at 308,
    // count at 310, record size at 312, record offset at 314, version bytes at 316..319 and build
    // at 320..323, ending at 324. The size word is recordOffset + 2*recordSize, for example 324 +
    // 72 = 396.
    b.header(vers, recordOffset + recordSize * 2, seqnum, 0x0100, 1)
        .le16(0x0001)                                                     // server flags
        .text("Host-PC", 32)                                              // at 12
        .text("studio.example", 256)                                      // at 44
        .raw(QByteArray(reinterpret_cast<const char*>(kGoldenDevice), 8)) // id at 300
        .le16(0x0304)
        .le16(2)            // count at 310
        .le16(recordSize)   // at 312
        .le16(recordOffset) // at 314
        .seq({4, 2})        // server version at 316
        .le16(7)
        .le32(99); // build at 320
    // The zero gap up to recordOffset is empty for 324 and 8 bytes for 332. Each record is then
    // padded to recordSize.
    b.zeros(recordOffset - b.d.size());
    b.raw(network36(0, recordSize)).raw(network36(1, recordSize));
    return b.d;
}

// A 72-byte subscription record (48 before 0x1100).
QByteArray subscriptionRecord(int vers)
{
    // The 48-byte prefix holds: flags at 0, channel type at 2, name at 4..35, device id at 36..43,
    // process id at 44 and status at 46.
    Bytes b;
    b.le16(0x0003) // instance id and addresses present
        .le16(CONMON_CHANNEL_TYPE_STATUS)
        .text("Box-7", 32)
        .raw(QByteArray(reinterpret_cast<const char*>(kGoldenDevice), 8)) // id at 36
        .le16(0x0009)
        .le16(0x0011); // status "unicast" at 46
    // From 0x1100 a 24-byte tail follows: port, two mask bytes, address count and valid mask, then
    // two 8-byte entries. Each entry is a network-order address, a little-endian port and 2 zero
    // bytes, for 72 bytes in all.
    if (vers < 0x1100)
        return b.d;
    b.le16(4321)           // port at 48
        .seq({0x03, 0x01}) // connection masks at 50, 51
        .le16(2)           // address count at 52, valid mask at 54
        .le16(0x0003)
        .seq({10, 0, 0, 7})
        .le16(5000)
        .zeros(2)
        .seq({10, 0, 1, 7})
        .le16(5001)
        .zeros(2);
    return b.d;
}
} // namespace

class TestConmonClient : public QObject {
    Q_OBJECT
private slots:
    // A manual Connect is answered at 0x1503, and the client fills in its connection data from the
    // reply.
    void connectAt1503()
    {
        Rig rig;
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_NO_CONNECTION);
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, &rig.connectId), AUD_SUCCESS);
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTING);
        QVERIFY(conmon_client_get_socket(rig.client) >= 0);
        QByteArray c = rig.server.receive();
        // Connect takes seqnum 1. In manual mode the word at offset 42 is 0; auto-connect puts 10
        // there (see connectInWrongStates).
        QByteArray expect = Bytes().header(0x1503, 44, 1, 0x0100).text("KorvelEx", 32).le16(0).d;
        QCOMPARE(c.toHex(), expect.toHex());
        // No event loop was given to the env, so the application drives the sockets itself; every
        // test here does so through conmon_client_process.
        QVERIFY(rig.log.contains("No event loop in env, assuming application is managing sockets"));

        rig.answerConnect(c);
        rig.processOne();
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
        QCOMPARE(rig.responses.size(), 1);
        QCOMPARE(rig.responses[0].result, AUD_SUCCESS);
        // The completion carries the same id that connect wrote into connectId.
        QCOMPARE(rig.responses[0].id, rig.connectId);
        QCOMPARE(QByteArray(conmon_client_get_dante_device_name(rig.client)),
                 QByteArray("Host-PC"));
        // Build 345 and one network are what the helper's connect info supplies.
        QCOMPARE(conmon_client_get_server_version(rig.client)->build, 345u);
        QCOMPARE(conmon_client_get_networks(rig.client)->num_networks, uint16_t(1));
        QVERIFY(rig.log.contains("conmon_client_local_to_state_inner(conmon_client_local_connect_"
                                 "inner): NO_CONNECTION->CONNECTING (Connecting)"));
        QVERIFY(rig.log.contains("CONNECTING->CONNECTED (manual connection completed)"));
        // manual mode: no state callback, but the event tells of the connection
        QCOMPARE(rig.stateChanged, 0);
        QVERIFY(!rig.events.isEmpty());
        QCOMPARE(rig.events.last() & 0x38u, 0x38u);
    }

    // An INVALID_SIZE reply at 0x1300 makes the client drop to that version. It sends no
    // completion for the first attempt, and reports only the final outcome.
    void versionFallbackTo1300()
    {
        Rig rig;
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr), AUD_SUCCESS);
        QByteArray c = rig.server.receive();
        QCOMPARE(c.size(), 44);
        rig.server.respond(0x1300, le16(c, 4), 0x0100, CONMON_LOCAL_STATUS_INVALID_SIZE);
        rig.processOne();
        QByteArray again = rig.server.receive();
        // The 0x1300 Connect is 19 bytes: a 10-byte header, then the 8-character name and its
        // terminator with no fixed 32-byte field. It takes a new seqnum, 2.
        QByteArray expect = Bytes().header(0x1300, 19, 2, 0x0100).raw("KorvelEx").u8(0).d;
        QCOMPARE(again.toHex(), expect.toHex());
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTING);
        QVERIFY(rig.responses.isEmpty());

        rig.answerConnect(again, 0x1300);
        rig.processOne();
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
        QCOMPARE(rig.responses.size(), 1);
        QCOMPARE(rig.responses[0].result, AUD_SUCCESS);
        QCOMPARE(conmon_client_get_protocol_version(rig.client), uint16_t(0x1300));
        // Replies below 0x1400 carry no server version, so build reads 0 (compare
        // goldenConnectResponse).
        QCOMPARE(conmon_client_get_server_version(rig.client)->build, 0u);
        // later requests use the lower version's layout
        QCOMPARE(conmon_client_register_monitoring_messages(rig.client, Rig::onResponse, nullptr,
                                                            CONMON_CHANNEL_TYPE_STATUS,
                                                            CONMON_CHANNEL_DIRECTION_RX,
                                                            Rig::onMessage),
                 AUD_SUCCESS);
        // The Register request goes out with a 0x1300 header and seqnum 3.
        QCOMPARE(rig.server.receive().toHex(),
                 Bytes().header(0x1300, 16, 3, 0x0300).le16(2).le16(1).le16(0).d.toHex());
    }

    // Any other error status completes the Connect with the mapped error, here INVALID_STATE
    // becoming AUD_ERR_INVALIDSTATE. A manual connection stays CONNECTING, unlike the auto case in
    // autoConnectRefusedByStatus.
    void connectErrorStatusManual()
    {
        Rig rig;
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr), AUD_SUCCESS);
        QByteArray c = rig.server.receive();
        rig.server.respond(0x1503, le16(c, 4), 0x0100, CONMON_LOCAL_STATUS_INVALID_STATE);
        rig.processOne();
        QCOMPARE(rig.responses.size(), 1);
        QCOMPARE(rig.responses[0].result, AUD_ERR_INVALIDSTATE);
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTING);
    }

    // Requests take seqnums 2 to 10 in call order, after the Connect's 1. Each expected request is
    // written out byte by byte.
    void requestLayouts()
    {
        Rig rig;
        rig.connect();
        QCOMPARE(conmon_client_register_monitoring_messages(rig.client, Rig::onResponse, nullptr,
                                                            CONMON_CHANNEL_TYPE_STATUS,
                                                            CONMON_CHANNEL_DIRECTION_RX,
                                                            Rig::onMessage),
                 AUD_SUCCESS);
        // The Register body is the channel type, the direction and a zero word. STATUS/RX gives 2,
        // 1, 0 here, CONTROL/RX gives 0, 1, 0 below, and BROADCAST/TX later gives 3, 0, 0.
        QCOMPARE(rig.server.receive().toHex(),
                 Bytes().header(0x1503, 16, 2, 0x0300).le16(2).le16(1).le16(0).d.toHex());

        conmon_client_request_id_t sub = nullptr;
        QCOMPARE(conmon_client_subscribe_global(rig.client, Rig::onResponse, &sub,
                                                CONMON_CHANNEL_TYPE_STATUS),
                 AUD_SUCCESS);
        // sub started out null, so a non-null value shows that a tracked request writes its id
        // out.
        QVERIFY(sub);
        // 25 bytes: header + type + zero word + an empty name as a single zero byte + 10 zero
        // bytes. The unsubscribe for "Box" further down is 28 bytes, because the name is sent at
        // its own length and not padded.
        QCOMPARE(rig.server.receive().toHex(),
                 Bytes().header(0x1503, 25, 3, 0x0310).le16(2).le16(0).u8(0).zeros(10).d.toHex());

        conmon_vendor_id_t v = vendor("Brenmoor");
        QByteArray body = body20();
        // The timeout {1, 0} appears as the 32-bit pair 1, 0, after the first zero word of the
        // body.
        aud_utime_t timeout{1, 0};
        QCOMPARE(conmon_client_send_control_message(rig.client, Rig::onResponse, nullptr, "Box",
                                                    0xFFFF, &v, u8p(body), 20, &timeout),
                 AUD_SUCCESS);
        // The head the client builds has class, size 24 + 20 = 44, seqnum 0 and an all-zero
        // source, then the vendor id, all big-endian like every message head.
        QByteArray head = Bytes().be16(0xFFFF).be16(44).be16(0).be16(0).zeros(8).raw("Brenmoor").d;
        // 96 = 10 + 2 + 4 + 4 + a 32-byte target name + a 24-byte head + a 20-byte body.
        QCOMPARE(rig.server.receive().toHex(), Bytes()
                                                   .header(0x1503, 96, 4, 0x0400)
                                                   .le16(0)
                                                   .le32(1)
                                                   .le32(0)
                                                   .text("Box", 32)
                                                   .raw(head)
                                                   .raw(body)
                                                   .d.toHex());

        QCOMPARE(conmon_client_send_monitoring_message(rig.client, Rig::onResponse, nullptr,
                                                       CONMON_CHANNEL_TYPE_LOCAL, 0xFFFF, &v,
                                                       u8p(body), 20),
                 AUD_SUCCESS);
        // Monitoring on LOCAL is 56 = 10 + a channel type word + the 44-byte message, with no
        // target name and no timeout.
        QCOMPARE(rig.server.receive().toHex(),
                 Bytes().header(0x1503, 56, 5, 0x0400).le16(4).raw(head).raw(body).d.toHex());

        QCOMPARE(conmon_client_register_control_messages(rig.client, Rig::onResponse, nullptr,
                                                         Rig::onControl),
                 AUD_SUCCESS);
        QCOMPARE(rig.server.receive().toHex(),
                 Bytes().header(0x1503, 16, 6, 0x0300).le16(0).le16(1).le16(0).d.toHex());
        QCOMPARE(conmon_client_set_dante_device_name(rig.client, Rig::onResponse, nullptr, "Desk"),
                 AUD_SUCCESS);
        // Set Device Name is 42 = 10 + a 32-byte name field.
        QCOMPARE(rig.server.receive().toHex(),
                 Bytes().header(0x1503, 42, 7, 0x0200).text("Desk", 32).d.toHex());
        QCOMPARE(conmon_client_set_remote_control_allowed(rig.client, Rig::onResponse, nullptr, 1),
                 AUD_SUCCESS);
        QCOMPARE(rig.server.receive().toHex(), Bytes().header(0x1503, 12, 8, 0x0210).le16(1).d.toHex());
        QCOMPARE(conmon_client_unsubscribe(rig.client, Rig::onResponse, nullptr,
                                           CONMON_CHANNEL_TYPE_STATUS, "Box"),
                 AUD_SUCCESS);
        QCOMPARE(rig.server.receive().toHex(),
                 Bytes().header(0x1503, 28, 9, 0x0311).le16(2).le16(0).raw("Box").u8(0).zeros(10).d.toHex());
        // untracked: no callback and no request id
        QCOMPARE(conmon_client_send_noop(rig.client, nullptr, nullptr), AUD_SUCCESS);
        // The noop is a bare 10-byte header on seqnum 10.
        QCOMPARE(rig.server.receive().toHex(), Bytes().header(0x1503, 10, 10, 0x0000).d.toHex());
        // Eight entries are tracked: the eight calls above that passed a callback, on seqnums 2 to
        // 9. The untracked noop adds no entry.
        QCOMPARE(rig.client->req_count, 8u);

        // the answer to the Set Dante Device Name request carries the name now in force
        uint16_t size = 0;
        conmon_local_write_device_name_message(rig.server.out, sizeof rig.server.out, 0x1503, 7,
                                               0x0200, CONMON_LOCAL_STATUS_RESPONSE, "Desk", &size);
        rig.server.sendRaw(rig.server.out, size);
        rig.processOne();
        // The stored name comes from the response body. Exactly one completion is reported, for
        // seqnum 7.
        QCOMPARE(QByteArray(conmon_client_get_dante_device_name(rig.client)), QByteArray("Desk"));
        QCOMPARE(rig.responses.size(), 1);
        QCOMPARE(rig.responses[0].result, AUD_SUCCESS);
    }

    // When the server flags include NO_RESPONSE, a request sent without a callback carries 0xF000
    // in the status word at offset 8. A request with a callback keeps 0 there, so its answer still
    // comes back.
    void untrackedRequestsAskForNoResponseWhenServerHonoursIt()
    {
        Rig rig;
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr), AUD_SUCCESS);
        QByteArray c = rig.server.receive();
        conmon_local_connect_info_t info = loopbackConnectInfo("Host-PC");
        info.server_flags = CONMON_LOCAL_SERVER_FLAG_NO_RESPONSE;
        uint16_t size = 0;
        conmon_local_write_connect_response(rig.server.out, sizeof rig.server.out, 0x1503,
                                            le16(c, 4), &info, &size);
        rig.server.sendRaw(rig.server.out, size);
        rig.processOne();
        QCOMPARE(conmon_client_subscribe_global(rig.client, nullptr, nullptr,
                                                CONMON_CHANNEL_TYPE_STATUS),
                 AUD_SUCCESS);
        // No callback and no id were given, so the status word asks for no answer.
        QCOMPARE(le16(rig.server.receive(), 8), uint16_t(0xF000));
        QCOMPARE(conmon_client_subscribe_global(rig.client, Rig::onResponse, nullptr,
                                                CONMON_CHANNEL_TYPE_STATUS),
                 AUD_SUCCESS);
        QCOMPARE(le16(rig.server.receive(), 8), uint16_t(0));
    }

    void sequenceNumbersWrapToOne()
    {
        Rig rig;
        rig.connect(); // the Connect took seqnum 1
        int wrong = 0;
        // Connect used seqnum 1, so noop k expects k+1 up to 65535. k = 65535 gives 65536 - 65535
        // = 1, and k = 65536 gives 2, so 0 is skipped on the wrap. Mismatches are counted and
        // checked once at the end.
        for (int k = 1; k <= 65536; ++k) {
            conmon_client_send_noop(rig.client, nullptr, nullptr);
            int n = rig.server.receiveRaw(1000);
            uint16_t expected = uint16_t(k + 1 <= 65535 ? k + 1 : k + 1 - 65535);
            if (n != 10 || conmon_local_get_u16(rig.server.buf + 4) != expected)
                ++wrong;
            if (k == 65535)
                QCOMPARE(conmon_local_get_u16(rig.server.buf + 4), uint16_t(1));
        }
        QCOMPARE(wrong, 0);
    }

    // The default table holds ten tracked requests. The eleventh returns AUD_ERR_NOBUFS before
    // anything is sent.
    void eleventhTrackedRequestHasNoBuffer()
    {
        Rig rig;
        rig.connect();
        conmon_vendor_id_t v = vendor("Brenmoor");
        QByteArray body = body20();
        conmon_client_request_id_t ids[10];
        QList<uint16_t> seqnums;
        for (auto& id : ids) {
            QCOMPARE(conmon_client_send_control_message(rig.client, Rig::onResponse, &id, "Box",
                                                        0xFFFF, &v, u8p(body), 20, nullptr),
                     AUD_SUCCESS);
            seqnums << le16(rig.server.receive(), 4);
        }
        // A send without an id is still tracked because it has a callback, so it needs a table
        // entry too.
        QCOMPARE(conmon_client_send_control_message(rig.client, Rig::onResponse, nullptr, "Box",
                                                    0xFFFF, &v, u8p(body), 20, nullptr),
                 AUD_ERR_NOBUFS);
        QVERIFY(rig.server.receive(50).isEmpty());
        // an answer frees its entry
        rig.server.respond(0x1503, seqnums[2], 0x0400, CONMON_LOCAL_STATUS_NOT_FOUND);
        rig.processOne();
        // Even an error answer (NOT_FOUND) completes its entry, found by seqnum. It reports that
        // entry's id and frees the slot for the next send.
        QCOMPARE(rig.responses.size(), 1);
        QCOMPARE(rig.responses[0].id, ids[2]);
        QCOMPARE(rig.responses[0].result, AUD_ERR_NOTFOUND);
        QCOMPARE(conmon_client_send_control_message(rig.client, Rig::onResponse, nullptr, "Box",
                                                    0xFFFF, &v, u8p(body), 20, nullptr),
                 AUD_SUCCESS);
    }

    // result is an int so rows can hold either 0 or an aud_error_t value.
    void bodySizes_data()
    {
        QTest::addColumn<bool>("control");
        QTest::addColumn<QByteArray>("vendorId");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("result");
        for (bool control : {true, false}) {
            const char* kind = control ? "control" : "monitoring";
            // 1448 is the largest body (see get_max_body_size) and 1449 is refused as truncated.
            // With the second vendor id, 7 body bytes are refused as too small and 8 are accepted.
            // The first vendor id accepts a 1-byte body.
            QTest::addRow("%s 1448", kind) << control << QByteArray("Brenmoor") << 1448 << 0;
            QTest::addRow("%s 1449", kind)
                << control << QByteArray("Brenmoor") << 1449 << int(AUD_ERR_TRUNCATED);
            QTest::addRow("%s Tarvenor 7", kind)
                << control << QByteArray("Tarvenor") << 7 << int(AUD_ERR_MSGSIZE);
            QTest::addRow("%s Tarvenor 8", kind) << control << QByteArray("Tarvenor") << 8 << 0;
            QTest::addRow("%s other 1", kind) << control << QByteArray("Brenmoor") << 1 << 0;
        }
    }
    void bodySizes()
    {
        QFETCH(bool, control);
        QFETCH(QByteArray, vendorId);
        QFETCH(int, size);
        QFETCH(int, result);
        Rig rig;
        rig.connect();
        conmon_vendor_id_t v = vendor(vendorId.constData());
        QByteArray body(size, 'b');
        aud_error_t r =
            control ? conmon_client_send_control_message(rig.client, Rig::onResponse, nullptr,
                                                         "Box", 0xFFFF, &v, u8p(body),
                                                         uint16_t(size), nullptr)
                    : conmon_client_send_monitoring_message(rig.client, Rig::onResponse, nullptr,
                                                            CONMON_CHANNEL_TYPE_BROADCAST, 0xFFFF,
                                                            &v, u8p(body), uint16_t(size));
        QCOMPARE(int(r), result);
        // Waits only 50 ms when nothing should arrive, and the full second otherwise.
        QByteArray sent = rig.server.receive(result ? 50 : 1000);
        if (result) {
            QVERIFY(sent.isEmpty());
        } else {
            // Control adds 76 = 10 + 2 + 4 + 4 + 32 + 24, and monitoring adds 36 = 10 + 2 + 24.
            // The body always comes last.
            QCOMPARE(sent.size(), (control ? 76 : 36) + size);
            QCOMPARE(sent.right(size), body);
        }
        // The monitoring log line also names the channel type number, which is 3 for BROADCAST.
        if (result == AUD_ERR_MSGSIZE)
            QVERIFY(rig.log.contains(control ? "message (body) size too small 7"
                                             : "message (body) size too small 7 channel type 3"));
    }

    // A client made with conmon_client_new has no SERIAL, METERING or VENDOR_BROADCAST channel, so
    // send, register and subscribe on those return AUD_ERR_NOTINITIALISED. KEEPALIVE is refused as
    // an invalid parameter instead.
    void channelTypeNotEnabled()
    {
        Rig rig;
        rig.connect();
        conmon_vendor_id_t v = vendor("Brenmoor");
        uint8_t body[4] = {1, 2, 3, 4};
        QCOMPARE(conmon_client_send_monitoring_message(rig.client, Rig::onResponse, nullptr,
                                                       CONMON_CHANNEL_TYPE_SERIAL, 0xFFFF, &v,
                                                       body, 4),
                 AUD_ERR_NOTINITIALISED);
        QVERIFY(rig.log.contains("conmon_client_send_monitoring_message: not initialised"));
        QCOMPARE(conmon_client_register_monitoring_messages(rig.client, Rig::onResponse, nullptr,
                                                            CONMON_CHANNEL_TYPE_METERING,
                                                            CONMON_CHANNEL_DIRECTION_RX,
                                                            Rig::onMessage),
                 AUD_ERR_NOTINITIALISED);
        QCOMPARE(conmon_client_subscribe(rig.client, Rig::onResponse, nullptr,
                                         CONMON_CHANNEL_TYPE_VENDOR_BROADCAST, "Box"),
                 AUD_ERR_NOTINITIALISED);
        // control and keepalive are enabled types but cannot be sent as monitoring
        QCOMPARE(conmon_client_send_monitoring_message(rig.client, Rig::onResponse, nullptr,
                                                       CONMON_CHANNEL_TYPE_KEEPALIVE, 0xFFFF, &v,
                                                       body, 4),
                 AUD_ERR_INVALIDPARAMETER);
        // None of the four refused calls sent anything to the server.
        QVERIFY(rig.server.receive(50).isEmpty());
    }

    // A 40-character name goes out as its first 31 characters plus a terminator, in the 32-byte
    // field at offset 10.
    void longNameSentAs31()
    {
        QByteArray name(40, 'N');
        for (int i = 0; i < 40; ++i)
            name[i] = char('a' + i % 26);
        Rig rig(name.constData());
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr), AUD_SUCCESS);
        QByteArray c = rig.server.receive();
        QCOMPARE(c.mid(10, 32), name.left(31) + QByteArray(1, '\0'));
    }

    // Three malformed answers on the pending seqnum are each logged and dropped. None of them
    // completes the request or changes the state, and the real response afterwards still does.
    void malformedMessagesAreDroppedAndRequestStaysPending()
    {
        Rig rig;
        rig.connect();
        conmon_client_request_id_t id = nullptr;
        QCOMPARE(conmon_client_register_monitoring_messages(rig.client, Rig::onResponse, &id,
                                                            CONMON_CHANNEL_TYPE_STATUS,
                                                            CONMON_CHANNEL_DIRECTION_RX,
                                                            Rig::onMessage),
                 AUD_SUCCESS);
        uint16_t seq = le16(rig.server.receive(), 4);
        // Version 0x2000 is rejected.
        rig.server.send(Bytes().header(0x2000, 10, seq, 0x0300, 1).d);
        rig.processOne();
        QVERIFY(rig.log.contains("conmon_client_process_local_message: Error validating: Invalid version!"));
        // The size word says 12, but the datagram is 10 bytes.
        rig.server.send(Bytes().header(0x1503, 12, seq, 0x0300, 1).d);
        rig.processOne();
        QVERIFY(rig.log.contains("Error validating: Invalid size!"));
        // Opcode 0x0777 is unknown to the client.
        rig.server.send(Bytes().header(0x1503, 10, seq, 0x0777, 1).d);
        rig.processOne();
        QVERIFY(rig.log.contains("Error validating: Not Supported!"));
        QVERIFY(rig.responses.isEmpty());
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
        rig.server.respond(0x1503, seq, 0x0300, CONMON_LOCAL_STATUS_RESPONSE);
        rig.processOne();
        QCOMPARE(rig.responses.size(), 1);
        QCOMPARE(rig.responses[0].id, id);
        QCOMPARE(rig.responses[0].result, AUD_SUCCESS);
    }

    // An answer whose seqnum matches no table entry is logged with its seqnum and opcode, and is
    // otherwise ignored.
    void responseWithoutRequest()
    {
        Rig rig;
        rig.connect();
        rig.server.respond(0x1503, 0x4242, 0x0300, CONMON_LOCAL_STATUS_RESPONSE);
        rig.processOne();
        QVERIFY(rig.log.contains("Unhandled response seqnum=0x4242 opcode=0x0300"));
        QVERIFY(rig.responses.isEmpty());
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
    }

    // The seqnum matches, but the answer carries Register's opcode while Subscribe's was sent. The
    // request completes with AUD_ERR_INVALIDDATA and its entry is freed, unlike with a malformed
    // datagram.
    void opcodeMismatchCompletesWithInvalidData()
    {
        Rig rig;
        rig.connect();
        conmon_client_request_id_t id = nullptr;
        QCOMPARE(conmon_client_subscribe_global(rig.client, Rig::onResponse, &id,
                                                CONMON_CHANNEL_TYPE_STATUS),
                 AUD_SUCCESS);
        uint16_t seq = le16(rig.server.receive(), 4);
        rig.server.respond(0x1503, seq, 0x0300, CONMON_LOCAL_STATUS_RESPONSE);
        rig.processOne();
        QCOMPARE(rig.responses.size(), 1);
        QCOMPARE(rig.responses[0].id, id);
        QCOMPARE(rig.responses[0].result, AUD_ERR_INVALIDDATA);
        QVERIFY(rig.log.contains(QString("Response seqnum=0x%1 has opcode 0x0300, expected 0x0310")
                                     .arg(seq, 4, 16, QChar('0'))));
        // req_count 0 shows the mismatched answer still released the entry.
        QCOMPARE(rig.client->req_count, 0u);
    }

    // The request id points into the table, which is what lets the test rewrite the entry's
    // opcode. A Connect reply on that seqnum is refused as a handle mismatch: no callback runs,
    // the entry stays, and the name "Other" is not taken.
    void connectResponseOnTableEntryIsIgnored()
    {
        Rig rig;
        rig.connect();
        conmon_client_request_id_t id = nullptr;
        QCOMPARE(conmon_client_send_noop(rig.client, Rig::onResponse, &id), AUD_SUCCESS);
        QByteArray noop = rig.server.receive();
        QVERIFY(id);
        // a table entry that (by a fault elsewhere) waits for a Connect answer
        id->opcode = CONMON_LOCAL_OPCODE_CONNECT;
        rig.answerConnect(noop, 0x1503, "Other");
        rig.processOne();
        QVERIFY(rig.log.contains("connection handle mismatch, ignoring message!"));
        QVERIFY(rig.responses.isEmpty());
        QCOMPARE(rig.client->req_count, 1u);
        QCOMPARE(QByteArray(conmon_client_get_dante_device_name(rig.client)), QByteArray("Host-PC"));
    }

    // The UDP connect and the Connect send both succeed. The refusal arrives later, when the
    // socket becomes readable. It is reported through the response callback as refused or reset
    // while process itself returns AUD_SUCCESS. The socket is then closed and the state returns to
    // NO_CONNECTION.
    void noServer()
    {
        Rig rig;
        {
            // The ScriptedServer in this block takes a free port and gives it up at the end of the
            // block, so nothing listens on that port.
            ScriptedServer gone; // take a free port and give it back
            conmon_client_set_server_port(rig.client, gone.port);
        }
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr), AUD_SUCCESS);
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTING);
        QVERIFY(waitReadable(rig.client));
        QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS);
        QCOMPARE(rig.responses.size(), 1);
        QVERIFY(rig.responses[0].result == AUD_ERR_CONNREFUSED ||
                rig.responses[0].result == AUD_ERR_CONNRESET);
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_NO_CONNECTION);
        QCOMPARE(conmon_client_get_socket(rig.client), CONMON_CLIENT_INVALID_SOCKET);
        QVERIFY(rig.log.contains("aborting connect"));
        // requests now fail at once
        QCOMPARE(conmon_client_subscribe_global(rig.client, Rig::onResponse, nullptr,
                                                CONMON_CHANNEL_TYPE_STATUS),
                 AUD_ERR_NOTCONN);
    }

    // All five getters return null until CONNECTED, including while CONNECTING, and again after
    // disconnect. The largest body is 1448 once connected.
    void gettersOnlyWhileConnected()
    {
        Rig rig;
        auto allNull = [&] {
            return !conmon_client_get_dante_device_name(rig.client) &&
                   !conmon_client_get_dns_domain_name(rig.client) &&
                   !conmon_client_get_instance_id(rig.client) &&
                   !conmon_client_get_networks(rig.client) &&
                   !conmon_client_get_server_version(rig.client);
        };
        QVERIFY(allNull());
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr), AUD_SUCCESS);
        QByteArray c = rig.server.receive();
        QVERIFY(allNull()); // CONNECTING
        rig.answerConnect(c);
        rig.processOne();
        QVERIFY(conmon_client_get_dante_device_name(rig.client) &&
                conmon_client_get_dns_domain_name(rig.client) &&
                conmon_client_get_instance_id(rig.client) &&
                conmon_client_get_networks(rig.client) &&
                conmon_client_get_server_version(rig.client));
        QCOMPARE(conmon_client_get_max_body_size(rig.client), uint16_t(1448));
        QCOMPARE(conmon_client_disconnect(rig.client), AUD_SUCCESS);
        QVERIFY(allNull());
    }

    // While CONNECTING, a second connect, a port change and auto_connect are all refused.
    // Disconnect is allowed and sends Disconnect on seqnum 2.
    void connectInWrongStates()
    {
        Rig rig;
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr), AUD_SUCCESS);
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr),
                 AUD_ERR_INVALIDSTATE);
        QVERIFY(rig.log.contains("Invalid state (Already connecting / connected)"));
        QCOMPARE(conmon_client_set_server_port(rig.client, 1), AUD_ERR_INVALIDSTATE);
        QCOMPARE(conmon_client_auto_connect(rig.client), AUD_ERR_INVALIDSTATE);
        QCOMPARE(conmon_client_disconnect(rig.client), AUD_SUCCESS);

        // The Connect on seqnum 1 is discarded. The Disconnect that follows is a bare header with
        // opcode 0x0101.
        rig.server.receive(); // the first Connect
        QCOMPARE(rig.server.receive().toHex(), Bytes().header(0x1503, 10, 2, 0x0101).d.toHex());
        // auto_connect succeeds twice in a row, yet only one Connect goes out, with 10 at offset
        // 42. A manual connect is refused while auto mode is on.
        QCOMPARE(conmon_client_auto_connect(rig.client), AUD_SUCCESS);
        QCOMPARE(conmon_client_auto_connect(rig.client), AUD_SUCCESS);
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr),
                 AUD_ERR_INVALIDSTATE);
        QVERIFY(rig.log.contains("Invalid state auto-reconnect enabled"));
        QByteArray c = rig.server.receive();
        QCOMPARE(le16(c, 42), uint16_t(10)); // keepalive announced
        QVERIFY(rig.server.receive(50).isEmpty());
    }

    // Disconnect, on seqnum 3, empties the request table without calling back and forgets the
    // STATUS/RX monitoring callback. A fresh connect afterwards works from scratch.
    void disconnectForgetsConnectionData()
    {
        Rig rig;
        rig.connect();
        conmon_client_register_monitoring_messages(rig.client, Rig::onResponse, nullptr,
                                                   CONMON_CHANNEL_TYPE_STATUS,
                                                   CONMON_CHANNEL_DIRECTION_RX, Rig::onMessage);
        rig.server.receive();
        QCOMPARE(rig.client->req_count, 1u);
        QCOMPARE(conmon_client_disconnect(rig.client), AUD_SUCCESS);
        QCOMPARE(rig.server.receive().toHex(), Bytes().header(0x1503, 10, 3, 0x0101).d.toHex());
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_NO_CONNECTION);
        QCOMPARE(rig.client->req_count, 0u);
        QVERIFY(rig.responses.isEmpty()); // released without callbacks
        // Index 1 is the RX slot of the callback that was registered above.
        QVERIFY(!rig.client->monitoring_callbacks[CONMON_CHANNEL_TYPE_STATUS][1]);
        QVERIFY(rig.log.contains("CONNECTED->NO_CONNECTION (manual connection disconnected)"));
        // and a new connection works
        rig.connect();
    }

    // In auto mode, keepalive noops go out every 3 s. With no answers the connection is dropped
    // and retried 5 s later.
    void autoConnectWithSilentServer()
    {
        Rig rig;
        QCOMPARE(conmon_client_auto_connect(rig.client), AUD_SUCCESS);
        QByteArray c = rig.server.receive();
        QCOMPARE(le16(c, 6), uint16_t(0x0100));
        rig.answerConnect(c);
        rig.processOne();
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
        QVERIFY(rig.stateChanged >= 1);
        QVERIFY(rig.log.contains("CONNECTING->CONNECTED (auto-connection completed)"));
        aud_utime_t next;
        // The next action is due 3000 ms after CONNECTED: the first keepalive.
        conmon_client_get_next_action_time(rig.client, &next);
        QCOMPARE(aud_utime_diff_ms(&next, &rig.clock.now), int64_t(3000));

        // Fake time advances 10 ms per step for 16 s. Every datagram is logged with its time since
        // CONNECTED and its opcode.
        const double t0 = rig.clock.seconds();
        QList<QPair<double, uint16_t>> seen; // (seconds after CONNECTED, opcode)
        double pendingAt = -1, connectingAt = -1;
        for (int step = 0; step < 1600; ++step) {
            rig.clock.advanceMs(10);
            conmon_client_process(rig.client);
            for (;;) {
                int n = rig.server.receiveRaw(0);
                if (n < 0)
                    break;
                seen << qMakePair(rig.clock.seconds() - t0, conmon_local_get_u16(rig.server.buf + 6));
            }
            if (pendingAt < 0 && conmon_client_state(rig.client) == CONMON_CLIENT_RECONNECT_PENDING)
                pendingAt = rig.clock.seconds() - t0;
            if (pendingAt >= 0 && connectingAt < 0 &&
                conmon_client_state(rig.client) == CONMON_CLIENT_CONNECTING)
                connectingAt = rig.clock.seconds() - t0;
        }
        // The expected sequence is noops at 3, 6 and 9 s, Disconnect at 10 s, and a new Connect at
        // 15 s. The 10 ms steps put each one within 0.1 s after its mark.
        QCOMPARE(seen.size(), 5);
        const double at[5] = {3, 6, 9, 10, 15};
        const uint16_t op[5] = {0x0000, 0x0000, 0x0000, 0x0101, 0x0100};
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(seen[i].second, op[i]);
            QVERIFY2(seen[i].first > at[i] && seen[i].first < at[i] + 0.1,
                     qPrintable(QString("datagram %1 at %2 s").arg(i).arg(seen[i].first)));
        }
        // The state turns RECONNECT_PENDING with the 10 s Disconnect and CONNECTING with the 15 s
        // Connect.
        QVERIFY(pendingAt > 10 && pendingAt < 10.1);
        QVERIFY(connectingAt > 15 && connectingAt < 15.1);
        QVERIFY(rig.log.contains("CONNECTED->RECONNECT_PENDING (auto-connection disconnected)"));
        QVERIFY(rig.log.contains("RECONNECT_PENDING->CONNECTING (Connecting)"));
    }

    // Over 30 s of fake time, every keepalive is answered at once. The connection stays up well
    // past the 10 s at which the silent case drops it.
    void autoConnectTrafficPostponesTimeout()
    {
        Rig rig;
        QCOMPARE(conmon_client_auto_connect(rig.client), AUD_SUCCESS);
        rig.answerConnect(rig.server.receive());
        rig.processOne();
        // the server answers every keepalive: the connection stays up
        for (int step = 0; step < 3000; ++step) {
            rig.clock.advanceMs(10);
            conmon_client_process(rig.client);
            int n = rig.server.receiveRaw(0);
            if (n > 0) {
                QCOMPARE(conmon_local_get_u16(rig.server.buf + 6), uint16_t(0));
                rig.server.respond(0x1503, conmon_local_get_u16(rig.server.buf + 4), 0,
                                   CONMON_LOCAL_STATUS_RESPONSE);
                rig.processOne();
                // Each keepalive answer frees the connection slot again.
                QVERIFY(!rig.client->local.connection_slot.in_use);
            }
        }
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
    }

    // In auto mode an unanswered Connect is abandoned, and the next attempt comes 5 s later.
    void autoConnectUnansweredConnect()
    {
        Rig rig;
        QCOMPARE(conmon_client_auto_connect(rig.client), AUD_SUCCESS);
        QCOMPARE(le16(rig.server.receive(), 6), uint16_t(0x0100));
        QList<QPair<double, uint16_t>> seen;
        const double t0 = rig.clock.seconds();
        for (int step = 0; step < 1000; ++step) {
            rig.clock.advanceMs(10);
            conmon_client_process(rig.client);
            while (rig.server.receiveRaw(0) >= 0)
                seen << qMakePair(rig.clock.seconds() - t0, conmon_local_get_u16(rig.server.buf + 6));
        }
        // 2 s for an answer, then Disconnect; 5 s later the next Connect
        QCOMPARE(seen.size(), 3);
        QCOMPARE(seen[0].second, uint16_t(0x0101));
        QVERIFY(seen[0].first > 2 && seen[0].first < 2.1);
        QCOMPARE(seen[1].second, uint16_t(0x0100));
        QVERIFY(seen[1].first > 7 && seen[1].first < 7.1);
        // The third datagram is the second attempt's Disconnect, at about 9 s, 2 s after its
        // Connect.
        QCOMPARE(seen[2].second, uint16_t(0x0101));
        QVERIFY(rig.log.contains("CONNECTING->RECONNECT_PENDING (auto-connection disconnected)"));
        QVERIFY(rig.stateChanged >= 3);
        // At least one event must report a change of the local connection.
        bool sawLocalChange = false;
        for (uint32_t e : rig.events)
            sawLocalChange |= (e & CONMON_CLIENT_EVENT_LOCAL_CONNECTION_CHANGED) != 0;
        QVERIFY(sawLocalChange);
    }

    // In auto mode a refusal leaves RECONNECT_PENDING with the socket closed. At 5001 ms, process
    // opens a new socket and reconnects. Disconnect from there returns to NO_CONNECTION and also
    // turns auto mode off.
    void autoConnectWithoutServerRetries()
    {
        Rig rig;
        {
            ScriptedServer gone;
            conmon_client_set_server_port(rig.client, gone.port);
        }
        QCOMPARE(conmon_client_auto_connect(rig.client), AUD_SUCCESS);
        QVERIFY(waitReadable(rig.client));
        QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS);
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_RECONNECT_PENDING);
        QCOMPARE(conmon_client_get_socket(rig.client), CONMON_CLIENT_INVALID_SOCKET);
        aud_utime_t next;
        conmon_client_get_next_action_time(rig.client, &next);
        // The retry is due 5000 ms after the refusal.
        QCOMPARE(aud_utime_diff_ms(&next, &rig.clock.now), int64_t(5000));
        rig.clock.advanceMs(5001);
        QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS);
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTING);
        QVERIFY(conmon_client_get_socket(rig.client) >= 0);
        QCOMPARE(conmon_client_disconnect(rig.client), AUD_SUCCESS);
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_NO_CONNECTION);
        QVERIFY(rig.log.contains("RECONNECT_PENDING->NO_CONNECTION (disabling auto-connection)"));
        // auto-connect is off again: a manual connect is allowed
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr), AUD_SUCCESS);
    }

    void serverLostWhileConnectedManually()
    {
        Rig rig;
        rig.connect();
        ::close(rig.server.fd); // the server goes away
        // The server's port is now free. The new, unbound socket keeps server.fd an open
        // descriptor.
        rig.server.fd = socket(AF_INET, SOCK_DGRAM, 0);
        QCOMPARE(conmon_client_send_noop(rig.client, nullptr, nullptr), AUD_SUCCESS);
        QVERIFY(waitReadable(rig.client));
        aud_error_t r = conmon_client_process(rig.client);
        // In manual mode, process returns the refusal to the caller and the connection stays
        // CONNECTED.
        QVERIFY(r == AUD_ERR_CONNREFUSED || r == AUD_ERR_CONNRESET);
        QVERIFY(rig.log.contains("Error reading local socket"));
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
    }

    // Deleting a connected client sends Disconnect to the server.
    void deleteSendsDisconnect()
    {
        auto rig = std::make_unique<Rig>();
        rig->connect();
        ScriptedServer& server = rig->server;
        // server is a reference into the rig, which is still alive, so the Disconnect can be read
        // after the client is gone.
        conmon_client_delete(rig->client);
        rig->client = nullptr;
        QCOMPARE(le16(server.receive(), 6), uint16_t(0x0101));
        aud_env_release(rig->env);
        rig->env = nullptr;
        // client and env were nulled above, so the rig's destructor finds nothing already freed.
        QCOMPARE(conmon_client_delete(nullptr), AUD_ERR_INVALIDPARAMETER);
        rig.reset();
    }

    // In manual mode, 60 s of fake time in 100 ms steps produce no keepalive. No timed action is
    // pending, so the next action time stays zero.
    void manualModeNeverSendsNoop()
    {
        Rig rig;
        rig.connect();
        int datagrams = 0;
        for (int step = 0; step < 600; ++step) {
            rig.clock.advanceMs(100);
            QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS);
            if (rig.server.receiveRaw(0) >= 0)
                ++datagrams;
        }
        QCOMPARE(datagrams, 0);
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
        aud_utime_t next;
        conmon_client_get_next_action_time(rig.client, &next);
        // A zero next-action time means there is no timer to wait for.
        QCOMPARE(next.seconds, int64_t(0));
    }

    // Server events drive the notification callbacks only when something actually changes. Channel
    // messages are routed by channel type and direction, and device names are learned from events
    // and subscription lists.
    void events()
    {
        Rig rig;
        rig.connect();
        const conmon_networks_t same = *conmon_client_get_networks(rig.client);
        // An identical network list fires no callback. A changed link speed fires one, and the new
        // list is stored.
        rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
            return conmon_local_write_networks_changed(b, cap, 0x1503, 0, &same, size);
        });
        QCOMPARE(rig.networksChanged, 0);
        conmon_networks_t changed = same;
        changed.networks[0].link_speed = 100;
        rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
            return conmon_local_write_networks_changed(b, cap, 0x1503, 0, &changed, size);
        });
        QCOMPARE(rig.networksChanged, 1);
        QCOMPARE(conmon_client_get_networks(rig.client)->networks[0].link_speed, 100u);

        for (int i = 0; i < 2; ++i)
            rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
                return conmon_local_write_device_name_changed(b, cap, 0x1503, 0, "Studio-PC", size);
            });
        // The second identical name event changes nothing, so the callback fires only once.
        QCOMPARE(rig.nameChanged, 1);
        QCOMPARE(QByteArray(conmon_client_get_dante_device_name(rig.client)), QByteArray("Studio-PC"));
        rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
            return conmon_local_write_domain_name_changed(b, cap, 0x1503, 0, "studio.example", size);
        });
        QCOMPARE(rig.domainChanged, 1);
        QCOMPARE(QByteArray(conmon_client_get_dns_domain_name(rig.client)),
                 QByteArray("studio.example"));

        // the local device's own id names the local device
        const conmon_instance_id_t local = *conmon_client_get_instance_id(rig.client);
        QCOMPARE(QByteArray(conmon_client_device_name_for_instance_id(rig.client, &local)),
                 QByteArray("Studio-PC"));
        // The local instance id resolves to the current local name, and a null id resolves to
        // null.
        QVERIFY(!conmon_client_device_name_for_instance_id(rig.client, nullptr));

        conmon_client_register_monitoring_messages(rig.client, nullptr, nullptr,
                                                   CONMON_CHANNEL_TYPE_STATUS,
                                                   CONMON_CHANNEL_DIRECTION_RX, Rig::onMessage);
        conmon_client_register_control_messages(rig.client, nullptr, nullptr, Rig::onControl);
        // Discards the two requests sent for the registrations above.
        rig.server.receive();
        rig.server.receive();

        // Channel Message: delivered to the STATUS/rx callback, head and body in place
        const conmon_instance_id_t box = instance(0x01, 3);
        QByteArray msg = conmonMessage(0xFFFF, 9, box, "Brenmoor", "REPLY");
        rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
            return conmon_local_write_channel_message(b, cap, 0x1503, 0, CONMON_CHANNEL_TYPE_STATUS,
                                                      CONMON_CHANNEL_DIRECTION_RX, 0, u8p(msg),
                                                      size_t(msg.size()), size);
        });
        // The head is passed through unchanged: the first 24 bytes of the message as sent.
        QCOMPARE(rig.messages.size(), 1);
        QCOMPARE(rig.messages[0].type, CONMON_CHANNEL_TYPE_STATUS);
        QCOMPARE(rig.messages[0].direction, CONMON_CHANNEL_DIRECTION_RX);
        QCOMPARE(rig.messages[0].head, msg.left(24));
        QCOMPARE(rig.messages[0].body, QByteArray("REPLY"));
        QVERIFY(rig.messages[0].nameDuring.isNull()); // nobody knows this device yet
        // no callback for BROADCAST/rx, nor for STATUS/tx: ignored
        for (auto [type, dir] : {qMakePair(CONMON_CHANNEL_TYPE_BROADCAST, CONMON_CHANNEL_DIRECTION_RX),
                                 qMakePair(CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_DIRECTION_TX)})
            rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
                return conmon_local_write_channel_message(b, cap, 0x1503, 0, type, dir, 0, u8p(msg),
                                                          size_t(msg.size()), size);
            });
        // Neither event found a callback, so no new message was recorded.
        QCOMPARE(rig.messages.size(), 1);
        // CONTROL goes to the control callback
        rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
            return conmon_local_write_channel_message(b, cap, 0x1503, 0, CONMON_CHANNEL_TYPE_CONTROL,
                                                      CONMON_CHANNEL_DIRECTION_RX, 0, u8p(msg),
                                                      size_t(msg.size()), size);
        });
        // CONTROL reached only the control callback, not the STATUS monitoring callback.
        QCOMPARE(rig.controls.size(), 1);
        QCOMPARE(rig.controls[0].body, QByteArray("REPLY"));

        // Named Channel Message: the name is known for the duration of the callback only
        rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
            return conmon_local_write_named_channel_message(b, cap, 0x1503, 0,
                                                            CONMON_CHANNEL_TYPE_STATUS,
                                                            CONMON_CHANNEL_DIRECTION_RX, "Box-1",
                                                            u8p(msg), size_t(msg.size()), size);
        });
        QCOMPARE(rig.messages.size(), 2);
        QCOMPARE(rig.messages[1].nameDuring, QString("Box-1"));
        QCOMPARE(rig.messages[1].body, QByteArray("REPLY"));
        // Once the callback has returned, the name from the named message is gone.
        QVERIFY(!conmon_client_device_name_for_instance_id(rig.client, &box));

        // a subscription list teaches the id of a subscribed device (matched by device id)
        conmon_subscription_record_t rec;
        std::memset(&rec, 0, sizeof rec);
        // Only the instance id flag is set, so the record names the device but gives no addresses.
        rec.flags = CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID;
        rec.channel_type = CONMON_CHANNEL_TYPE_STATUS;
        std::strcpy(rec.device_name, "Box-2");
        rec.instance_id = instance(0x02, 1);
        rec.status = CONMON_SUBSCRIPTION_STATUS_UNICAST;
        for (int i = 0; i < 2; ++i)
            rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
                return conmon_local_write_subscription_list(
                    b, cap, 0x1503, 0, CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED,
                    CONMON_LOCAL_STATUS_EVENT, CONMON_CHANNEL_DIRECTION_RX, &rec, 1, size);
            });
        QCOMPARE(rig.subscriptionChanges, QStringList{"Box-2"}); // the repeat changed nothing
        const conmon_instance_id_t otherProcess = instance(0x02, 99);
        // A different process on the same device resolves to the same name, because the lookup
        // matches the device id alone.
        QCOMPARE(QByteArray(conmon_client_device_name_for_instance_id(rig.client, &otherProcess)),
                 QByteArray("Box-2"));
        const conmon_instance_id_t* back =
            conmon_client_instance_id_for_device_name(rig.client, "Box-2");
        // The reverse lookup returns the id from the record, including its process id of 1.
        QVERIFY(back && conmon_instance_id_equal(back, &rec.instance_id));
        QByteArray msg2 = conmonMessage(0xFFFF, 10, otherProcess, "Brenmoor", "X");
        rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
            return conmon_local_write_channel_message(b, cap, 0x1503, 0, CONMON_CHANNEL_TYPE_STATUS,
                                                      CONMON_CHANNEL_DIRECTION_RX, 0, u8p(msg2),
                                                      size_t(msg2.size()), size);
        });
        // A message from that other process carries the name during its callback.
        QCOMPARE(rig.messages.last().nameDuring, QString("Box-2"));
    }

    // A Subscribe response can carry the resulting list. It completes the request and also updates
    // the table, with one change callback.
    void subscribeResponseWithList()
    {
        Rig rig;
        rig.connect();
        conmon_client_request_id_t id = nullptr;
        QCOMPARE(conmon_client_subscribe(rig.client, Rig::onResponse, &id,
                                         CONMON_CHANNEL_TYPE_STATUS, "Box-3"),
                 AUD_SUCCESS);
        uint16_t seq = le16(rig.server.receive(), 4);
        conmon_subscription_record_t rec;
        std::memset(&rec, 0, sizeof rec);
        rec.flags = CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID;
        rec.channel_type = CONMON_CHANNEL_TYPE_STATUS;
        std::strcpy(rec.device_name, "Box-3");
        rec.instance_id = instance(0x03, 1);
        rec.status = CONMON_SUBSCRIPTION_STATUS_RESOLVED;
        rec.connection_mask = 1;
        // mask2 3 against mask 1 is stored as 3 & 1 = 1.
        rec.connection_mask2 = 3; // kept a subset of the first mask
        uint16_t size = 0;
        conmon_local_write_subscription_list(rig.server.out, sizeof rig.server.out, 0x1503, seq,
                                             CONMON_LOCAL_OPCODE_SUBSCRIBE,
                                             CONMON_LOCAL_STATUS_RESPONSE, 1, &rec, 1, &size);
        rig.server.sendRaw(rig.server.out, size);
        rig.processOne();
        QCOMPARE(rig.responses.size(), 1);
        QCOMPARE(rig.responses[0].result, AUD_SUCCESS);
        QCOMPARE(rig.subscriptionChanges, QStringList{"Box-3"});
        QCOMPARE(rig.client->remote_subscriptions[0].connection_mask2, uint8_t(1));
        QCOMPARE(conmon_client_subscription_get_status(&rig.client->remote_subscriptions[0]),
                 uint16_t(CONMON_SUBSCRIPTION_STATUS_RESOLVED));
        // unsubscribing forgets the entry
        QCOMPARE(conmon_client_unsubscribe(rig.client, nullptr, nullptr,
                                           CONMON_CHANNEL_TYPE_STATUS, "Box-3"),
                 AUD_SUCCESS);
        // Unsubscribing removes the entry, so the name no longer resolves to an id.
        QVERIFY(!conmon_client_instance_id_for_device_name(rig.client, "Box-3"));
    }

    // Although the client connected at 0x1503, it accepts events written in older layouts.
    void olderLayoutsAreRead()
    {
        Rig rig;
        rig.connect();
        // a server speaking 0x1100 sends 88-byte network records
        conmon_networks_t nets{};
        nets.num_networks = 1;
        nets.networks[0].interface_index = 1;
        nets.networks[0].link_flags = 1;
        nets.networks[0].address = htonl(INADDR_LOOPBACK);
        nets.networks[0].link_speed = 10;
        // At 0x1100 the Networks Changed event uses the 88-byte network records.
        rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
            return conmon_local_write_networks_changed(b, cap, 0x1100, 0, &nets, size);
        });
        QCOMPARE(rig.networksChanged, 1);
        QCOMPARE(conmon_client_get_networks(rig.client)->networks[0].link_speed, 10u);
        // and 48-byte subscription records before 0x1100
        conmon_subscription_record_t rec;
        std::memset(&rec, 0, sizeof rec);
        rec.flags = CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID;
        rec.channel_type = CONMON_CHANNEL_TYPE_STATUS;
        std::strcpy(rec.device_name, "Old-Box");
        rec.instance_id = instance(0x04, 1);
        // At 0x1000 the subscription event uses the 48-byte records.
        rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
            return conmon_local_write_subscription_list(
                b, cap, 0x1000, 0, CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED,
                CONMON_LOCAL_STATUS_EVENT, CONMON_CHANNEL_DIRECTION_RX, &rec, 1, size);
        });
        QCOMPARE(rig.subscriptionChanges, QStringList{"Old-Box"});
    }

    // After dropping to 0x1100, the reply carries no domain, which reads as an empty string. The
    // loopback address arrives through the 88-byte record.
    void connectResponseOfOldServer()
    {
        Rig rig;
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr), AUD_SUCCESS);
        QByteArray c = rig.server.receive();
        rig.server.respond(0x1100, le16(c, 4), 0x0100, CONMON_LOCAL_STATUS_INVALID_SIZE);
        rig.processOne();
        QByteArray again = rig.server.receive();
        QCOMPARE(le16(again, 0), uint16_t(0x1100));
        rig.answerConnect(again, 0x1100, "Old-Host");
        rig.processOne();
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
        QCOMPARE(QByteArray(conmon_client_get_dante_device_name(rig.client)), QByteArray("Old-Host"));
        QCOMPARE(QByteArray(conmon_client_get_dns_domain_name(rig.client)), QByteArray(""));
        QCOMPARE(conmon_client_get_networks(rig.client)->networks[0].address,
                 uint32_t(htonl(INADDR_LOOPBACK)));
    }

    // A refusal is reported once; afterwards the socket is quiet, so a caller that keeps the
    // connected client open and selects on it does not spin.
    void refusalLeavesSocketQuiet()
    {
        // Each round reports exactly one refusal. After it, poll shows nothing pending and process
        // returns AUD_SUCCESS.
        Rig rig;
        rig.connect();
        ::close(rig.server.fd); // the server goes away
        rig.server.fd = socket(AF_INET, SOCK_DGRAM, 0);
        for (int round = 0; round < 2; ++round) {
            QCOMPARE(conmon_client_send_noop(rig.client, nullptr, nullptr), AUD_SUCCESS);
            QVERIFY(waitReadable(rig.client, 10000));
            aud_error_t r = conmon_client_process(rig.client);
            QVERIFY(r == AUD_ERR_CONNREFUSED || r == AUD_ERR_CONNRESET);
            // poll returning 0 means the error was consumed, so no readable state is left behind.
            pollfd p{conmon_client_get_socket(rig.client), POLLIN, 0};
            QCOMPARE(poll(&p, 1, 0), 0);
            QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS); // nothing left to read
        }
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
    }

    void descriptorsAboveFdSetSize_data()
    {
        QTest::addColumn<bool>("channel");
        QTest::newRow("local socket") << false;
        QTest::newRow("metering channel socket") << true;
    }
    // Whichever socket lands at or above FD_SETSIZE, get_fds returns AUD_ERR_RANGE and leaves both
    // the set and maxFd untouched. The client itself keeps working.
    void descriptorsAboveFdSetSize()
    {
        QFETCH(bool, channel);
        conmon_client_config_t config;
        conmon_client_config_init(&config, "KorvelEx");
        if (channel)
            conmon_client_config_enable_channel(&config, CONMON_CHANNEL_TYPE_METERING, 1);
        // In the channel row, low descriptors are taken before creation, so the metering socket
        // bound when the client is made lands high. They are released before connect, so the local
        // socket lands low.
        std::unique_ptr<LowDescriptorsTaken> taken;
        if (channel) {
            taken = std::make_unique<LowDescriptorsTaken>();
            if (!taken->ok)
                QSKIP("cannot raise the descriptor limit above FD_SETSIZE");
        }
        Rig rig("KorvelEx", &config);
        QVERIFY(rig.client);
        // In the local row, the descriptors are taken only after creation, so the local socket
        // opened by connect lands high.
        if (channel) {
            taken->release();
        } else {
            taken = std::make_unique<LowDescriptorsTaken>();
            if (!taken->ok)
                QSKIP("cannot raise the descriptor limit above FD_SETSIZE");
        }
        rig.connect();
        QCOMPARE(conmon_client_get_socket(rig.client) >= FD_SETSIZE, !channel);
        fd_set set;
        FD_ZERO(&set);
        int maxFd = -1;
        // The refusal is all or nothing: no descriptor is written even when only one of them is
        // out of range.
        QCOMPARE(conmon_client_get_fds(rig.client, &set, &maxFd), AUD_ERR_RANGE);
        QVERIFY(fdSetIsEmpty(set));
        QCOMPARE(maxFd, -1);
        QVERIFY(rig.log.contains("does not fit in an fd_set"));
        // the client itself still works
        QCOMPARE(conmon_client_send_noop(rig.client, Rig::onResponse, nullptr), AUD_SUCCESS);
        // The tracked noop and its answer still go through the local socket.
        QByteArray noop = rig.server.receive();
        rig.server.respond(0x1503, le16(noop, 4), 0x0000, CONMON_LOCAL_STATUS_RESPONSE);
        rig.processOne();
        QCOMPARE(rig.responses.size(), 1);
    }

    // where picks which callback deletes the client. disconnectSent says whether a Disconnect
    // should reach the server afterwards.
    void deleteInsideCallback_data()
    {
        QTest::addColumn<QByteArray>("where");
        QTest::addColumn<bool>("autoConnect");
        QTest::addColumn<bool>("serverAnswers");
        QTest::addColumn<bool>("disconnectSent");
        QTest::newRow("connect response") << QByteArray("response") << false << true << true;
        QTest::newRow("event before the response") << QByteArray("event") << false << true << true;
        QTest::newRow("monitoring message") << QByteArray("message") << false << true << true;
        QTest::newRow("state change (auto)") << QByteArray("state") << true << true << true;
        // The refused auto connect closes the socket, which fires the sockets callback. With no
        // connection left, no Disconnect is expected.
        QTest::newRow("sockets changed (auto, refused)")
            << QByteArray("sockets") << true << false << false;
    }
    void deleteInsideCallback()
    {
        QFETCH(QByteArray, where);
        QFETCH(bool, autoConnect);
        QFETCH(bool, serverAnswers);
        QFETCH(bool, disconnectSent);
        Rig rig;
        DeleteProbe probe;
        probe.rig = &rig;
        probe.where = where;
        g_probe = &probe;
        conmon_client_set_event_callback(rig.client, probeEvent);
        conmon_client_set_connection_state_changed_callback(rig.client, probeState);
        conmon_client_set_sockets_changed_callback(rig.client, probeSockets);
        // The probe nulls rig.client, so this copy of the pointer serves the calls made before
        // deletion.
        conmon_client_t* client = rig.client;
        // The freed port leaves nothing listening, so the auto connect is refused.
        if (!serverAnswers) {
            ScriptedServer gone;
            conmon_client_set_server_port(client, gone.port);
        }
        if (autoConnect)
            QCOMPARE(conmon_client_auto_connect(client), AUD_SUCCESS);
        else
            QCOMPARE(conmon_client_connect(client, probeResponse, nullptr), AUD_SUCCESS);
        if (serverAnswers)
            rig.answerConnect(rig.server.receive());
        // This row first completes the connect and registers STATUS/RX with probeMessage, then
        // queues a channel message for the single process call below.
        if (where == "message") {
            QVERIFY(waitReadable(client));
            QCOMPARE(conmon_client_process(client), AUD_SUCCESS);
            QVERIFY(!probe.deleted);
            QCOMPARE(conmon_client_register_monitoring_messages(
                         client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS,
                         CONMON_CHANNEL_DIRECTION_RX, probeMessage),
                     AUD_SUCCESS);
            rig.server.receive();
            QByteArray msg = conmonMessage(0xFFFF, 1, instance(0x01, 1), "Brenmoor", "X");
            uint16_t size = 0;
            conmon_local_write_channel_message(
                rig.server.out, sizeof rig.server.out, 0x1503, 0, CONMON_CHANNEL_TYPE_STATUS,
                CONMON_CHANNEL_DIRECTION_RX, 0, u8p(msg), size_t(msg.size()), &size);
            rig.server.sendRaw(rig.server.out, size);
        }
        // One process call handles what is queued, and the deletion happens inside it. The call
        // must still return AUD_SUCCESS.
        QVERIFY(waitReadable(client, 10000));
        QCOMPARE(conmon_client_process(client), AUD_SUCCESS);
        // Cleared before the checks, so that no later callback can reach a probe that is about to
        // go out of scope.
        g_probe = nullptr;
        QVERIFY2(probe.deleted, qPrintable(where + " never called"));
        QCOMPARE(probe.deleteResult, AUD_SUCCESS);
        QCOMPARE(probe.callsAfter, 0);
        QVERIFY(rig.client == nullptr);
        // the client went away when the outer call returned, saying goodbye if it could
        if (disconnectSent) {
            // The first read uses the default wait and each further read waits 100 ms. The last
            // datagram received must be Disconnect.
            QByteArray last;
            for (QByteArray d = rig.server.receive(); !d.isEmpty(); d = rig.server.receive(100))
                last = d;
            QCOMPARE(le16(last, 6), uint16_t(CONMON_LOCAL_OPCODE_DISCONNECT));
        }
    }

    // CONTROL is refused as a monitoring channel, and a CONTROL message with no control callback
    // reaches no monitoring callback.
    void controlIsNoMonitoringChannel()
    {
        Rig rig;
        rig.connect();
        // Both a callback and nullptr (a deregistration) are refused as invalid parameters.
        for (auto fn : {&neverCalled, static_cast<decltype(&neverCalled)>(nullptr)})
            QCOMPARE(conmon_client_register_monitoring_messages(
                         rig.client, Rig::onResponse, nullptr, CONMON_CHANNEL_TYPE_CONTROL,
                         CONMON_CHANNEL_DIRECTION_RX, fn),
                     AUD_ERR_INVALIDPARAMETER);
        QVERIFY(rig.server.receive(50).isEmpty());
        QVERIFY(rig.log.contains("control messages are registered with "
                                 "conmon_client_register_control_messages"));
        // With no control callback registered, this CONTROL message should reach no callback at
        // all.
        QByteArray msg = conmonMessage(0xFFFF, 1, instance(0x01, 1), "Brenmoor", "CTL");
        rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
            return conmon_local_write_channel_message(
                b, cap, 0x1503, 0, CONMON_CHANNEL_TYPE_CONTROL, CONMON_CHANNEL_DIRECTION_RX, 0,
                u8p(msg), size_t(msg.size()), size);
        });
        QVERIFY(rig.messages.isEmpty());
    }

    // 96 distinct names fill the table exactly, with no table-full log.
    void fullSubscriptionTableIsLogged()
    {
        Rig rig;
        rig.connect();
        QVector<conmon_subscription_record_t> records(96);
        for (int i = 0; i < records.size(); ++i) {
            conmon_subscription_record_t& r = records[i];
            std::memset(&r, 0, sizeof r);
            r.channel_type = CONMON_CHANNEL_TYPE_STATUS;
            std::strcpy(r.device_name, boxName(i).constData());
            r.status = CONMON_SUBSCRIPTION_STATUS_UNICAST;
        }
        auto send = [&](const conmon_subscription_record_t* first, int count) {
            rig.event([&](uint8_t* b, size_t cap, uint16_t* size) {
                return conmon_local_write_subscription_list(
                    b, cap, 0x1503, 0, CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED,
                    CONMON_LOCAL_STATUS_EVENT, CONMON_CHANNEL_DIRECTION_RX, first, uint16_t(count),
                    size);
            });
        };
        send(records.constData(), 96);
        QCOMPARE(rig.subscriptionChanges.size(), 96);
        QVERIFY(!rig.log.contains("table full"));
        // Two more records: a new name, and records[0] with a changed status.
        conmon_subscription_record_t extra[2] = {records[5], records[0]};
        std::strcpy(extra[0].device_name, "Box-96");
        extra[1].status = CONMON_SUBSCRIPTION_STATUS_RESOLVED;
        send(extra, 2);
        // Both records are dropped with one log line. Even the existing entry is not updated, so
        // no change callback fires and the new name stays unknown.
        QVERIFY(rig.log.contains("3 conmon_client_merge_subscription_list: remote subscription "
                                 "table full (96 entries): 2 of 2 records dropped"));
        QCOMPARE(rig.subscriptionChanges.size(), 96);
        QVERIFY(!conmon_client_instance_id_for_device_name(rig.client, "Box-96"));
    }

    // In auto mode the Connect announces 10 at offset 42. An INVALID_STATE answer moves the client
    // to RECONNECT_PENDING and closes its socket, with one state callback and one sockets
    // callback. The retry is due 5000 ms later.
    void autoConnectRefusedByStatus()
    {
        Rig rig;
        QCOMPARE(conmon_client_auto_connect(rig.client), AUD_SUCCESS);
        QByteArray c = rig.server.receive();
        QCOMPARE(le16(c, 42), uint16_t(10));
        rig.server.respond(0x1503, le16(c, 4), 0x0100, CONMON_LOCAL_STATUS_INVALID_STATE);
        rig.processOne();
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_RECONNECT_PENDING);
        QVERIFY(rig.log.contains("CONNECTING->RECONNECT_PENDING (auto-connection failed)"));
        QCOMPARE(rig.stateChanged, 1);
        QCOMPARE(rig.socketsChanged, 1);
        QCOMPARE(conmon_client_get_socket(rig.client), CONMON_CLIENT_INVALID_SOCKET);
        aud_utime_t next;
        conmon_client_get_next_action_time(rig.client, &next);
        QCOMPARE(aud_utime_diff_ms(&next, &rig.clock.now), int64_t(5000));

        // 5 s later it tries again on a fresh socket, and this time it is let in
        rig.clock.advanceMs(5001);
        // At 5001 ms the retry opens a fresh socket and this time the Connect is accepted. Auto
        // mode has no response callback, so no completion is recorded.
        QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS);
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTING);
        QVERIFY(!rig.log.contains("Already connected"));
        rig.answerConnect(rig.server.receive());
        rig.processOne();
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
        QVERIFY(rig.responses.isEmpty()); // auto mode has no response callback
    }

    // In auto mode a refusal while connected is handled inside process, which returns AUD_SUCCESS,
    // unlike the manual case. The client moves to RECONNECT_PENDING with one state callback and
    // retries 5000 ms later.
    void connectionRefusedWhileConnectedAuto()
    {
        Rig rig;
        QCOMPARE(conmon_client_auto_connect(rig.client), AUD_SUCCESS);
        rig.answerConnect(rig.server.receive());
        rig.processOne();
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
        const int stateChanges = rig.stateChanged;
        ::close(rig.server.fd); // the server goes away
        rig.server.fd = socket(AF_INET, SOCK_DGRAM, 0);
        // After 3001 ms the keepalive is due. Its send provokes the refusal.
        rig.clock.advanceMs(3001); // the keepalive is due
        QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS);
        QVERIFY(waitReadable(rig.client, 10000));
        QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS); // handled, not returned
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_RECONNECT_PENDING);
        QCOMPARE(conmon_client_get_socket(rig.client), CONMON_CLIENT_INVALID_SOCKET);
        QCOMPARE(rig.stateChanged, stateChanges + 1);
        QVERIFY(rig.log.contains("CONNECTED->RECONNECT_PENDING (auto-connection disconnected)"));
        aud_utime_t next;
        conmon_client_get_next_action_time(rig.client, &next);
        QCOMPARE(aud_utime_diff_ms(&next, &rig.clock.now), int64_t(5000));
    }

    // The sockets callback fires only when the client opens or closes a socket on its own.
    void socketsChangedCallback()
    {
        Rig rig;
        {
            ScriptedServer gone;
            conmon_client_set_server_port(rig.client, gone.port);
        }
        // the application asked for the socket itself: no call
        QCOMPARE(conmon_client_auto_connect(rig.client), AUD_SUCCESS);
        // The socket opened by auto_connect itself was asked for by the application, so the count
        // is still 0.
        QCOMPARE(rig.socketsChanged, 0);
        QVERIFY(waitReadable(rig.client, 10000));
        QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS);
        QCOMPARE(rig.socketsChanged, 1); // closed by the refusal
        QCOMPARE(conmon_client_get_socket(rig.client), CONMON_CLIENT_INVALID_SOCKET);
        rig.clock.advanceMs(5001);
        QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS);
        // The refusal closed the socket (count 1) and the timed retry opened a new one (count 2).
        // Disconnect and connect below are requested, so they leave the count at 2.
        QCOMPARE(rig.socketsChanged, 2); // opened again by the retry
        QVERIFY(conmon_client_get_socket(rig.client) >= 0);
        QCOMPARE(conmon_client_disconnect(rig.client), AUD_SUCCESS);
        QCOMPARE(rig.socketsChanged, 2);

        // manual mode: only a loss the application did not ask for is told
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr), AUD_SUCCESS);
        QCOMPARE(rig.socketsChanged, 2);
        QVERIFY(waitReadable(rig.client, 10000));
        QCOMPARE(conmon_client_process(rig.client), AUD_SUCCESS);
        // Only the refusal of the manual connect raises the count, to 3.
        QCOMPARE(rig.socketsChanged, 3);
    }

    // A limit of 0 is refused, and 2 is accepted before the table exists, allowing exactly two
    // tracked requests. Once the table exists, setting 5 returns success but changes nothing:
    // capacity stays 2.
    void maxRequests()
    {
        Rig rig;
        QCOMPARE(conmon_client_set_max_requests(rig.client, 0), AUD_ERR_INVALIDPARAMETER);
        QCOMPARE(conmon_client_set_max_requests(rig.client, 2), AUD_SUCCESS);
        rig.connect();
        auto noop = [&] {
            return conmon_client_subscribe_global(rig.client, Rig::onResponse, nullptr,
                                                  CONMON_CHANNEL_TYPE_STATUS);
        };
        QCOMPARE(noop(), AUD_SUCCESS);
        QCOMPARE(noop(), AUD_SUCCESS);
        QCOMPARE(noop(), AUD_ERR_NOBUFS);
        // the table exists now: a new size no longer applies
        QCOMPARE(conmon_client_set_max_requests(rig.client, 5), AUD_SUCCESS);
        QCOMPARE(noop(), AUD_ERR_NOBUFS);
        // req_capacity keeps the size the table was created with.
        QCOMPARE(rig.client->req_capacity, 2u);
    }

    // subscribe_global sets the per-type global flag and unsubscribe_global clears it. Its request
    // has the same 25-byte layout as the subscribe, with opcode 0x0311.
    void deregisterAndUnsubscribeGlobalBytes()
    {
        Rig rig;
        rig.connect();
        QCOMPARE(conmon_client_subscribe_global(rig.client, nullptr, nullptr,
                                                CONMON_CHANNEL_TYPE_STATUS),
                 AUD_SUCCESS);
        rig.server.receive();
        QCOMPARE(rig.client->global_subscriptions[CONMON_CHANNEL_TYPE_STATUS], uint8_t(1));
        QCOMPARE(conmon_client_unsubscribe_global(rig.client, Rig::onResponse, nullptr,
                                                  CONMON_CHANNEL_TYPE_STATUS),
                 AUD_SUCCESS);
        QCOMPARE(rig.server.receive().toHex(),
                 Bytes().header(0x1503, 25, 3, 0x0311).le16(2).le16(0).u8(0).zeros(10).d.toHex());
        QCOMPARE(rig.client->global_subscriptions[CONMON_CHANNEL_TYPE_STATUS], uint8_t(0));

        // A null callback turns the registration into opcode 0x0301, with the same body layout as
        // Register. Seqnums run 3, 4, 5.
        QCOMPARE(conmon_client_register_monitoring_messages(rig.client, Rig::onResponse, nullptr,
                                                            CONMON_CHANNEL_TYPE_BROADCAST,
                                                            CONMON_CHANNEL_DIRECTION_TX, nullptr),
                 AUD_SUCCESS);
        QCOMPARE(rig.server.receive().toHex(),
                 Bytes().header(0x1503, 16, 4, 0x0301).le16(3).le16(0).le16(0).d.toHex());
        QCOMPARE(
            conmon_client_register_control_messages(rig.client, Rig::onResponse, nullptr, nullptr),
            AUD_SUCCESS);
        QCOMPARE(rig.server.receive().toHex(),
                 Bytes().header(0x1503, 16, 5, 0x0301).le16(0).le16(1).le16(0).d.toHex());
    }

    // The request to the domain manager is opcode 0x0401.
    void sendToDomainManagerLayout()
    {
        Rig rig;
        rig.connect();
        conmon_vendor_id_t v = vendor("Brenmoor");
        QByteArray body = body20();
        QCOMPARE(conmon_client_send_monitoring_message_to_ddm(rig.client, Rig::onResponse, nullptr,
                                                              CONMON_CHANNEL_TYPE_LOCAL, 0xFFFF, &v,
                                                              u8p(body), 20),
                 AUD_SUCCESS);
        QByteArray head = Bytes().be16(0xFFFF).be16(44).be16(0).be16(0).zeros(8).raw("Brenmoor").d;
        // 60 = 10 + a channel type word + a zero word + two single bytes + the 44-byte message.
        QCOMPARE(rig.server.receive().toHex(), Bytes()
                                                   .header(0x1503, 60, 2, 0x0401)
                                                   .le16(4)
                                                   .le16(0)
                                                   .u8(0)
                                                   .u8(1)
                                                   .raw(head)
                                                   .raw(body)
                                                   .d.toHex());
    }

    void meteringOptional_data()
    {
        QTest::addColumn<bool>("optional");
        QTest::newRow("required") << false;
        QTest::newRow("optional") << true;
    }
    // The metering channel is set to a port that another socket already holds. If it is required,
    // creation fails with AUD_ERR_ADDRINUSE and no client exists. If it is optional, creation
    // succeeds, and before connect get_fds reports an empty set: neither a local socket nor a
    // metering socket.
    void meteringOptional()
    {
        QFETCH(bool, optional);
        ScriptedServer occupant; // holds the metering port, so binding it fails
        // blocker binds an ephemeral port on all addresses and holds it for the rest of the test.
        int blocker = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        QCOMPARE(::bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        socklen_t len = sizeof any;
        getsockname(blocker, reinterpret_cast<sockaddr*>(&any), &len);
        conmon_client_config_t config;
        conmon_client_config_init(&config, "KorvelEx");
        conmon_client_config_enable_channel(&config, CONMON_CHANNEL_TYPE_METERING, 1);
        conmon_client_config_set_metering_port(&config, ntohs(any.sin_port));
        conmon_client_config_set_metering_optional(&config, optional ? 1 : 0);
        aud_env_t* env = nullptr;
        aud_env_setup(&env);
        // Logging is switched off here, since this client has no log capture.
        aud_env_set_log_level(env, AUD_LOG_NONE);
        conmon_client_t* client = nullptr;
        aud_error_t result = conmon_client_new_config(env, &client, &config);
        // The client's socket set is checked right after creation, before connect.
        if (optional) {
            QCOMPARE(result, AUD_SUCCESS);
            QVERIFY(client);
            fd_set set;
            FD_ZERO(&set);
            int maxFd = -1;
            QCOMPARE(conmon_client_get_fds(client, &set, &maxFd), AUD_SUCCESS);
            QVERIFY(fdSetIsEmpty(set)); // a metering channel without sockets
            conmon_client_delete(client);
        } else {
            QCOMPARE(result, AUD_ERR_ADDRINUSE);
            QVERIFY(client == nullptr);
        }
        ::close(blocker);
        aud_env_release(env);
    }

    void goldenConnectResponse_data()
    {
        QTest::addColumn<int>("vers");
        QTest::addColumn<int>("recordOffset");
        QTest::addColumn<int>("recordSize");
        // The 332/40 row moves the records 8 bytes later and pads each by 4, so the client must
        // follow the offset and size words.
        QTest::newRow("0x1503") << 0x1503 << 324 << 36;
        QTest::newRow("0x1503, records padded and moved") << 0x1503 << 332 << 40;
        QTest::newRow("0x1300, no server version") << 0x1300 << 324 << 36;
        QTest::newRow("0x1100, old layout") << 0x1100 << 56 << 88;
    }
    void goldenConnectResponse()
    {
        QFETCH(int, vers);
        QFETCH(int, recordOffset);
        QFETCH(int, recordSize);
        Rig rig;
        QCOMPARE(conmon_client_connect(rig.client, Rig::onResponse, nullptr), AUD_SUCCESS);
        QByteArray c = rig.server.receive();
        // Below 0x1400, the server first answers with an error status at the older version. The
        // client then resends Connect at that version.
        if (vers < 0x1400) { // the server asks for an older Connect first
            rig.server.send(Bytes().header(vers, 10, le16(c, 4), 0x0100, 4).d);
            rig.processOne();
            c = rig.server.receive();
            QCOMPARE(le16(c, 0), uint16_t(vers));
        }
        // The seqnum of the reply is taken from whichever Connect came last.
        rig.server.send(connectResponseBytes(vers, le16(c, 4), recordOffset, recordSize));
        rig.processOne();
        QCOMPARE(conmon_client_state(rig.client), CONMON_CLIENT_CONNECTED);
        QCOMPARE(rig.responses.size(), 1);
        QCOMPARE(rig.responses[0].result, AUD_SUCCESS);
        // Old replies carry no flags field and no domain, so both read as empty.
        const bool old = vers < 0x1200;
        QCOMPARE(conmon_client_get_server_flags(rig.client), uint16_t(old ? 0 : 1));
        QCOMPARE(QByteArray(conmon_client_get_dante_device_name(rig.client)),
                 QByteArray(old ? "Old-Host" : "Host-PC"));
        QCOMPARE(QByteArray(conmon_client_get_dns_domain_name(rig.client)),
                 QByteArray(old ? "" : "studio.example"));
        const conmon_instance_id_t* id = conmon_client_get_instance_id(rig.client);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(id->device_id.data), 8),
                 QByteArray(reinterpret_cast<const char*>(kGoldenDevice), 8));
        QCOMPARE(id->process_id, uint16_t(0x0304));
        const conmon_server_version_t* v = conmon_client_get_server_version(rig.client);
        // The server version fields are filled only from 0x1400 onward, and are all 0 below that.
        const bool versioned = vers >= 0x1400;
        QCOMPARE(int(v->major), versioned ? 4 : 0);
        QCOMPARE(int(v->minor), versioned ? 2 : 0);
        QCOMPARE(int(v->revision), versioned ? 7 : 0);
        QCOMPARE(v->build, versioned ? 99u : 0u);
        const conmon_networks_t* nets = conmon_client_get_networks(rig.client);
        QCOMPARE(nets->num_networks, uint16_t(2));
        for (int n = 0; n < 2; ++n)
            checkNetwork(nets->networks[n], n, old);
    }

    void goldenNetworksChanged_data()
    {
        QTest::addColumn<int>("vers");
        QTest::newRow("0x1503") << 0x1503;
        QTest::newRow("0x1100") << 0x1100;
    }
    // A hand-written Networks Changed event in both layouts must yield the same two networks.
    void goldenNetworksChanged()
    {
        QFETCH(int, vers);
        Rig rig;
        rig.connect();
        Bytes b;
        // Old layout: header, count, then 2 × 88 bytes, for 12 + 176 = 188. New layout: header,
        // count, record size 36, record offset 16, then the records, for 16 + 72 = 88.
        if (vers < 0x1200)
            b.header(vers, 12 + 88 * 2, 0, 0x0500, 2).le16(2).raw(network88(0)).raw(network88(1));
        else
            b.header(vers, 16 + 36 * 2, 0, 0x0500, 2)
                .le16(2)
                .le16(36)
                .le16(16)
                .raw(network36(0))
                .raw(network36(1));
        rig.server.send(b.d);
        rig.processOne();
        QCOMPARE(rig.networksChanged, 1);
        const conmon_networks_t* nets = conmon_client_get_networks(rig.client);
        QCOMPARE(nets->num_networks, uint16_t(2));
        for (int n = 0; n < 2; ++n)
            checkNetwork(nets->networks[n], n, vers < 0x1200);
    }

    void goldenChannelMessages_data()
    {
        QTest::addColumn<bool>("named");
        QTest::newRow("Channel Message") << false;
        QTest::newRow("Named Channel Message") << true;
    }
    // A hand-written message is delivered in both event layouts. Its head is passed through
    // unchanged.
    void goldenChannelMessages()
    {
        QFETCH(bool, named);
        Rig rig;
        rig.connect();
        conmon_client_register_monitoring_messages(rig.client, nullptr, nullptr,
                                                   CONMON_CHANNEL_TYPE_STATUS,
                                                   CONMON_CHANNEL_DIRECTION_RX, Rig::onMessage);
        rig.server.receive();
        // Class 0xFFFE, size 24 + 5 = 29, seqnum 0x0102, process 0x0304, then device id, vendor id
        // and body.
        QByteArray message = Bytes()
                                 .be16(0xFFFE) // class
                                 .be16(24 + 5) // size
                                 .be16(0x0102) // seqnum
                                 .be16(0x0304) // process
                                 .raw(QByteArray(reinterpret_cast<const char*>(kGoldenDevice), 8))
                                 .raw("Brenmoor")
                                 .raw("REPLY")
                                 .d;
        Bytes event;
        // Named: header + type + direction + 2 zero bytes + a 32-byte name + message = 48 + 29 =
        // 77. Plain: header + type + direction + 2 bytes + message = 16 + 29 = 45.
        if (named)
            event.header(0x1503, 48 + 29, 0, 0x0511, 2)
                .le16(2)
                .le16(1)
                .zeros(2)
                .text("Box-9", 32)
                .raw(message);
        else
            event.header(0x1503, 16 + 29, 0, 0x0510, 2).le16(2).le16(1).u8(0xEE).u8(0).raw(message);
        rig.server.send(event.d);
        rig.processOne();
        QCOMPARE(rig.messages.size(), 1);
        const Received& got = rig.messages[0];
        QCOMPARE(got.type, CONMON_CHANNEL_TYPE_STATUS);
        QCOMPARE(got.direction, CONMON_CHANNEL_DIRECTION_RX);
        // The head is read back through the accessors, which decode the big-endian fields written
        // above.
        auto head = reinterpret_cast<const conmon_message_head_t*>(got.head.constData());
        QCOMPARE(conmon_message_head_get_message_class(head), uint16_t(0xFFFE));
        QCOMPARE(conmon_message_head_get_size(head), uint16_t(29));
        QCOMPARE(conmon_message_head_get_body_size(head), uint16_t(5));
        QCOMPARE(conmon_message_head_get_seqnum(head), uint16_t(0x0102));
        conmon_instance_id_t source;
        conmon_message_head_get_instance_id(head, &source);
        QCOMPARE(source.process_id, uint16_t(0x0304));
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(source.device_id.data), 8),
                 QByteArray(reinterpret_cast<const char*>(kGoldenDevice), 8));
        QCOMPARE(got.head.mid(16, 8), QByteArray("Brenmoor"));
        QCOMPARE(got.body, QByteArray("REPLY"));
        QCOMPARE(got.nameDuring, named ? QString("Box-9") : QString());
    }

    void goldenSubscriptionRecords_data()
    {
        QTest::addColumn<int>("vers");
        QTest::newRow("0x1503, 72 bytes with masks") << 0x1503;
        QTest::newRow("0x1100, 72 bytes without masks") << 0x1100;
        QTest::newRow("0x1000, 48 bytes") << 0x1000;
    }
    // A hand-written subscription record is read in three layouts.
    void goldenSubscriptionRecords()
    {
        QFETCH(int, vers);
        Rig rig;
        rig.connect();
        const bool old = vers < 0x1100;
        Bytes event;
        // Old event: 12 + 48 = 60 bytes. Newer event: 16 + 72 = 88 bytes.
        if (old)
            event.header(vers, 12 + 48, 0, 0x0521, 2).le16(1).raw(subscriptionRecord(vers));
        else
            event.header(vers, 16 + 72, 0, 0x0521, 2)
                .le16(1)
                .le16(1)
                .zeros(2)
                .raw(subscriptionRecord(vers));
        rig.server.send(event.d);
        rig.processOne();
        QCOMPARE(rig.subscriptionChanges, QStringList{"Box-7"});
        const conmon_client_subscription_t* sub = &rig.client->remote_subscriptions[0];
        QCOMPARE(conmon_client_subscription_get_channel_type(sub), CONMON_CHANNEL_TYPE_STATUS);
        QCOMPARE(QByteArray(conmon_client_subscription_get_device_name(sub)), QByteArray("Box-7"));
        QCOMPARE(conmon_client_subscription_get_status(sub), uint16_t(0x0011));
        const conmon_instance_id_t* id = conmon_client_subscription_get_instance_id(sub);
        QVERIFY(id);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(id->device_id.data), 8),
                 QByteArray(reinterpret_cast<const char*>(kGoldenDevice), 8));
        QCOMPARE(id->process_id, uint16_t(0x0009));
        QCOMPARE(conmon_client_subscription_get_connection_mask(sub),
                 uint8_t(vers >= 0x1300 ? 0x03 : 0));
        // At 0x1100 the mask bytes are present but read as 0. At 0x1503 they read 0x03 and 0x01,
        // and addresses are known whenever the 72-byte record is used.
        QCOMPARE(sub->connection_mask2, uint8_t(vers >= 0x1300 ? 0x01 : 0));
        QCOMPARE(bool(sub->known & CONMON_SUB_KNOWN_ADDRESSES), !old);
        if (!old) {
            QCOMPARE(sub->address_count, uint16_t(2));
            QCOMPARE(sub->address_valid_mask, uint16_t(3));
            QCOMPARE(sub->addresses[0].address, htonl(0x0A000007u));
            QCOMPARE(sub->addresses[0].port, uint16_t(5000));
            QCOMPARE(sub->addresses[1].address, htonl(0x0A000107u));
            QCOMPARE(sub->addresses[1].port, uint16_t(5001));
        }
    }

    // A datagram larger than the receive buffer is dropped, not read as its first 6940 bytes.
    void oversizedDatagramIsDropped()
    {
        Rig rig;
        rig.connect();
        conmon_client_request_id_t id = nullptr;
        QCOMPARE(conmon_client_send_noop(rig.client, Rig::onResponse, &id), AUD_SUCCESS);
        const uint16_t seq = le16(rig.server.receive(), 4);
        // The header claims CONMON_LOCAL_BUFFER_SIZE, and the datagram is padded to 7000 bytes. It
        // is logged and dropped, and the noop on seq stays pending until the real answer arrives.
        QByteArray big = Bytes().header(0x1503, CONMON_LOCAL_BUFFER_SIZE, seq, 0x0000, 1).d;
        big.append(QByteArray(7000 - big.size(), '\0'));
        rig.server.send(big);
        rig.processOne();
        QVERIFY(rig.log.contains("dropped a message of 7000 bytes"));
        QVERIFY(rig.responses.isEmpty());
        rig.server.respond(0x1503, seq, 0x0000, CONMON_LOCAL_STATUS_RESPONSE);
        rig.processOne();
        QCOMPARE(rig.responses.size(), 1);
        QCOMPARE(rig.responses[0].id, id);
    }

    // Null env, null client pointer or null name are each refused with AUD_ERR_INVALIDPARAMETER,
    // as are delete and process on a null client.
    void nullArguments()
    {
        aud_env_t* env = nullptr;
        aud_env_setup(&env);
        conmon_client_t* client = nullptr;
        QCOMPARE(conmon_client_new(nullptr, &client, "x"), AUD_ERR_INVALIDPARAMETER);
        QCOMPARE(conmon_client_new(env, nullptr, "x"), AUD_ERR_INVALIDPARAMETER);
        QCOMPARE(conmon_client_new(env, &client, nullptr), AUD_ERR_INVALIDPARAMETER);
        QCOMPARE(conmon_client_delete(nullptr), AUD_ERR_INVALIDPARAMETER);
        QCOMPARE(conmon_client_process(nullptr), AUD_ERR_INVALIDPARAMETER);
        aud_env_release(env);
    }
};

QTEST_APPLESS_MAIN(TestConmonClient)
#include "test_conmon_client.moc"
