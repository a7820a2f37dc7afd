// What the box window tests share: building and reading box frames, and driving the window's
// widgets the way a user does.
#ifndef KORVEL_TESTS_BOXWINDOWDRIVER_H
#define KORVEL_TESTS_BOXWINDOWDRIVER_H

#include "BoxCodec.h"
#include "DanteBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QtTest>

#include <cstring>

namespace boxtest {

// Every byte starts at zero, so fields not set here are zero. The name goes through writeName into
// the fixed kChannelNameSize-byte field.
inline ChannelInfo channelInfo(uint8_t channel, uint8_t level, uint8_t flags, const QString& name)
{
    ChannelInfo info{};
    info.channel = channel;
    info.level = level;
    info.flags = flags;
    writeName(info.name, kChannelNameSize, name);
    return info;
}

inline QByteArray replyFrame(const ChannelInfo& info)
{
    QByteArray p;
    // Three header bytes come before the raw ChannelInfo bytes, which is why decode and
    // FakeConMonServer read the struct from offset 3. The reply the fake box sends is built the
    // same way, so test frames match it byte for byte.
    p.append(char(BoxCode::REPLY_INFO)).append('\0').append(char(0x20));
    p.append(reinterpret_cast<const char*>(&info), sizeof info);
    return packFrame(p).toLatin1();
}

// The defaults mark what was not found: code 0 means the frame did not unpack, and askChannel -1
// means it was not an ASK_INFO of the expected size.
struct Decoded {
    uint8_t code = 0;
    ChannelInfo info{};
    int askChannel = -1;
};

// Only the code is read for other packets. An ASK_INFO or CONFIG_INFO whose length is off by even
// one byte keeps the default askChannel or info.
inline Decoded decode(const QByteArray& frame)
{
    Decoded d;
    const QByteArray p = unpackFrame(QString::fromLatin1(frame));
    if (p.isEmpty())
        return d;
    d.code = uint8_t(p[0]);
    if (d.code == BoxCode::ASK_INFO && p.size() == kAskInfoPacketSize)
        d.askChannel = p[3];
    if (d.code == BoxCode::CONFIG_INFO && p.size() == kInfoPacketSize)
        std::memcpy(&d.info, p.constData() + 3, sizeof d.info);
    return d;
}

// Drags a slider's handle from where it is to the far right, with the left button held.
inline void dragSliderToEnd(QSlider* slider)
{
    // The option copies the slider's current state, so that subControlRect returns the handle
    // where it is drawn now, not where a default option would put it.
    QStyleOptionSlider opt;
    opt.initFrom(slider);
    opt.orientation = slider->orientation();
    opt.minimum = slider->minimum();
    opt.maximum = slider->maximum();
    opt.sliderPosition = slider->sliderPosition();
    opt.sliderValue = slider->value();
    opt.singleStep = slider->singleStep();
    opt.pageStep = slider->pageStep();
    opt.upsideDown = false;
    opt.subControls = QStyle::SC_All;
    const QRect handle =
        slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider);
    QPoint pos = handle.center();
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, pos);
    // endX lies past the right edge, so the last move pushes the value to the maximum. For
    // example, width 200, handle 20 and start 10 give moves of 7 px each, ending at 220.
    const int steps = 30;
    const int endX = slider->width() + handle.width();
    const int startX = pos.x();
    for (int i = 1; i <= steps; ++i) {
        pos.setX(startX + (endX - startX) * i / steps);
        // The button is NoButton but the buttons are LeftButton, which is a move with the left
        // button still held, as in a drag.
        QMouseEvent move(QEvent::MouseMove, pos, slider->mapToGlobal(pos), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(slider, &move);
    }
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, pos);
}

} // namespace boxtest

namespace boxtest {

// Widget names count channels from 1, so channel 0 looks for horizontalSlider_gain1. This returns
// null if no such child exists.
inline QSlider* slider(DanteBox* box, int channel)
{
    return box->findChild<QSlider*>(QStringLiteral("horizontalSlider_gain%1").arg(channel + 1));
}

inline QAbstractButton* button(DanteBox* box, const QString& name)
{
    return box->findChild<QAbstractButton*>(name);
}

inline QAbstractButton* phantom(DanteBox* box, int channel)
{
    return button(box, QStringLiteral("pushButton_phantom%1").arg(channel + 1));
}

inline QAbstractButton* mute(DanteBox* box, int channel)
{
    return button(box, QStringLiteral("pushButton_mute%1").arg(channel + 1));
}

inline QLineEdit* nameEdit(DanteBox* box, int channel)
{
    return box->findChild<QLineEdit*>(QStringLiteral("lineEdit_analogIn%1").arg(channel + 1));
}

// Double-click, type, Return.
inline void editName(DanteBox* box, int channel, const QString& text)
{
    // QTest clicks go to the edit directly, so the name edit must exist. A null from nameEdit is
    // not checked.
    QLineEdit* edit = nameEdit(box, channel);
    QTest::mouseDClick(edit, Qt::LeftButton);
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}

// One key step of a slider.
inline void stepSlider(DanteBox* box, int channel, bool up)
{
    QSlider* s = slider(box, channel);
    // For a horizontal slider that is not inverted, Right raises the value and Left lowers it, by
    // one singleStep.
    s->setFocus();
    QTest::keyClick(s, up ? Qt::Key_Right : Qt::Key_Left);
}

// The frames a spy on the resolver's dataSend (or dataReceived) has seen, decoded.
inline QList<Decoded> decodedFrames(const QSignalSpy& spy)
{
    // Frames that do not unpack still add an entry with code 0, so the list has the same length as
    // the spy and its indices line up.
    QList<Decoded> out;
    for (const auto& args : spy)
        out.append(decode(args.at(0).toByteArray()));
    return out;
}

} // namespace boxtest

#endif
