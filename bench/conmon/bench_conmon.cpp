// Round trips of a control message through the client against plain UDP round trips on the
// same loopback, measured in one run: the ratio is the client's own cost.
#include "conmon_test_support.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {
int g_responses = 0;
void onResponse(conmon_client_t*, conmon_client_request_id_t, aud_error_t) { ++g_responses; }
void onConnected(conmon_client_t*, conmon_client_request_id_t, aud_error_t) {}
} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50000;
    aud_env_t* env = nullptr;
    aud_env_setup(&env);
    conmon_client_t* client = nullptr;
    conmon_client_new(env, &client, "bench");
    ScriptedServer server;
    conmon_client_set_server_port(client, server.port);
    conmon_client_connect(client, onConnected, nullptr);
    server.receiveRaw(1000);
    conmon_local_connect_info_t info = loopbackConnectInfo("Host-PC");
    uint16_t size = 0;
    conmon_local_write_connect_response(server.out, sizeof server.out, 0x1503,
                                        conmon_local_get_u16(server.buf + 4), &info, &size);
    server.sendRaw(server.out, size);
    waitReadable(client);
    conmon_client_process(client);
    if (conmon_client_state(client) != CONMON_CLIENT_CONNECTED) {
        std::fprintf(stderr, "bench_conmon: not connected\n");
        return 1;
    }
    conmon_vendor_id_t vendor;
    std::memcpy(vendor.data, "Brenmoor", 8);
    const uint8_t body[] = "55AA0200000000";
    aud_utime_t timeout{1, 0};

    // baseline: the same datagrams by hand over the client's own socket
    const int sock = conmon_client_get_socket(client);
    uint8_t raw[128];
    uint16_t rawSize = 0;
    conmon_local_write_send_message(raw, sizeof raw, 0x1503, 1, 0, 1, 0, "Box", 0xFFFF, &vendor,
                                    body, sizeof body - 1, &rawSize);
    // Runs of both, alternately; each row value is the median over the runs of the time per round
    // trip, the ratio the median of the runs' ratios and the spread their range.
    const int runs = 5;
    const int perRun = std::max(1, rounds / runs);
    std::vector<double> plain, ours, ratios;
    int expected = 0;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < perRun; ++i) {
            send(sock, raw, rawSize, 0);
            server.receiveRaw(1000);
            server.respond(0x1503, 1, CONMON_LOCAL_OPCODE_SEND_MESSAGE, CONMON_LOCAL_STATUS_RESPONSE);
            waitReadable(client);
            recv(sock, raw + 64, 64, 0);
        }
        const double baseline = double(t.nsecsElapsed()) / perRun;

        t.restart();
        for (int i = 0; i < perRun; ++i) {
            conmon_client_send_control_message(client, onResponse, nullptr, "Box", 0xFFFF, &vendor,
                                               body, sizeof body - 1, &timeout);
            server.receiveRaw(1000);
            server.respond(0x1503, conmon_local_get_u16(server.buf + 4),
                           CONMON_LOCAL_OPCODE_SEND_MESSAGE, CONMON_LOCAL_STATUS_RESPONSE);
            waitReadable(client);
            conmon_client_process(client);
        }
        const double measured = double(t.nsecsElapsed()) / perRun;
        expected += perRun;
        plain.push_back(baseline);
        ours.push_back(measured);
        ratios.push_back(measured / baseline);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const auto range = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("ROW\tConMon client round trip (control message and response)\t%.2f us\t"
                "plain UDP round trip, same datagrams\t%.2f us\t%.2f\t%.2f-%.2f\n",
                median(ours) / 1000.0, median(plain) / 1000.0, median(ratios), *range.first,
                *range.second);
    std::printf("rounds %d, responses %d\n", expected, g_responses);
    conmon_client_delete(client);
    aud_env_release(env);
    return g_responses == expected ? 0 : 1;
}
