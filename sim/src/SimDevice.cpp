#include "SimDevice.h"

#include "SimLog.h"

#include <QTimer>

namespace sim {

constexpr uint16_t kVendorClass = 0xFFFF;
constexpr uint16_t kStatusChannel = 2;

SimDevice::SimDevice(const DeviceSpec& spec, QObject* parent) : QObject(parent), spec_(spec) {}

void SimDevice::ignore(const QString& why)
{
    ++ignored_;
    lastIgnore_ = why;
    simLog(QStringLiteral("%1: ignored control message: %2").arg(spec_.name, why));
}

void SimDevice::receiveControl(uint16_t messageClass, const QByteArray& vendor,
                               const QByteArray& body)
{
    if (!spec_.box) {
        ignore(QStringLiteral("this device understands no vendor messages"));
        return;
    }
    if (messageClass != kVendorClass)
        return ignore(QStringLiteral("message class 0x%1").arg(messageClass, 4, 16, QLatin1Char('0')));
    if (vendor != spec_.vendorId)
        return ignore(QStringLiteral("vendor id %1").arg(QString::fromLatin1(vendor.toHex())));
    QByteArray packet;
    QString why;
    if (!unpackFrame(body, &packet, &why))
        return ignore(why);
    if (packet.size() < 3)
        return ignore(QStringLiteral("packet of %1 bytes").arg(packet.size()));
    const uint8_t code = uint8_t(packet[0]);
    const int length = (uint8_t(packet[1]) << 8) | uint8_t(packet[2]);
    if (length != packet.size() - 3)
        return ignore(QStringLiteral("length field %1 for a payload of %2 bytes")
                          .arg(length)
                          .arg(packet.size() - 3));
    switch (code) {
    case ASK_INFO: {
        if (length != 1)
            return ignore(QStringLiteral("ASK_INFO with %1 payload bytes").arg(length));
        const int ch = uint8_t(packet[3]);
        if (ch >= kBoxChannels)
            return ignore(QStringLiteral("ASK_INFO for channel %1").arg(ch));
        ++accepted_;
        simLog(QStringLiteral("%1: ASK_INFO channel %2").arg(spec_.name).arg(ch));
        reply(replyInfoFrame(spec_.channels[ch]));
        return;
    }
    case CONFIG_INFO: {
        if (length != kChannelInfoSize)
            return ignore(QStringLiteral("CONFIG_INFO with %1 payload bytes").arg(length));
        ChannelInfo info = ChannelInfo::decode(packet.mid(3));
        if (info.channel >= kBoxChannels)
            return ignore(QStringLiteral("CONFIG_INFO for channel %1").arg(info.channel));
        if (info.level > 3)
            return ignore(QStringLiteral("CONFIG_INFO with level %1").arg(info.level));
        ++accepted_;
        info.flags &= kFlagPhantom | kFlagMute;
        info.reserved = 0;
        spec_.channels[info.channel] = info;
        simLog(QStringLiteral("%1: CONFIG_INFO channel %2 level %3 phantom %4 mute %5 name \"%6\"")
                   .arg(spec_.name)
                   .arg(info.channel)
                   .arg(info.level)
                   .arg(info.flags & kFlagPhantom ? 1 : 0)
                   .arg(info.flags & kFlagMute ? 1 : 0)
                   .arg(QString::fromLocal8Bit(info.name)));
        return;
    }
    default:
        return ignore(QStringLiteral("function code 0x%1").arg(code, 2, 16, QLatin1Char('0')));
    }
}

void SimDevice::receiveMonitoring(uint16_t channelType, const QByteArray& body)
{
    simLog(QStringLiteral("%1: heard a channel type %2 message of %3 bytes")
               .arg(spec_.name)
               .arg(channelType)
               .arg(body.size()));
}

void SimDevice::reply(const QByteArray& body)
{
    if (spec_.dropReplies != 0) {
        if (spec_.dropReplies > 0)
            --spec_.dropReplies;
        ++dropped_;
        simLog(QStringLiteral("%1: reply dropped on purpose").arg(spec_.name));
        return;
    }
    if (spec_.replyDelayMs > 0) {
        // The device is the timer's context: a device removed meanwhile never replies.
        QTimer::singleShot(spec_.replyDelayMs, this,
                           [this, body] { emit messageSent(this, kStatusChannel, kVendorClass, body); });
        return;
    }
    emit messageSent(this, kStatusChannel, kVendorClass, body);
}

void SimDevice::sendNow(uint16_t channelType, uint16_t messageClass, const QByteArray& body)
{
    emit messageSent(this, channelType, messageClass, body);
}

bool SimDevice::announceChannel(int channel)
{
    if (!spec_.box || channel < 0 || channel >= kBoxChannels)
        return false;
    emit messageSent(this, kStatusChannel, kVendorClass, replyInfoFrame(spec_.channels[channel]));
    return true;
}

bool SimDevice::setChannel(const ChannelInfo& info)
{
    if (!spec_.box || info.channel >= kBoxChannels || info.level > 3)
        return false;
    spec_.channels[info.channel] = info;
    return true;
}

}  // namespace sim
