// The ConMon client library against the simulated server, used the way the program uses it:
// connect, register and subscribe in the connect callback, send a box request, get the reply
// with the box's name.
#include "conmon/conmon_client.h"
#include "dante/aud_env.h"

#include "BoxFrame.h"
#include "SimDevice.h"
#include "SimLog.h"
#include "Simulator.h"

#include <QtTest>

#include <sys/select.h>

#include <cstring>
#include <memory>

using namespace sim;

namespace {

// Box-1 has a fixed device id and process number and four named channels; the third, "Choir", has
// level 2 and phantom power. Amp keeps every default.
const char* const kDevices = R"([
  {"name":"Box-1","device_id":"001DC1FFFE000051","process":2,"manufacturer":"Brenmoor","model":"_0000000000000002",
   "box":{"channels":[{"name":"A"},{"name":"B"},{"name":"Choir","level":2,"phantom":true},{"name":"D"}]}},
  {"name":"Amp","manufacturer":"Brenmoor","model":"_0000000000000001"}])";

// One monitoring message as the callback saw it, with the device name already resolved.
struct Received {
    conmon_channel_type_t type;
    conmon_channel_direction_t direction;
    QByteArray vendor, body;
    QString deviceName;
};

// Shared by every callback through the client context. connectResult stays -1 until the connect
// callback runs.
struct Harness {
    conmon_client_t* client = nullptr;
    aud_env_t* env = nullptr;
    aud_error_t connectResult = -1;
    QList<aud_error_t> results;
    QList<Received> received;
};

Harness* harness(conmon_client_t* c)
{
    return static_cast<Harness*>(conmon_client_get_context(c));
}

// Copies the 8 vendor bytes and as much body as the head reports, then looks up the sender's name
// by instance id; a null name is stored as an empty string.
void onMonitoring(conmon_client_t* c, conmon_channel_type_t type, conmon_channel_direction_t dir,
                  const conmon_message_head_t* head, const uint8_t* body)
{
    Received r;
    r.type = type;
    r.direction = dir;
    r.vendor = QByteArray(reinterpret_cast<const char*>(head->vendor.data), 8);
    r.body = QByteArray(reinterpret_cast<const char*>(body), conmon_message_head_get_body_size(head));
    conmon_instance_id_t id;
    conmon_message_head_get_instance_id(head, &id);
    const char* name = conmon_client_device_name_for_instance_id(c, &id);
    r.deviceName = name ? QString::fromUtf8(name) : QString();
    harness(c)->received.append(r);
}

// Results are appended in the order the requests complete, which sendToBox and start rely on.
void onResult(conmon_client_t* c, conmon_client_request_id_t, aud_error_t result)
{
    harness(c)->results.append(result);
}

void onConnected(conmon_client_t* c, conmon_client_request_id_t, aud_error_t result)
{
    harness(c)->connectResult = result;
    // On failure nothing is registered, so start never sees the four results it waits for.
    if (result != AUD_SUCCESS)
        return;
    // What the program does in its connect callback.
    for (conmon_channel_type_t t : {CONMON_CHANNEL_TYPE_STATUS, CONMON_CHANNEL_TYPE_BROADCAST, CONMON_CHANNEL_TYPE_LOCAL})
        conmon_client_register_monitoring_messages(c, onResult, nullptr, t, CONMON_CHANNEL_DIRECTION_RX, onMonitoring);
    // Three registrations plus this subscription make the four results start waits for.
    conmon_client_subscribe_global(c, onResult, nullptr, CONMON_CHANNEL_TYPE_STATUS);
}

}  // namespace

class TestSimClient : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void boxReplyArrivesWithTheBoxName_data();
    void boxReplyArrivesWithTheBoxName();
    void unknownDeviceIsNotFound();
    void serverDataReachesTheClient();

private:
    void start(bool named);
    void pump(int rounds = 20);
    aud_error_t sendToBox(const char* name, const QByteArray& frame);

    // cleanup deletes the client and environment before resetting the simulator, so the server
    // outlives its client.
    std::unique_ptr<Simulator> sim_;
    Harness h_;
};

void TestSimClient::init()
{
    setSimLogEnabled(false);
    h_ = Harness();
}

// Only what start created is freed; h_ is then reset for the next test.
void TestSimClient::cleanup()
{
    if (h_.client)
        conmon_client_delete(h_.client);
    if (h_.env)
        aud_env_release(h_.env);
    h_ = Harness();
    sim_.reset();
}

void TestSimClient::start(bool named)
{
    QList<DeviceDescription> devices;
    QString error;
    QVERIFY2(parseDeviceFile(kDevices, &devices, &error), qPrintable(error));
    Simulator::Options o;
    // With no DNS-SD and port 0 the server takes any free port, which conmonPort reports.
    o.dnssd = false;
    o.server.port = 0;
    o.server.namedChannelMessages = named;
    sim_ = std::make_unique<Simulator>();
    QVERIFY2(sim_->start(o, devices, &error), qPrintable(error));
    QTRY_VERIFY(sim_->isReady());

    QCOMPARE(aud_env_setup(&h_.env), AUD_SUCCESS);
    QCOMPARE(conmon_client_new(h_.env, &h_.client, "KorvelEx"), AUD_SUCCESS);
    // h_ is a member, so this pointer stays valid for the client's whole life.
    QCOMPARE(conmon_client_set_context(h_.client, &h_), AUD_SUCCESS);
    QCOMPARE(conmon_client_set_server_port(h_.client, sim_->conmonPort()), AUD_SUCCESS);
    QCOMPARE(conmon_client_connect(h_.client, onConnected, nullptr), AUD_SUCCESS);
    // Up to 200 short pump rounds, until the connect succeeds and all four follow-up requests have
    // answered.
    for (int i = 0; i < 200 && (h_.connectResult != AUD_SUCCESS || h_.results.size() < 4); ++i)
        pump(1);
    QCOMPARE(h_.connectResult, AUD_SUCCESS);
    QCOMPARE(h_.results, (QList<aud_error_t>{AUD_SUCCESS, AUD_SUCCESS, AUD_SUCCESS, AUD_SUCCESS}));
    // Cleared so that sendToBox only looks at the results of its own requests.
    h_.results.clear();
}

// The server runs in this thread: let it work, then let the client read what came.
void TestSimClient::pump(int rounds)
{
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const int fd = conmon_client_get_socket(h_.client);
        // A negative descriptor means no socket to read, so pumping stops.
        if (fd < 0)
            return;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        // The first wait lasts 2 ms and later passes use a zero timeout, which drains everything
        // queued. The set is rebuilt before each call because select changes it.
        timeval tv{0, 2000};
        while (select(fd + 1, &set, nullptr, nullptr, &tv) > 0) {
            conmon_client_process(h_.client);
            FD_ZERO(&set);
            FD_SET(fd, &set);
            tv = {0, 0};
        }
    }
}

aud_error_t TestSimClient::sendToBox(const char* name, const QByteArray& frame)
{
    conmon_vendor_id_t vendor;
    std::memcpy(vendor.data, "Brenmoor", 8);
    const aud_utime_t timeout{1, 0};
    const int before = h_.results.size();
    const aud_error_t e = conmon_client_send_control_message(
        h_.client, onResult, nullptr, name, 0xFFFF, &vendor,
        reinterpret_cast<const uint8_t*>(frame.constData()), uint16_t(frame.size()), &timeout);
    // An error returned straight away by the send call is reported as is, with nothing to wait
    // for.
    if (e != AUD_SUCCESS)
        return e;
    for (int i = 0; i < 200 && h_.results.size() == before; ++i)
        pump(1);
    // No new result after 200 rounds counts as AUD_ERR_TIMEDOUT.
    return h_.results.size() > before ? h_.results.last() : AUD_ERR_TIMEDOUT;
}

void TestSimClient::boxReplyArrivesWithTheBoxName_data()
{
    QTest::addColumn<bool>("named");
    QTest::newRow("channel messages") << false;
    QTest::newRow("named channel messages") << true;
}

void TestSimClient::boxReplyArrivesWithTheBoxName()
{
    QFETCH(bool, named);
    start(named);
    QCOMPARE(sendToBox("Box-1", askInfoFrame(2)), AUD_SUCCESS);
    // The comma expression pumps on each poll before the size is read.
    QTRY_COMPARE((pump(), h_.received.size()), 1);
    const Received& r = h_.received[0];
    QCOMPARE(r.type, CONMON_CHANNEL_TYPE_STATUS);
    QCOMPARE(r.direction, CONMON_CHANNEL_DIRECTION_RX);
    QCOMPARE(r.vendor, QByteArray("Brenmoor"));
    QCOMPARE(r.deviceName, QStringLiteral("Box-1"));
    // The reply must equal the encoding of the device's own channel 2 ("Choir").
    QCOMPARE(r.body, replyInfoFrame(sim_->device(QStringLiteral("Box-1"))->description().channels[2]));

    // A change, then the next reply shows it.
    ChannelInfo c = sim_->device(QStringLiteral("Box-1"))->description().channels[0];
    c.level = 3;
    c.flags = kFlagMute;
    // The changed level and mute must show up in the next reply for channel 0.
    QCOMPARE(sendToBox("Box-1", configInfoFrame(c)), AUD_SUCCESS);
    QCOMPARE(sendToBox("Box-1", askInfoFrame(0)), AUD_SUCCESS);
    QTRY_COMPARE((pump(), h_.received.size()), 2);
    QCOMPARE(h_.received[1].body, replyInfoFrame(c));
    QCOMPARE(h_.received[1].deviceName, QStringLiteral("Box-1"));
}

void TestSimClient::unknownDeviceIsNotFound()
{
    start(false);
    // A name the server does not know fails with AUD_ERR_NOTFOUND.
    QCOMPARE(sendToBox("Nobody", askInfoFrame(0)), AUD_ERR_NOTFOUND);
    QCOMPARE(sendToBox("Amp", askInfoFrame(0)), AUD_SUCCESS);  // delivered, but an amp says nothing
    pump();
    QVERIFY(h_.received.isEmpty());
    // The amp counts the frame as one ignored message.
    QCOMPARE(sim_->device(QStringLiteral("Amp"))->ignoredMessages(), 1);
}

void TestSimClient::serverDataReachesTheClient()
{
    start(false);
    QCOMPARE(QString::fromUtf8(conmon_client_get_dante_device_name(h_.client)), QStringLiteral("Korvel-Host"));
    QCOMPARE(QString::fromUtf8(conmon_client_get_dns_domain_name(h_.client)), QStringLiteral("local"));
    // Bit 0 of the server flags must be set.
    QVERIFY(conmon_client_get_server_flags(h_.client) & 1);
    QCOMPARE(conmon_client_get_networks(h_.client)->num_networks, uint16_t(1));
    QCOMPARE(conmon_client_state(h_.client), CONMON_CLIENT_CONNECTED);
    // A device's own broadcast reaches the client's BROADCAST registration.
    sim_->device(QStringLiteral("Amp"))->sendNow(CONMON_CHANNEL_TYPE_BROADCAST, 0xFFFF, QByteArray("hello"));
    QTRY_COMPARE((pump(), h_.received.size()), 1);
    QCOMPARE(h_.received[0].type, CONMON_CHANNEL_TYPE_BROADCAST);
    QCOMPARE(h_.received[0].body, QByteArray("hello"));
}

QTEST_GUILESS_MAIN(TestSimClient)
#include "test_sim_client.moc"
