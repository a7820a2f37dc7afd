// The vendor messages of the maker's four-channel input box and their hex text frame.
#ifndef KORVEL_BOXCODEC_H
#define KORVEL_BOXCODEC_H

#include <QByteArray>
#include <QChar>
#include <QString>

#include <cstdint>

namespace BoxCode {
enum : uint8_t {
    ASK_INFO = 0xA0,    // program -> box, payload: channel index
    REPLY_INFO = 0xA1,  // box -> program, payload: ChannelInfo
    CONFIG_INFO = 0xA2, // program -> box, payload: ChannelInfo
};
}

// Settings of one input channel as the box lays them out.
struct ChannelInfo {
    uint8_t channel;  // 0..3 for CH1..CH4
    uint8_t level;    // gain step, n means 6*n dB
    uint8_t flags;    // ChannelFlag bits
    uint8_t reserved;
    char name[28];    // local 8-bit encoding, zero padded, not terminated when full
};
static_assert(sizeof(ChannelInfo) == 32, "ChannelInfo travels byte for byte");

enum ChannelFlag : uint8_t {
    ChannelPhantom = 0x01,
    ChannelMute = 0x02,
};

constexpr int kAskInfoPacketSize = 4;
constexpr int kInfoPacketSize = 3 + int(sizeof(ChannelInfo));
constexpr int kChannelNameSize = int(sizeof(ChannelInfo::name));

// ":" + hex pairs + two's-complement checksum + CR LF.
QString packFrame(const QByteArray& packet);
// The packet of a valid frame, or an empty array.
QByteArray unpackFrame(const QString& text);
// 0..15 for a hex digit of either case, 0 for anything else.
int hexDigitValue(QChar c);
// Gain step to dB for display: 0, 6, 12, and 18 for everything else.
int levelToDb(uint8_t level);
void writeName(char* field, int size, const QString& name);
QString readName(const char* field, int size);
// "0x" and two upper-case hex digits per byte.
QString hexId(const uint8_t* bytes, uint8_t count);

// Packets the program sends.
QByteArray askInfoPacket(uint8_t channel);
QByteArray configInfoPacket(const ChannelInfo& info);

// Human-readable form of a frame as logged (its Latin-1 bytes), for the message log.
QString renderBoxFrame(const QByteArray& frame);

#endif
