// The receive path of the client's own channels: datagrams sent over loopback to the metering
// channel's socket; datagrams handed to each channel's receive path with any arrival information
// (unicast or multicast destination, known or unknown interface, with or without a sender), as
// the socket read would; and messages handed to delivery for every channel type directly.
// Callbacks read all they are handed.
#include "FuzzSupport.h"

#include "conmon_client_private.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

aud_env_t* g_env = nullptr;
conmon_client_t* g_client = nullptr;
int g_sender = -1;
sockaddr_in g_metering{};

// KORVEL_FUZZ_LOG=1 shows the lines (to see why an input goes where it goes).
void discardLog(void*, aud_log_level_t, const char* line)
{
    static const bool show = std::getenv("KORVEL_FUZZ_LOG") != nullptr;
    fuzz::touch(reinterpret_cast<const uint8_t*>(line), std::strlen(line));
    if (show)
        std::fprintf(stderr, "%s\n", line);
}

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

void setUp()
{
    if (g_env)
        return;
    if (aud_env_setup(&g_env) != AUD_SUCCESS)
        std::abort();
    aud_env_set_log_hook(g_env, discardLog, nullptr);
    aud_env_set_log_level(g_env, AUD_LOG_DEBUG);
    conmon_client_config_t config;
    conmon_client_config_init(&config, "fuzz");
    conmon_client_config_enable_channel(&config, CONMON_CHANNEL_TYPE_METERING, 1);
    conmon_client_config_set_metering_port(&config, 0);  // any free port
    conmon_client_config_enable_channel(&config, CONMON_CHANNEL_TYPE_SERIAL, 1);
    conmon_client_config_enable_channel(&config, CONMON_CHANNEL_TYPE_VENDOR_BROADCAST, 1);
    conmon_client_config_set_vendor_broadcast_group(&config, inet_addr("239.254.3.3"));
    if (conmon_client_new_config(g_env, &g_client, &config) != AUD_SUCCESS)
        std::abort();
    // What registering would install, without a server to register with.
    for (unsigned t = 0; t < CONMON_NUM_CHANNEL_TYPES; ++t)
        for (unsigned d = 0; d < CONMON_NUM_CHANNEL_DIRECTIONS; ++d)
            g_client->monitoring_callbacks[t][d] = onMonitoring;
    for (unsigned d = 0; d < CONMON_NUM_CHANNEL_DIRECTIONS; ++d)
        g_client->control_callbacks[d] = onControl;
    g_metering.sin_family = AF_INET;
    g_metering.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    g_metering.sin_port = htons(conmon_client_metering_port(g_client));
    if (!g_metering.sin_port)
        std::abort();
    g_sender = socket(AF_INET, SOCK_DGRAM, 0);
    if (g_sender < 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setUp();
    static const uint16_t kTypes[] = {CONMON_CHANNEL_TYPE_METERING, CONMON_CHANNEL_TYPE_SERIAL,
                                      CONMON_CHANNEL_TYPE_VENDOR_BROADCAST, CONMON_CHANNEL_TYPE_STATUS};
    for (fuzz::Piece& p : fuzz::splitPieces(data, size, 8)) {
        if ((p.flags & 0xC0) == 0x40) {
            // The receive path after the socket read, with the arrival information in the flags.
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7F00001F);
            from.sin_port = htons(8800);
            const uint32_t to = (p.flags & 8) ? ((p.flags & 2) ? inet_addr("239.254.3.3") : inet_addr("224.0.0.232"))
                                              : htonl(INADDR_LOOPBACK);
            conmon_channels_process_datagram(g_client->channels, kTypes[p.flags & 3],
                                             p.bytes.empty() ? nullptr : p.bytes.data(), p.bytes.size(),
                                             (p.flags & 4) ? &from : nullptr, to, (p.flags & 16) ? 1u : 99u);
        } else if (p.flags & 0x80) {
            // Straight to delivery, as a channel hands over a message that passed its checks.
            if (p.bytes.size() < CONMON_MESSAGE_HEAD_SIZE)
                continue;
            const auto* head = reinterpret_cast<const conmon_message_head_t*>(p.bytes.data());
            if (CONMON_MESSAGE_HEAD_SIZE + size_t(conmon_message_head_get_body_size(head)) != p.bytes.size())
                continue;
            conmon_client_deliver_channel_message(g_client, conmon_channel_type_t(p.flags % CONMON_NUM_CHANNEL_TYPES),
                                                  p.bytes.data(), p.bytes.size());
        } else {
            if (sendto(g_sender, p.bytes.data(), p.bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&g_metering), sizeof g_metering) < 0)
                continue;
            conmon_channels_process(g_client->channels);
        }
    }
    return 0;
}
