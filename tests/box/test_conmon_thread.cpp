// The ConMon messaging thread against a stand-in server inside the test.
#include "EventWait.h"
#include "FakeConMonServer.h"
#include "QDanteConMon.h"

#include <QtTest>

#include <ctime>
#include <memory>

namespace {

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Datagrams that came back as "port unreachable" in this network namespace (the test runs in a
// private one, so these are this process's alone): one for each attempt on a closed port.
int unreachables()
{
    QFile snmp(QStringLiteral("/proc/net/snmp"));
    if (!snmp.open(QIODevice::ReadOnly))
        return -1;
    QList<QByteArray> names;
    // Read at once: a /proc file has no size, so it would look empty line by line.
    for (const QByteArray& line : snmp.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.value(0) != "Icmp:")
            continue;
        if (names.isEmpty()) {
            names = fields;
            continue;
        }
        const int at = names.indexOf("InDestUnreachs");
        return at > 0 ? fields.value(at).toInt() : -1;
    }
    return -1;
}

// A port nothing listens on (taken from a socket that is closed again).
quint16 deadPort()
{
    FakeConMonServer probe;
    if (!probe.start())
        return 0;
    const quint16 port = probe.port();
    probe.stop();
    return port;
}

QByteArray frameBytes(const QByteArray& packet)
{
    return packFrame(packet).toLatin1();
}

// Takes status messages in the GUI thread the way the box window does: the messaging thread
// waits until each one has been handled here.
class StatusSink : public QObject
{
    Q_OBJECT
public:
    explicit StatusSink(QDanteConMon* conMon, int delayUs = 0)
        : delay(delayUs)
    {
        connect(conMon, &QDanteConMon::statusMassageReceived, this, &StatusSink::onStatus);
    }
    QList<QMap<QString, QString>> maps;
    int count = 0;

public slots:
    void onStatus(PaMap paMap)
    {
        ++count;
        if (maps.size() < 100)
            maps.append(PaMapRef(&paMap).toMap());
        if (delay)
            QThread::usleep(ulong(delay));
    }

private:
    int delay;
};

} // namespace

class TestConMonThread : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void statusMap_data();
    void statusMap();
    void statusKeysInOrder();
    void sends();
    void stopWithoutStart();
    void stopTwiceAndDelete();
    void noServerThenServer();
    void serverKilledAndRestarted();
    void serverRestartedBetweenProbes();
    void sendsWaitForAFreeRequest();
    void lostAnswersResetTheConnection();
    void sendsUnderLoad();
    void stopWhileStatusStreams();

private:
    // Made and started; spies given by the caller are connected before the start.
    std::unique_ptr<QDanteConMon> startThread(quint16 port,
                                              std::initializer_list<const char*> spies = {});
    std::vector<std::unique_ptr<QSignalSpy>> spies;

    FakeConMonServer server;
};

void TestConMonThread::init()
{
    QVERIFY2(qEnvironmentVariable("KORVEL_NETNS") == "1", "run me through scripts/netns-run");
    QVERIFY(unreachables() >= 0);
    QVERIFY(server.start());
}

void TestConMonThread::cleanup()
{
    spies.clear();
    server.stop();
}

std::unique_ptr<QDanteConMon> TestConMonThread::startThread(
    quint16 port, std::initializer_list<const char*> signalNames)
{
    auto conMon = std::make_unique<QDanteConMon>(QStringLiteral("KorvelEx"));
    spies.clear();
    for (const char* name : signalNames)
        spies.push_back(std::make_unique<QSignalSpy>(conMon.get(), name));
    conMon->setServerPort(port);
    conMon->setProbeInterval(300);
    conMon->setMaxRetryInterval(200);
    QObject::connect(conMon.get(), &QDanteConMon::runError, [](const QString& e) {
        qInfo("runError: %s", qPrintable(e));
    });
    conMon->start();
    return conMon;
}

void TestConMonThread::statusMap_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("vendor");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("vendorText");
    QTest::addColumn<QString>("bodyText");

    const QByteArray reply = frameBytes(QByteArray::fromHex(
        "a100200003020" "04c696e652031" "00000000000000000000000000000000000000000000"));
    QTest::newRow("box reply") << "Box-1" << QByteArray("Brenmoor") << reply << "Brenmoor"
                               << QString::fromLatin1(reply);
    QTest::newRow("short vendor") << "Box-1" << QByteArray("Acme") << QByteArray("x")
                                  << "Acme" << "x";
    QTest::newRow("zero in body") << "Box-1" << QByteArray("Brenmoor")
                                  << QByteArray("head\0tail", 9) << "Brenmoor" << "head";
    QTest::newRow("no name") << "" << QByteArray("Brenmoor") << QByteArray("b") << "Brenmoor"
                             << "b";
}

void TestConMonThread::statusMap()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, vendor);
    QFETCH(QByteArray, body);
    QFETCH(QString, vendorText);
    QFETCH(QString, bodyText);

    auto conMon = startThread(server.port());
    StatusSink sink(conMon.get());
    QTRY_VERIFY(conMon->isConnected());
    // The subscription goes out right after the connection; wait for it before pushing.
    QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_SUBSCRIBE), 1);

    server.pushStatus(name, 0xAB, vendor, body);
    QTRY_COMPARE(sink.count, 1);
    const QMap<QString, QString> map = sink.maps.first();
    QCOMPARE(map.value("DeviceID"), QStringLiteral("0x001DC100000000AB"));
    QCOMPARE(map.value("InstanceID"), QStringLiteral("0x001DC100000000AB/4660"));
    QCOMPARE(map.value("DeviceName"), name);
    QCOMPARE(map.contains("DeviceName"), !name.isEmpty());
    QCOMPARE(map.value("VendorID"), vendorText);
    QCOMPARE(map.value("Body"), bodyText);
}

void TestConMonThread::statusKeysInOrder()
{
    // The thread registers for status, broadcast and local messages and subscribes to status.
    auto conMon = startThread(server.port());
    QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_SUBSCRIBE), 1);
    QCOMPARE(server.requestCount(CONMON_LOCAL_OPCODE_REGISTER), 3);
    QCOMPARE(server.requestCount(CONMON_LOCAL_OPCODE_CONNECT), 1);
}

void TestConMonThread::sends()
{
    auto conMon = startThread(server.port());
    QTRY_VERIFY(conMon->isConnected());
    const QByteArray ask = frameBytes(askInfoPacket(0));
    conMon->onSendControlMessage(QStringLiteral("Box-1"), QStringLiteral("Brenmoor"), ask);
    conMon->onSendControlMessage(QStringLiteral("Box-2"), QStringLiteral("Acme"), ask);
    conMon->onSendMonitoringMessage(QStringLiteral("Brenmoor"), QByteArray("local"));
    conMon->onSendBoardcastMessage(QStringLiteral("Brenmoor"), QByteArray("broadcast"));
    QTRY_COMPARE(server.sent().size(), 4);
    const auto sent = server.sent();
    QCOMPARE(sent[0].channelType, uint16_t(CONMON_CHANNEL_TYPE_CONTROL));
    QCOMPARE(sent[0].target, QStringLiteral("Box-1"));
    QCOMPARE(sent[0].vendor, QByteArray("Brenmoor"));
    QCOMPARE(sent[0].body, ask);
    QCOMPARE(sent[1].target, QStringLiteral("Box-2"));
    QCOMPARE(sent[1].vendor, QByteArray("Acme\0\0\0\0", 8));
    QCOMPARE(sent[2].channelType, uint16_t(CONMON_CHANNEL_TYPE_LOCAL));
    QCOMPARE(sent[2].body, QByteArray("local"));
    QCOMPARE(sent[3].channelType, uint16_t(CONMON_CHANNEL_TYPE_BROADCAST));
    QCOMPARE(sent[3].body, QByteArray("broadcast"));
}

void TestConMonThread::stopWithoutStart()
{
    QDanteConMon conMon(QStringLiteral("KorvelEx"));
    conMon.stop();
    conMon.stop();
    QVERIFY(!conMon.isRunning());
}

void TestConMonThread::stopTwiceAndDelete()
{
    auto conMon = startThread(server.port());
    QTRY_VERIFY(conMon->isConnected());
    QSignalSpy changes(conMon.get(), &QDanteConMon::connectionChanged);
    conMon->stop();
    QVERIFY(conMon->isFinished());
    QVERIFY(!conMon->isConnected());
    conMon->stop();
    // The client said goodbye once.
    QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_DISCONNECT), 1);
    QCOMPARE(server.clientCount(), 0);
    conMon.reset();
    QCOMPARE(changes.count(), 1);
}

void TestConMonThread::noServerThenServer()
{
    const quint16 port = deadPort();
    QVERIFY(port);
    server.stop();

    const int refusedBefore = unreachables();
    const double cpuBefore = processCpuSeconds();
    auto conMon = startThread(port, {SIGNAL(runError(QString)), SIGNAL(connectionChanged(bool))});
    QSignalSpy& errors = *spies[0];
    QSignalSpy& changes = *spies[1];
    // Eight attempts refused: about a second and a half at the capped retry interval.
    QTRY_VERIFY_WITH_TIMEOUT(unreachables() - refusedBefore >= 8, 30000);
    const double cpuUsed = processCpuSeconds() - cpuBefore;

    // One report for the whole outage, no spinning meanwhile.
    QCOMPARE(errors.count(), 1);
    QVERIFY2(errors.first().first().toString().startsWith("conmon_client_connect: connection "),
             qPrintable(errors.first().first().toString()));
    QVERIFY2(cpuUsed < 0.3, qPrintable(QString::number(cpuUsed)));
    QVERIFY(!conMon->isConnected());
    QVERIFY(changes.isEmpty());

    // Messages sent while there is no server are dropped once an attempt fails, not kept for
    // a server that comes later.
    const int refusedWhileWaiting = unreachables();
    conMon->onSendControlMessage(QStringLiteral("Box-1"), QStringLiteral("Brenmoor"), "lost");
    // Two more refusals: at least one attempt began after the message was there.
    QTRY_VERIFY_WITH_TIMEOUT(unreachables() - refusedWhileWaiting >= 2, 30000);

    QVERIFY(server.start(port));
    QTRY_VERIFY(conMon->isConnected());
    QCOMPARE(changes.count(), 1);
    QCOMPARE(changes.first().first().toBool(), true);
    conMon->onSendControlMessage(QStringLiteral("Box-1"), QStringLiteral("Brenmoor"), "found");
    QTRY_COMPARE(server.sent().size(), 1);
    QCOMPARE(server.sent().first().body, QByteArray("found"));
}

void TestConMonThread::serverKilledAndRestarted()
{
    const quint16 port = server.port();
    auto conMon = startThread(port, {SIGNAL(connectionChanged(bool))});
    QSignalSpy& changes = *spies[0];
    StatusSink sink(conMon.get());
    QTRY_VERIFY(conMon->isConnected());

    server.stop();
    // Found out by the next check of the quiet connection.
    QTRY_VERIFY(!conMon->isConnected());
    // Attempts without server go on quietly: a few of them refused.
    const int refusedBefore = unreachables();
    QTRY_VERIFY_WITH_TIMEOUT(unreachables() - refusedBefore >= 3, 30000);

    QVERIFY(server.start(port));
    QTRY_VERIFY(conMon->isConnected());
    QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_SUBSCRIBE), 1);
    server.pushStatus(QStringLiteral("Box-1"), 1, "Brenmoor", "again");
    QTRY_COMPARE(sink.count, 1);
    QCOMPARE(sink.maps.first().value("Body"), QStringLiteral("again"));
    QCOMPARE(changes.count(), 3);
    QCOMPARE(changes.at(0).first().toBool(), true);
    QCOMPARE(changes.at(1).first().toBool(), false);
    QCOMPARE(changes.at(2).first().toBool(), true);
}

void TestConMonThread::serverRestartedBetweenProbes()
{
    // The new server does not know the client and says so; the thread connects again.
    const quint16 port = server.port();
    auto conMon = startThread(port);
    StatusSink sink(conMon.get());
    QTRY_VERIFY(conMon->isConnected());
    server.stop();
    QVERIFY(server.start(port));
    QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_CONNECT), 1);
    QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_SUBSCRIBE), 1);
    QVERIFY(conMon->isConnected());
    server.pushStatus(QStringLiteral("Box-1"), 1, "Brenmoor", "back");
    QTRY_COMPARE(sink.count, 1);
}

void TestConMonThread::sendsWaitForAFreeRequest()
{
    // The client keeps ten requests open at most; the rest wait for answers, none is dropped.
    auto conMon = startThread(server.port());
    QTRY_VERIFY(conMon->isConnected());
    QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_SUBSCRIBE), 1);
    server.holdAnswers(true);
    for (int i = 0; i < 25; ++i)
        conMon->onSendControlMessage(QStringLiteral("Box-1"), QStringLiteral("Brenmoor"),
                                     QByteArray::number(i));
    QTRY_COMPARE(server.sent().size(), 10);
    // A later status message taken in by the thread, then a marker behind anything it sent
    // before that taken in by the server: an eleventh message would be counted by now.
    StatusSink sink(conMon.get());
    server.pushStatus(QStringLiteral("Box-1"), 1, "Brenmoor", "later");
    QVERIFY(waitInEventLoop([&] { return sink.count > 0; }, 30000));
    const unsigned marker = server.sendMarker();
    QVERIFY(waitInEventLoop([&] { return server.handled(marker); }, 30000));
    QCOMPARE(server.sent().size(), 10);
    server.holdAnswers(false);
    QTRY_COMPARE(server.sent().size(), 25);
    for (int i = 0; i < 25; ++i)
        QCOMPARE(server.sent().at(i).body, QByteArray::number(i));
    QCOMPARE(server.requestCount(CONMON_LOCAL_OPCODE_CONNECT), 1);
}

void TestConMonThread::lostAnswersResetTheConnection()
{
    // Answers that never come keep the client's requests busy for good; the thread connects
    // anew and sends what waited on the new connection.
    auto conMon = startThread(server.port(), {SIGNAL(runError(QString))});
    QSignalSpy& errors = *spies[0];
    QTRY_VERIFY(conMon->isConnected());
    QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_SUBSCRIBE), 1);
    server.holdAnswers(true);
    for (int i = 0; i < 15; ++i)
        conMon->onSendControlMessage(QStringLiteral("Box-1"), QStringLiteral("Brenmoor"),
                                     QByteArray::number(i));
    QTRY_COMPARE(server.sent().size(), 10);
    server.holdAnswers(false, true);
    QTRY_COMPARE_WITH_TIMEOUT(server.sent().size(), 15, 5000);
    QCOMPARE(server.requestCount(CONMON_LOCAL_OPCODE_CONNECT), 2);
    for (int i = 0; i < 15; ++i)
        QCOMPARE(server.sent().at(i).body, QByteArray::number(i));
    QVERIFY(conMon->isConnected());
    // Found either by the check of the quiet connection or by the waiting messages.
    QCOMPARE(errors.count(), 1);
    const QString error = errors.first().first().toString();
    QVERIFY2(error == "conmon_client_send_noop: operation timed out: (0x000a=TIMEDOUT)"
                 || error == "conmon_client_send_control_message: no buffers: (0x0023=NOBUFS)",
             qPrintable(error));
}

void TestConMonThread::sendsUnderLoad()
{
    // Status messages stream in (each one waits for this thread) while this thread sends
    // hundreds of messages through a queued connection, as the box window does.
    auto conMon = startThread(server.port());
    StatusSink sink(conMon.get());
    QTRY_VERIFY(conMon->isConnected());
    QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_SUBSCRIBE), 1);

    std::atomic<bool> streaming{true};
    std::thread devices([&] {
        for (int i = 0; streaming; ++i) {
            server.pushStatus(QStringLiteral("Dev-%1").arg(i % 50), uint8_t(i % 50), "Brenmoor",
                              "status");
            // Faster than the windows take them, the socket overflows and answers get lost
            // too; the thread recovers from that (see flushSends), only more slowly.
            if (i % 2 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    QObject sender;
    constexpr int kMessages = 400;
    for (int i = 0; i < kMessages; ++i) {
        QMetaObject::invokeMethod(conMon.get(), "onSendControlMessage", Qt::QueuedConnection,
                                  Q_ARG(QString, QStringLiteral("Box-1")),
                                  Q_ARG(QString, QStringLiteral("Brenmoor")),
                                  Q_ARG(QByteArray, QByteArray::number(i)));
        if (i % 10 == 0)
            waitInEventLoop([] { return false; }, 1);
    }
    QVERIFY(waitInEventLoop([&] { return server.sent().size() == kMessages; }, 20000));
    streaming = false;
    devices.join();

    const auto sent = server.sent();
    for (int i = 0; i < kMessages; ++i)
        QCOMPARE(sent[i].body, QByteArray::number(i)); // all of them, in order
    QVERIFY(sink.count > 0);
}

void TestConMonThread::stopWhileStatusStreams()
{
    for (int round = 0; round < 5; ++round) {
        auto conMon = startThread(server.port());
        StatusSink sink(conMon.get(), 200);
        QTRY_VERIFY(conMon->isConnected());
        QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_SUBSCRIBE), round + 1);

        std::atomic<bool> streaming{true};
        std::thread devices([&] {
            while (streaming)
                server.pushStatus(QStringLiteral("Dev"), 7, "Brenmoor", "status");
        });
        QTRY_VERIFY(sink.count > 5);
        // As when the main window stops the thread from its destructor: calls for the window
        // and for another object wait in the queue; stopping runs none of them, nor hands over
        // another status message.
        bool stopping = false;
        bool ranDuringStop = false;
        bool otherRan = false;
        QObject other;
        QMetaObject::invokeMethod(&sink, [&] { ranDuringStop = ranDuringStop || stopping; },
                                  Qt::QueuedConnection);
        QMetaObject::invokeMethod(&other, [&] {
            ranDuringStop = ranDuringStop || stopping;
            otherRan = true;
        }, Qt::QueuedConnection);
        const int handled = sink.count;
        // The messaging thread is waiting for a hand-over right now (or about to).
        stopping = true;
        conMon->stop();
        stopping = false;
        QVERIFY(conMon->isFinished());
        QCOMPARE(sink.count, handled);
        QVERIFY(!ranDuringStop);
        QVERIFY(!otherRan);
        streaming = false;
        devices.join();
        QVERIFY(waitInEventLoop([&] { return otherRan; }, 5000));
        QCOMPARE(sink.count, handled); // the abandoned hand-over stays undelivered
    }
}

QTEST_GUILESS_MAIN(TestConMonThread)
#include "test_conmon_thread.moc"
