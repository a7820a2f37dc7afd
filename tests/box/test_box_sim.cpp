// The box window end to end on the simulated network: the ConMon thread talks to the simulator's
// ConMon server, which routes the box frames to simulated boxes and their replies back.
#include "BoxWindowDriver.h"
#include "EventWait.h"
#include "QDanteConMon.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocalSocket>
#include <QProcess>
#include <QToolButton>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <thread>

using namespace boxtest;

namespace {

const QString kBox = QStringLiteral("Box-1");
const QString kVendor = QStringLiteral("Brenmoor");

// The simulator loads each box's channels from this file, which lives under the source tree named
// by KORVEL_SOURCE_DIR.
QString deviceFile()
{
    return qEnvironmentVariable("KORVEL_SOURCE_DIR") + QStringLiteral("/tests/box/box-devices.json");
}

// The simulator: the one netns-run started, or one this test started itself.
class Simulator
{
public:
    // The control socket comes from the environment. While process is null, commands go to the
    // simulator that was started outside the test.
    Simulator() : control(qEnvironmentVariable("KORVEL_SIM_CONTROL")) {}
    ~Simulator() { kill(); }

    // Each command uses a new local socket and sends one line. It then reads until a newline
    // arrives or 5 s pass with no data, and returns the trimmed answer, or "ERR no simulator" if
    // it cannot connect within 3 s.
    QString command(const QString& line) const
    {
        QLocalSocket socket;
        socket.connectToServer(control);
        if (!socket.waitForConnected(3000))
            return QStringLiteral("ERR no simulator");
        socket.write(line.toUtf8() + '\n');
        socket.flush();
        QByteArray answer;
        while (!answer.contains('\n') && socket.waitForReadyRead(5000))
            answer += socket.readAll();
        return QString::fromUtf8(answer).trimmed();
    }

    // A good answer is "OK " followed by JSON. Any other answer gives an empty object, so later
    // value lookups return defaults.
    QJsonObject show(const QString& device) const
    {
        const QString answer = command(QStringLiteral("show ") + device);
        if (!answer.startsWith(QLatin1String("OK ")))
            return QJsonObject();
        return QJsonDocument::fromJson(answer.mid(3).toUtf8()).object();
    }

    QJsonObject channel(const QString& device, int channel) const
    {
        // An index outside the "channels" array gives an empty object.
        return show(device).value(QStringLiteral("channels")).toArray().at(channel).toObject();
    }

    bool running() const { return command(QStringLiteral("ping")).startsWith(QLatin1String("OK")); }

    // Ends the simulator (its ConMon server with it).
    bool quit()
    {
        // Our own process is killed directly. An external simulator is asked to quit, and we wait
        // up to 5 s until ping stops answering.
        if (process) {
            kill();
            return true;
        }
        command(QStringLiteral("quit"));
        return waitInEventLoop([this] { return !running(); }, 5000);
    }

    // Starts a simulator of this test's own on the same port.
    bool start()
    {
        kill();
        // Numbering each start gives every simulator a new control socket and ready file, so a
        // file left by an earlier start cannot pass for readiness.
        static int generation = 0;
        const QString dir = qEnvironmentVariable("KORVEL_NETNS_DIR", QDir::tempPath());
        // Replacing control sends every later command, including those from resetBox, to the new
        // simulator.
        control = QStringLiteral("%1/box-sim-%2.sock").arg(dir).arg(++generation);
        const QString ready = QStringLiteral("%1/box-sim-%2.ready").arg(dir).arg(generation);
        process = std::make_unique<QProcess>();
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args{QStringLiteral("--devices"), deviceFile(), QStringLiteral("--no-dnssd"),
                         QStringLiteral("--control"), control, QStringLiteral("--ready-file"),
                         ready, QStringLiteral("--quiet")};
        // This is the same port startConMon gives the ConMon client, so the client can reconnect
        // to the new server.
        if (!qEnvironmentVariableIsEmpty("KORVEL_SIM_PORT"))
            args << QStringLiteral("--port") << qEnvironmentVariable("KORVEL_SIM_PORT");
        process->start(qEnvironmentVariable("KORVEL_SIM_EXE"), args);
        if (!process->waitForStarted(5000))
            return false;
        // The wait is for the simulator to create its ready file, up to 10 s, and then for a ping
        // answer.
        return waitInEventLoop([&] { return QFile::exists(ready); }, 10000) && running();
    }

    void kill()
    {
        if (!process)
            return;
        process->kill();
        process->waitForFinished(5000);
        process.reset();
    }

    QString control;
    std::unique_ptr<QProcess> process;
};

// Status traffic: simulated boxes announce channels as fast as the simulator takes commands.
class StatusTraffic
{
public:
    explicit StatusTraffic(const QString& controlPath)
    {
        // The worker thread uses its own blocking POSIX socket to the control path. It sends
        // announce commands for Noise-1 to Noise-16 on channels 0 to 3 until the object is
        // destroyed.
        worker = std::thread([this, path = controlPath.toLocal8Bit()] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            // The zeroed struct and the size - 1 limit keep sun_path terminated.
            std::strncpy(a.sun_path, path.constData(), sizeof a.sun_path - 1);
            // If the connect fails, the thread ends quietly and sent stays 0, which the flood
            // test's check on sent catches.
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
                ::close(fd);
                return;
            }
            char buffer[4096];
            for (int i = 0; running; ++i) {
                const QByteArray line =
                    QStringLiteral("announce Noise-%1 %2\n").arg(i % 16 + 1).arg(i % 4).toLatin1();
                if (::write(fd, line.constData(), size_t(line.size())) != line.size())
                    break;
                // One answer line per command: keeps the pace at what the simulator does.
                ssize_t n = 0;
                // Reading goes on until a chunk holds a newline. Only the latest chunk is
                // searched.
                do {
                    n = ::read(fd, buffer, sizeof buffer);
                } while (n > 0 && !std::memchr(buffer, '\n', size_t(n)));
                // A read error or a closed socket ends the loop.
                if (n <= 0)
                    break;
                // sent counts only commands the simulator answered. It is atomic because the test
                // thread reads it.
                ++sent;
            }
            ::close(fd);
        });
    }
    ~StatusTraffic()
    {
        // The worker sees the cleared flag at its next loop test, and join waits for it to close
        // the socket.
        running = false;
        worker.join();
    }
    std::atomic<int> sent{0};

private:
    std::atomic<bool> running{true};
    std::thread worker;
};

} // namespace

class TestBoxSim : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void quietConnectionStaysUp();
    void openingReadsChannelsInAChain();
    void levelAboveThreeShowsZero();
    void draggingSliderSendsEachStep();
    void muteAndNameReachTheBox();
    void nothingFromSliderOrPhantomBeforeReply();
    void otherDeviceOrVendorIgnored();
    void badChecksumLoggedAndIgnored();
    void reflashDuringChain();
    void statusFloodWhileSlidersMove();
    void noServerAtFirst();
    void serverKilledAndRestarted();

private:
    void startConMon();
    void openBox();
    void waitForChain();
    void resetBox();

    // sim lasts for the whole test case. The ConMon client, box window and spies are made anew for
    // each test.
    Simulator sim;
    std::unique_ptr<QDanteConMon> conMon;
    std::unique_ptr<DanteBox> box;
    std::unique_ptr<QSignalSpy> sent;
    std::unique_ptr<QSignalSpy> received;
};

void TestBoxSim::initTestCase()
{
    Q_INIT_RESOURCE(Korvel);
    if (qEnvironmentVariableIsEmpty("KORVEL_SIM_CONTROL"))
        QSKIP("needs the simulated network (scripts/netns-run --sim ...)");
    QVERIFY(sim.running());
}

void TestBoxSim::init()
{
    // noServerAtFirst stops the simulator before it creates a client, so waiting here for a
    // connection would fail.
    if (QByteArray(QTest::currentTestFunction()) == "noServerAtFirst")
        return; // makes its own
    resetBox();
    startConMon();
    // Each test starts on a connected client.
    QTRY_VERIFY_WITH_TIMEOUT(conMon->isConnected(), 10000);
}

void TestBoxSim::cleanup()
{
    // The spies watch the box's resolver, and the box holds the conMon pointer. So teardown runs
    // spies, then box, then conMon, which is stopped before it is destroyed.
    sent.reset();
    received.reset();
    box.reset();
    if (conMon)
        conMon->stop();
    conMon.reset();
}

void TestBoxSim::startConMon()
{
    conMon = std::make_unique<QDanteConMon>(QStringLiteral("KorvelEx"));
    if (!qEnvironmentVariableIsEmpty("KORVEL_SIM_PORT"))
        conMon->setServerPort(quint16(qEnvironmentVariableIntValue("KORVEL_SIM_PORT")));
    // 300 ms probes and retries capped at 200 ms keep connecting and reconnecting within the
    // tests' timeouts.
    conMon->setProbeInterval(300);
    conMon->setMaxRetryInterval(200);
    conMon->start();
    box = std::make_unique<DanteBox>(conMon.get());
    // dataSend records each frame the box sends. dataReceived records each frame that reaches the
    // resolver: the raw frame first, then "device vendor" text.
    sent = std::make_unique<QSignalSpy>(box->resolver(), &PiResolver::dataSend);
    received = std::make_unique<QSignalSpy>(box->resolver(), &PiResolver::dataReceived);
}

void TestBoxSim::resetBox()
{
    // Back to the device file, whatever the last test did.
    QCOMPARE(sim.command("delay Box-1 0"), QStringLiteral("OK"));
    QCOMPARE(sim.command("drop Box-1 0"), QStringLiteral("OK"));
    // The arguments are channel, level, phantom, mute and name, matching the values
    // openingReadsChannelsInAChain checks.
    QVERIFY(sim.command("channel Box-1 0 0 1 0 Kick").startsWith("OK"));
    QVERIFY(sim.command("channel Box-1 1 1 0 1 Snare").startsWith("OK"));
    QVERIFY(sim.command("channel Box-1 2 2 0 0 Vocals").startsWith("OK"));
    // The name is quoted because it has spaces, and it fills the 28-byte field exactly.
    QVERIFY(sim.command("channel Box-1 3 3 1 1 \"A name of exactly 28 bytes!!\"").startsWith("OK"));
}

void TestBoxSim::openBox()
{
    box->prepare(kBox, kVendor);
    box->show();
}

void TestBoxSim::waitForChain()
{
    // Channel 3 is asked last, so its name appearing means the whole chain has been answered.
    QTRY_COMPARE_WITH_TIMEOUT(nameEdit(box.get(), 3)->text(),
                              QStringLiteral("A name of exactly 28 bytes!!"), 10000);
}

void TestBoxSim::quietConnectionStaysUp()
{
    // The thread checks a quiet connection now and then; the server's answers keep it.
    QSignalSpy changes(conMon.get(), &QDanteConMon::connectionChanged);
    QSignalSpy errors(conMon.get(), &QDanteConMon::runError);
    // 1200 ms at the 300 ms probe interval.
    QTest::qWait(1200); // four checks
    QVERIFY(changes.isEmpty());
    QVERIFY(errors.isEmpty());
    QVERIFY(conMon->isConnected());
}

void TestBoxSim::openingReadsChannelsInAChain()
{
    // The accepted count covers everything this box has taken, so it is read first to make earlier
    // tests irrelevant.
    const int acceptedBefore = sim.show(kBox).value("accepted").toInt();
    openBox();
    waitForChain();

    const QList<Decoded> asks = decodedFrames(*sent);
    QCOMPARE(asks.size(), 4);
    for (int c = 0; c < 4; ++c) {
        QCOMPARE(int(asks[c].code), int(BoxCode::ASK_INFO));
        QCOMPARE(asks[c].askChannel, c);
    }
    QCOMPARE(received->count(), 4);
    // The second argument names the device and the vendor that prepare() was given.
    QCOMPARE(received->first().at(1).toString(), QStringLiteral("Box-1 Brenmoor"));

    const int levels[4] = {0, 1, 2, 3};
    const bool phantomOn[4] = {true, false, false, true};
    const bool muteOn[4] = {false, true, false, true};
    const char* names[4] = {"Kick", "Snare", "Vocals", "A name of exactly 28 bytes!!"};
    for (int c = 0; c < 4; ++c) {
        QCOMPARE(slider(box.get(), c)->value(), levels[c]);
        QCOMPARE(phantom(box.get(), c)->isChecked(), phantomOn[c]);
        QCOMPARE(mute(box.get(), c)->isChecked(), muteOn[c]);
        QCOMPARE(nameEdit(box.get(), c)->text(), QString::fromLatin1(names[c]));
    }
    // The box took the four questions and nothing else.
    QCOMPARE(sim.show(kBox).value("accepted").toInt(), acceptedBefore + 4);
}

void TestBoxSim::levelAboveThreeShowsZero()
{
    openBox();
    waitForChain();
    sent->clear();
    // The box reports level 5 for channel 1 (the simulator sends the frame as it stands).
    const QByteArray frame = replyFrame(channelInfo(1, 5, 0, "Five"));
    // The frame is sent as hex because the command is a text line.
    QVERIFY(sim.command("send Box-1 status " + frame.toHex()).startsWith("OK"));
    QTRY_COMPARE(nameEdit(box.get(), 1)->text(), QStringLiteral("Five"));
    // A level outside 0 to 3 shows as 0, while the name from the same frame is still taken.
    QCOMPARE(slider(box.get(), 1)->value(), 0);
    // and channel 2 is asked next
    QTRY_VERIFY(!sent->isEmpty());
    QCOMPARE(decodedFrames(*sent).first().askChannel, 2);
}

void TestBoxSim::draggingSliderSendsEachStep()
{
    openBox();
    waitForChain();
    sent->clear();
    dragSliderToEnd(slider(box.get(), 0));
    QCOMPARE(slider(box.get(), 0)->value(), 3);

    const QList<Decoded> configs = decodedFrames(*sent);
    // Every step of the drag sends its own CONFIG_INFO, so there are three, not only one for the
    // final value.
    QCOMPARE(configs.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(int(configs[i].code), int(BoxCode::CONFIG_INFO));
        QCOMPARE(int(configs[i].info.channel), 0);
        QCOMPARE(int(configs[i].info.level), i + 1);
    }
    QTRY_COMPARE(sim.channel(kBox, 0).value("level").toInt(), 3);
    // A config carries the whole channel, so the phantom and name from the chain's reply stay on
    // the box.
    QCOMPARE(sim.channel(kBox, 0).value("phantom").toBool(), true);
    QCOMPARE(sim.channel(kBox, 0).value("name").toString(), QStringLiteral("Kick"));
}

void TestBoxSim::muteAndNameReachTheBox()
{
    openBox();
    waitForChain();
    QTest::mouseClick(mute(box.get(), 2), Qt::LeftButton);
    QTRY_COMPARE(sim.channel(kBox, 2).value("mute").toBool(), true);
    editName(box.get(), 2, QStringLiteral("Lead vocal"));
    QTRY_COMPARE(sim.channel(kBox, 2).value("name").toString(), QStringLiteral("Lead vocal"));
    // Each change keeps the values sent before it.
    QCOMPARE(sim.channel(kBox, 2).value("mute").toBool(), true);
    QCOMPARE(sim.channel(kBox, 2).value("level").toInt(), 2);
    QTest::mouseClick(phantom(box.get(), 2), Qt::LeftButton);
    QTRY_COMPARE(sim.channel(kBox, 2).value("phantom").toBool(), true);
}

void TestBoxSim::nothingFromSliderOrPhantomBeforeReply()
{
    QCOMPARE(sim.command("drop Box-1 -1"), QStringLiteral("OK")); // the box never answers
    openBox();
    // A rising dropped count shows the ASK_INFO reached the box. The single sent frame is that
    // question, and nothing follows it while no reply comes.
    QTRY_COMPARE(sim.show(kBox).value("dropped").toInt() > 0, true);
    QCOMPARE(sent->count(), 1);

    stepSlider(box.get(), 1, true);
    QCOMPARE(slider(box.get(), 1)->value(), 1);
    QTest::mouseClick(phantom(box.get(), 1), Qt::LeftButton);
    QVERIFY(phantom(box.get(), 1)->isChecked());
    QCOMPARE(sent->count(), 1); // nothing for either

    // Mute and name send from the start; the box takes the whole channel as the window shows it.
    QTest::mouseClick(mute(box.get(), 1), Qt::LeftButton);
    QCOMPARE(sent->count(), 2);
    // "Line / Mic 2" is the window's own name for channel 1, since no reply filled it. Level 1 and
    // phantom on are the local changes that were not sent by themselves.
    QTRY_COMPARE(sim.channel(kBox, 1).value("name").toString(), QStringLiteral("Line / Mic 2"));
    QCOMPARE(sim.channel(kBox, 1).value("mute").toBool(), true);
    QCOMPARE(sim.channel(kBox, 1).value("level").toInt(), 1);
    QCOMPARE(sim.channel(kBox, 1).value("phantom").toBool(), true);
}

void TestBoxSim::otherDeviceOrVendorIgnored()
{
    openBox();
    waitForChain();
    sent->clear();
    received->clear();

    // Another box of the maker answers; a box with another vendor id sends a reply frame.
    QVERIFY(sim.command("announce Box-2 0").startsWith("OK"));
    const QByteArray frame = replyFrame(channelInfo(0, 3, ChannelMute, "Intruder"));
    QVERIFY(sim.command("send Odd-Box status " + frame.toHex()).startsWith("OK"));
    // Then the box itself, so that we know the others have been handled.
    QVERIFY(sim.command("announce Box-1 3").startsWith("OK"));
    // Exactly one received frame means neither Box-2's announce nor Odd-Box's reply reached the
    // resolver. The empty sent list shows a reply for channel 3 prompts no further question.
    QTRY_COMPARE(received->count(), 1);
    QCOMPARE(int(decode(received->first().at(0).toByteArray()).code), int(BoxCode::REPLY_INFO));
    QCOMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Kick"));
    QCOMPARE(slider(box.get(), 0)->value(), 0);
    QVERIFY(sent->isEmpty());
}

void TestBoxSim::badChecksumLoggedAndIgnored()
{
    openBox();
    waitForChain();
    sent->clear();
    received->clear();
    QByteArray bad = replyFrame(channelInfo(0, 3, ChannelMute, "Broken"));
    // Index size - 3 is the checksum's last hex digit, just before CR LF. Switching it between '0'
    // and '1' changes the checksum by one.
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    QVERIFY(sim.command("send Box-1 status " + bad.toHex()).startsWith("OK"));
    QTRY_COMPARE(received->count(), 1);
    // The bad frame still reaches the resolver unchanged, so it can be logged.
    QCOMPARE(received->first().at(0).toByteArray(), bad);
    // Passing true renders the frame as received, with the "(RX) " prefix.
    QCOMPARE(box->resolver()->resolve(bad, true),
             QStringLiteral("(RX) 错误: 指令格式出错或校验出错."));
    // This gives the event loop time to apply the frame. The unchanged name and empty sent list
    // show it was not applied.
    QTest::qWait(100);
    QCOMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Kick"));
    QVERIFY(sent->isEmpty());
}

void TestBoxSim::reflashDuringChain()
{
    // A 30 ms delay on answers keeps the chain running when reflash is clicked.
    QCOMPARE(sim.command("delay Box-1 30"), QStringLiteral("OK"));
    openBox();
    QTRY_COMPARE(received->count(), 1); // the chain is under way
    QTest::mouseClick(button(box.get(), "pushButton_reflash"), Qt::LeftButton);
    // 8 is two full passes of four replies.
    QTRY_COMPARE_WITH_TIMEOUT(received->count(), 8, 10000);
    int asked[4] = {};
    for (const Decoded& d : decodedFrames(*sent)) {
        QCOMPARE(int(d.code), int(BoxCode::ASK_INFO));
        ++asked[d.askChannel];
    }
    QCOMPARE(sent->count(), 8);
    // Every channel is asked exactly twice: the reflash neither skipped a channel nor asked one a
    // third time.
    for (int c = 0; c < 4; ++c)
        QCOMPARE(asked[c], 2);
    QCOMPARE(nameEdit(box.get(), 3)->text(), QStringLiteral("A name of exactly 28 bytes!!"));
}

void TestBoxSim::statusFloodWhileSlidersMove()
{
    openBox();
    waitForChain();
    const int acceptedBefore = sim.show(kBox).value("accepted").toInt();
    sent->clear();
    // configs counts the expected CONFIG_INFO frames: 60 slider steps plus a mute click on rounds
    // 0, 5, …, 55, that is 12, giving 72.
    int configs = 0;
    {
        StatusTraffic traffic(sim.control);
        for (int round = 0; round < 60; ++round) {
            const int c = round % 4;
            // The slider steps up while below 3 and down otherwise, so each step changes the value
            // and sends.
            stepSlider(box.get(), c, slider(box.get(), c)->value() < 3);
            ++configs;
            if (round % 5 == 0) {
                QTest::mouseClick(mute(box.get(), c), Qt::LeftButton);
                ++configs;
            }
            // 3 ms of event loop between rounds lets frames go out while the status traffic runs.
            waitInEventLoop([] { return false; }, 3);
        }
        // This waits up to 20 s until the box has accepted exactly that many more commands. The
        // announces go to the Noise devices, so they do not count.
        QVERIFY(waitInEventLoop(
            [&] { return sim.show(kBox).value("accepted").toInt() == acceptedBefore + configs; },
            20000));
        // More than 20 answered announces shows the flood really ran during the rounds.
        QVERIFY2(traffic.sent > 20, qPrintable(QString::number(traffic.sent)));
    }
    // This is checked after the traffic thread has been joined.
    QCOMPARE(sent->count(), configs);
    for (int c = 0; c < 4; ++c) {
        const QJsonObject ch = sim.channel(kBox, c);
        QCOMPARE(ch.value("level").toInt(), slider(box.get(), c)->value());
        QCOMPARE(ch.value("mute").toBool(), mute(box.get(), c)->isChecked());
    }
    QCOMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Kick"));
}

void TestBoxSim::noServerAtFirst()
{
    // Korvel started before the ConMon server.
    QVERIFY(sim.quit());
    startConMon();
    openBox(); // the first question goes nowhere
    QTest::qWait(400);
    QVERIFY(!conMon->isConnected());
    // The default name stays because no reply has arrived.
    QCOMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Line / Mic 1"));

    // The new simulator has its own process on the same port and reloads the device file, so
    // channel 2 is "Vocals" again.
    QVERIFY(sim.start());
    QTRY_VERIFY_WITH_TIMEOUT(conMon->isConnected(), 5000);
    QTest::mouseClick(button(box.get(), "pushButton_reflash"), Qt::LeftButton);
    waitForChain();
    QCOMPARE(nameEdit(box.get(), 2)->text(), QStringLiteral("Vocals"));
}

void TestBoxSim::serverKilledAndRestarted()
{
    // serverKilledAndRestarted needs its own process so that kill() can stop the server. One is
    // started when none exists, for example when this test runs alone.
    if (!sim.process)
        QVERIFY(sim.start());
    openBox();
    waitForChain();

    sim.kill();
    QTRY_VERIFY_WITH_TIMEOUT(!conMon->isConnected(), 5000);
    QVERIFY(sim.start());
    QTRY_VERIFY_WITH_TIMEOUT(conMon->isConnected(), 5000);

    // The restart reloaded the device file with channel 2 at level 2, so one step gives 3. This
    // shows configs travel over the reconnected connection.
    stepSlider(box.get(), 2, true);
    QTRY_COMPARE(sim.channel(kBox, 2).value("level").toInt(), 3);
    // This changes the box's channel 0 directly, so only a new read by reflash can show "Again".
    QVERIFY(sim.command("channel Box-1 0 1 0 0 Again").startsWith("OK"));
    QTest::mouseClick(button(box.get(), "pushButton_reflash"), Qt::LeftButton);
    QTRY_COMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Again"));
}

QTEST_MAIN(TestBoxSim)
#include "test_box_sim.moc"
