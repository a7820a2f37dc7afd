// The box window driven through QTest against the ConMon thread and a stand-in server.
#include "BoxWindowDriver.h"
#include "EventWait.h"
#include "FakeConMonServer.h"
#include "QDanteConMon.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QToolButton>
#include <QtTest>

#include <memory>

using namespace boxtest;

namespace {

const QString kBox = QStringLiteral("Box-1");
const QString kOtherBox = QStringLiteral("Box-2");
const QString kVendor = QStringLiteral("Brenmoor");

} // namespace

class TestBoxWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void openingReadsChannelsInAChain();
    void levelAboveThreeShowsZero();
    void draggingSliderSendsEachStep();
    void muteAndNameReachTheBox();
    void nothingFromSliderOrPhantomBeforeReply();
    void phantomSendsAfterReply();
    void otherDeviceOrVendorIgnored_data();
    void otherDeviceOrVendorIgnored();
    void badChecksumLoggedAndIgnored();
    void reflashDuringChain();
    void reflashUpdatesWithoutSending();
    void noServerAtFirst();
    void serverKilledAndRestarted();
    void configureRunsModally();
    void draggingTheWindow();
    void statusFloodWhileSlidersMove();

private:
    void openBox(const QString& name = kBox);
    void waitForChain();
    QList<Decoded> sentTo(const QString& name);
    QSlider* slider(int channel);
    QAbstractButton* button(const QString& name);
    QLineEdit* nameEdit(int channel);

    FakeConMonServer server;
    std::unique_ptr<QDanteConMon> conMon;
    std::unique_ptr<DanteBox> box;
};

void TestBoxWindow::initTestCase()
{
    Q_INIT_RESOURCE(Korvel);
}

void TestBoxWindow::init()
{
    QVERIFY(server.start());
    server.addBox(kBox, 1);
    server.addBox(kOtherBox, 2);
    server.setBoxChannel(kBox, channelInfo(0, 0, ChannelPhantom, "Kick"));
    server.setBoxChannel(kBox, channelInfo(1, 5, ChannelMute, "Snare"));
    server.setBoxChannel(kBox, channelInfo(2, 2, 0, "Vocals"));
    server.setBoxChannel(kBox, channelInfo(3, 3, ChannelPhantom | ChannelMute,
                                           "A name of exactly 28 bytes!!"));
    conMon = std::make_unique<QDanteConMon>(QStringLiteral("KorvelEx"));
    conMon->setServerPort(server.port());
    conMon->setProbeInterval(300);
    conMon->setMaxRetryInterval(200);
    conMon->start();
    QTRY_VERIFY(conMon->isConnected());
    QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_SUBSCRIBE), 1);
    box = std::make_unique<DanteBox>(conMon.get());
}

void TestBoxWindow::cleanup()
{
    box.reset();
    conMon->stop();
    conMon.reset();
    server.stop();
}

void TestBoxWindow::openBox(const QString& name)
{
    box->prepare(name, kVendor);
    box->show();
}

void TestBoxWindow::waitForChain()
{
    // The chain ends with the fourth reply; nothing follows it.
    QTRY_COMPARE(nameEdit(3)->text(), readName(server.boxChannel(kBox, 3).name, 28));
}

QList<Decoded> TestBoxWindow::sentTo(const QString& name)
{
    QList<Decoded> out;
    for (const auto& s : server.sent())
        if (s.target == name)
            out.append(decode(s.body));
    return out;
}

QSlider* TestBoxWindow::slider(int channel)
{
    return box->findChild<QSlider*>(QStringLiteral("horizontalSlider_gain%1").arg(channel + 1));
}

QAbstractButton* TestBoxWindow::button(const QString& name)
{
    return box->findChild<QAbstractButton*>(name);
}

QLineEdit* TestBoxWindow::nameEdit(int channel)
{
    return box->findChild<QLineEdit*>(QStringLiteral("lineEdit_analogIn%1").arg(channel + 1));
}

void TestBoxWindow::openingReadsChannelsInAChain()
{
    QCOMPARE(box->windowTitle(), QStringLiteral("DanteBox"));
    QCOMPARE(box->size(), QSize(981, 431));
    QVERIFY(box->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(!button("pushButton_close")->isVisibleTo(box.get()));
    QCOMPARE(nameEdit(0)->text(), QStringLiteral("Line / Mic 1"));

    QSignalSpy logged(box->resolver(), &PiResolver::dataSend);
    openBox();
    waitForChain();

    const QList<Decoded> sent = sentTo(kBox);
    QCOMPARE(sent.size(), 4);
    for (int c = 0; c < 4; ++c) {
        QCOMPARE(int(sent[c].code), int(BoxCode::ASK_INFO));
        QCOMPARE(sent[c].askChannel, c);
    }
    QCOMPARE(logged.count(), 4);
    QCOMPARE(logged.first().at(0).toByteArray(), packFrame(askInfoPacket(0)).toLatin1());
    QCOMPARE(logged.first().at(1).toString(), QStringLiteral("Box-1 Brenmoor"));
    QCOMPARE(logged.first().at(2).value<PiResolver::DataType>(), PiResolver::Ascii);
    QCOMPARE(box->resolver()->getOwner(), QStringLiteral("DanteBox"));
    QCOMPARE(box->resolver()->resolve(logged.first().at(0).toByteArray(), false),
             QStringLiteral("(TX) Func: ASK_INFO, Len: 1, Channel: 0;"));

    const int levels[4] = {0, 0, 2, 3};
    const bool phantom[4] = {true, false, false, true};
    const bool mute[4] = {false, true, false, true};
    const char* names[4] = {"Kick", "Snare", "Vocals", "A name of exactly 28 bytes!!"};
    for (int c = 0; c < 4; ++c) {
        QCOMPARE(slider(c)->value(), levels[c]);
        QCOMPARE(button(QStringLiteral("pushButton_phantom%1").arg(c + 1))->isChecked(),
                 phantom[c]);
        QCOMPARE(button(QStringLiteral("pushButton_mute%1").arg(c + 1))->isChecked(), mute[c]);
        QCOMPARE(nameEdit(c)->text(), QString::fromLatin1(names[c]));
    }
    QCOMPARE(server.configCount(kBox), 0); // filling sends nothing
}

void TestBoxWindow::levelAboveThreeShowsZero()
{
    server.setBoxChannel(kBox, channelInfo(1, 5, 0, "Five"));
    slider(1)->setValue(2); // so that the reply visibly moves it
    openBox();
    waitForChain();
    QCOMPARE(nameEdit(1)->text(), QStringLiteral("Five"));
    QCOMPARE(slider(1)->value(), 0);
    QCOMPARE(sentTo(kBox)[2].askChannel, 2); // and channel 2 was asked next
}

void TestBoxWindow::draggingSliderSendsEachStep()
{
    openBox();
    waitForChain();
    QCOMPARE(slider(0)->value(), 0);
    server.clearSent();

    dragSliderToEnd(slider(0));
    QCOMPARE(slider(0)->value(), 3);
    QTRY_COMPARE(server.configCount(kBox), 3);
    const QList<Decoded> sent = sentTo(kBox);
    QCOMPARE(sent.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(int(sent[i].code), int(BoxCode::CONFIG_INFO));
        QCOMPARE(int(sent[i].info.channel), 0);
        QCOMPARE(int(sent[i].info.level), i + 1);
        // the other fields go along unchanged
        QCOMPARE(int(sent[i].info.flags), int(ChannelPhantom));
        QCOMPARE(readName(sent[i].info.name, 28), QStringLiteral("Kick"));
    }
    QCOMPARE(int(server.boxChannel(kBox, 0).level), 3);
}

void TestBoxWindow::muteAndNameReachTheBox()
{
    openBox();
    waitForChain();

    QTest::mouseClick(button("pushButton_mute3"), Qt::LeftButton);
    QTRY_COMPARE(server.configCount(kBox), 1);
    QCOMPARE(int(server.boxChannel(kBox, 2).flags), int(ChannelMute));

    QTest::mouseClick(button("pushButton_mute3"), Qt::LeftButton);
    QTRY_COMPARE(server.configCount(kBox), 2);
    QCOMPARE(int(server.boxChannel(kBox, 2).flags), 0);

    QLineEdit* edit = nameEdit(1);
    QTest::mouseDClick(edit, Qt::LeftButton);
    QVERIFY(!edit->isReadOnly());
    QTest::keyClicks(edit, QStringLiteral("Drum overhead left and right, long"));
    QTest::keyClick(edit, Qt::Key_Return);
    QTRY_COMPARE(server.configCount(kBox), 3);
    // cut to the 28 bytes of the field
    QCOMPARE(readName(server.boxChannel(kBox, 1).name, 28),
             QStringLiteral("Drum overhead left and right"));
    QCOMPARE(int(server.boxChannel(kBox, 1).flags), int(ChannelMute));

    // Return without a change sends nothing.
    QTest::mouseDClick(edit, Qt::LeftButton);
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::qWait(100);
    QCOMPARE(server.configCount(kBox), 3);
}

void TestBoxWindow::nothingFromSliderOrPhantomBeforeReply()
{
    // A box that never answers: mute and name send, slider and phantom do not.
    openBox(QStringLiteral("Silent-Box"));
    QTRY_COMPARE(sentTo("Silent-Box").size(), 1);

    slider(0)->setFocus();
    QTest::keyClick(slider(0), Qt::Key_Right);
    QCOMPARE(slider(0)->value(), 1);
    QTest::mouseClick(button("pushButton_phantom2"), Qt::LeftButton);
    QVERIFY(button("pushButton_phantom2")->isChecked());

    QTest::mouseClick(button("pushButton_mute4"), Qt::LeftButton);
    QLineEdit* edit = nameEdit(2);
    QTest::mouseDClick(edit, Qt::LeftButton);
    QTest::keyClicks(edit, QStringLiteral("X"));
    QTest::keyClick(edit, Qt::Key_Return);

    QTRY_COMPARE(sentTo("Silent-Box").size(), 3);
    const QList<Decoded> sent = sentTo("Silent-Box");
    QCOMPARE(int(sent[1].code), int(BoxCode::CONFIG_INFO));
    QCOMPARE(int(sent[1].info.channel), 3);
    QCOMPARE(int(sent[1].info.flags), int(ChannelMute));
    QCOMPARE(int(sent[2].info.channel), 2);
    QCOMPARE(readName(sent[2].info.name, 28), QStringLiteral("X")); // typing replaced the selection
    QTest::qWait(100);
    QCOMPARE(sentTo("Silent-Box").size(), 3);
}

void TestBoxWindow::phantomSendsAfterReply()
{
    openBox();
    waitForChain();
    QTest::mouseClick(button("pushButton_phantom2"), Qt::LeftButton);
    QTRY_COMPARE(server.configCount(kBox), 1);
    QCOMPARE(int(server.boxChannel(kBox, 1).flags), int(ChannelPhantom | ChannelMute));
    QTest::mouseClick(button("pushButton_phantom1"), Qt::LeftButton);
    QTRY_COMPARE(server.configCount(kBox), 2);
    QCOMPARE(int(server.boxChannel(kBox, 0).flags), 0);
}

void TestBoxWindow::otherDeviceOrVendorIgnored_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QByteArray>("vendor");
    QTest::newRow("other device") << kOtherBox << QByteArray("Brenmoor");
    QTest::newRow("other vendor") << kBox << QByteArray("Acme");
    QTest::newRow("name in other case") << QStringLiteral("box-1") << QByteArray("Brenmoor");
    QTest::newRow("no name") << QString() << QByteArray("Brenmoor");
}

void TestBoxWindow::otherDeviceOrVendorIgnored()
{
    QFETCH(QString, device);
    QFETCH(QByteArray, vendor);
    openBox();
    waitForChain();
    server.clearSent();
    QSignalSpy received(box->resolver(), &PiResolver::dataReceived);

    server.pushStatus(device, 9, vendor, replyFrame(channelInfo(0, 3, ChannelMute, "Intruder")));
    // A message of the box itself afterwards shows that the first one has been handled.
    server.pushStatus(kBox, 1, "Brenmoor", "marker");
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.first().at(0).toByteArray(), QByteArray("marker"));
    QCOMPARE(nameEdit(0)->text(), QStringLiteral("Kick"));
    QCOMPARE(slider(0)->value(), 0);
    QVERIFY(sentTo(kBox).isEmpty());
}

void TestBoxWindow::badChecksumLoggedAndIgnored()
{
    openBox();
    waitForChain();
    server.clearSent();
    QSignalSpy received(box->resolver(), &PiResolver::dataReceived);

    QByteArray bad = replyFrame(channelInfo(0, 3, ChannelMute, "Broken"));
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0'; // last checksum digit
    server.pushStatus(kBox, 1, "Brenmoor", bad);
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.first().at(0).toByteArray(), bad);
    QCOMPARE(received.first().at(1).toString(), QStringLiteral("Box-1 Brenmoor"));
    QCOMPARE(box->resolver()->resolve(bad, true),
             QStringLiteral("(RX) 错误: 指令格式出错或校验出错."));
    QCOMPARE(nameEdit(0)->text(), QStringLiteral("Kick"));
    QTest::qWait(100);
    QVERIFY(sentTo(kBox).isEmpty());

    // A reply for channel 3 fills the fourth column and asks nothing further.
    server.pushStatus(kBox, 1, "Brenmoor", replyFrame(channelInfo(3, 1, 0, "Last")));
    QTRY_COMPARE(nameEdit(3)->text(), QStringLiteral("Last"));
    QCOMPARE(slider(3)->value(), 1);
    QTest::qWait(100);
    QVERIFY(sentTo(kBox).isEmpty());
}

void TestBoxWindow::reflashDuringChain()
{
    openBox();
    QTest::mouseClick(button("pushButton_reflash"), Qt::LeftButton);
    waitForChain();
    // Two chains: every channel asked twice, the widgets filled as the replies came.
    QTRY_COMPARE(sentTo(kBox).size(), 8);
    int asked[4] = {};
    for (const Decoded& d : sentTo(kBox)) {
        QCOMPARE(int(d.code), int(BoxCode::ASK_INFO));
        ++asked[d.askChannel];
    }
    for (int c = 0; c < 4; ++c)
        QCOMPARE(asked[c], 2);
    QCOMPARE(nameEdit(2)->text(), QStringLiteral("Vocals"));
    QCOMPARE(server.configCount(kBox), 0);
}

void TestBoxWindow::reflashUpdatesWithoutSending()
{
    openBox();
    waitForChain();
    server.setBoxChannel(kBox, channelInfo(0, 2, ChannelMute, "Changed"));
    server.setBoxChannel(kBox, channelInfo(1, 1, ChannelPhantom, "Also"));
    server.clearSent();
    QTest::mouseClick(button("pushButton_reflash"), Qt::LeftButton);
    QTRY_COMPARE(sentTo(kBox).size(), 4);
    waitForChain();
    QCOMPARE(slider(0)->value(), 2);
    QCOMPARE(nameEdit(0)->text(), QStringLiteral("Changed"));
    QVERIFY(!button("pushButton_phantom1")->isChecked());
    QVERIFY(button("pushButton_mute1")->isChecked());
    QVERIFY(button("pushButton_phantom2")->isChecked());
    QCOMPARE(slider(1)->value(), 1);
    QTest::qWait(100);
    QCOMPARE(server.configCount(kBox), 0);
}

void TestBoxWindow::noServerAtFirst()
{
    // Korvel started before the ConMon server.
    box.reset();
    conMon->stop();
    const quint16 port = server.port();
    server.stop();
    conMon = std::make_unique<QDanteConMon>(QStringLiteral("KorvelEx"));
    conMon->setServerPort(port);
    conMon->setMaxRetryInterval(200);
    conMon->start();
    box = std::make_unique<DanteBox>(conMon.get());
    openBox(); // the first question is lost
    QTest::qWait(300);
    QCOMPARE(nameEdit(0)->text(), QStringLiteral("Line / Mic 1"));

    QVERIFY(server.start(port));
    QTRY_VERIFY(conMon->isConnected());
    QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_SUBSCRIBE), 1);
    QTest::mouseClick(button("pushButton_reflash"), Qt::LeftButton);
    waitForChain();
    QCOMPARE(nameEdit(2)->text(), QStringLiteral("Vocals"));
}

void TestBoxWindow::serverKilledAndRestarted()
{
    openBox();
    waitForChain();
    const quint16 port = server.port();
    server.stop();
    QTRY_VERIFY(!conMon->isConnected());

    QVERIFY(server.start(port)); // the box kept its settings
    QTRY_VERIFY(conMon->isConnected());
    QTRY_COMPARE(server.requestCount(CONMON_LOCAL_OPCODE_SUBSCRIBE), 1);
    slider(2)->setFocus();
    QTest::keyClick(slider(2), Qt::Key_Right);
    QTRY_COMPARE(server.configCount(kBox), 1);
    QCOMPARE(int(server.boxChannel(kBox, 2).level), 3);
    // and replies come through again
    server.setBoxChannel(kBox, channelInfo(0, 1, 0, "Again"));
    QTest::mouseClick(button("pushButton_reflash"), Qt::LeftButton);
    QTRY_COMPARE(nameEdit(0)->text(), QStringLiteral("Again"));
}

void TestBoxWindow::configureRunsModally()
{
    bool sawChain = false;
    QTimer::singleShot(0, this, [&] {
        QTRY_COMPARE(nameEdit(3)->text(), QStringLiteral("A name of exactly 28 bytes!!"));
        sawChain = box->isModal() || box->isVisible();
        QTest::mouseClick(box->findChild<QToolButton*>("rtClose"), Qt::LeftButton);
    });
    box->configure(kBox, kVendor);
    QVERIFY(sawChain);
    QVERIFY(!box->isVisible());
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

void TestBoxWindow::statusFloodWhileSlidersMove()
{
    openBox();
    waitForChain();

    std::atomic<bool> streaming{true};
    std::thread devices([&] {
        for (int i = 0; streaming; ++i) {
            server.pushStatus(QStringLiteral("Device-%1").arg(i % 64), uint8_t(10 + i % 64),
                              i % 3 ? "Brenmoor" : "Acme",
                              replyFrame(channelInfo(uint8_t(i % 4), 1, 0, "Noise")));
            // about a thousand a second: far above real traffic, yet within what the loaded
            // test machine takes without losing datagrams
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    QSignalSpy sends(box.get(), &DanteBox::messageSend);
    int expected = 0;
    for (int round = 0; round < 60; ++round) {
        QSlider* s = slider(round % 4);
        s->setFocus();
        const bool up = s->value() < 3;
        QTest::keyClick(s, up ? Qt::Key_Right : Qt::Key_Left);
        ++expected;
        if (round % 7 == 0)
            QTest::mouseClick(button(QStringLiteral("pushButton_mute%1").arg(round % 4 + 1)),
                              Qt::LeftButton), ++expected;
        waitInEventLoop([] { return false; }, 2);
    }
    QCOMPARE(sends.count(), expected);
    QVERIFY(waitInEventLoop([&] { return server.configCount(kBox) == expected; }, 20000));
    streaming = false;
    devices.join();

    // The box ends where the widgets are.
    for (int c = 0; c < 4; ++c) {
        const ChannelInfo info = server.boxChannel(kBox, c);
        QCOMPARE(int(info.level), slider(c)->value());
        QCOMPARE(bool(info.flags & ChannelMute),
                 button(QStringLiteral("pushButton_mute%1").arg(c + 1))->isChecked());
    }
    // The window still saw its own box's messages only.
    QCOMPARE(nameEdit(0)->text(), QStringLiteral("Kick"));
}

QTEST_MAIN(TestBoxWindow)
#include "test_box_window.moc"
