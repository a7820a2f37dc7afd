/*
 * Converts box packets to and from a text frame and renders frames for people. A packet is a code
 * byte, a big-endian 16-bit payload length and the payload. packFrame() writes it as ':',
 * uppercase hex pairs, a checksum pair and CRLF; unpackFrame() reverses this and returns an empty
 * array when the shape or checksum is wrong. renderBoxFrame() unpacks a frame and describes an
 * ASK_INFO, CONFIG_INFO or REPLY_INFO packet, or returns an error text.
 */
#include "BoxCodec.h"

#include <cstring>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// The high nibble comes first: 0x3C becomes "3C".
void appendHexByte(QString& text, uint8_t byte)
{
    text.append(QLatin1Char(kHexDigits[byte >> 4]));
    text.append(QLatin1Char(kHexDigits[byte & 0x0F]));
}

QByteArray packet(uint8_t code, const char* payload, int size)
{
    QByteArray p;
    p.reserve(3 + size);
    p.append(char(code));
    // The length is stored big-endian: size 1 gives bytes 00 01.
    p.append(char((size >> 8) & 0xFF));
    p.append(char(size & 0xFF));
    p.append(payload, size);
    return p;
}

} // namespace

QString packFrame(const QByteArray& packet)
{
    QString text;
    text.reserve(2 * packet.size() + 5);
    text.append(QLatin1Char(':'));
    uint8_t sum = 0;
    for (char c : packet) {
        const auto byte = uint8_t(c);
        appendHexByte(text, byte);
        sum = uint8_t(sum + byte);
    }
    // The checksum byte makes all the bytes sum to zero modulo 256: for bytes 01 02 the sum is 3
    // and the checksum is FD. A sum of 0 gives 00.
    appendHexByte(text, uint8_t(256 - sum));
    text.append(QLatin1String("\r\n"));
    return text;
}

QByteArray unpackFrame(const QString& text)
{
    const int n = text.size();
    // A valid frame has odd length: ':', two characters per data byte, two for the checksum and
    // CRLF. Length 5 would hold no data byte, so it is rejected.
    if (n <= 5 || n % 2 == 0)
        return QByteArray();
    if (text.at(0) != QLatin1Char(':') || text.at(n - 2) != QLatin1Char('\r')
        || text.at(n - 1) != QLatin1Char('\n'))
        return QByteArray();

    // The sum starts with the checksum byte and must reach zero after every data byte is added;
    // the returned array holds the data bytes only.
    auto sum = uint8_t(16 * hexDigitValue(text.at(n - 4)) + hexDigitValue(text.at(n - 3)));
    QByteArray result;
    result.reserve((n - 5) / 2);
    for (int i = 1; i < n - 4; i += 2) {
        // A character that is not a hex digit counts as 0 here; only the checksum decides whether
        // the frame is rejected.
        const auto byte = uint8_t(16 * hexDigitValue(text.at(i)) + hexDigitValue(text.at(i + 1)));
        sum = uint8_t(sum + byte);
        result.append(char(byte));
    }
    return sum == 0 ? result : QByteArray();
}

int hexDigitValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    // Any character other than a hex digit maps to 0.
    return 0;
}

int levelToDb(uint8_t level)
{
    // Every level above 2 renders as 18.
    switch (level) {
    case 0: return 0;
    case 1: return 6;
    case 2: return 12;
    default: return 18;
    }
}

void writeName(char* field, int size, const QString& name)
{
    if (!field || size <= 0)
        return;
    // The field is zeroed first, so a shorter name ends in NUL. A name of size bytes or more is
    // cut to size bytes with no NUL; readName() copes by stopping at size.
    std::memset(field, 0, size_t(size));
    const QByteArray bytes = name.toLocal8Bit();
    std::memcpy(field, bytes.constData(), size_t(qMin(size, bytes.size())));
}

QString readName(const char* field, int size)
{
    if (!field || size <= 0)
        return QString();
    int length = 0;
    // The name ends at the first NUL or after size bytes.
    while (length < size && field[length] != '\0')
        ++length;
    return QString::fromLocal8Bit(field, length);
}

QString hexId(const uint8_t* bytes, uint8_t count)
{
    // Null bytes give just "0x".
    QString text = QStringLiteral("0x");
    if (!bytes)
        return text;
    for (int i = 0; i < count; ++i)
        appendHexByte(text, bytes[i]);
    return text;
}

QByteArray askInfoPacket(uint8_t channel)
{
    const char payload = char(channel);
    return packet(BoxCode::ASK_INFO, &payload, 1);
}

QByteArray configInfoPacket(const ChannelInfo& info)
{
    // The ChannelInfo is sent as its raw bytes, so the payload has its in-memory layout and size.
    return packet(BoxCode::CONFIG_INFO, reinterpret_cast<const char*>(&info), sizeof info);
}

QString renderBoxFrame(const QByteArray& frame)
{
    // The bytes are read as Latin-1, so each byte becomes exactly one character for unpackFrame.
    const QByteArray p = unpackFrame(QString::fromLatin1(frame));
    if (p.isEmpty())
        return QStringLiteral("错误: 指令格式出错或校验出错.");

    const auto byteAt = [&p](int i) { return uint(uint8_t(p.at(i))); };
    const QString badLength = QStringLiteral("错误: 数据长度不正确.");
    switch (byteAt(0)) {
    case BoxCode::ASK_INFO: {
        QString text = QStringLiteral("Func: ASK_INFO, ");
        // The expected sizes are of the whole packet, header included. The length shown is read
        // from bytes 1 and 2 and is not compared with the size.
        if (p.size() != kAskInfoPacketSize)
            return text + badLength;
        return text + QStringLiteral("Len: %1, Channel: %2;")
                          .arg(byteAt(1) * 256 + byteAt(2))
                          .arg(byteAt(3));
    }
    case BoxCode::REPLY_INFO:
    case BoxCode::CONFIG_INFO: {
        QString text = byteAt(0) == BoxCode::REPLY_INFO ? QStringLiteral("Func: REPLY_INFO, ")
                                                         : QStringLiteral("Func: CONFIG_INFO, ");
        if (p.size() != kInfoPacketSize)
            return text + badLength;
        ChannelInfo info;
        // The payload starts after the 3 header bytes.
        std::memcpy(&info, p.constData() + 3, sizeof info);
        text += QStringLiteral("Len: %1,\r\n").arg(byteAt(1) * 256 + byteAt(2));
        text += QStringLiteral("Channel: %1, Level: %2, Phantom: %3, Mute: %4, Name: \"%5\";")
                    .arg(uint(info.channel))
                    .arg(levelToDb(info.level))
                    .arg(info.flags & ChannelPhantom ? QStringLiteral("Y") : QStringLiteral("N"))
                    .arg(info.flags & ChannelMute ? QStringLiteral("Y") : QStringLiteral("N"))
                    .arg(readName(info.name, kChannelNameSize));
        return text;
    }
    default:
        return QStringLiteral("错误: Func不能识别.");
    }
}
