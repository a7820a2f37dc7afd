// The simulated ConMon server: box round trips (ASK_INFO in, REPLY_INFO out) against plain UDP
// echo round trips of the same sizes on the same loopback, and the cost of a device table ten
// times larger, each as a ratio measured in one run.
#include "BoxFrame.h"
#include "SimLog.h"
#include "Simulator.h"

#include "conmon/conmon_local_protocol.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>
#include <thread>
#include <cstdio>
#include <cstring>

using namespace sim;

namespace {

// Binds a datagram socket to loopback on `port`, where 0 lets the system choose, and reports the
// bound port through `bound`. The 2 s receive timeout makes a datagram that never arrives end
// `recv` with a value ≤ 0 instead of blocking, which is what the timed loop counts as lost.
int udpSocket(quint16 port, quint16* bound)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (bound)
        *bound = ntohs(a.sin_port);
    timeval tv{2, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

void sendTo(int s, quint16 port, const void* data, size_t size)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(s, data, size, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Builds a JSON array of `n` devices named Box-0 to Box-(n-1), with a comma before every entry but
// the first; n = 2 gives [{"name":"Box-0",...},{"name":"Box-1",...}]. The parse error is not
// checked.
QList<DeviceSpec> devices(int n)
{
    QByteArray json = "[";
    for (int i = 0; i < n; ++i)
        json += QStringLiteral("%1{\"name\":\"Box-%2\",\"manufacturer\":\"Brenmoor\",\"model\":\"_0000000000000002\"}")
                    .arg(i ? QStringLiteral(",") : QString())
                    .arg(i)
                    .toLatin1();
    json += "]";
    QList<DeviceSpec> out;
    QString error;
    parseDeviceFile(json, &out, &error);
    return out;
}

// Times building the list and starting a simulator without DNS-SD on a system-chosen port. The
// clock is read before `s` is destroyed, so teardown is not counted.
qint64 startupNs(int n)
{
    QElapsedTimer t;
    t.start();
    const QList<DeviceSpec> list = devices(n);
    Simulator s;
    Simulator::Options o;
    o.dnssd = false;
    o.server.port = 0;
    QString error;
    s.start(o, list, &error);
    return t.nsecsElapsed();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    setSimLogEnabled(false);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;

    // The simulator runs in a thread of its own, as it would in its own process.
    std::atomic<quint16> port{0};
    QThread thread;
    Simulator* simulator = nullptr;
    // The lambda has no context object, so it runs in the new thread and the simulator is created
    // there. The main thread spins until the atomic `port` turns nonzero, which happens only after
    // `start` succeeds.
    QObject::connect(&thread, &QThread::started, [&] {
        simulator = new Simulator;
        Simulator::Options o;
        o.dnssd = false;
        o.server.port = 0;
        QString error;
        if (simulator->start(o, devices(1), &error))
            port = simulator->conmonPort();
    });
    thread.start();
    while (!port)
        QThread::msleep(1);

    quint16 mine = 0;
    // Connect (request id 1), then subscribe to the status channel (id 2). Each answer is read and
    // discarded before the next send; the control message below uses id 3.
    const int s = udpSocket(0, &mine);
    uint8_t buf[CONMON_LOCAL_BUFFER_SIZE];
    uint16_t size = 0;
    conmon_local_write_connect_request(buf, sizeof buf, CONMON_LOCAL_VERSION_CURRENT, 1, "bench", 0, &size);
    sendTo(s, port, buf, size);
    ::recv(s, buf, sizeof buf, 0);
    conmon_local_write_subscription(buf, sizeof buf, CONMON_LOCAL_VERSION_CURRENT, 2,
                                    CONMON_LOCAL_OPCODE_SUBSCRIBE, CONMON_CHANNEL_TYPE_STATUS, 0, "", &size);
    sendTo(s, port, buf, size);
    ::recv(s, buf, sizeof buf, 0);

    conmon_vendor_id_t vendor;
    std::memcpy(vendor.data, "Brenmoor", 8);
    // Addressed to Box-0, the only device that `devices(1)` defines.
    const QByteArray ask = askInfoFrame(2);
    uint8_t request[256];
    uint16_t requestSize = 0;
    conmon_local_write_send_message(request, sizeof request, CONMON_LOCAL_VERSION_CURRENT, 3, 0, 1, 0,
                                    "Box-0", 0xFFFF, &vendor, ask.constData(), uint16_t(ask.size()), &requestSize);
    // Warm up, and learn the sizes of the three answers (response, device record once, message).
    sendTo(s, port, request, requestSize);
    // The first request is answered with three datagrams, and the device record comes only this
    // once. Later rounds read two, so only the sizes of the first and third are kept.
    const ssize_t responseSize = ::recv(s, buf, sizeof buf, 0);
    ::recv(s, buf, sizeof buf, 0);
    const ssize_t messageSize = ::recv(s, buf, sizeof buf, 0);

    // Baseline: an echo thread answering the same request with two datagrams of the same sizes.
    quint16 echoPort = 0;
    // Answers every datagram with two zero-filled datagrams of `responseSize` and `messageSize`
    // bytes, so the baseline moves the same bytes as the simulator. A receive timeout returns ≤ 0
    // and loops back to check `stop`.
    const int echo = udpSocket(0, &echoPort);
    std::atomic<bool> stop{false};
    std::thread echoer([&] {
        uint8_t in[512], out[512] = {};
        sockaddr_in from{};
        while (!stop) {
            socklen_t len = sizeof from;
            if (::recvfrom(echo, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0)
                continue;
            ::sendto(echo, out, size_t(responseSize), 0, reinterpret_cast<sockaddr*>(&from), len);
            ::sendto(echo, out, size_t(messageSize), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });

    // Runs of both, alternately: medians of the time per round trip and of the runs' ratios,
    // and the range of the ratios as the spread.
    const int runs = 5;
    // At least 1 per run; the default of 20000 rounds gives 4000 per run.
    const int perRun = std::max(1, rounds / runs);
    std::vector<double> sims, echoes, ratios;
    int lost = 0;
    for (int r = 0; r < runs; ++r) {
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < perRun; ++i) {
            sendTo(s, port, request, requestSize);
            // If the first receive times out, the second is skipped, so each lost round counts
            // once.
            if (::recv(s, buf, sizeof buf, 0) <= 0 || ::recv(s, buf, sizeof buf, 0) <= 0)
                ++lost;
        }
        const double simNs = double(t.nsecsElapsed()) / perRun;
        t.restart();
        for (int i = 0; i < perRun; ++i) {
            sendTo(s, echoPort, request, requestSize);
            ::recv(s, buf, sizeof buf, 0);
            ::recv(s, buf, sizeof buf, 0);
        }
        const double echoNs = double(t.nsecsElapsed()) / perRun;
        sims.push_back(simNs);
        echoes.push_back(echoNs);
        // Per-run ratio: for example 30 µs simulated against 10 µs echo gives 3.00.
        ratios.push_back(simNs / echoNs);
    }
    stop = true;
    // Wakes the echo thread from `recvfrom` so that `join` does not wait for the 2 s timeout. Its
    // two replies stay unread on `s`.
    sendTo(s, echoPort, request, requestSize);
    echoer.join();
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        // With the five runs this is index 2, the middle value.
        return v[v.size() / 2];
    };
    const auto range = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("ROW\tBox round trip (ASK_INFO in, REPLY_INFO out, simulated ConMon server)\t%.1f us\t"
                "UDP echo, same datagrams\t%.1f us\t%.2f\t%.2f-%.2f\n",
                median(sims) / 1e3, median(echoes) / 1e3, median(ratios), *range.first, *range.second);
    std::fflush(stdout);

    // The delete is queued to the simulator's own thread, which then leaves its event loop; `wait`
    // returns once the thread ends.
    QMetaObject::invokeMethod(simulator, [&] { delete simulator; thread.quit(); }, Qt::QueuedConnection);
    thread.wait();

    // The ratio is about 10 when setup time grows linearly with the device count.
    const qint64 small = startupNs(200), large = startupNs(2000);
    std::printf("box round trips: %d%s; device table: 2000 devices take %.2f times as long to set up as "
                "200 (10 = linear)\n",
                perRun * runs, lost ? " (some lost)" : "", double(large) / double(small));
    ::close(s);
    ::close(echo);
    // The exit status reflects only lost simulator rounds, not the echo baseline.
    return lost ? 1 : 0;
}
