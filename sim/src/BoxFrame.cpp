/*
 * Frames a packet for the simulated box and reads it back. packFrame writes ":" and each packet
 * byte as two upper-case hex digits. It then adds a checksum byte that makes the byte sum 0 modulo
 * 256, and CR LF. unpackFrame reverses this and checks the sum. makePacket builds the code, length
 * and payload packet, and ChannelInfo gives the fixed 32-byte payload that the info frames carry.
 */
#include "BoxFrame.h"

namespace sim {

QByteArray ChannelInfo::encode() const
{
    // The record starts all zero, so a name shorter than 28 bytes is NUL-padded and the four fixed
    // fields sit at offsets 0..3 with the name from offset 4.
    QByteArray r(kChannelInfoSize, '\0');
    r[0] = char(channel);
    r[1] = char(level);
    r[2] = char(flags);
    r[3] = char(reserved);
    // Longer names are cut to 28 bytes, so they never spill past the 32-byte record.
    const QByteArray n = name.left(kChannelNameSize);
    for (int i = 0; i < n.size(); ++i)
        r[4 + i] = n[i];
    return r;
}

ChannelInfo ChannelInfo::decode(const QByteArray& record)
{
    ChannelInfo c;
    // A short record gives a default ChannelInfo: zero fields and an empty name.
    if (record.size() < kChannelInfoSize)
        return c;
    c.channel = uint8_t(record[0]);
    c.level = uint8_t(record[1]);
    c.flags = uint8_t(record[2]);
    c.reserved = uint8_t(record[3]);
    QByteArray n = record.mid(4, kChannelNameSize);
    const int nul = n.indexOf('\0');
    // The name ends at the first NUL. A name with an embedded NUL therefore decodes shorter than
    // it was encoded.
    c.name = nul >= 0 ? n.left(nul) : n;
    return c;
}

bool ChannelInfo::operator==(const ChannelInfo& o) const
{
    return channel == o.channel && level == o.level && flags == o.flags &&
           reserved == o.reserved && name == o.name;
}

static const char kHex[] = "0123456789ABCDEF";

QByteArray packFrame(const QByteArray& packet)
{
    QByteArray out;
    out.reserve(2 * packet.size() + 5);
    out.append(':');
    uint8_t sum = 0;
    for (char ch : packet) {
        const uint8_t b = uint8_t(ch);
        out.append(kHex[b >> 4]).append(kHex[b & 0x0F]);
        sum = uint8_t(sum + b);
    }
    // The two's-complement checksum: for packet A0 00 01 02 the sum is 0xA3, so check is 0x5D. A
    // zero sum gives 0x100, which wraps to 0.
    const uint8_t check = uint8_t(0x100 - sum);
    out.append(kHex[check >> 4]).append(kHex[check & 0x0F]);
    out.append("\r\n");
    return out;
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool unpackFrame(const QByteArray& text, QByteArray* packet, QString* why)
{
    const int n = text.size();
    auto fail = [why](const char* reason) {
        if (why)
            *why = QString::fromLatin1(reason);
        return false;
    };
    // A frame is ":" plus 2k hex digits plus CR LF, which is 2k+3 characters and always odd.
    // Requiring more than 5 characters means at least one packet byte plus the checksum, as in
    // ":01FF\r\n".
    if (n <= 5 || n % 2 == 0)
        return fail("bad frame length");
    if (text[0] != ':' || text[n - 2] != '\r' || text[n - 1] != '\n')
        return fail("bad start or end of frame");
    QByteArray bytes;
    uint8_t sum = 0;
    for (int i = 1; i < n - 2; i += 2) {
        const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return fail("non-hex character in frame");
        const uint8_t b = uint8_t(hi * 16 + lo);
        sum = uint8_t(sum + b);
        bytes.append(char(b));
    }
    // The checksum byte is included in the sum, so a good frame sums to 0. For ":01FF" that is
    // 0x01+0xFF = 0x100, which wraps to 0.
    if (sum != 0)
        return fail("bad checksum");
    bytes.chop(1);  // the checksum byte
    *packet = bytes;
    return true;
}

QByteArray makePacket(uint8_t code, const QByteArray& payload)
{
    QByteArray p;
    p.append(char(code));
    // The payload length goes big-endian in two bytes. Only its low 16 bits are kept.
    p.append(char((payload.size() >> 8) & 0xFF));
    p.append(char(payload.size() & 0xFF));
    p.append(payload);
    return p;
}

QByteArray askInfoFrame(uint8_t channel)
{
    return packFrame(makePacket(ASK_INFO, QByteArray(1, char(channel))));
}

QByteArray replyInfoFrame(const ChannelInfo& info)
{
    return packFrame(makePacket(REPLY_INFO, info.encode()));
}

QByteArray configInfoFrame(const ChannelInfo& info)
{
    return packFrame(makePacket(CONFIG_INFO, info.encode()));
}

}  // namespace sim
