// The maker's box messages as the simulated box sees them: a packet (code, big-endian length,
// payload) travelling as one ASCII line ":" + hex pairs + two's-complement checksum + CR LF.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace sim {

enum BoxCode : uint8_t { ASK_INFO = 0xA0, REPLY_INFO = 0xA1, CONFIG_INFO = 0xA2 };

constexpr int kBoxChannels = 4;
constexpr int kChannelInfoSize = 32;
constexpr int kChannelNameSize = 28;
constexpr uint8_t kFlagPhantom = 0x01;
constexpr uint8_t kFlagMute = 0x02;

struct ChannelInfo {
    uint8_t channel = 0;
    uint8_t level = 0;    // gain step 0..3
    uint8_t flags = 0;    // kFlagPhantom | kFlagMute
    uint8_t reserved = 0;
    QByteArray name;      // raw bytes, at most 28

    QByteArray encode() const;  // the 32-byte record
    static ChannelInfo decode(const QByteArray& record);  // record must be 32 bytes
    bool operator==(const ChannelInfo& o) const;
};

// The frame text (as Latin-1 bytes) carrying a packet.
QByteArray packFrame(const QByteArray& packet);
// The packet carried by a frame; false with a reason when the text is not a well-formed frame.
// Stricter than a lenient reader: every character between ":" and CR LF must be a hex digit.
bool unpackFrame(const QByteArray& text, QByteArray* packet, QString* why);

QByteArray makePacket(uint8_t code, const QByteArray& payload);
QByteArray askInfoFrame(uint8_t channel);
QByteArray replyInfoFrame(const ChannelInfo& info);
QByteArray configInfoFrame(const ChannelInfo& info);

}  // namespace sim
