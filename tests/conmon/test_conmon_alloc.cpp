// Once connected, the client sends and receives without touching the heap.
#include "conmon_test_support.h"

#include <QtTest>
#include <atomic>

// Every allocation of the process passes through these while the test binary is loaded.
extern "C" {
// The replacement allocators below forward to these glibc entry points, so they can count a call
// without calling themselves again.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
// Off except inside a measured window, so allocations by test setup, QtTest and the checks
// themselves are not counted.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
void count()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
// Each replacement that hands out memory bumps the counter while counting is on.
void* malloc(size_t n)
{
    count();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m)
{
    count();
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n)
{
    count();
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n)
{
    count();
    return __libc_memalign(a, n);
}
// Forwarded to the memalign entry point, since no separate aligned_alloc entry point is declared
// above.
void* aligned_alloc(size_t a, size_t n)
{
    count();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n)
{
    count();
    *out = __libc_memalign(a, n);
    return *out ? 0 : 12 /* ENOMEM */;
}
// Not counted: only acquisitions of memory show that the client touched the heap.
void free(void* p)
{
    __libc_free(p);
}
}

namespace {

// Reached by the callbacks through the client's context pointer; after the loop each field is
// compared with the number of rounds.
struct Counters {
    int responses = 0;
    int failures = 0;
    int status = 0;
    int named = 0;
};

// Runs once for each finished request; any result other than AUD_SUCCESS is also counted as a
// failure.
void onResponse(conmon_client_t* client, conmon_client_request_id_t, aud_error_t result)
{
    auto* c = static_cast<Counters*>(conmon_client_get_context(client));
    c->responses++;
    if (result != AUD_SUCCESS)
        c->failures++;
}

void onConnected(conmon_client_t* client, conmon_client_request_id_t, aud_error_t)
{
    (void)client;
}

// Counts a message as named only when the client can map its instance id to a device name, which
// here comes from the "Box-1" target of the named channel event.
void onStatus(conmon_client_t* client, conmon_channel_type_t type, conmon_channel_direction_t,
              const conmon_message_head_t* head, const uint8_t*)
{
    auto* c = static_cast<Counters*>(conmon_client_get_context(client));
    if (type == CONMON_CHANNEL_TYPE_STATUS)
        c->status++;
    conmon_instance_id_t id;
    conmon_message_head_get_instance_id(head, &id);
    if (conmon_client_device_name_for_instance_id(client, &id))
        c->named++;
}

} // namespace

class TestConmonAlloc : public QObject {
    Q_OBJECT
private slots:
    void counterSeesAllocations()
    {
        // Calling through a volatile pointer keeps the compiler from dropping the malloc/free
        // pair, so the check proves that the replacement is really reached.
        void* (*volatile m)(size_t) = malloc;
        g_allocations = 0;
        g_counting = true;
        void* p = m(64);
        g_counting = false;
        free(p);
        QCOMPARE(g_allocations.load(), 1L);
    }

    void tenThousandMessagesWithoutAllocation()
    {
        aud_env_t* env = nullptr;
        QCOMPARE(aud_env_setup(&env), AUD_SUCCESS);
        conmon_client_t* client = nullptr;
        QCOMPARE(conmon_client_new(env, &client, "KorvelEx"), AUD_SUCCESS);
        Counters counters;
        conmon_client_set_context(client, &counters);
        ScriptedServer server;
        conmon_client_set_server_port(client, server.port);

        QCOMPARE(conmon_client_connect(client, onConnected, nullptr), AUD_SUCCESS);
        // The first datagram is the connect request; bytes 4 and 5 hold its sequence number, which
        // the response must echo.
        int n = server.receiveRaw(1000);
        QVERIFY(n > 0);
        conmon_local_connect_info_t info = loopbackConnectInfo("Host-PC");
        uint16_t size = 0;
        conmon_local_write_connect_response(server.out, sizeof server.out, 0x1503,
                                            conmon_local_get_u16(server.buf + 4), &info, &size);
        server.sendRaw(server.out, size);
        QVERIFY(waitReadable(client));
        QCOMPARE(conmon_client_process(client), AUD_SUCCESS);
        QCOMPARE(conmon_client_state(client), CONMON_CLIENT_CONNECTED);
        QCOMPARE(conmon_client_register_monitoring_messages(client, nullptr, nullptr,
                                                            CONMON_CHANNEL_TYPE_STATUS,
                                                            CONMON_CHANNEL_DIRECTION_RX, onStatus),
                 AUD_SUCCESS);
        QVERIFY(server.receiveRaw(1000) > 0);

        // a box's status message, delivered by name
        uint8_t message[CONMON_MESSAGE_MAX_SIZE];
        size_t messageSize = 0;
        conmon_instance_id_t box{};
        box.device_id.data[7] = 0x42;
        box.process_id = 1;
        conmon_vendor_id_t vendor;
        std::memcpy(vendor.data, "Brenmoor", 8);
        // sizeof minus one leaves out the string's terminating zero, both here and for body below.
        const char reply[] = "55AA0301000000";
        conmon_message_write(message, sizeof message, 0xFFFF, 0, &box, &vendor, reply,
                             uint16_t(sizeof reply - 1), &messageSize);
        uint8_t event[CONMON_LOCAL_BUFFER_SIZE];
        uint16_t eventSize = 0;
        conmon_local_write_named_channel_message(event, sizeof event, 0x1503, 0,
                                                 CONMON_CHANNEL_TYPE_STATUS,
                                                 CONMON_CHANNEL_DIRECTION_RX, "Box-1", message,
                                                 messageSize, &eventSize);
        const uint8_t body[] = "55AA0200000000";
        aud_utime_t timeout{1, 0};

        const int rounds = 10000;
        int lost = 0;
        // Counting begins only after connect and registration, so only the steady-state send and
        // receive path is measured.
        g_allocations = 0;
        g_counting = true;
        // Each round sends one control message, lets the server answer it with a header-only
        // response that echoes the sequence number, then pushes one status event. After 10000
        // rounds that gives 10000 responses and 10000 status callbacks.
        for (int i = 0; i < rounds; ++i) {
            if (conmon_client_send_control_message(client, onResponse, nullptr, "Box-1", 0xFFFF,
                                                   &vendor, body, sizeof body - 1,
                                                   &timeout) != AUD_SUCCESS) {
                ++lost;
                continue;
            }
            if (server.receiveRaw(1000) <= 0) {
                ++lost;
                continue;
            }
            server.respond(0x1503, conmon_local_get_u16(server.buf + 4),
                           CONMON_LOCAL_OPCODE_SEND_MESSAGE, CONMON_LOCAL_STATUS_RESPONSE);
            server.sendRaw(event, eventSize);
            // The response and the event arrive as separate datagrams, so the client is processed
            // twice. A wait that times out is counted as lost, but the client is processed anyway.
            for (int k = 0; k < 2; ++k) {
                if (!waitReadable(client))
                    ++lost;
                conmon_client_process(client);
            }
        }
        // Turned off before the QCOMPAREs, whose failure messages would allocate.
        g_counting = false;
        const long allocations = g_allocations.load();

        QCOMPARE(lost, 0);
        QCOMPARE(counters.responses, rounds);
        QCOMPARE(counters.failures, 0);
        QCOMPARE(counters.status, rounds);
        QCOMPARE(counters.named, rounds);
        QCOMPARE(allocations, 0L);

        conmon_client_delete(client);
        aud_env_release(env);
    }
};

// No QApplication is created; the test needs only QtTest.
QTEST_APPLESS_MAIN(TestConmonAlloc)
#include "test_conmon_alloc.moc"
