// One box's four input channels as the user sees them (name, gain in dB, phantom, mute), and
// their conversion to and from the record that travels to the box.
#ifndef KORVEL_BOXSETTINGS_H
#define KORVEL_BOXSETTINGS_H

#include "BoxCodec.h"

#include <QString>

#include <array>
#include <cstdint>

constexpr int kBoxChannelCount = 4;

struct BoxChannelSettings {
    QString name;
    int gainDb = 0; // 0, 6, 12 or 18
    bool phantom = false;
    bool mute = false;

    bool operator==(const BoxChannelSettings& other) const;
    bool operator!=(const BoxChannelSettings& other) const { return !(*this == other); }
};

using BoxChannels = std::array<BoxChannelSettings, kBoxChannelCount>;

// Bit n stands for channel n (CH n+1).
using BoxChannelMask = uint8_t;
constexpr BoxChannelMask kAllBoxChannels = 0x0F;

// 0/6/12/18 dB to the gain step 0..3; false for any other value.
bool gainDbToLevel(int gainDb, uint8_t* level);
// The gain step to dB; false for a step above 3, which a box never stores.
bool levelToGainDb(uint8_t level, int* gainDb);

// The name as the box stores it (local 8-bit encoding).
QByteArray boxNameBytes(const QString& name);

// Why these settings cannot be sent to a box as they are, or an empty text. The name must fit
// the box's field whole (it is refused rather than cut) and survive the local encoding.
QString boxChannelProblem(const BoxChannelSettings& settings);

// The record for channel index 0..3. Only for settings without a problem.
ChannelInfo toChannelInfo(int channel, const BoxChannelSettings& settings);
// The settings a received record reports; false for a level above 3.
bool fromChannelInfo(const ChannelInfo& info, BoxChannelSettings* settings);

// A received REPLY_INFO frame: the record it carries, or false for anything else.
bool decodeReplyInfo(const QString& frameText, ChannelInfo* info);

// The frame texts the program sends, as Latin-1 bytes ready for a ConMon message body.
QByteArray askInfoFrame(int channel);
QByteArray configInfoFrame(int channel, const BoxChannelSettings& settings);

// "gain 12 dB, phantom on, mute off, name \"Vocal 1\"".
QString describeChannel(const BoxChannelSettings& settings);
// The fields in which two settings differ, e.g. "gain 12 dB (expected 18 dB)".
QString describeDifference(const BoxChannelSettings& actual, const BoxChannelSettings& expected);

#endif
