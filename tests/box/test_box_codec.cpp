// The box's vendor messages: framing, field helpers and the log rendering.
#include "BoxCodec.h"

#include <QtTest>

#include <cstring>

namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray a;
    for (int v : values)
        a.append(char(v));
    return a;
}

// REPLY_INFO for channel 0: level 3, mute on, phantom off, name "Line 1".
QByteArray lineOneReply()
{
    // Header bytes: 0xA1 is the reply code and byte 2 is the length field, 0x20 = 32, shown as
    // "Len" when rendered. Then channel 0, level 3, a flags byte of 0x02 (bit 1 is mute; the
    // CONFIG_INFO render row shows bit 0 is phantom) and a zero byte, 7 bytes in all.
    QByteArray p = bytes({0xA1, 0x00, 0x20, 0x00, 0x03, 0x02, 0x00});
    const QByteArray name("Line 1");
    // The name is padded with zero bytes to the 28-byte field, giving a 35-byte packet.
    return p + name + QByteArray(28 - name.size(), '\0');
}

// The pack and unpack rows pair this text with lineOneReply(). Its checksum: the 35 bytes sum to
// 0x29F, the low byte is 0x9F, and 0x100 - 0x9F = 0x61.
const char kLineOneFrame[] = ":A10020000302004C696E652031"
                             "00000000000000000000000000000000000000000000"
                             "61\r\n";

} // namespace

class TestBoxCodec : public QObject {
    Q_OBJECT
private slots:
    void pack_data();
    void pack();
    void unpack_data();
    void unpack();
    void roundTrip();
    void hexDigit_data();
    void hexDigit();
    void level_data();
    void level();
    void names();
    void hexIds_data();
    void hexIds();
    void packets();
    void render_data();
    void render();
};

void TestBoxCodec::pack_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("frame");
    // The checksum byte makes the sum of all bytes zero modulo 256: A0+00+01+00 = A1 and 100-A1 =
    // 5F. Channel 3 gives A4, hence 5C.
    QTest::newRow("ASK_INFO 0") << bytes({0xA0, 0x00, 0x01, 0x00}) << ":A00001005F\r\n";
    QTest::newRow("ASK_INFO 3") << bytes({0xA0, 0x00, 0x01, 0x03}) << ":A00001035C\r\n";
    QTest::newRow("REPLY_INFO example") << lineOneReply() << QString::fromLatin1(kLineOneFrame);
    QTest::newRow("one zero byte") << bytes({0x00}) << ":0000\r\n";
    // 0x80+0x80 = 0x100, whose low byte is 0, so the checksum is 00 rather than 0x100.
    QTest::newRow("sum wraps to zero") << bytes({0x80, 0x80}) << ":808000\r\n";
    // packFrame takes an empty packet, but unpackFrame rejects ":00\r\n" (the "too short" row), so
    // an empty packet does not round-trip.
    QTest::newRow("empty packet") << QByteArray() << ":00\r\n";
}

void TestBoxCodec::pack()
{
    QFETCH(QByteArray, packet);
    QFETCH(QString, frame);
    const QString text = packFrame(packet);
    QCOMPARE(text, frame);
    // One ':', two digits per byte, two checksum digits and CR LF: a 4-byte packet gives 13
    // characters.
    QCOMPARE(text.size(), 2 * packet.size() + 5);
}

void TestBoxCodec::unpack_data()
{
    QTest::addColumn<QString>("frame");
    QTest::addColumn<QByteArray>("packet");
    const QByteArray none;
    QTest::newRow("ASK_INFO 0") << ":A00001005F\r\n" << bytes({0xA0, 0x00, 0x01, 0x00});
    QTest::newRow("ASK_INFO 3") << ":A00001035C\r\n" << bytes({0xA0, 0x00, 0x01, 0x03});
    QTest::newRow("REPLY_INFO example") << QString::fromLatin1(kLineOneFrame) << lineOneReply();
    QTest::newRow("lower-case digits") << ":a00001005f\r\n" << bytes({0xA0, 0x00, 0x01, 0x00});
    QTest::newRow("mixed case") << ":a00001035C\r\n" << bytes({0xA0, 0x00, 0x01, 0x03});
    QTest::newRow("shortest frame") << ":0000\r\n" << bytes({0x00});
    // hexDigitValue maps non-hex characters to 0, so "ZZ" reads as byte 0x00. Checksum 00 then
    // matches and the frame is accepted.
    QTest::newRow("non-hex counts as zero") << ":ZZ00\r\n" << bytes({0x00});
    // A checksum that is off by one is rejected, and a rejection comes back as an empty
    // QByteArray.
    QTest::newRow("checksum 5E") << ":A00001005E\r\n" << none;
    // "ZF" reads as 0x0F instead of 0x5F, so the sum no longer wraps to zero.
    QTest::newRow("non-hex breaks checksum") << ":A0000100ZF\r\n" << none;
    // A frame must carry at least one data byte.
    QTest::newRow("too short") << ":00\r\n" << none;
    QTest::newRow("five characters") << ":000\r\n" << none;
    QTest::newRow("empty") << "" << none;
    // A valid frame has the odd length 2n+5, so one extra digit makes it even and it is rejected.
    QTest::newRow("even length") << ":A00001005F0\r\n" << none;
    // The frame must end with exactly CR and then LF. The rows below try every other ending.
    QTest::newRow("no CR LF") << ":A00001005F" << none;
    QTest::newRow("LF only") << ":A00001005F\n" << none;
    QTest::newRow("LF CR") << ":A00001005F\n\r" << none;
    QTest::newRow("CR CR") << ":A00001005F\r\r" << none;
    QTest::newRow("wrong start") << ";A00001005F\r\n" << none;
    QTest::newRow("no start") << "A00001005F\r\n" << none;
}

void TestBoxCodec::unpack()
{
    QFETCH(QString, frame);
    QFETCH(QByteArray, packet);
    QCOMPARE(unpackFrame(frame), packet);
}

void TestBoxCodec::roundTrip()
{
    // Every byte value in every position, in packets of many lengths.
    for (int length = 1; length < 300; length += 7) {
        QByteArray p(length, '\0');
        for (int i = 0; i < length; ++i)
            p[i] = char((i * 37 + length * 11) & 0xFF);
        const QString frame = packFrame(p);
        QCOMPARE(unpackFrame(frame), p);
        // Lower-case hex digits must decode to the same packet.
        QCOMPARE(unpackFrame(frame.toLower()), p);
    }
}

void TestBoxCodec::hexDigit_data()
{
    QTest::addColumn<QChar>("c");
    QTest::addColumn<int>("value");
    QTest::newRow("0") << QChar('0') << 0;
    QTest::newRow("9") << QChar('9') << 9;
    QTest::newRow("A") << QChar('A') << 10;
    QTest::newRow("F") << QChar('F') << 15;
    QTest::newRow("a") << QChar('a') << 10;
    QTest::newRow("f") << QChar('f') << 15;
    // Letters past F, and the ASCII neighbours of the digit and letter ranges ('/', ':', '@'), all
    // give 0.
    QTest::newRow("G") << QChar('G') << 0;
    QTest::newRow("g") << QChar('g') << 0;
    QTest::newRow("/") << QChar('/') << 0;
    QTest::newRow(":") << QChar(':') << 0;
    QTest::newRow("@") << QChar('@') << 0;
    // U+FF11 is a Unicode decimal digit, so the digit test has to accept ASCII digits only.
    QTest::newRow("full-width 1") << QChar(0xFF11) << 0;
}

void TestBoxCodec::hexDigit()
{
    QFETCH(QChar, c);
    QFETCH(int, value);
    QCOMPARE(hexDigitValue(c), value);
}

void TestBoxCodec::level_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("db");
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("1") << 1 << 6;
    QTest::newRow("2") << 2 << 12;
    QTest::newRow("3") << 3 << 18;
    // Each level step is 6 dB up to level 3. Any higher level gives 18.
    QTest::newRow("7") << 7 << 18;
    QTest::newRow("255") << 255 << 18;
}

void TestBoxCodec::level()
{
    QFETCH(int, level);
    QFETCH(int, db);
    QCOMPARE(levelToDb(uint8_t(level)), db);
}

void TestBoxCodec::names()
{
    char field[30];

    // A 30-byte name fills the 28-byte field with no terminating zero.
    std::memset(field, 'x', sizeof field);
    const QString thirty = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
    QCOMPARE(thirty.size(), 30);
    writeName(field, 28, thirty);
    QCOMPARE(QByteArray(field, 28), thirty.left(28).toLatin1());
    QVERIFY(!std::memchr(field, 0, 28));
    QCOMPARE(field[28], 'x'); // nothing written past the field
    QCOMPARE(readName(field, 28), thirty.left(28));

    // A short name is padded with zero bytes, old contents wiped.
    writeName(field, 28, QStringLiteral("Kick"));
    QCOMPARE(QByteArray(field, 28), QByteArray("Kick") + QByteArray(24, '\0'));
    QCOMPARE(readName(field, 28), QStringLiteral("Kick"));

    // Reading stops at the first zero byte even when bytes follow it.
    std::memcpy(field, "Vox\0Junk", 8);
    QCOMPARE(readName(field, 28), QStringLiteral("Vox"));

    // Empty name: all zero.
    writeName(field, 28, QString());
    QCOMPARE(QByteArray(field, 28), QByteArray(28, '\0'));
    QCOMPARE(readName(field, 28), QString());

    // Exactly 28 bytes.
    const QString exact(28, QLatin1Char('n'));
    writeName(field, 28, exact);
    QCOMPARE(readName(field, 28), exact);
}

void TestBoxCodec::hexIds_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("text");
    // hexId prints "0x" followed by two upper-case digits per byte, in order.
    QTest::newRow("0A FF") << bytes({0x0A, 0xFF}) << 2 << "0x0AFF";
    QTest::newRow("device id") << bytes({0x00, 0x1D, 0xC1, 0xFF, 0xFE, 0x12, 0xAB, 0xCD}) << 8
                               << "0x001DC1FFFE12ABCD";
    // A count of 0 and a null pointer both give the bare prefix. The null row passes count 4 to
    // show the data is not read.
    QTest::newRow("count 0") << bytes({0x12}) << 0 << "0x";
    QTest::newRow("null") << QByteArray() << 4 << "0x";
}

void TestBoxCodec::hexIds()
{
    QFETCH(QByteArray, id);
    QFETCH(int, count);
    QFETCH(QString, text);
    // A null QByteArray is passed as nullptr rather than through its constData.
    const auto* data = id.isNull() ? nullptr : reinterpret_cast<const uint8_t*>(id.constData());
    QCOMPARE(hexId(data, uint8_t(count)), text);
}

void TestBoxCodec::packets()
{
    // askInfoPacket(c) builds A0 00 01 c.
    QCOMPARE(askInfoPacket(2), bytes({0xA0, 0x00, 0x01, 0x02}));

    ChannelInfo info{};
    info.channel = 1;
    info.level = 2;
    info.flags = ChannelPhantom | ChannelMute;
    writeName(info.name, kChannelNameSize, QStringLiteral("Snare"));
    const QByteArray p = configInfoPacket(info);
    QCOMPARE(p.size(), kInfoPacketSize);
    // CONFIG_INFO uses code 0xA2 with the REPLY_INFO layout. ChannelPhantom | ChannelMute gives
    // flags 0x03.
    QCOMPARE(p.left(7), bytes({0xA2, 0x00, 0x20, 0x01, 0x02, 0x03, 0x00}));
    QCOMPARE(p.mid(7, 5), QByteArray("Snare"));
    // The 35-byte packet gives a frame of 2*35+5 = 75 characters.
    QCOMPARE(packFrame(p).size(), 75);
}

void TestBoxCodec::render_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("text");

    const auto frame = [](const QByteArray& p) { return packFrame(p).toLatin1(); };
    QByteArray config = lineOneReply();
    // This turns the example reply into a CONFIG_INFO for channel 2 at level 1 (6 dB). The flags
    // byte becomes 0xFD.
    config[0] = char(0xA2);
    config[3] = char(2);
    config[4] = char(1);
    config[5] = char(0x01 | 0xFC); // phantom on; the unused bits are ignored
    QByteArray otherLength = lineOneReply();
    // Only the length field changes and the packet stays 35 bytes. The rendering still decodes it
    // and shows Len 33, so the size check uses the real packet size, not the field.
    otherLength[2] = char(0x21);
    QByteArray percent = lineOneReply();
    // The name "%1 %2" must come out literally, not as argument placeholders.
    std::memcpy(percent.data() + 7, "%1 %2\0", 6);

    QTest::newRow("ASK_INFO") << frame(bytes({0xA0, 0x00, 0x01, 0x03}))
                              << "Func: ASK_INFO, Len: 1, Channel: 3;";
    // One byte beyond an ASK_INFO gives the length error instead of a channel.
    QTest::newRow("ASK_INFO too long") << frame(bytes({0xA0, 0x00, 0x01, 0x03, 0x00}))
                                       << "Func: ASK_INFO, 错误: 数据长度不正确.";
    QTest::newRow("REPLY_INFO example")
        << QByteArray(kLineOneFrame)
        << "Func: REPLY_INFO, Len: 32,\r\nChannel: 0, Level: 18, Phantom: N, Mute: Y, Name: \"Line 1\";";
    QTest::newRow("CONFIG_INFO")
        << frame(config)
        << "Func: CONFIG_INFO, Len: 32,\r\nChannel: 2, Level: 6, Phantom: Y, Mute: N, Name: \"Line 1\";";
    QTest::newRow("length field other than 32")
        << frame(otherLength)
        << "Func: REPLY_INFO, Len: 33,\r\nChannel: 0, Level: 18, Phantom: N, Mute: Y, Name: \"Line 1\";";
    QTest::newRow("REPLY_INFO short") << frame(lineOneReply().left(34))
                                      << "Func: REPLY_INFO, 错误: 数据长度不正确.";
    QTest::newRow("CONFIG_INFO long") << frame(config + QByteArray(1, '\0'))
                                      << "Func: CONFIG_INFO, 错误: 数据长度不正确.";
    QTest::newRow("placeholders in the name")
        << frame(percent)
        << "Func: REPLY_INFO, Len: 32,\r\nChannel: 0, Level: 18, Phantom: N, Mute: Y, Name: \"%1 %2\";";
    // Code 0xA3 is not one of the three known codes.
    QTest::newRow("unknown code") << frame(bytes({0xA3, 0x00, 0x01, 0x00})) << "错误: Func不能识别.";
    QTest::newRow("bad checksum") << QByteArray(":A00001005E\r\n") << "错误: 指令格式出错或校验出错.";
    // Text that is not a frame at all gets the same error as a bad checksum.
    QTest::newRow("not a frame") << QByteArray("hello") << "错误: 指令格式出错或校验出错.";
}

void TestBoxCodec::render()
{
    QFETCH(QByteArray, frame);
    QFETCH(QString, text);
    QCOMPARE(renderBoxFrame(frame), text);
}

QTEST_APPLESS_MAIN(TestBoxCodec)
#include "test_box_codec.moc"
