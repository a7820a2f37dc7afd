/*
 * Converts a channel's user-facing settings to and from the 32-byte ChannelInfo record and checks
 * that settings can be sent. It also builds the ASK_INFO and CONFIG_INFO frame texts, decodes a
 * REPLY_INFO frame and turns settings into log text. Gain travels as a step 0..3 (dB divided by
 * 6), and phantom and mute travel as flag bits. The name goes through the local 8-bit encoding,
 * and boxChannelProblem refuses any name that would not come back unchanged.
 */
#include "BoxSettings.h"

#include <QStringList>

#include <cstring>

bool BoxChannelSettings::operator==(const BoxChannelSettings& other) const
{
    return name == other.name && gainDb == other.gainDb && phantom == other.phantom &&
           mute == other.mute;
}

bool gainDbToLevel(int gainDb, uint8_t* level)
{
    // For example, 12 gives step 2, 7 fails the multiple-of-6 test and 24 fails the range. A null
    // level lets callers only test the value.
    if (gainDb < 0 || gainDb > 18 || gainDb % 6 != 0)
        return false;
    if (level)
        *level = uint8_t(gainDb / 6);
    return true;
}

bool levelToGainDb(uint8_t level, int* gainDb)
{
    // Steps above 3 are refused here because levelToDb would show any of them as 18 dB.
    if (level > 3)
        return false;
    if (gainDb)
        *gainDb = levelToDb(level);
    return true;
}

QByteArray boxNameBytes(const QString& name)
{
    return name.toLocal8Bit();
}

QString boxChannelProblem(const BoxChannelSettings& settings)
{
    if (!gainDbToLevel(settings.gainDb, nullptr))
        return QStringLiteral("gain %1 dB is not one of 0, 6, 12, 18").arg(settings.gainDb);
    const QByteArray bytes = boxNameBytes(settings.name);
    // The limit is in encoded bytes, not characters. A name of exactly 28 bytes fits, since the
    // field needs no terminator.
    if (bytes.size() > kChannelNameSize)
        return QStringLiteral("name \"%1\" is %2 bytes long; the box stores at most %3")
            .arg(settings.name)
            .arg(bytes.size())
            .arg(kChannelNameSize);
    // The field is zero padded, so a zero byte inside the name could not be told apart from
    // padding.
    if (bytes.contains('\0'))
        return QStringLiteral("name contains a zero character");
    // Characters that the local encoding cannot hold change on the way out, so comparing after a
    // round trip catches them.
    if (QString::fromLocal8Bit(bytes) != settings.name)
        return QStringLiteral("name \"%1\" cannot be written in the local character encoding")
            .arg(settings.name);
    return QString();
}

ChannelInfo toChannelInfo(int channel, const BoxChannelSettings& settings)
{
    ChannelInfo info;
    // Zeroing first leaves reserved and the unused name bytes at zero. With a gain that
    // gainDbToLevel refuses, level also stays at 0.
    std::memset(&info, 0, sizeof info);
    info.channel = uint8_t(channel);
    gainDbToLevel(settings.gainDb, &info.level);
    info.flags =
        uint8_t((settings.phantom ? ChannelPhantom : 0) | (settings.mute ? ChannelMute : 0));
    writeName(info.name, kChannelNameSize, settings.name);
    return info;
}

bool fromChannelInfo(const ChannelInfo& info, BoxChannelSettings* settings)
{
    int gainDb = 0;
    if (!levelToGainDb(info.level, &gainDb))
        return false;
    // On failure the settings stay untouched. The record's channel and reserved bytes are not
    // copied, since the settings have no field for them.
    if (settings) {
        settings->gainDb = gainDb;
        settings->phantom = info.flags & ChannelPhantom;
        settings->mute = info.flags & ChannelMute;
        settings->name = readName(info.name, kChannelNameSize);
    }
    return true;
}

bool decodeReplyInfo(const QString& frameText, ChannelInfo* info)
{
    const QByteArray p = unpackFrame(frameText);
    // Accepts only a 35-byte packet: REPLY_INFO, then the bytes 0x00 and 0x20, then the 32-byte
    // record copied from offset 3.
    if (p.size() != kInfoPacketSize || uint8_t(p.at(0)) != BoxCode::REPLY_INFO || p.at(1) != 0x00 ||
        p.at(2) != 0x20)
        return false;
    if (info)
        std::memcpy(info, p.constData() + 3, sizeof *info);
    return true;
}

QByteArray askInfoFrame(int channel)
{
    // The frame text is ':' followed by hex digits and CR LF, so Latin-1 holds it byte for byte.
    return packFrame(askInfoPacket(uint8_t(channel))).toLatin1();
}

QByteArray configInfoFrame(int channel, const BoxChannelSettings& settings)
{
    return packFrame(configInfoPacket(toChannelInfo(channel, settings))).toLatin1();
}

namespace
{
QString onOff(bool on)
{
    return on ? QStringLiteral("on") : QStringLiteral("off");
}
} // namespace

QString describeChannel(const BoxChannelSettings& s)
{
    // gainDb, an int, goes through its own arg call first, and the remaining markers are then
    // filled from the lowest number. The multi-argument call fills them in one pass, so a '%' in
    // the name is not taken as a marker.
    return QStringLiteral("gain %1 dB, phantom %2, mute %3, name \"%4\"")
        .arg(s.gainDb)
        .arg(onOff(s.phantom), onOff(s.mute), s.name);
}

QString describeDifference(const BoxChannelSettings& actual, const BoxChannelSettings& expected)
{
    // Fields are listed in the order gain, phantom, mute, name, e.g. "gain 12 dB (expected 18 dB),
    // mute on (expected off)". Equal settings give an empty text.
    QStringList parts;
    if (actual.gainDb != expected.gainDb)
        parts << QStringLiteral("gain %1 dB (expected %2 dB)")
                     .arg(actual.gainDb)
                     .arg(expected.gainDb);
    if (actual.phantom != expected.phantom)
        parts << QStringLiteral("phantom %1 (expected %2)")
                     .arg(onOff(actual.phantom), onOff(expected.phantom));
    if (actual.mute != expected.mute)
        parts << QStringLiteral("mute %1 (expected %2)")
                     .arg(onOff(actual.mute), onOff(expected.mute));
    if (actual.name != expected.name)
        parts << QStringLiteral("name \"%1\" (expected \"%2\")").arg(actual.name, expected.name);
    return parts.join(QStringLiteral(", "));
}
