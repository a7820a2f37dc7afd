// The ConMon client's receive path for datagrams from the local server, at each protocol
// version the client speaks: the Connect response in both layouts, responses to pending
// requests, events (network and name changes, subscription lists, channel messages). Each
// datagram sits in an allocation of its own length, and every callback reads all it is handed.
#include "FuzzSupport.h"

#include "conmon_client_private.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

const uint16_t kVersions[] = {0x1000, CONMON_LOCAL_VERSION_PORTS, CONMON_LOCAL_VERSION_NETWORKS,
                              CONMON_LOCAL_VERSION_CONN_MASKS, CONMON_LOCAL_VERSION_KEEPALIVE,
                              CONMON_LOCAL_VERSION_CURRENT};

aud_env_t* g_env = nullptr;
int g_sink = -1;  // stands in for the server: what the client sends lands here and is dropped
uint16_t g_sinkPort = 0;

// KORVEL_FUZZ_LOG=1 shows the lines (to see why an input goes where it goes).
void discardLog(void*, aud_log_level_t, const char* line)
{
    static const bool show = std::getenv("KORVEL_FUZZ_LOG") != nullptr;
    fuzz::touch(reinterpret_cast<const uint8_t*>(line), std::strlen(line));
    if (show)
        std::fprintf(stderr, "%s\n", line);
}

void setUp()
{
    if (g_env)
        return;
    if (aud_env_setup(&g_env) != AUD_SUCCESS)
        std::abort();
    aud_env_set_log_hook(g_env, discardLog, nullptr);
    aud_env_set_log_level(g_env, AUD_LOG_DEBUG);  // format every line the paths write
    g_sink = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (g_sink < 0 || bind(g_sink, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(g_sink, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    g_sinkPort = ntohs(a.sin_port);
}

void drainSink()
{
    uint8_t buf[CONMON_LOCAL_BUFFER_SIZE];
    while (recv(g_sink, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void onResponse(conmon_client_t*, conmon_client_request_id_t, aud_error_t) {}

void onMonitoring(conmon_client_t*, conmon_channel_type_t, conmon_channel_direction_t,
                  const conmon_message_head_t* head, const uint8_t* body)
{
    fuzz::touch(reinterpret_cast<const uint8_t*>(head), CONMON_MESSAGE_HEAD_SIZE);
    fuzz::touch(body, conmon_message_head_get_body_size(head));
}

void onControl(conmon_client_t*, const conmon_message_head_t* head, const uint8_t* body)
{
    fuzz::touch(reinterpret_cast<const uint8_t*>(head), CONMON_MESSAGE_HEAD_SIZE);
    fuzz::touch(body, conmon_message_head_get_body_size(head));
}

void onSubscriptions(conmon_client_t*, unsigned n, const conmon_client_subscription_t* const* changes)
{
    for (unsigned i = 0; i < n; ++i) {
        const char* name = conmon_client_subscription_get_device_name(changes[i]);
        if (name && strnlen(name, CONMON_NAME_LENGTH) == CONMON_NAME_LENGTH)
            fuzz::failProperty("subscription name without its end", QString());
    }
}

void onNames(conmon_client_t* client)
{
    const char* a = conmon_client_get_dante_device_name(client);
    const char* b = conmon_client_get_dns_domain_name(client);
    if ((a && strnlen(a, CONMON_NAME_LENGTH) == CONMON_NAME_LENGTH) ||
        (b && strnlen(b, CONMON_DOMAIN_NAME_LENGTH) == CONMON_DOMAIN_NAME_LENGTH))
        fuzz::failProperty("a name without its end", QString());
}

void onNetworks(conmon_client_t* client)
{
    const conmon_networks_t* n = conmon_client_get_networks(client);
    if (n && n->num_networks > CONMON_MAX_NETWORKS)
        fuzz::failProperty("more networks than the table holds", QString::number(n->num_networks));
}

// Once connected, the requests a program makes, so that responses have something to answer.
void makeRequests(conmon_client_t* client)
{
    static const conmon_vendor_id_t vendor = {{'B', 'r', 'e', 'n', 'm', 'o', 'o', 'r'}};
    static const uint8_t body[] = ":A00001005F\r\n";
    conmon_client_request_id_t id;
    conmon_client_register_monitoring_messages(client, onResponse, &id, CONMON_CHANNEL_TYPE_STATUS,
                                               CONMON_CHANNEL_DIRECTION_RX, onMonitoring);
    conmon_client_register_control_messages(client, onResponse, &id, onControl);
    conmon_client_subscribe_global(client, onResponse, &id, CONMON_CHANNEL_TYPE_STATUS);
    conmon_client_subscribe(client, onResponse, &id, CONMON_CHANNEL_TYPE_STATUS, "Box-1");
    conmon_client_send_control_message(client, onResponse, &id, "Box-1", 0xFFFF, &vendor, body,
                                       sizeof body - 1, nullptr);
    conmon_client_set_dante_device_name(client, onResponse, &id, "fuzz");
}

// The seqnum and opcode of the n-th request still waiting, the connection's first.
bool pending(conmon_client_t* client, unsigned n, uint16_t* seqnum, uint16_t* opcode)
{
    std::vector<const conmon_client_request_t*> waiting;
    if (client->local.connection_slot.in_use)
        waiting.push_back(&client->local.connection_slot);
    for (unsigned i = 0; i < client->req_capacity; ++i)
        if (client->requests[i].in_use)
            waiting.push_back(&client->requests[i]);
    if (waiting.empty())
        return false;
    const conmon_client_request_t* r = waiting[n % waiting.size()];
    *seqnum = r->seqnum;
    *opcode = r->opcode;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    if (size < 1)
        return 0;
    conmon_client_config_t config;
    conmon_client_config_init(&config, "fuzz");
    config.protocol_version = kVersions[(data[0] & 0x7F) % (sizeof kVersions / sizeof kVersions[0])];
    config.server_port = g_sinkPort;
    conmon_client_t* client = nullptr;
    if (conmon_client_new_config(g_env, &client, &config) != AUD_SUCCESS)
        return 0;
    conmon_client_set_subscriptions_changed_callback(client, onSubscriptions);
    conmon_client_set_dante_device_name_changed_callback(client, onNames);
    conmon_client_set_dns_domain_name_changed_callback(client, onNames);
    conmon_client_set_networks_changed_callback(client, onNetworks);
    if (data[0] & 0x80)
        conmon_client_auto_connect(client);
    else
        conmon_client_connect(client, onResponse, nullptr);

    bool requested = false;
    for (fuzz::Piece& p : fuzz::splitPieces(data + 1, size - 1)) {
        if (!requested && conmon_client_state(client) == CONMON_CLIENT_CONNECTED) {
            makeRequests(client);
            requested = true;
        }
        // Most datagrams answer something the client waits for: give them its seqnum (bit 0)
        // and opcode (bit 1).
        uint16_t seqnum, opcode;
        if ((p.flags & 3) && p.bytes.size() >= CONMON_LOCAL_HEADER_SIZE &&
            pending(client, p.flags >> 2, &seqnum, &opcode)) {
            conmon_local_set_seqnum(p.bytes.data(), seqnum);
            if (p.flags & 2)
                conmon_local_put_u16(p.bytes.data() + 6, opcode);
        }
        if (!p.bytes.empty())
            conmon_client_process_local_message(client, p.bytes.data(), p.bytes.size());
    }
    conmon_client_delete(client);
    drainSink();
    return 0;
}
