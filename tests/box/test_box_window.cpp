// The box window driven through QTest against the ConMon thread, each case once against the
// scripted stand-in server and once against korvel-sim's ConMon server and simulated boxes.
#include "BoxBackends.h"
#include "QDanteConMon.h"

#include "BoxPreset.h"

#include <QAccessible>
#include <QTemporaryDir>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include <memory>
#include <set>

using namespace boxtest;

namespace {

// Drives the box window with QTest through the ConMon thread, and runs most cases once for each
// backend row. init picks a backend from the row tag and starts it, then starts the thread and
// waits until it is connected and subscribed. startConMon builds the window on that thread and
// spies on the frames its resolver sends and receives and on the thread's error reports; cleanup
// tears these down in the reverse order. A typical case opens the box, waits for the read chain,
// clears the spies, works the widgets, and checks both the frames and the backend's copy of the
// box channels. The last group of cases runs on the scripted backend and exercises the window
// alone.
const QString kBox = QStringLiteral("Box-1");
const QString kVendor = QStringLiteral("Brenmoor");
// These backend names are also the row-name prefixes that init matches to choose a backend.
const char* const kBackends[] = {"scripted", "simulator"};

// Compares channel, level, only the two low flag bits (where the tests keep phantom and mute), and
// the names as readName decodes them, so other flag bits and the raw name bytes do not affect the
// result.
bool sameChannel(const ChannelInfo& a, const ChannelInfo& b)
{
    return a.channel == b.channel && a.level == b.level
           && (a.flags & 3) == (b.flags & 3)
           && readName(a.name, kChannelNameSize) == readName(b.name, kChannelNameSize);
}

} // namespace

// Each case gets a fresh backend, ConMon thread and window from init, and cleanup releases them,
// so no state carries from one case to the next. Data functions that only call backendRows give
// one row per backend; a case with no data function gets an empty tag and therefore the scripted
// backend.
class TestBoxWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void openingReadsChannelsInAChain_data() { backendRows(); }
    void openingReadsChannelsInAChain();
    void levelAboveThreeShowsZero_data() { backendRows(); }
    void levelAboveThreeShowsZero();
    void draggingSliderSendsEachStep_data() { backendRows(); }
    void draggingSliderSendsEachStep();
    void muteNameAndPhantomReachTheBox_data() { backendRows(); }
    void muteNameAndPhantomReachTheBox();
    void nothingFromSliderOrPhantomBeforeReply_data() { backendRows(); }
    void nothingFromSliderOrPhantomBeforeReply();
    // Has its own columns for device and vendor and adds rows that only the scripted backend can
    // produce.
    void otherDeviceOrVendorIgnored_data();
    void otherDeviceOrVendorIgnored();
    void badChecksumLoggedAndIgnored_data() { backendRows(); }
    void badChecksumLoggedAndIgnored();
    void reflashDuringChain_data() { backendRows(); }
    void reflashDuringChain();
    void reflashUpdatesWithoutSending_data() { backendRows(); }
    void reflashUpdatesWithoutSending();
    void statusFloodWhileSlidersMove_data() { backendRows(); }
    void statusFloodWhileSlidersMove();
    void noServerAtFirst_data() { backendRows(); }
    void noServerAtFirst();
    void serverKilledAndRestarted_data() { backendRows(); }
    void serverKilledAndRestarted();
    // Adds the end key and the expected shown and stored names to the backend column.
    void typedNameIsKept_data();
    void typedNameIsKept();
    void keyboardOnly_data() { backendRows(); }
    void keyboardOnly();
    void revertRestoresWhatTheWindowOpenedWith_data() { backendRows(); }
    void revertRestoresWhatTheWindowOpenedWith();
    // Adds whether the box answers after the server returns.
    void changeWhileServerAway_data();
    void changeWhileServerAway();
    void presetSavedAndLoaded_data() { backendRows(); }
    void presetSavedAndLoaded();
    // Has no data function, so it always runs against the scripted backend.
    void refusedPresetSendsNothing();

    // Window behaviour that no server takes part in.
    void configureRunsModally();
    void draggingTheWindow();
    void headerNamesTheBox();
    void noDefaultButton();
    void accessibleNames();
    void quietConnectionStaysUp();

private:
    // Adds the "backend" column and one row per entry of kBackends, named exactly after it.
    void backendRows();
    void startConMon();
    void openBox(const QString& name = kBox);
    void waitForChain();

    // Declared first, so it is destroyed last; cleanup also releases these members explicitly in
    // the reverse order.
    std::unique_ptr<BoxBackend> backend;
    std::unique_ptr<QDanteConMon> conMon;
    // The window is built on the ConMon thread object, so cleanup destroys it before that object
    // goes.
    std::unique_ptr<DanteBox> box;
    std::unique_ptr<QSignalSpy> sent;     // frames the window sent (resolver's dataSend)
    std::unique_ptr<QSignalSpy> received; // frames of its box that reached it
    std::unique_ptr<QSignalSpy> errors;   // the ConMon thread's reports
};

void TestBoxWindow::initTestCase()
{
    // Registers the compiled-in resource once for the whole run, before any window loads images
    // from it.
    Q_INIT_RESOURCE(Korvel);
}

void TestBoxWindow::backendRows()
{
    QTest::addColumn<QString>("backend");
    for (const char* b : kBackends)
        QTest::newRow(b) << QString::fromLatin1(b);
}

// Starts the backend before the thread so that the thread can connect on its first try, except in
// noServerAtFirst.
void TestBoxWindow::init()
{
    // Rows are named "<backend>" or "<backend>/<case>"; cases without rows use the scripted one.
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    // Data-driven rows such as "simulator/other box" also match by prefix; an empty tag falls
    // through to the scripted backend.
    if (tag.startsWith(QLatin1String("simulator")))
        backend = std::make_unique<SimulatorBackend>();
    else
        backend = std::make_unique<ScriptedBackend>();
    // A missing simulated network skips the simulator row, while a scripted backend that does not
    // start fails the case.
    if (!backend->begin()) {
        if (tag.startsWith(QLatin1String("simulator")))
            QSKIP("needs the simulated network (scripts/netns-run --sim ...)");
        QFAIL("the scripted server did not start");
    }
    // That case stops the server first and then calls startConMon itself, so that the thread's
    // first attempt fails.
    if (QByteArray(QTest::currentTestFunction()) == "noServerAtFirst")
        return; // starts the ConMon thread itself, before the server
    startConMon();
    // Waits for the connection and then for the backend to see the subscription, so the box's
    // messages are delivered before the case begins.
    QTRY_VERIFY_WITH_TIMEOUT(conMon->isConnected(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(backend->subscribed(), 10000);
}

// Releases the spies, then the window, then stops and drops the thread, and ends the backend last;
// each step checks for null because init may have stopped early.
void TestBoxWindow::cleanup()
{
    sent.reset();
    received.reset();
    errors.reset();
    box.reset();
    if (conMon)
        conMon->stop();
    conMon.reset();
    if (backend)
        backend->end();
    backend.reset();
}

void TestBoxWindow::startConMon()
{
    conMon = std::make_unique<QDanteConMon>(QStringLiteral("KorvelEx"));
    // A port of zero leaves the thread's default port in place.
    if (backend->port())
        conMon->setServerPort(backend->port());
    // The short probe and retry intervals keep the reconnect and quiet-connection cases inside
    // their timeouts.
    conMon->setProbeInterval(1000);
    conMon->setMaxRetryInterval(200);
    // The error spy exists before start(), so noServerAtFirst catches the report of the very first
    // failed attempt.
    errors = std::make_unique<QSignalSpy>(conMon.get(), &QDanteConMon::runError);
    conMon->start();
    // Both frame spies watch the resolver of this window, so only traffic that the window itself
    // sends or accepts is counted.
    box = std::make_unique<DanteBox>(conMon.get());
    sent = std::make_unique<QSignalSpy>(box->resolver(), &PiResolver::dataSend);
    received = std::make_unique<QSignalSpy>(box->resolver(), &PiResolver::dataReceived);
}

void TestBoxWindow::openBox(const QString& name)
{
    // prepare sets the device name and vendor; showing the window starts the read chain, whose
    // first ASK_INFO is for channel 0.
    box->prepare(name, kVendor);
    box->show();
}

void TestBoxWindow::waitForChain()
{
    // The chain ends with the fourth reply; nothing follows it.
    QTRY_VERIFY_WITH_TIMEOUT(received->count() >= 4, 10000);
    // A count of four only shows that the frames arrived; waiting until channel 3's field matches
    // the backend's name confirms that the last reply has been applied to the widgets.
    QTRY_COMPARE_WITH_TIMEOUT(nameEdit(box.get(), 3)->text(),
                              readName(backend->boxChannel(kBox, 3).name, kChannelNameSize), 10000);
}

void TestBoxWindow::openingReadsChannelsInAChain()
{
    // Before opening, the window has its fixed title, size and frameless style, its close button
    // is hidden, and the fields hold their defaults.
    QCOMPARE(box->windowTitle(), QStringLiteral("DanteBox"));
    QCOMPARE(box->size(), QSize(981, 431));
    QVERIFY(box->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(!button(box.get(), "pushButton_close")->isVisibleTo(box.get()));
    QCOMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Line / Mic 1"));

    // Recorded before opening, so the backend's accepted count can later prove that exactly four
    // frames reached the box.
    const int acceptedBefore = backend->accepted(kBox);
    openBox();
    waitForChain();

    // The chain asks one channel at a time, each reply leading to the next ask, so the four asks
    // go out in the order 0, 1, 2, 3.
    const QList<Decoded> asks = decodedFrames(*sent);
    QCOMPARE(asks.size(), 4);
    for (int c = 0; c < 4; ++c) {
        QCOMPARE(int(asks[c].code), int(BoxCode::ASK_INFO));
        QCOMPARE(asks[c].askChannel, c);
    }
    // dataSend carries the packed frame, then the device name and vendor joined by a space, then
    // the data type.
    QCOMPARE(sent->first().at(0).toByteArray(), packFrame(askInfoPacket(0)).toLatin1());
    QCOMPARE(sent->first().at(1).toString(), QStringLiteral("Box-1 Brenmoor"));
    QCOMPARE(sent->first().at(2).value<PiResolver::DataType>(), PiResolver::Ascii);
    QCOMPARE(box->resolver()->getOwner(), QStringLiteral("DanteBox"));
    // Passing false renders the frame as sent (TX), with the function name, the length and the
    // channel.
    QCOMPARE(box->resolver()->resolve(sent->first().at(0).toByteArray(), false),
             QStringLiteral("(TX) Func: ASK_INFO, Len: 1, Channel: 0;"));
    QCOMPARE(received->count(), 4);
    QCOMPARE(received->first().at(1).toString(), QStringLiteral("Box-1 Brenmoor"));

    for (int c = 0; c < 4; ++c) {
        const ChannelInfo expected = openingChannel(c);
        QCOMPARE(slider(box.get(), c)->value(), int(expected.level));
        QCOMPARE(phantom(box.get(), c)->isChecked(), bool(expected.flags & ChannelPhantom));
        QCOMPARE(mute(box.get(), c)->isChecked(), bool(expected.flags & ChannelMute));
        QCOMPARE(nameEdit(box.get(), c)->text(), readName(expected.name, kChannelNameSize));
        QVERIFY(box->notAppliedReason(c).isEmpty());
    }
    // The box took the four questions and nothing else: filling sends nothing.
    QTRY_COMPARE(backend->accepted(kBox), acceptedBefore + 4);
    QCOMPARE(sent->count(), 4);
}

void TestBoxWindow::levelAboveThreeShowsZero()
{
    openBox();
    waitForChain();
    sent->clear();
    // The box reports level 5 for channel 1.
    QVERIFY(backend->status(kBox, replyFrame(channelInfo(1, 5, 0, "Five"))));
    QTRY_COMPARE(nameEdit(box.get(), 1)->text(), QStringLiteral("Five"));
    QCOMPARE(slider(box.get(), 1)->value(), 0);
    // and channel 2 is asked next
    QVERIFY(!sent->isEmpty());
    QCOMPARE(decodedFrames(*sent).first().askChannel, 2);
}

void TestBoxWindow::draggingSliderSendsEachStep()
{
    openBox();
    waitForChain();
    QCOMPARE(slider(box.get(), 0)->value(), 0);
    sent->clear();

    // Each step from 0 to 3 sends the whole channel, so three CONFIG_INFO frames go out with
    // levels 1, 2 and 3, and each carries channel 0's phantom flag and its name.
    dragSliderToEnd(slider(box.get(), 0));
    QCOMPARE(slider(box.get(), 0)->value(), 3);
    const QList<Decoded> configs = decodedFrames(*sent);
    QCOMPARE(configs.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(int(configs[i].code), int(BoxCode::CONFIG_INFO));
        QCOMPARE(int(configs[i].info.channel), 0);
        QCOMPARE(int(configs[i].info.level), i + 1);
        // the other fields go along unchanged
        QCOMPARE(int(configs[i].info.flags), int(ChannelPhantom));
        QCOMPARE(readName(configs[i].info.name, 28), QStringLiteral("Kick"));
    }
    QTRY_COMPARE(int(backend->boxChannel(kBox, 0).level), 3);
    QCOMPARE(int(backend->boxChannel(kBox, 0).flags & 3), int(ChannelPhantom));
    QCOMPARE(readName(backend->boxChannel(kBox, 0).name, 28), QStringLiteral("Kick"));
}

void TestBoxWindow::muteNameAndPhantomReachTheBox()
{
    openBox();
    waitForChain();

    QTest::mouseClick(mute(box.get(), 2), Qt::LeftButton);
    QTRY_COMPARE(int(backend->boxChannel(kBox, 2).flags & 3), int(ChannelMute));
    QTest::mouseClick(mute(box.get(), 2), Qt::LeftButton);
    QTRY_COMPARE(int(backend->boxChannel(kBox, 2).flags & 3), 0);

    QLineEdit* edit = nameEdit(box.get(), 1);
    // A double click makes the field editable, and Return makes it read-only again and sends the
    // name.
    QTest::mouseDClick(edit, Qt::LeftButton);
    QVERIFY(!edit->isReadOnly());
    // The 34-character text is cut to the 28-byte field, which leaves "Drum overhead left and
    // right": 4+1+8+1+4+1+3+1+5 = 28.
    QTest::keyClicks(edit, QStringLiteral("Drum overhead left and right, long"));
    QTest::keyClick(edit, Qt::Key_Return);
    QVERIFY(edit->isReadOnly());
    // cut to the 28 bytes of the field, the other settings of the channel unchanged
    QTRY_COMPARE(readName(backend->boxChannel(kBox, 1).name, 28),
                 QStringLiteral("Drum overhead left and right"));
    QCOMPARE(int(backend->boxChannel(kBox, 1).flags & 3), int(ChannelMute));
    QCOMPARE(int(backend->boxChannel(kBox, 1).level), 1);

    // Return without a change sends nothing: the next frame is the phantom switch's.
    const int before = sent->count();
    QTest::mouseDClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::mouseClick(phantom(box.get(), 2), Qt::LeftButton);
    QCOMPARE(sent->count(), before + 1);
    QCOMPARE(int(decodedFrames(*sent).last().info.channel), 2);
    QTRY_COMPARE(int(backend->boxChannel(kBox, 2).flags & 3), int(ChannelPhantom));
    QTest::mouseClick(phantom(box.get(), 0), Qt::LeftButton);
    QTRY_COMPARE(int(backend->boxChannel(kBox, 0).flags & 3), 0);
}

void TestBoxWindow::nothingFromSliderOrPhantomBeforeReply()
{
    // With -1 the box never replies, so the chain stops after the ask for channel 0.
    QVERIFY(backend->dropReplies(kBox, -1)); // the box never answers
    const int acceptedBefore = backend->accepted(kBox);
    openBox();
    QTRY_COMPARE(backend->accepted(kBox), acceptedBefore + 1);
    QCOMPARE(sent->count(), 1);

    // Until a reply arrives, the gain and the phantom switch change only the widgets; the shown
    // values (level 1, phantom on) stay for the next frame to carry.
    stepSlider(box.get(), 1, true);
    QCOMPARE(slider(box.get(), 1)->value(), 1);
    QTest::mouseClick(phantom(box.get(), 1), Qt::LeftButton);
    QVERIFY(phantom(box.get(), 1)->isChecked());
    QCOMPARE(sent->count(), 1); // nothing for either

    // Mute and name send from the start; the box takes the whole channel as the window shows it.
    QTest::mouseClick(mute(box.get(), 1), Qt::LeftButton);
    QCOMPARE(sent->count(), 2);
    QTRY_COMPARE(readName(backend->boxChannel(kBox, 1).name, 28), QStringLiteral("Line / Mic 2"));
    QCOMPARE(int(backend->boxChannel(kBox, 1).flags & 3), int(ChannelPhantom | ChannelMute));
    QCOMPARE(int(backend->boxChannel(kBox, 1).level), 1);

    // editName types over the selected default text, so the frame holds just "X".
    editName(box.get(), 2, QStringLiteral("X"));
    QCOMPARE(sent->count(), 3);
    const Decoded last = decodedFrames(*sent).last();
    QCOMPARE(int(last.code), int(BoxCode::CONFIG_INFO));
    QCOMPARE(int(last.info.channel), 2);
    QCOMPARE(readName(last.info.name, 28), QStringLiteral("X")); // typing replaced the selection
    QTRY_COMPARE(readName(backend->boxChannel(kBox, 2).name, 28), QStringLiteral("X"));
}

void TestBoxWindow::otherDeviceOrVendorIgnored_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QString>("device");
    // An empty vendor sends the status as the named device itself; a non-empty one goes through
    // forgedStatus under that vendor.
    QTest::addColumn<QByteArray>("vendor"); // empty: the device's own
    for (const char* b : kBackends) {
        QTest::addRow("%s/other box", b) << b << QStringLiteral("Box-2") << QByteArray();
        QTest::addRow("%s/other vendor", b) << b << QStringLiteral("Odd-Box") << QByteArray();
    }
    // Only the stand-in can send under a name no device has.
    QTest::newRow("scripted/name in other case") << "scripted" << QStringLiteral("box-1")
                                                 << QByteArray("Brenmoor");
    QTest::newRow("scripted/no name") << "scripted" << QString() << QByteArray("Brenmoor");
    QTest::newRow("scripted/forged vendor") << "scripted" << kBox << QByteArray("Acme");
}

void TestBoxWindow::otherDeviceOrVendorIgnored()
{
    QFETCH(QString, device);
    QFETCH(QByteArray, vendor);
    openBox();
    waitForChain();
    sent->clear();
    received->clear();

    // Had it been accepted, this frame would set channel 0 to level 3, muted, with a new name.
    const QByteArray intruder = replyFrame(channelInfo(0, 3, ChannelMute, "Intruder"));
    QVERIFY(vendor.isEmpty() ? backend->status(device, intruder)
                             : backend->forgedStatus(device, vendor, intruder));
    // Then the box itself (channel 3 as it is), so we know the other one has been handled.
    QVERIFY(backend->status(kBox, replyFrame(openingChannel(3))));
    QTRY_COMPARE(received->count(), 1);
    QCOMPARE(int(decode(received->first().at(0).toByteArray()).code), int(BoxCode::REPLY_INFO));
    QCOMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Kick"));
    QCOMPARE(slider(box.get(), 0)->value(), 0);
    QVERIFY(sent->isEmpty());
}

void TestBoxWindow::badChecksumLoggedAndIgnored()
{
    openBox();
    waitForChain();
    sent->clear();
    received->clear();

    QByteArray bad = replyFrame(channelInfo(0, 3, ChannelMute, "Broken"));
    // Toggles the third byte from the end between '0' and '1', so it differs for any original
    // value, and the frame no longer passes its check.
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0'; // last checksum digit
    QVERIFY(backend->status(kBox, bad));
    QTRY_COMPARE(received->count(), 1);
    // The broken frame still reaches dataReceived unchanged, and the resolver renders it as a
    // receive-side error instead of a decoded reply.
    QCOMPARE(received->first().at(0).toByteArray(), bad);
    QCOMPARE(received->first().at(1).toString(), QStringLiteral("Box-1 Brenmoor"));
    QCOMPARE(box->resolver()->resolve(bad, true),
             QStringLiteral("(RX) 错误: 指令格式出错或校验出错."));
    QCOMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Kick"));

    // A reply for channel 3 fills the fourth column and asks nothing further; that nothing was
    // sent by now also covers the broken frame before it.
    QVERIFY(backend->status(kBox, replyFrame(channelInfo(3, 1, 0, "Last"))));
    QTRY_COMPARE(nameEdit(box.get(), 3)->text(), QStringLiteral("Last"));
    QCOMPARE(slider(box.get(), 3)->value(), 1);
    QVERIFY(sent->isEmpty());
}

void TestBoxWindow::reflashDuringChain()
{
    openBox();
    // Clicking Reflash right after opening starts a second chain while the first is still running,
    // so each channel is asked and answered twice, for eight in all.
    QTest::mouseClick(button(box.get(), "pushButton_reflash"), Qt::LeftButton);
    // Two chains: every channel asked twice, the widgets filled as the replies came.
    QTRY_COMPARE_WITH_TIMEOUT(received->count(), 8, 10000);
    QCOMPARE(sent->count(), 8);
    int asked[4] = {};
    for (const Decoded& d : decodedFrames(*sent)) {
        QCOMPARE(int(d.code), int(BoxCode::ASK_INFO));
        ++asked[d.askChannel];
    }
    for (int c = 0; c < 4; ++c)
        QCOMPARE(asked[c], 2);
    QCOMPARE(nameEdit(box.get(), 2)->text(), QStringLiteral("Vocals"));
    QCOMPARE(nameEdit(box.get(), 3)->text(), QStringLiteral("A name of exactly 28 bytes!!"));
}

void TestBoxWindow::reflashUpdatesWithoutSending()
{
    openBox();
    waitForChain();
    // These change the backend's copy of the box without sending a status, so only the reads that
    // Reflash starts can show them.
    QVERIFY(backend->setBoxChannel(kBox, channelInfo(0, 2, ChannelMute, "Changed")));
    QVERIFY(backend->setBoxChannel(kBox, channelInfo(1, 1, ChannelPhantom, "Also")));
    sent->clear();
    received->clear();
    QTest::mouseClick(button(box.get(), "pushButton_reflash"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(received->count(), 4, 10000);
    QCOMPARE(slider(box.get(), 0)->value(), 2);
    QCOMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Changed"));
    QVERIFY(!phantom(box.get(), 0)->isChecked());
    QVERIFY(mute(box.get(), 0)->isChecked());
    QVERIFY(phantom(box.get(), 1)->isChecked());
    QCOMPARE(slider(box.get(), 1)->value(), 1);
    // Only the four questions went out.
    QCOMPARE(sent->count(), 4);
    for (const Decoded& d : decodedFrames(*sent))
        QCOMPARE(int(d.code), int(BoxCode::ASK_INFO));
}

void TestBoxWindow::statusFloodWhileSlidersMove()
{
    openBox();
    waitForChain();
    const int acceptedBefore = backend->accepted(kBox);
    sent->clear();
    int configs = 0;
    // Between the user's steps, the backend sends status traffic while the loop checks that no
    // config frame is lost or doubled.
    backend->startTraffic();
    for (int round = 0; round < 60; ++round) {
        const int c = round % 4;
        // Steps channel round % 4 up while it is below 3, otherwise down; each step sends one
        // frame.
        stepSlider(box.get(), c, slider(box.get(), c)->value() < 3);
        ++configs;
        // Rounds 0, 5, ..., 55 also toggle mute, which is 12 more frames: 60 + 12 = 72 configs
        // expected.
        if (round % 5 == 0) {
            QTest::mouseClick(mute(box.get(), c), Qt::LeftButton);
            ++configs;
        }
        // Let status messages in between the user's steps.
        const int seen = received->count();
        waitInEventLoop([&] { return received->count() > seen; }, 20);
    }
    const bool allTaken = waitInEventLoop(
        [&] { return backend->accepted(kBox) == acceptedBefore + configs; }, 20000);
    // Stops the traffic before any check, so a failing QVERIFY, which returns at once, does not
    // leave it running.
    const int traffic = backend->stopTraffic();
    QVERIFY(allTaken);
    QVERIFY2(traffic > 20, qPrintable(QString::number(traffic)));
    QCOMPARE(sent->count(), configs);

    // The box ends where the widgets are, and the window saw only its own box's messages.
    for (int c = 0; c < 4; ++c) {
        const ChannelInfo info = backend->boxChannel(kBox, c);
        QCOMPARE(int(info.level), slider(box.get(), c)->value());
        QCOMPARE(bool(info.flags & ChannelMute), mute(box.get(), c)->isChecked());
    }
    QCOMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Kick"));
}

void TestBoxWindow::noServerAtFirst()
{
    // Korvel started before the ConMon server.
    QVERIFY(backend->stopServer());
    startConMon();
    openBox(); // the first question goes nowhere
    QTRY_VERIFY_WITH_TIMEOUT(!errors->isEmpty(), 10000); // the first attempt has failed
    QVERIFY(!conMon->isConnected());
    // The failed question leaves the defaults in place.
    QCOMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Line / Mic 1"));

    QVERIFY(backend->startServer());
    QTRY_VERIFY_WITH_TIMEOUT(conMon->isConnected(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(backend->subscribed(), 10000);
    // Reflash asks again, so the chain runs on the new connection.
    QTest::mouseClick(button(box.get(), "pushButton_reflash"), Qt::LeftButton);
    waitForChain();
    QCOMPARE(nameEdit(box.get(), 2)->text(), QStringLiteral("Vocals"));
}

void TestBoxWindow::serverKilledAndRestarted()
{
    openBox();
    waitForChain();
    QVERIFY(backend->stopServer());
    QTRY_VERIFY_WITH_TIMEOUT(!conMon->isConnected(), 10000);
    QVERIFY(backend->startServer()); // the box kept its settings
    QTRY_VERIFY_WITH_TIMEOUT(conMon->isConnected(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(backend->subscribed(), 10000);

    // Channel 2 opened at level 2, so one step up reaches 3; this shows that config frames get
    // through after the reconnect.
    stepSlider(box.get(), 2, true);
    QTRY_COMPARE(int(backend->boxChannel(kBox, 2).level), 3);
    // and replies come through again
    QVERIFY(backend->setBoxChannel(kBox, channelInfo(0, 1, 0, "Again")));
    QTest::mouseClick(button(box.get(), "pushButton_reflash"), Qt::LeftButton);
    QTRY_COMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Again"));
}

void TestBoxWindow::typedNameIsKept_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<int>("endKey");
    QTest::addColumn<QString>("shownAfter");
    QTest::addColumn<QString>("boxAfter");
    for (const char* b : kBackends) {
        // Return keeps the typed name and sends it; the reply that came meanwhile is older.
        QTest::addRow("%s/return", b) << b << int(Qt::Key_Return) << "Overhead" << "Overhead";
        // Escape gives the typing up: the field then shows what the box reported meanwhile.
        QTest::addRow("%s/escape", b) << b << int(Qt::Key_Escape) << "From the box"
                                      << "From the box";
    }
}

void TestBoxWindow::typedNameIsKept()
{
    QFETCH(int, endKey);
    QFETCH(QString, shownAfter);
    QFETCH(QString, boxAfter);
    openBox();
    waitForChain();
    // The window and the field need focus for the key events to reach the editor as a user's
    // typing would.
    box->activateWindow();
    QLineEdit* edit = nameEdit(box.get(), 1);
    edit->setFocus();
    QTest::mouseDClick(edit, Qt::LeftButton);
    QTest::keyClicks(edit, QStringLiteral("Overhead"));
    // Cleared after typing starts, so only frames from Enter, the status and the end key are
    // counted.
    sent->clear();
    received->clear();

    // Keypad Enter neither ends the edit nor clicks any button ("Reflash" would ask channel 0).
    QTest::keyClick(edit, Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(!edit->isReadOnly());
    QCOMPARE(edit->text(), QStringLiteral("Overhead"));
    QVERIFY(sent->isEmpty());
    QVERIFY(box->isVisible());

    // The box reports the channel while the name is being typed: the field keeps the typing.
    QVERIFY(backend->setBoxChannel(kBox, channelInfo(1, 2, ChannelMute, "From the box")));
    // Sends the new channel 1 as a status reply while the field is still in edit mode.
    QVERIFY(backend->status(kBox, replyFrame(backend->boxChannel(kBox, 1))));
    QTRY_VERIFY(!received->isEmpty());
    QCOMPARE(edit->text(), QStringLiteral("Overhead"));
    QVERIFY(!edit->isReadOnly());
    QCOMPARE(slider(box.get(), 1)->value(), 2); // the rest of the channel did update

    // Return sends the typed name, so the box takes "Overhead"; Escape drops it and the field
    // shows the name the box reported meanwhile.
    QTest::keyClick(edit, Qt::Key(endKey));
    QVERIFY(edit->isReadOnly());
    QTRY_COMPARE(edit->text(), shownAfter);
    QTRY_COMPARE(readName(backend->boxChannel(kBox, 1).name, 28), boxAfter);
    QCOMPARE(edit->text(), shownAfter);
    // (the reply also led on to channels 2 and 3, which the window asked for)
    int configs = 0;
    for (const Decoded& d : decodedFrames(*sent))
        configs += d.code == BoxCode::CONFIG_INFO;
    // Only CONFIG_INFO frames are counted, because the reply also produced asks for channels 2 and
    // 3.
    QCOMPARE(configs, endKey == Qt::Key_Return ? 1 : 0);
}

void TestBoxWindow::keyboardOnly()
{
    openBox();
    waitForChain();
    box->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(box.get()));
    sent->clear();

    // Tab walks the channels column by column, then the buttons.
    QList<QWidget*> order;
    for (int c = 0; c < 4; ++c)
        order << nameEdit(box.get(), c) << slider(box.get(), c) << phantom(box.get(), c)
              << mute(box.get(), c);
    order << button(box.get(), "pushButton_reflash") << button(box.get(), "pushButton_revert");
    nameEdit(box.get(), 0)->setFocus(Qt::TabFocusReason);
    for (QWidget* expected : order) {
        QCOMPARE(QApplication::focusWidget()->objectName(), expected->objectName());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }

    // Channel 2 from the keyboard alone: arrow keys step the gain, Space switches.
    slider(box.get(), 1)->setFocus(Qt::TabFocusReason);
    // Channel index 1 opens at level 1: two Rights and one Left give 1 + 1 + 1 - 1 = 2.
    QTest::keyClick(slider(box.get(), 1), Qt::Key_Right);
    QTest::keyClick(slider(box.get(), 1), Qt::Key_Right);
    QTest::keyClick(slider(box.get(), 1), Qt::Key_Left);
    QCOMPARE(slider(box.get(), 1)->value(), 2);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // Phantom goes on and mute goes off, because channel index 1 opened muted.
    QTest::keyClick(phantom(box.get(), 1), Qt::Key_Space);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClick(mute(box.get(), 1), Qt::Key_Space); // off: it was on
    // F2 starts editing the name, Return keeps it.
    nameEdit(box.get(), 1)->setFocus(Qt::BacktabFocusReason);
    QTest::keyClick(nameEdit(box.get(), 1), Qt::Key_F2);
    QVERIFY(!nameEdit(box.get(), 1)->isReadOnly());
    QTest::keyClicks(nameEdit(box.get(), 1), QStringLiteral("Keys"));
    QTest::keyClick(nameEdit(box.get(), 1), Qt::Key_Return);

    // Three gain steps, phantom, mute and the name make six frames, and the box ends at level 2,
    // phantom only, named "Keys".
    QCOMPARE(sent->count(), 6);
    QTRY_VERIFY(sameChannel(backend->boxChannel(kBox, 1),
                            channelInfo(1, 2, ChannelPhantom, QStringLiteral("Keys"))));
}

void TestBoxWindow::revertRestoresWhatTheWindowOpenedWith()
{
    // Revert is disabled until every channel has been read, because there is nothing yet to go
    // back to.
    QVERIFY(!button(box.get(), "pushButton_revert")->isEnabled()); // nothing read yet
    openBox();
    waitForChain();
    QVERIFY(button(box.get(), "pushButton_revert")->isEnabled());
    dragSliderToEnd(slider(box.get(), 0));
    QTest::mouseClick(mute(box.get(), 2), Qt::LeftButton);
    editName(box.get(), 1, QStringLiteral("Changed"));
    // Waits until the last change has reached the box, so that Revert is compared against a box
    // that holds all three changes.
    QTRY_COMPARE(readName(backend->boxChannel(kBox, 1).name, 28), QStringLiteral("Changed"));
    QVERIFY(!sameChannel(backend->boxChannel(kBox, 0), openingChannel(0)));
    QVERIFY(!sameChannel(backend->boxChannel(kBox, 2), openingChannel(2)));
    sent->clear();

    QTest::mouseClick(button(box.get(), "pushButton_revert"), Qt::LeftButton);
    // Channel 3 was not touched, so Revert sends nothing for it.
    QCOMPARE(sent->count(), 3); // only the three changed channels
    for (int c = 0; c < 4; ++c) {
        QTRY_VERIFY2(sameChannel(backend->boxChannel(kBox, c), openingChannel(c)),
                     qPrintable(QString::number(c)));
        // shownChannel is read at once, without waiting, so the widgets take the opening values
        // when Revert is clicked.
        QVERIFY(sameChannel(box->shownChannel(uint8_t(c)), openingChannel(c)));
    }
}

void TestBoxWindow::changeWhileServerAway_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("boxAnswers");
    for (const char* b : kBackends) {
        QTest::addRow("%s/confirmed", b) << b << true;
        QTest::addRow("%s/not confirmed", b) << b << false;
    }
}

void TestBoxWindow::changeWhileServerAway()
{
    QFETCH(bool, boxAnswers);
    openBox();
    waitForChain();
    QVERIFY(backend->stopServer());
    QTRY_VERIFY_WITH_TIMEOUT(!conMon->isConnected(), 10000);

    QTest::mouseClick(mute(box.get(), 1), Qt::LeftButton);
    // A change made while the server is away is marked on its channel; index 1 is the label
    // "channel2", and the label's tooltip gives the reason.
    QVERIFY(!box->notAppliedReason(1).isEmpty());
    QLabel* label = box->findChild<QLabel*>("label_channel2");
    QCOMPARE(label->toolTip(), box->notAppliedReason(1));
    QVERIFY(label->text() != QStringLiteral("INPUT CH2")); // marked
    QVERIFY(box->notAppliedReason(0).isEmpty());

    // The argument is passed through to startServer: 0 when the box answers, -1 when it does not.
    QVERIFY(backend->startServer(boxAnswers ? 0 : -1));
    QTRY_VERIFY_WITH_TIMEOUT(conMon->isConnected(), 10000);
    // The change goes out once the connection is back, in either case.
    QTRY_COMPARE_WITH_TIMEOUT(int(backend->boxChannel(kBox, 1).flags & 3), 0, 10000);
    if (boxAnswers) {
        QTRY_VERIFY_WITH_TIMEOUT(box->notAppliedReason(1).isEmpty(), 10000);
        QCOMPARE(label->text(), QStringLiteral("INPUT CH2"));
        QVERIFY(label->toolTip().isEmpty());
    } else {
        // Without the box's word the mark stays, and says why.
        QTRY_VERIFY_WITH_TIMEOUT(box->notAppliedReason(1).contains("did not confirm"),
                                 DanteBox::kConfirmMs + 10000);
        QCOMPARE(label->toolTip(), box->notAppliedReason(1));
        // Closing the window then says what goes with it.
        QString notice;
        // Runs inside the modal loop that the close click opens; it waits for the notice, keeps
        // its text and accepts it; if no notice appears, the text stays empty and the check below
        // reports that.
        QTimer::singleShot(0, this, [&] {
            QMessageBox* m = nullptr;
            if (!waitInEventLoop([&] {
                    return (m = box->findChild<QMessageBox*>("notAppliedNotice")) && m->isVisible();
                }, 10000))
                return;
            notice = m->text();
            m->accept();
        });
        QTest::mouseClick(box->findChild<QToolButton*>("rtClose"), Qt::LeftButton);
        QVERIFY2(notice.contains("INPUT CH2") && notice.contains(kBox), qPrintable(notice));
        QVERIFY(!box->isVisible());
    }
}

void TestBoxWindow::presetSavedAndLoaded()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("box-1.korvel-preset.json"));
    QString error;
    // Saving fails before any reply, the error names the first channel by its 1-based number, and
    // no file is written.
    QVERIFY(!box->savePreset(file, &error)); // nothing reported yet
    QVERIFY(error.contains(QStringLiteral("channel 1")));
    QVERIFY(!QFile::exists(file));

    openBox();
    waitForChain();
    QTRY_VERIFY(button(box.get(), "pushButton_savePreset")->isEnabled());
    // Saved is what the box reported, not a change it has not confirmed.
    QVERIFY(backend->stopServer());
    QTRY_VERIFY_WITH_TIMEOUT(!conMon->isConnected(), 10000);
    // The mute that the box has not confirmed is not saved; the file holds only what the box
    // reported at opening.
    QTest::mouseClick(mute(box.get(), 0), Qt::LeftButton);
    QVERIFY(box->savePreset(file, &error));
    BoxPreset saved;
    QVERIFY2(BoxPresetFile::read(file, &saved, &error), qPrintable(error));
    QCOMPARE(saved.modelId, QStringLiteral("_0000000000000002"));
    for (int c = 0; c < 4; ++c) {
        BoxChannelSettings expected;
        QVERIFY(fromChannelInfo(openingChannel(c), &expected));
        QVERIFY2(saved.channels[size_t(c)] == expected, qPrintable(describeChannel(saved.channels[size_t(c)])));
    }
    QVERIFY(backend->startServer());
    QTRY_VERIFY_WITH_TIMEOUT(conMon->isConnected(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(backend->subscribed(), 10000);
    // Waits for the pending mute on channel 0 to be confirmed, so it cannot overlap with the
    // preset's frames.
    QTRY_VERIFY_WITH_TIMEOUT(box->notAppliedReason(0).isEmpty(), 10000);

    // Another preset loaded: shown, sent, and confirmed channel by channel.
    BoxPreset other = saved;
    for (int c = 0; c < 4; ++c) {
        other.channels[size_t(c)].name = QStringLiteral("Preset %1").arg(c + 1);
        // Gains by channel are 6×((c+1)%4): 6, 12, 18 and 0 dB; phantom is on for channels 0 and
        // 2, and only channel 3 is muted.
        other.channels[size_t(c)].gainDb = 6 * ((c + 1) % 4);
        other.channels[size_t(c)].phantom = c % 2 == 0;
        other.channels[size_t(c)].mute = c == 3;
    }
    const QString otherFile = dir.filePath(QStringLiteral("other.korvel-preset.json"));
    QVERIFY2(BoxPresetFile::write(otherFile, other, &error), qPrintable(error));
    QVERIFY2(box->loadPreset(otherFile, &error), qPrintable(error));
    for (int c = 0; c < 4; ++c) {
        const ChannelInfo expected = toChannelInfo(c, other.channels[size_t(c)]);
        // The window shows the loaded values at once, while the box and the confirmations are
        // waited for.
        QVERIFY(sameChannel(box->shownChannel(uint8_t(c)), expected));
        QTRY_VERIFY(sameChannel(backend->boxChannel(kBox, c), expected));
        QTRY_VERIFY_WITH_TIMEOUT(box->notAppliedReason(c).isEmpty(), 10000);
    }
}

void TestBoxWindow::refusedPresetSendsNothing()
{
    openBox();
    waitForChain();
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bad.korvel-preset.json"));
    QFile out(file);
    QVERIFY(out.open(QIODevice::WriteOnly));
    // A well-formed preset but for a gain the box does not have.
    QByteArray text = BoxPresetFile::serialize([] {
        BoxPreset p;
        p.modelId = QStringLiteral("_0000000000000002");
        return p;
    }());
    // The serialized default preset contains "gain": 0; putting 7 there gives a well-formed file
    // with a gain the box does not offer.
    text.replace("\"gain\": 0", "\"gain\": 7");
    out.write(text);
    out.close();
    sent->clear();
    QString error;
    // The preset is refused as a whole: no frame goes out and the widgets keep the values that
    // were read.
    QVERIFY(!box->loadPreset(file, &error));
    QVERIFY2(error.contains(QStringLiteral("gain")), qPrintable(error));
    QVERIFY(sent->isEmpty());
    QCOMPARE(nameEdit(box.get(), 0)->text(), QStringLiteral("Kick"));
}

void TestBoxWindow::configureRunsModally()
{
    bool ranModally = false;
    // configure() blocks in the window's modal loop, so the check and the close click must run
    // from a queued call inside it.
    QTimer::singleShot(0, this, [&] {
        QTRY_COMPARE(nameEdit(box.get(), 3)->text(), QStringLiteral("A name of exactly 28 bytes!!"));
        ranModally = box->isModal() && box->isVisible()
                     && QApplication::activeModalWidget() == box.get();
        QTest::mouseClick(box->findChild<QToolButton*>("rtClose"), Qt::LeftButton);
    });
    // The window is already on the scripted backend from init; configure both names the box and
    // opens the window.
    box->configure(kBox, kVendor);
    QVERIFY(ranModally);
    QVERIFY(!box->isVisible());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(box->getDeviceName(), kBox);
    QCOMPARE(box->getVendorID(), kVendor);
}

void TestBoxWindow::draggingTheWindow()
{
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    const QPoint start = box->pos();
    QLabel* top = box->findChild<QLabel*>("label_top");
    const QPoint grab = top->geometry().center();

    // Pressing at the centre of the top label starts a drag; the move event carries the global
    // position that the window uses to follow the mouse.
    QTest::mousePress(box.get(), Qt::LeftButton, Qt::NoModifier, grab);
    QMouseEvent move(QEvent::MouseMove, grab + QPoint(40, 30),
                     box->mapToGlobal(grab + QPoint(40, 30)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(box.get(), &move);
    QTest::mouseRelease(box.get(), Qt::LeftButton, Qt::NoModifier, grab + QPoint(40, 30));
    QCOMPARE(box->pos(), start + QPoint(40, 30));

    // Outside the top bar nothing moves.
    const QPoint elsewhere(5, box->height() - 5);
    QTest::mousePress(box.get(), Qt::LeftButton, Qt::NoModifier, elsewhere);
    QMouseEvent move2(QEvent::MouseMove, elsewhere + QPoint(50, 0),
                      box->mapToGlobal(elsewhere + QPoint(50, 0)), Qt::NoButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(box.get(), &move2);
    QTest::mouseRelease(box.get(), Qt::LeftButton);
    QCOMPARE(box->pos(), start + QPoint(40, 30));
}

void TestBoxWindow::headerNamesTheBox()
{
    QLabel* top = box->findChild<QLabel*>("label_top");
    openBox();
    // The header shows just the name until an address is set; after that it starts with the name
    // and ends with the address.
    QCOMPARE(top->text(), kBox);
    box->setAddress(QStringLiteral("127.0.0.11"));
    QVERIFY(top->text().startsWith(kBox));
    QVERIFY(top->text().endsWith(QStringLiteral("127.0.0.11")));
    QVERIFY(top->accessibleName().contains(kBox));
}

void TestBoxWindow::noDefaultButton()
{
    openBox();
    waitForChain();
    const QList<QPushButton*> buttons = box->findChildren<QPushButton*>();
    // Thirteen push buttons, and no button is auto-default or default, so Return or Enter in a
    // name field never clicks one.
    QCOMPARE(buttons.size(), 13);
    for (QPushButton* b : buttons) {
        QVERIFY2(!b->autoDefault(), qPrintable(b->objectName()));
        QVERIFY2(!b->isDefault(), qPrintable(b->objectName()));
    }
    // Not even after a button had the focus.
    button(box.get(), "pushButton_reflash")->setFocus();
    for (QPushButton* b : buttons)
        QVERIFY2(!b->isDefault(), qPrintable(b->objectName()));
}

void TestBoxWindow::accessibleNames()
{
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    std::set<QString> names;
    int controls = 0;
    const QList<QWidget*> widgets = box->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        // Only visible buttons, sliders and line edits are counted; each needs a name and a
        // description, and no two names may be the same.
        const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QAbstractSlider*>(w)
                             || qobject_cast<QLineEdit*>(w);
        if (!control || !w->isVisibleTo(box.get()))
            continue;
        ++controls;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        QVERIFY(a);
        const QString name = a->text(QAccessible::Name);
        QVERIFY2(!name.isEmpty(), qPrintable(w->objectName()));
        QVERIFY2(!a->text(QAccessible::Description).isEmpty(), qPrintable(w->objectName()));
        QVERIFY2(names.insert(name).second, qPrintable(name)); // each told apart
    }
    // four per channel; "Reflash", "Revert", the two preset buttons and the close button
    QCOMPARE(controls, 4 * 4 + 5);

    const struct {
        const char* object;
        const char* name;
    } expected[] = {
        {"horizontalSlider_gain2", "Channel 2 gain"},
        {"pushButton_phantom2", "Channel 2 phantom power"},
        {"pushButton_mute2", "Channel 2 mute"},
        {"lineEdit_analogIn2", "Channel 2 name"},
        {"horizontalSlider_gain4", "Channel 4 gain"},
        {"pushButton_reflash", "Reflash"},
    };
    for (const auto& e : expected) {
        QWidget* w = box->findChild<QWidget*>(QString::fromLatin1(e.object));
        QCOMPARE(QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name),
                 QString::fromLatin1(e.name));
    }
    QCOMPARE(QAccessible::queryAccessibleInterface(slider(box.get(), 1))->role(),
             QAccessible::Slider);
}

void TestBoxWindow::quietConnectionStaysUp()
{
    // The thread checks a quiet connection now and then; the server's answers keep it.
    auto* scripted = dynamic_cast<ScriptedBackend*>(backend.get());
    QVERIFY(scripted);
    QSignalSpy changes(conMon.get(), &QDanteConMon::connectionChanged);
    QSignalSpy reports(conMon.get(), &QDanteConMon::runError);
    const int before = scripted->server.requestCount(CONMON_LOCAL_OPCODE_NULL);
    // Waits for at least three more NULL requests, up to 20 s, with no connection change and no
    // error report in that time.
    QTRY_VERIFY_WITH_TIMEOUT(scripted->server.requestCount(CONMON_LOCAL_OPCODE_NULL) >= before + 3,
                             20000);
    QVERIFY(changes.isEmpty());
    QVERIFY(reports.isEmpty());
    QVERIFY(conMon->isConnected());
}

QTEST_MAIN(TestBoxWindow)
#include "test_box_window.moc"
