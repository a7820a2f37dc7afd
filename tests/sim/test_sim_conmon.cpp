// The simulated ConMon server with raw local-protocol datagrams: connect layouts, routing of
// control messages to simulated devices and of their STATUS messages to clients, the box.
#include "RawConMonClient.h"

#include "BoxFrame.h"
#include "ControlServer.h"
#include "SimDevice.h"
#include "SimLog.h"
#include "Simulator.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace sim;

namespace {

// Device file shared by every test. Box-1 has a fixed device_id and process 7, which the tests
// read back from message heads. It also has four explicit channels, and the last one, "Spare",
// takes defaults. Box-2 gives no channels, and the tests expect defaults named "Input 1", "Input
// 2" and so on, with level 0 and no flags. Amp has a different model, and the "channel Amp"
// command is rejected for it.
const char* const kDevices = R"({"devices":[
  {"name":"Box-1","host":"box-1","address":"127.0.0.31","device_id":"001DC1FFFE000031","process":7,
   "manufacturer":"Brenmoor","model":"_0000000000000002",
   "box":{"channels":[{"name":"Kick","level":1},{"name":"Snare","level":2,"phantom":true},
                      {"name":"Vocal","level":3,"phantom":true,"mute":true},{"name":"Spare"}]}},
  {"name":"Box-2","manufacturer":"Brenmoor","model":"_0000000000000002"},
  {"name":"Amp","manufacturer":"Brenmoor","model":"_0000000000000001"}
]})";

// Builds the ChannelInfo a test expects in a REPLY_INFO or sends in a CONFIG_INFO, with arguments
// in the order channel, level, flags, name; for example, channel(2, 3, kFlagPhantom | kFlagMute,
// "Vocal") matches the third channel of Box-1 in kDevices.
ChannelInfo channel(uint8_t ch, uint8_t level, uint8_t flags, const QByteArray& name)
{
    ChannelInfo c;
    c.channel = ch;
    c.level = level;
    c.flags = flags;
    c.name = name;
    return c;
}

// Flat copy of one received Channel Message or Named Channel Message, so a test can compare fields
// with QCOMPARE. A datagram that fails to parse gives all-default fields, so a body check against
// a real frame then fails.
struct ChannelEvent {
    uint16_t type = 0, direction = 0;
    QString name;  // Named Channel Message only
    // Taken from the message head. The size counts the head as well as the body:
    // askInfoGivesOneStatusMessage expects 24 plus the body length.
    uint16_t messageClass = 0, size = 0, seqnum = 0, process = 0;
    // Source and vendor hold exactly eight raw bytes each, not a terminated string. An
    // eight-character vendor literal therefore compares equal byte for byte.
    QByteArray source, vendor, body;
};

// Validates the whole datagram before reading it as a channel message, and returns defaults if
// either step fails. It serves both the plain and the named opcode; only the named form sets
// device_name, and a null name becomes an empty QString.
ChannelEvent parseChannelEvent(const QByteArray& e)
{
    ChannelEvent out;
    conmon_local_channel_message_t m;
    if (conmon_local_validate(RawConMonClient::bytes(e), size_t(e.size())) != CONMON_LOCAL_VALID ||
        conmon_local_read_channel_message(RawConMonClient::bytes(e), size_t(e.size()), &m) != AUD_SUCCESS)
        return out;
    out.type = m.channel_type;
    out.direction = m.direction;
    out.name = m.device_name ? QString::fromUtf8(m.device_name) : QString();
    out.messageClass = conmon_message_head_get_message_class(m.head);
    out.size = conmon_message_head_get_size(m.head);
    out.seqnum = conmon_message_head_get_seqnum(m.head);
    out.process = conmon_message_head_get_process(m.head);
    // The head's pointers lead into e, so source, vendor and body are copied out, and the event
    // stays usable after the datagram list is gone.
    out.source = QByteArray(reinterpret_cast<const char*>(m.head->source.data), 8);
    out.vendor = QByteArray(reinterpret_cast<const char*>(m.head->vendor.data), 8);
    out.body = QByteArray(reinterpret_cast<const char*>(m.body), m.body_size);
    return out;
}

}  // namespace

// Each private slot is one test, and each _data slot supplies its rows. Qt Test runs init before
// and cleanup after every test function, so each test starts from a fresh simulator with no
// clients and the original device values.
class TestSimConMon : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void connectCurrentLayout();
    void connectOlderLayouts_data();
    void connectOlderLayouts();
    void olderServerMakesClientFallBack();
    void askInfoGivesOneStatusMessage();
    void configInfoChangesNextReply();
    void malformedFramesChangeNothing_data();
    void malformedFramesChangeNothing();
    void twoClientsBothReceive();
    void subscriptionToOneDevice();
    void unknownDeviceIsNotFound_data();
    void unknownDeviceIsNotFound();
    void noResponseFlagIsHonoured();
    void requestsNeedAConnection();
    void invalidRequestsGetTheirStatus_data();
    void invalidRequestsGetTheirStatus();
    void dropAndDelayReplies();
    void removedDeviceNeverReplies();
    void localAndBroadcastRouting();
    void namedChannelMessages();
    void setDanteDeviceName();
    void disconnectForgetsClient();
    void linkChangeIsAnEvent();
    void frontPanelCommands();
    void delayedRepliesAreBounded();
    void controlInputIsBounded_data();
    void controlInputIsBounded();

private:
    // Replaces any running simulator with a new one built from kDevices. It lets a test pick
    // server options such as the protocol version or named channel messages.
    void startSimulator(const ConMonServer::Options& server = {});
    // Returns a client that has already connected. When subscribeStatus is set, it has also
    // registered a STATUS receive channel and subscribed to STATUS with no device name, which the
    // tests show delivers replies from any device. It returns nullptr if the connect or either
    // call does not answer with RESPONSE.
    std::unique_ptr<RawConMonClient> connectedClient(const char* name, bool subscribeStatus = true);
    // Sends ASK_INFO for one channel and returns the body of the single channel event that
    // follows. It returns an empty array if the send status is not RESPONSE, if the barrier fails,
    // or if zero or several events arrive. Dropped replies and unsubscribed devices therefore look
    // alike.
    QByteArray ask(RawConMonClient& c, const char* device, uint8_t ch);
    QList<ChannelEvent> statusEvents(RawConMonClient& c);

    // Owned here; reset by cleanup and by startSimulator.
    std::unique_ptr<Simulator> sim_;
};

// Turns off simulator logging, then starts with default server options. Tests that need other
// options call startSimulator again, which replaces this instance.
void TestSimConMon::init()
{
    setSimLogEnabled(false);
    startSimulator();
}

void TestSimConMon::cleanup()
{
    // Destroys the simulator and with it the server and devices, so no client registration or
    // device edit carries over to the next test.
    sim_.reset();
}

void TestSimConMon::startSimulator(const ConMonServer::Options& server)
{
    // Destroys the previous simulator before the new one is built, so at most one exists at a
    // time.
    sim_.reset();
    QList<DeviceDescription> devices;
    QString error;
    // A QVERIFY2 failure inside this helper returns only from the helper. The calling test keeps
    // running but is already marked failed.
    QVERIFY2(parseDeviceFile(kDevices, &devices, &error), qPrintable(error));
    Simulator::Options o;
    o.dnssd = false;
    o.server = server;
    // Set after copying the caller's options, so any port given there is overridden. Tests reach
    // the server through conmonPort().
    o.server.port = 0;
    sim_ = std::make_unique<Simulator>();
    QVERIFY2(sim_->start(o, devices, &error), qPrintable(error));
    // Spins the event loop until the simulator reports it is ready, or fails after the QTRY
    // timeout.
    QTRY_VERIFY(sim_->isReady());
}

std::unique_ptr<RawConMonClient> TestSimConMon::connectedClient(const char* name, bool subscribeStatus)
{
    // An empty connect response means no answer arrived or it could not be read.
    auto c = std::make_unique<RawConMonClient>(sim_->conmonPort());
    if (c->connectAs(name).isEmpty())
        return nullptr;
    if (subscribeStatus) {
        if (c->call(RawConMonClient::registration(CONMON_LOCAL_OPCODE_REGISTER, CONMON_CHANNEL_TYPE_STATUS,
                                                  CONMON_CHANNEL_DIRECTION_RX)) != CONMON_LOCAL_STATUS_RESPONSE ||
            c->call(RawConMonClient::subscription(CONMON_LOCAL_OPCODE_SUBSCRIBE, CONMON_CHANNEL_TYPE_STATUS)) !=
                CONMON_LOCAL_STATUS_RESPONSE)
            return nullptr;
    }
    return c;
}

QByteArray TestSimConMon::ask(RawConMonClient& c, const char* device, uint8_t ch)
{
    // call waits for the response to this request. The barrier then lets any STATUS datagrams
    // produced by the request reach the client before events are taken.
    const int status = c.call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, device, askInfoFrame(ch)));
    if (status != CONMON_LOCAL_STATUS_RESPONSE || !c.barrier())
        return {};
    // Takes only channel events. A SUBSCRIPTIONS_CHANGED record for a first-seen device stays
    // queued.
    const QList<ChannelEvent> ev = statusEvents(c);
    return ev.size() == 1 ? ev[0].body : QByteArray();
}

// Despite its name, this takes channel messages of any channel type, including LOCAL and
// BROADCAST, as localAndBroadcastRouting relies on. Plain messages come first and named ones
// after, so the order between the two kinds is not kept.
QList<ChannelEvent> TestSimConMon::statusEvents(RawConMonClient& c)
{
    // Channel messages only; other events stay queued.
    QList<ChannelEvent> out;
    for (const QByteArray& e : c.takeEvents(CONMON_LOCAL_OPCODE_CHANNEL_MESSAGE) +
                                   c.takeEvents(CONMON_LOCAL_OPCODE_NAMED_CHANNEL_MESSAGE))
        out.append(parseChannelEvent(e));
    return out;
}

void TestSimConMon::connectCurrentLayout()
{
    RawConMonClient c(sim_->conmonPort());
    // Sends the connect request by hand, without connectAs, so the raw response header and size
    // can be checked.
    const uint16_t seq = c.send(RawConMonClient::connectRequest("KorvelEx"));
    const QByteArray r = c.waitResponse(seq);
    QVERIFY(!r.isEmpty());
    const conmon_local_header_t h = RawConMonClient::header(r);
    QCOMPARE(h.opcode, uint16_t(CONMON_LOCAL_OPCODE_CONNECT));
    QCOMPARE(h.status, uint16_t(CONMON_LOCAL_STATUS_RESPONSE));
    QCOMPARE(h.vers, uint16_t(0x1503));
    QCOMPARE(conmon_local_validate(RawConMonClient::bytes(r), size_t(r.size())), uint16_t(CONMON_LOCAL_VALID));
    // Expected total length of a connect response in the current layout; the same value appears
    // for versions 0x1200 to 0x1400 in connectOlderLayouts_data.
    QCOMPARE(r.size(), 324 + 36);
    conmon_local_connect_info_t info;
    QCOMPARE(conmon_local_read_connect_response(RawConMonClient::bytes(r), size_t(r.size()), &info), AUD_SUCCESS);
    // The server advertises support for the no-response flag, which noResponseFlagIsHonoured then
    // exercises.
    QVERIFY(info.server_flags & CONMON_LOCAL_SERVER_FLAG_NO_RESPONSE);
    QCOMPARE(QString::fromUtf8(info.dante_device_name), QStringLiteral("Korvel-Host"));
    QCOMPARE(QString::fromUtf8(info.dns_domain_name), QStringLiteral("local"));
    QCOMPARE(info.networks.num_networks, uint16_t(1));
    // The single network is the loopback address, compared in network byte order.
    QCOMPARE(info.networks.networks[0].address, qToBigEndian<quint32>(0x7F000001));
    QVERIFY(info.networks.networks[0].link_flags != 0);
    QVERIFY(info.server_version.major || info.server_version.minor);
    // A successful connect registers exactly one client with the server.
    QCOMPARE(sim_->server()->clientCount(), 1);
}

void TestSimConMon::connectOlderLayouts_data()
{
    QTest::addColumn<int>("vers");
    QTest::addColumn<int>("size");
    // Each row gives a client protocol version and the connect response size the server must
    // produce for it. Versions 0x1200 and above share the current size; 0x1100 and 0x1000 use a
    // smaller layout.
    QTest::newRow("0x1400") << 0x1400 << 324 + 36;
    QTest::newRow("0x1300") << 0x1300 << 324 + 36;
    QTest::newRow("0x1200") << 0x1200 << 324 + 36;
    QTest::newRow("0x1100") << 0x1100 << 56 + 88;
    QTest::newRow("0x1000") << 0x1000 << 56 + 88;
}

void TestSimConMon::connectOlderLayouts()
{
    QFETCH(int, vers);
    QFETCH(int, size);
    RawConMonClient c(sim_->conmonPort());
    // The server answers in the version the client asked for, not its own current one.
    const QByteArray r = c.connectAs("Old", uint16_t(vers));
    QVERIFY(!r.isEmpty());
    QCOMPARE(int(RawConMonClient::header(r).vers), vers);
    QCOMPARE(int(RawConMonClient::header(r).status), int(CONMON_LOCAL_STATUS_RESPONSE));
    QCOMPARE(r.size(), size);
    conmon_local_connect_info_t info;
    QCOMPARE(conmon_local_read_connect_response(RawConMonClient::bytes(r), size_t(r.size()), &info), AUD_SUCCESS);
    QCOMPARE(QString::fromUtf8(info.dante_device_name), QStringLiteral("Korvel-Host"));
    QCOMPARE(info.networks.num_networks, uint16_t(1));
    // Events reach the old client in its own layout, and are valid in it.
    QCOMPARE(c.call(RawConMonClient::subscription(CONMON_LOCAL_OPCODE_SUBSCRIBE, CONMON_CHANNEL_TYPE_STATUS)),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    // Makes Box-1 send an unasked reply for channel 0. The client has subscribed but has never
    // seen the device, so a name record comes first.
    QVERIFY(sim_->device(QStringLiteral("Box-1"))->announceChannel(0));
    QVERIFY(c.barrier());
    const QList<QByteArray> events = c.takeEvents();
    QCOMPARE(events.size(), 2);  // the device's record, then its message
    for (const QByteArray& e : events) {
        QCOMPARE(int(RawConMonClient::header(e).vers), vers);
        QCOMPARE(conmon_local_validate(RawConMonClient::bytes(e), size_t(e.size())), uint16_t(CONMON_LOCAL_VALID));
    }
}

void TestSimConMon::olderServerMakesClientFallBack()
{
    ConMonServer::Options o;
    // Limits the server to an older protocol than the client's default.
    o.protocolVersion = 0x1300;
    startSimulator(o);
    RawConMonClient c(sim_->conmonPort());
    QByteArray r = c.connectAs("New");
    // A client at a newer version is refused with INVALID_SIZE, and the header carries the
    // server's version. A client can read that version and retry, which the next connect does.
    QCOMPARE(RawConMonClient::header(r).status, uint16_t(CONMON_LOCAL_STATUS_INVALID_SIZE));
    QCOMPARE(RawConMonClient::header(r).vers, uint16_t(0x1300));
    r = c.connectAs("New", 0x1300);
    QCOMPARE(RawConMonClient::header(r).status, uint16_t(CONMON_LOCAL_STATUS_RESPONSE));
    QCOMPARE(RawConMonClient::header(r).vers, uint16_t(0x1300));
}

void TestSimConMon::askInfoGivesOneStatusMessage()
{
    auto c = connectedClient("KorvelEx");
    QVERIFY(c);
    // Channel index 2 is "Vocal" in kDevices.
    const uint16_t seq = c->send(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Box-1", askInfoFrame(2)));
    const QByteArray r = c->waitResponse(seq);
    QCOMPARE(RawConMonClient::header(r).opcode, uint16_t(CONMON_LOCAL_OPCODE_SEND_MESSAGE));
    QCOMPARE(RawConMonClient::header(r).status, uint16_t(CONMON_LOCAL_STATUS_RESPONSE));
    QVERIFY(c->barrier());

    // First the record that names the device (so a client can tell whose message it is) ...
    const QList<QByteArray> lists = c->takeEvents(CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED);
    QCOMPARE(lists.size(), 1);
    conmon_local_subscription_list_t list;
    conmon_subscription_record_t rec;
    QCOMPARE(conmon_local_read_subscription_list(RawConMonClient::bytes(lists[0]), size_t(lists[0].size()), &list), AUD_SUCCESS);
    QCOMPARE(list.count, uint16_t(1));
    QCOMPARE(list.direction, uint16_t(CONMON_CHANNEL_DIRECTION_RX));
    QCOMPARE(conmon_local_read_subscription_record(RawConMonClient::bytes(lists[0]), size_t(lists[0].size()), &list, 0, &rec), AUD_SUCCESS);
    QCOMPARE(QString::fromUtf8(rec.device_name), QStringLiteral("Box-1"));
    QVERIFY(rec.flags & CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID);
    // Instance id and process come from the device_id and process fields of Box-1 in kDevices.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(rec.instance_id.device_id.data), 8), QByteArray::fromHex("001DC1FFFE000031"));
    QCOMPARE(rec.instance_id.process_id, uint16_t(7));

    // ... then exactly one Channel Message carrying the box's REPLY_INFO for channel 2.
    const QList<ChannelEvent> ev = statusEvents(*c);
    QCOMPARE(ev.size(), 1);
    QCOMPARE(ev[0].type, uint16_t(CONMON_CHANNEL_TYPE_STATUS));
    QCOMPARE(ev[0].direction, uint16_t(CONMON_CHANNEL_DIRECTION_RX));
    QCOMPARE(ev[0].messageClass, uint16_t(0xFFFF));
    QCOMPARE(ev[0].vendor, QByteArray("Brenmoor"));
    QCOMPARE(ev[0].source, QByteArray::fromHex("001DC1FFFE000031"));
    QCOMPARE(ev[0].process, uint16_t(7));
    // Built from kDevices: "Vocal" has level 3, phantom and mute, so its reply carries channel 2,
    // level 3, flags kFlagPhantom | kFlagMute.
    QCOMPARE(ev[0].body, replyInfoFrame(channel(2, 3, kFlagPhantom | kFlagMute, "Vocal")));
    QCOMPARE(int(ev[0].size), 24 + ev[0].body.size());
    QVERIFY(c->takeEvents().isEmpty());

    // The device counts its messages; the name is not repeated; names ignore case.
    QCOMPARE(c->call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "box-1", askInfoFrame(0))),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    QVERIFY(c->barrier());
    const QList<ChannelEvent> ev2 = statusEvents(*c);
    QCOMPARE(ev2.size(), 1);
    QCOMPARE(ev2[0].body, replyInfoFrame(channel(0, 1, 0, "Kick")));
    // Each message from a device takes the next seqnum, so two asks in a row differ by exactly
    // one.
    QCOMPARE(ev2[0].seqnum, uint16_t(ev[0].seqnum + 1));
    QVERIFY(c->takeEvents().isEmpty());
}

void TestSimConMon::configInfoChangesNextReply()
{
    auto c = connectedClient("KorvelEx");
    QVERIFY(c);
    // Snapshot of a channel the write must not touch.
    const ChannelInfo before3 = sim_->device(QStringLiteral("Box-1"))->description().channels[3];
    // Changes channel 1 from "Snare" (level 2, phantom) to level 0, mute only, with a new name.
    const ChannelInfo wanted = channel(1, 0, kFlagMute, QByteArrayLiteral("Bass DI"));
    QCOMPARE(c->call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Box-1", configInfoFrame(wanted))),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    QVERIFY(c->barrier());
    // CONFIG_INFO changes state but produces no STATUS message, so the queue stays empty.
    QVERIFY(statusEvents(*c).isEmpty());  // CONFIG_INFO is not answered
    QCOMPARE(ask(*c, "Box-1", 1), replyInfoFrame(wanted));
    QCOMPARE(ask(*c, "Box-1", 3), replyInfoFrame(before3));
    // Only the box written to changed.
    QCOMPARE(ask(*c, "Box-2", 1), replyInfoFrame(channel(1, 0, 0, "Input 2")));
}

void TestSimConMon::malformedFramesChangeNothing_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("vendor");
    QTest::addColumn<int>("messageClass");
    // A valid CONFIG_INFO frame. Several rows below damage it in one place, so any refusal comes
    // from that one change.
    const QByteArray good = configInfoFrame(channel(0, 2, kFlagPhantom, "New"));
    QByteArray badSum = good;
    // Changes the last character before the CR LF: '0' becomes '1', and anything else becomes '0',
    // so the character always differs from the original.
    badSum[badSum.size() - 3] = badSum[badSum.size() - 3] == '0' ? '1' : '0';
    // ASK_INFO carries one channel byte; this one carries two.
    QByteArray askTwo = packFrame(makePacket(ASK_INFO, QByteArray("\x01\x02", 2)));
    // The encoded channel is cut to 31 bytes, too short for a CONFIG_INFO payload.
    QByteArray shortConfig = packFrame(makePacket(CONFIG_INFO, channel(0, 2, 0, "x").encode().left(31)));
    // A hand-built packet whose length field does not match what follows, as the row name says.
    QByteArray lengthLies = packFrame(QByteArray::fromHex("A0000201") );
    QTest::newRow("bad checksum") << badSum << QByteArray("Brenmoor") << 0xFFFF;
    QTest::newRow("no CR LF") << good.left(good.size() - 2) << QByteArray("Brenmoor") << 0xFFFF;
    QTest::newRow("LF only") << (good.left(good.size() - 2) + "\n") << QByteArray("Brenmoor") << 0xFFFF;
    QTest::newRow("non-hex") << QByteArray(good).replace(3, 1, "Z") << QByteArray("Brenmoor") << 0xFFFF;
    QTest::newRow("empty") << QByteArray() << QByteArray("Brenmoor") << 0xFFFF;
    QTest::newRow("length field lies") << lengthLies << QByteArray("Brenmoor") << 0xFFFF;
    QTest::newRow("short CONFIG_INFO") << shortConfig << QByteArray("Brenmoor") << 0xFFFF;
    QTest::newRow("ASK_INFO two bytes") << askTwo << QByteArray("Brenmoor") << 0xFFFF;
    QTest::newRow("unknown code") << packFrame(makePacket(0xA5, QByteArray(1, '\0'))) << QByteArray("Brenmoor") << 0xFFFF;
    QTest::newRow("REPLY_INFO to the box") << replyInfoFrame(channel(0, 2, 0, "New")) << QByteArray("Brenmoor") << 0xFFFF;
    // The box has four channels, so index 4 is out of range; the next two rows test the same for
    // CONFIG_INFO's channel and level.
    QTest::newRow("ASK_INFO channel 4") << askInfoFrame(4) << QByteArray("Brenmoor") << 0xFFFF;
    QTest::newRow("CONFIG_INFO channel 4") << configInfoFrame(channel(4, 2, 0, "New")) << QByteArray("Brenmoor") << 0xFFFF;
    QTest::newRow("CONFIG_INFO level 4") << configInfoFrame(channel(0, 4, 0, "New")) << QByteArray("Brenmoor") << 0xFFFF;
    // These two rows send the valid frame with the wrong vendor or the wrong message class. They
    // show that the box filters on both, not on the frame alone.
    QTest::newRow("other vendor") << good << QByteArray("Tarvenor") << 0xFFFF;
    QTest::newRow("other class") << good << QByteArray("Brenmoor") << 0x0001;
}

// For each row, the server accepts the send with RESPONSE, because routing is fine. The box counts
// one ignored message, records a reason, sends no reply, and leaves every channel as it was, both
// in its description and in later REPLY_INFOs.
void TestSimConMon::malformedFramesChangeNothing()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, vendor);
    QFETCH(int, messageClass);
    auto c = connectedClient("KorvelEx");
    QVERIFY(c);
    SimDevice* box = sim_->device(QStringLiteral("Box-1"));
    const auto before = box->description().channels;
    const int ignoredBefore = box->ignoredMessages();
    QCOMPARE(c->call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Box-1", body,
                                                  vendor.constData(), uint16_t(messageClass))),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    QVERIFY(c->barrier());
    QVERIFY(statusEvents(*c).isEmpty());
    QCOMPARE(box->ignoredMessages(), ignoredBefore + 1);
    QVERIFY(!box->lastIgnoreReason().isEmpty());
    for (int ch = 0; ch < kBoxChannels; ++ch) {
        QVERIFY(box->description().channels[ch] == before[ch]);
        QCOMPARE(ask(*c, "Box-1", uint8_t(ch)), replyInfoFrame(before[ch]));
    }
}

// One control message from client A must reach every client subscribed to STATUS, and no one else.
void TestSimConMon::twoClientsBothReceive()
{
    auto a = connectedClient("A");
    auto b = connectedClient("B");
    // Connected but never subscribed, so it must receive nothing.
    auto quiet = connectedClient("C", false);  // connected, but subscribed to nothing
    QVERIFY(a && b && quiet);
    QCOMPARE(a->call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Box-2", askInfoFrame(1))),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    QVERIFY(a->barrier());
    QVERIFY(b->barrier());
    QVERIFY(quiet->barrier());
    const QList<ChannelEvent> ea = statusEvents(*a), eb = statusEvents(*b);
    QCOMPARE(ea.size(), 1);
    QCOMPARE(eb.size(), 1);
    QCOMPARE(ea[0].body, replyInfoFrame(channel(1, 0, 0, "Input 2")));
    QCOMPARE(eb[0].body, ea[0].body);
    // Both copies have the same seqnum. The device sent one message, and the server delivered it
    // twice.
    QCOMPARE(eb[0].seqnum, ea[0].seqnum);
    QVERIFY(quiet->takeEvents().isEmpty());
}

void TestSimConMon::subscriptionToOneDevice()
{
    auto c = connectedClient("One", false);
    QVERIFY(c);
    // Subscribes to STATUS from Box-2 only. The response itself carries the subscription list, so
    // it is validated and read like an event.
    const uint16_t seq = c->send(RawConMonClient::subscription(CONMON_LOCAL_OPCODE_SUBSCRIBE, CONMON_CHANNEL_TYPE_STATUS, "Box-2"));
    const QByteArray r = c->waitResponse(seq);
    QCOMPARE(RawConMonClient::header(r).status, uint16_t(CONMON_LOCAL_STATUS_RESPONSE));
    QCOMPARE(conmon_local_validate(RawConMonClient::bytes(r), size_t(r.size())), uint16_t(CONMON_LOCAL_VALID));
    conmon_local_subscription_list_t list;
    conmon_subscription_record_t rec;
    QCOMPARE(conmon_local_read_subscription_list(RawConMonClient::bytes(r), size_t(r.size()), &list), AUD_SUCCESS);
    QCOMPARE(list.count, uint16_t(1));
    QCOMPARE(conmon_local_read_subscription_record(RawConMonClient::bytes(r), size_t(r.size()), &list, 0, &rec), AUD_SUCCESS);
    QCOMPARE(QString::fromUtf8(rec.device_name), QStringLiteral("Box-2"));
    QCOMPARE(rec.status, uint16_t(CONMON_SUBSCRIPTION_STATUS_UNICAST));

    // The send still succeeds; only the reply is withheld because Box-1 is outside the
    // subscription.
    QCOMPARE(ask(*c, "Box-1", 0), QByteArray());  // not subscribed to Box-1
    QCOMPARE(ask(*c, "Box-2", 0), replyInfoFrame(channel(0, 0, 0, "Input 1")));
    QCOMPARE(c->call(RawConMonClient::subscription(CONMON_LOCAL_OPCODE_UNSUBSCRIBE, CONMON_CHANNEL_TYPE_STATUS, "Box-2")),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    // After unsubscribing, Box-2's replies stop too.
    QCOMPARE(ask(*c, "Box-2", 0), QByteArray());
}

void TestSimConMon::unknownDeviceIsNotFound_data()
{
    QTest::addColumn<QByteArray>("name");
    // Rows cover a name no device has, an empty name, and "Box", a prefix of two device names.
    // Lookup must match the full name, not a prefix.
    QTest::newRow("unknown") << QByteArray("Nobody");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("prefix of a device") << QByteArray("Box");
}

void TestSimConMon::unknownDeviceIsNotFound()
{
    QFETCH(QByteArray, name);
    auto c = connectedClient("KorvelEx");
    QVERIFY(c);
    const uint16_t seq = c->send(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, name.constData(), askInfoFrame(0)));
    const QByteArray r = c->waitResponse(seq);
    QCOMPARE(RawConMonClient::header(r).opcode, uint16_t(CONMON_LOCAL_OPCODE_SEND_MESSAGE));
    QCOMPARE(RawConMonClient::header(r).status, uint16_t(CONMON_LOCAL_STATUS_NOT_FOUND));
    // The library maps this wire status to AUD_ERR_NOTFOUND.
    QCOMPARE(conmon_local_status_to_error(RawConMonClient::header(r).status), AUD_ERR_NOTFOUND);
    QVERIFY(c->barrier());
    QVERIFY(statusEvents(*c).isEmpty());
}

void TestSimConMon::noResponseFlagIsHonoured()
{
    auto c = connectedClient("KorvelEx");
    QVERIFY(c);
    QByteArray req = RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Box-1", askInfoFrame(3));
    // Sets the no-response flag in the request header after the request is built.
    conmon_local_set_status(reinterpret_cast<uint8_t*>(req.data()), CONMON_LOCAL_FLAG_NO_RESPONSE);
    const uint16_t seq = c->send(req);
    QVERIFY(c->barrier());
    // The request was carried out, but not answered.
    QCOMPARE(statusEvents(*c).size(), 1);
    // No received datagram may carry the request's seqnum, so no response was sent for it.
    for (const QByteArray& d : c->received())
        QVERIFY(RawConMonClient::header(d).seqnum != seq);
}

void TestSimConMon::requestsNeedAConnection()
{
    RawConMonClient c(sim_->conmonPort());
    // Before connecting, both a routed send and a NULL request are refused with INVALID_STATE.
    QCOMPARE(c.call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Box-1", askInfoFrame(0))),
             int(CONMON_LOCAL_STATUS_INVALID_STATE));
    QCOMPARE(c.call(RawConMonClient::empty(CONMON_LOCAL_OPCODE_NULL)), int(CONMON_LOCAL_STATUS_INVALID_STATE));
    // Zero accepted frames shows the refused send never reached the device.
    QCOMPARE(sim_->device(QStringLiteral("Box-1"))->acceptedFrames(), 0);
}

void TestSimConMon::invalidRequestsGetTheirStatus_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QByteArray badVers = RawConMonClient::empty(CONMON_LOCAL_OPCODE_NULL);
    // Overwrites the leading header field, which the row name marks as the version, with a value
    // the server does not support.
    conmon_local_put_u16(reinterpret_cast<uint8_t*>(badVers.data()), 0x2000);
    QByteArray badSize = RawConMonClient::registration(CONMON_LOCAL_OPCODE_REGISTER, 2, 1);
    // One trailing byte makes a valid registration the wrong size.
    badSize.append('\0');
    // Channel type 9 is a value the server rejects as invalid data.
    QByteArray badType = RawConMonClient::registration(CONMON_LOCAL_OPCODE_REGISTER, 9, 1);
    QTest::newRow("version") << badVers << int(CONMON_LOCAL_STATUS_INVALID_VERSION);
    QTest::newRow("size") << badSize << int(CONMON_LOCAL_STATUS_INVALID_SIZE);
    QTest::newRow("channel type") << badType << int(CONMON_LOCAL_STATUS_INVALID_DATA);
    QTest::newRow("opcode") << RawConMonClient::empty(0x0999) << int(CONMON_LOCAL_STATUS_NOT_SUPPORTED);
    // An event opcode sent as a request is refused with INVALID_STATUS, not NOT_SUPPORTED.
    QTest::newRow("event opcode as request") << RawConMonClient::empty(CONMON_LOCAL_OPCODE_NETWORKS_CHANGED)
                                             << int(CONMON_LOCAL_STATUS_INVALID_STATUS);
    uint8_t ddm[128];
    uint16_t size = 0;
    // A send addressed to the domain manager with a one-byte body. The row name says the simulator
    // has none, so it answers NOT_SUPPORTED.
    conmon_local_write_send_message_to_ddm(ddm, sizeof ddm, CONMON_LOCAL_VERSION_CURRENT, 0, 2, 0xFFFF, nullptr, "x", 1, &size);
    QTest::newRow("no domain manager") << QByteArray(reinterpret_cast<char*>(ddm), size) << int(CONMON_LOCAL_STATUS_NOT_SUPPORTED);
}

void TestSimConMon::invalidRequestsGetTheirStatus()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    auto c = connectedClient("KorvelEx", false);
    QVERIFY(c);
    QCOMPARE(c->call(request), status);
    // A refused request must not drop the client; the count stays at one.
    QCOMPARE(sim_->server()->clientCount(), 1);  // still connected
    QVERIFY(c->barrier());
}

void TestSimConMon::dropAndDelayReplies()
{
    auto c = connectedClient("KorvelEx");
    QVERIFY(c);
    SimDevice* box = sim_->device(QStringLiteral("Box-1"));
    // Drops only the next reply.
    box->setDropReplies(1);
    QCOMPARE(ask(*c, "Box-1", 0), QByteArray());       // lost
    QCOMPARE(box->droppedReplies(), 1);
    // After the one drop, replies flow again.
    QCOMPARE(ask(*c, "Box-1", 0), replyInfoFrame(box->description().channels[0]));  // the next one is not

    // Holds each reply for 150 ms.
    box->setReplyDelay(150);
    QElapsedTimer t;
    t.start();
    QCOMPARE(c->call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Box-1", askInfoFrame(1))),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    QVERIFY(c->barrier());
    // The "not yet" check only means something if the barrier returned before the delay could have
    // passed.
    if (t.elapsed() < 140)  // barely possible on a very slow machine; nothing to say then
        QVERIFY(statusEvents(*c).isEmpty());
    QList<ChannelEvent> ev;
    // Each retry takes what has arrived and pumps the client socket, until the delayed reply shows
    // up or QTRY times out.
    QTRY_VERIFY((ev += statusEvents(*c), c->pump(), !ev.isEmpty()));
    QVERIFY(t.elapsed() >= 150);
    QCOMPARE(ev.size(), 1);
    QCOMPARE(ev[0].body, replyInfoFrame(box->description().channels[1]));

    // -1 drops every reply. Each of the three asks below is lost, so the count rises from 1 to 4.
    box->setDropReplies(-1);
    box->setReplyDelay(0);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(ask(*c, "Box-1", 2), QByteArray());
    QCOMPARE(box->droppedReplies(), 4);
}

void TestSimConMon::removedDeviceNeverReplies()
{
    auto c = connectedClient("KorvelEx");
    QVERIFY(c);
    // Known by name to this client, then delayed and removed before it answers.
    QCOMPARE(c->call(RawConMonClient::subscription(CONMON_LOCAL_OPCODE_SUBSCRIBE, CONMON_CHANNEL_TYPE_STATUS, "Box-1")),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    // QPointer becomes null once the device object is deleted, which the QTRY below waits for.
    QPointer<SimDevice> box = sim_->device(QStringLiteral("Box-1"));
    box->setReplyDelay(50);
    QCOMPARE(c->call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Box-1", askInfoFrame(0))),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    // The delayed reply is held in the device, not yet sent, when the device is removed.
    QCOMPARE(box->pendingReplies(), 1);
    QString answer;
    sim_->execute(QStringLiteral("remove Box-1"), [&](const QString& a) { answer = a; });
    QCOMPARE(answer, QStringLiteral("OK"));
    // Its pending reply dies with it.
    QTRY_VERIFY(box.isNull());
    QVERIFY(c->barrier());
    QVERIFY(statusEvents(*c).isEmpty());
    // The client hears that its device went away.
    const QList<QByteArray> lists = c->takeEvents(CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED);
    QCOMPARE(lists.size(), 1);
    conmon_local_subscription_list_t list;
    conmon_subscription_record_t rec;
    QCOMPARE(conmon_local_read_subscription_list(RawConMonClient::bytes(lists[0]), size_t(lists[0].size()), &list), AUD_SUCCESS);
    QCOMPARE(conmon_local_read_subscription_record(RawConMonClient::bytes(lists[0]), size_t(lists[0].size()), &list, 0, &rec), AUD_SUCCESS);
    // The device the client named is still listed, now as unresolved, and later sends to it give
    // NOT_FOUND.
    QCOMPARE(rec.status, uint16_t(CONMON_SUBSCRIPTION_STATUS_UNRESOLVED));
    QCOMPARE(c->call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Box-1", askInfoFrame(0))),
             int(CONMON_LOCAL_STATUS_NOT_FOUND));
}

void TestSimConMon::localAndBroadcastRouting()
{
    // Listener registers LOCAL and BROADCAST receive channels; sender registers LOCAL only; deaf
    // registers nothing.
    auto listener = connectedClient("Listener", false);
    auto sender = connectedClient("Sender", false);
    auto deaf = connectedClient("Deaf", false);
    QVERIFY(listener && sender && deaf);
    QCOMPARE(listener->call(RawConMonClient::registration(CONMON_LOCAL_OPCODE_REGISTER, CONMON_CHANNEL_TYPE_LOCAL, CONMON_CHANNEL_DIRECTION_RX)),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    QCOMPARE(listener->call(RawConMonClient::registration(CONMON_LOCAL_OPCODE_REGISTER, CONMON_CHANNEL_TYPE_BROADCAST, CONMON_CHANNEL_DIRECTION_RX)),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    QCOMPARE(sender->call(RawConMonClient::registration(CONMON_LOCAL_OPCODE_REGISTER, CONMON_CHANNEL_TYPE_LOCAL, CONMON_CHANNEL_DIRECTION_RX)),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    const QByteArray body = QByteArray(20, 'L');
    // LOCAL and BROADCAST sends name no device.
    QCOMPARE(sender->call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_LOCAL, "", body)), int(CONMON_LOCAL_STATUS_RESPONSE));
    QCOMPARE(sender->call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_BROADCAST, "", QByteArray(8, 'B'))),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    QVERIFY(listener->barrier() && sender->barrier() && deaf->barrier());
    const QList<ChannelEvent> ev = statusEvents(*listener);
    QCOMPARE(ev.size(), 2);
    QCOMPARE(ev[0].type, uint16_t(CONMON_CHANNEL_TYPE_LOCAL));
    QCOMPARE(ev[0].direction, uint16_t(CONMON_CHANNEL_DIRECTION_RX));
    QCOMPARE(ev[0].body, body);
    QCOMPARE(ev[0].vendor, QByteArray("Brenmoor"));
    // The source is the host's own local device id, not any simulated device.
    QCOMPARE(ev[0].source, QByteArray("KORVEL\x00\x01", 8));  // the local device
    QCOMPARE(ev[1].type, uint16_t(CONMON_CHANNEL_TYPE_BROADCAST));
    // The sender is registered for LOCAL receive but does not get its own message back.
    QVERIFY(statusEvents(*sender).isEmpty());  // not echoed to its sender
    QVERIFY(deaf->takeEvents().isEmpty());

    // A device's own broadcast reaches the registered clients too.
    QString answer;
    // A simulator command makes Amp send body bytes 01 02 with message class 5 on the broadcast
    // channel.
    sim_->execute(QStringLiteral("send Amp broadcast 0102 0x0005"), [&](const QString& a) { answer = a; });
    QCOMPARE(answer, QStringLiteral("OK"));
    QVERIFY(listener->barrier() && deaf->barrier());
    const QList<ChannelEvent> ev2 = statusEvents(*listener);
    QCOMPARE(ev2.size(), 1);
    QCOMPARE(ev2[0].body, QByteArray::fromHex("0102"));
    QCOMPARE(ev2[0].messageClass, uint16_t(5));
    QVERIFY(deaf->takeEvents().isEmpty());
}

void TestSimConMon::namedChannelMessages()
{
    ConMonServer::Options o;
    // With named channel messages on, each message carries the device name, so no separate
    // subscription record is sent.
    o.namedChannelMessages = true;
    startSimulator(o);
    auto c = connectedClient("KorvelEx");
    QVERIFY(c);
    QCOMPARE(c->call(RawConMonClient::sendMessage(CONMON_CHANNEL_TYPE_CONTROL, "Box-1", askInfoFrame(2))),
             int(CONMON_LOCAL_STATUS_RESPONSE));
    QVERIFY(c->barrier());
    QVERIFY(c->takeEvents(CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED).isEmpty());
    const QList<QByteArray> named = c->takeEvents(CONMON_LOCAL_OPCODE_NAMED_CHANNEL_MESSAGE);
    QCOMPARE(named.size(), 1);
    const ChannelEvent e = parseChannelEvent(named[0]);
    QCOMPARE(e.name, QStringLiteral("Box-1"));
    QCOMPARE(e.body, replyInfoFrame(sim_->device(QStringLiteral("Box-1"))->description().channels[2]));
}

void TestSimConMon::setDanteDeviceName()
{
    // B is a second connected client that must hear about the name change made by A.
    auto a = connectedClient("A", false);
    auto b = connectedClient("B", false);
    QVERIFY(a && b);
    uint8_t buf[64];
    uint16_t size = 0;
    conmon_local_write_device_name_message(buf, sizeof buf, CONMON_LOCAL_VERSION_CURRENT, 0,
                                           CONMON_LOCAL_OPCODE_SET_DANTE_DEVICE_NAME,
                                           CONMON_LOCAL_STATUS_REQUEST, "Studio-PC", &size);
    // The response echoes the new name.
    const QByteArray r = a->waitResponse(a->send(QByteArray(reinterpret_cast<char*>(buf), size)));
    QCOMPARE(RawConMonClient::header(r).status, uint16_t(CONMON_LOCAL_STATUS_RESPONSE));
    char name[32];
    QCOMPARE(conmon_local_read_name(RawConMonClient::bytes(r), size_t(r.size()), name, sizeof name), AUD_SUCCESS);
    QCOMPARE(QString::fromUtf8(name), QStringLiteral("Studio-PC"));
    QVERIFY(b->barrier());
    const QList<QByteArray> ev = b->takeEvents(CONMON_LOCAL_OPCODE_DANTE_DEVICE_NAME_CHANGED);
    QCOMPARE(ev.size(), 1);
    QCOMPARE(conmon_local_read_name(RawConMonClient::bytes(ev[0]), size_t(ev[0].size()), name, sizeof name), AUD_SUCCESS);
    QCOMPARE(QString::fromUtf8(name), QStringLiteral("Studio-PC"));
    RawConMonClient later(sim_->conmonPort());
    conmon_local_connect_info_t info;
    // A client that connects after the change gets the new name in its connect response.
    const QByteArray cr = later.connectAs("Later");
    QCOMPARE(conmon_local_read_connect_response(RawConMonClient::bytes(cr), size_t(cr.size()), &info), AUD_SUCCESS);
    QCOMPARE(QString::fromUtf8(info.dante_device_name), QStringLiteral("Studio-PC"));
}

void TestSimConMon::disconnectForgetsClient()
{
    auto c = connectedClient("Bye");
    QVERIFY(c);
    QCOMPARE(sim_->server()->clientCount(), 1);
    // Sent without waiting for an answer. The QTRY pumps the client while waiting for the server's
    // client count to fall to zero.
    c->send(RawConMonClient::empty(CONMON_LOCAL_OPCODE_DISCONNECT));
    QTRY_COMPARE((c->pump(), sim_->server()->clientCount()), 0);
    // Once forgotten, the client must connect again before any request is accepted.
    QCOMPARE(c->call(RawConMonClient::empty(CONMON_LOCAL_OPCODE_NULL)), int(CONMON_LOCAL_STATUS_INVALID_STATE));
}

void TestSimConMon::linkChangeIsAnEvent()
{
    auto c = connectedClient("KorvelEx", false);
    QVERIFY(c);
    QString answer;
    sim_->execute(QStringLiteral("link down"), [&](const QString& a) { answer = a; });
    QCOMPARE(answer, QStringLiteral("OK"));
    QVERIFY(c->barrier());
    QList<QByteArray> ev = c->takeEvents(CONMON_LOCAL_OPCODE_NETWORKS_CHANGED);
    QCOMPARE(ev.size(), 1);
    QCOMPARE(conmon_local_validate(RawConMonClient::bytes(ev[0]), size_t(ev[0].size())), uint16_t(CONMON_LOCAL_VALID));
    conmon_networks_t n;
    QCOMPARE(conmon_local_read_networks_changed(RawConMonClient::bytes(ev[0]), size_t(ev[0].size()), &n, nullptr), AUD_SUCCESS);
    QCOMPARE(n.num_networks, uint16_t(1));
    QCOMPARE(n.networks[0].link_flags, uint16_t(0));
    // A repeated "link down" sends nothing. Only one NETWORKS_CHANGED is found after "link up", so
    // an event here would have made two.
    sim_->execute(QStringLiteral("link down"), [&](const QString& a) { answer = a; });  // no change, no event
    // An unknown link state is answered with ERR.
    sim_->execute(QStringLiteral("link sideways"), [&](const QString& a) { answer = a; });
    QVERIFY(answer.startsWith(QLatin1String("ERR")));
    sim_->execute(QStringLiteral("link up"), [&](const QString& a) { answer = a; });
    QVERIFY(c->barrier());
    ev = c->takeEvents(CONMON_LOCAL_OPCODE_NETWORKS_CHANGED);
    QCOMPARE(ev.size(), 1);
    QCOMPARE(conmon_local_read_networks_changed(RawConMonClient::bytes(ev[0]), size_t(ev[0].size()), &n, nullptr), AUD_SUCCESS);
    QVERIFY(n.networks[0].link_flags != 0);
}

void TestSimConMon::frontPanelCommands()
{
    auto c = connectedClient("KorvelEx");
    QVERIFY(c);
    QString answer;
    // Clears the answer first, so a command that never calls back returns an empty string rather
    // than the previous answer.
    auto run = [&](const QString& line) {
        answer.clear();
        sim_->execute(line, [&](const QString& a) { answer = a; });
        return answer;
    };
    // Arguments are device, channel, level, phantom, mute and a quoted name. The reply below gives
    // channel 1, level 3, phantom only, "Over head".
    QVERIFY(run(QStringLiteral("channel Box-1 1 3 1 0 \"Over head\"")).startsWith(QLatin1String("OK")));
    QCOMPARE(ask(*c, "Box-1", 1), replyInfoFrame(channel(1, 3, kFlagPhantom, "Over head")));
    QVERIFY(run(QStringLiteral("show Box-1")).contains(QLatin1String("\"name\":\"Over head\"")));
    // Channel 4 and level 4 are out of range, and Amp is not a box, so all three commands are
    // refused.
    QVERIFY(run(QStringLiteral("channel Box-1 4 0 0 0")).startsWith(QLatin1String("ERR")));
    QVERIFY(run(QStringLiteral("channel Box-1 0 4 0 0")).startsWith(QLatin1String("ERR")));
    QVERIFY(run(QStringLiteral("channel Amp 0 0 0 0")).startsWith(QLatin1String("ERR")));
    // Unasked replies and raw messages from a device.
    QCOMPARE(run(QStringLiteral("announce Box-1 3")), QStringLiteral("OK"));
    // The escaped CR LF in the command becomes real CR LF bytes, and the text is sent unchanged as
    // the body (compared below).
    QCOMPARE(run(QStringLiteral("send-text Box-1 status \":A00001005F\\r\\n\"")), QStringLiteral("OK"));
    // A non-hex byte and a send on the control channel are refused and send nothing, so only two
    // events arrive.
    QVERIFY(run(QStringLiteral("send Box-1 status 0G")).startsWith(QLatin1String("ERR")));
    QVERIFY(run(QStringLiteral("send Box-1 control 00")).startsWith(QLatin1String("ERR")));
    QVERIFY(c->barrier());
    const QList<ChannelEvent> ev = statusEvents(*c);
    QCOMPARE(ev.size(), 2);
    QCOMPARE(ev[0].body, replyInfoFrame(sim_->device(QStringLiteral("Box-1"))->description().channels[3]));
    QCOMPARE(ev[1].body, QByteArray(":A00001005F\r\n"));
    QVERIFY(run(QStringLiteral("clients")).contains(QLatin1String("\"name\":\"KorvelEx\"")));
}

void TestSimConMon::delayedRepliesAreBounded()
{
    SimDevice* box = sim_->device(QStringLiteral("Box-1"));
    QVERIFY(box);
    auto run = [&](const QString& line) {
        QString answer;
        sim_->execute(line, [&](const QString& a) { answer = a; });
        return answer;
    };
    // 600000 ms is the largest delay accepted; one more is refused.
    QVERIFY(run(QStringLiteral("delay Box-1 600001")).startsWith(QLatin1String("ERR")));
    QCOMPARE(run(QStringLiteral("delay Box-1 600000")), QStringLiteral("OK"));
    const QByteArray vendor = box->description().vendorId;
    const int extra = 5;
    // Feeds ASK_INFOs straight into the box, past the server, with the box's own vendor and class.
    // The long delay keeps every reply pending.
    for (int i = 0; i < SimDevice::kMaxPendingReplies + extra; ++i)
        box->receiveControl(0xFFFF, vendor, askInfoFrame(0));
    // The pending queue stops at kMaxPendingReplies, and each ASK_INFO past that counts as one
    // dropped reply, so five are dropped.
    QCOMPARE(box->pendingReplies(), SimDevice::kMaxPendingReplies);
    QCOMPARE(box->droppedReplies(), extra);
}

void TestSimConMon::controlInputIsBounded_data()
{
    QTest::addColumn<QByteArray>("input");
    // One line far past any command, without its end.
    QTest::newRow("long line") << QByteArray((1 << 20) + 1, 'x');
    // Commands whose answers are never read.
    QTest::newRow("answers never read") << QByteArray("help\n").repeated(20000);
}

void TestSimConMon::controlInputIsBounded()
{
    QFETCH(QByteArray, input);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A control server on a local socket in a temporary directory, separate from the simulator's
    // own.
    ControlServer control(sim_.get());
    QString error;
    QVERIFY2(control.listen(dir.filePath(QStringLiteral("control")), &error), qPrintable(error));
    QLocalSocket bad;
    bad.connectToServer(dir.filePath(QStringLiteral("control")));
    QVERIFY(bad.waitForConnected(10000));
    bad.write(input);
    // The server must close the connection of a peer that sends this input, within 30 s.
    QTRY_COMPARE_WITH_TIMEOUT(bad.state(), QLocalSocket::UnconnectedState, 30000);
    // Other peers are still served.
    QLocalSocket good;
    good.connectToServer(dir.filePath(QStringLiteral("control")));
    QVERIFY(good.waitForConnected(10000));
    // A second peer, connected afterwards, still gets an OK line for "list".
    good.write("list\n");
    QTRY_VERIFY_WITH_TIMEOUT(good.canReadLine(), 30000);
    QVERIFY(good.readLine().startsWith("OK"));
}

QTEST_GUILESS_MAIN(TestSimConMon)
#include "test_sim_conmon.moc"
