/*
 * Models one device's side of the ConMon vendor protocol. receiveControl checks a control message
 * in layers before acting on it: device kind, message class, vendor id, frame, then a packet head
 * of a function code and a 16-bit length. An accepted ASK_INFO is answered through reply(), which
 * applies the description's drop count and delay before emitting messageSent. An accepted
 * CONFIG_INFO is stored in the description. Every rejection goes through ignore(), which keeps the
 * counters and last reason that tests and the control channel read.
 */
#include "SimDevice.h"

#include "SimLog.h"

#include <QTimer>

namespace sim {

constexpr uint16_t kVendorClass = 0xFFFF;
constexpr uint16_t kStatusChannel = 2;

SimDevice::SimDevice(const DeviceDescription& description, QObject* parent) : QObject(parent), description_(description) {}

void SimDevice::ignore(const QString& why)
{
    // Counted and remembered so a test can check both how many messages were refused and why the
    // latest one was.
    ++ignored_;
    lastIgnore_ = why;
    simLog(QStringLiteral("%1: ignored control message: %2").arg(description_.name, why));
}

void SimDevice::receiveControl(uint16_t messageClass, const QByteArray& vendor,
                               const QByteArray& body)
{
    // A device that is not a box refuses every control message, whatever its class or content.
    if (!description_.box) {
        ignore(QStringLiteral("this device understands no vendor messages"));
        return;
    }
    if (messageClass != kVendorClass)
        return ignore(QStringLiteral("message class 0x%1").arg(messageClass, 4, 16, QLatin1Char('0')));
    if (vendor != description_.vendorId)
        return ignore(QStringLiteral("vendor id %1").arg(QString::fromLatin1(vendor.toHex())));
    QByteArray packet;
    QString why;
    if (!unpackFrame(body, &packet, &why))
        return ignore(why);
    if (packet.size() < 3)
        return ignore(QStringLiteral("packet of %1 bytes").arg(packet.size()));
    const uint8_t code = uint8_t(packet[0]);
    // The length is big-endian in bytes 1 and 2. For an ASK_INFO packet of 4 bytes, the bytes 0x00
    // 0x01 give 1, which matches the 4 - 3 payload bytes.
    const int length = (uint8_t(packet[1]) << 8) | uint8_t(packet[2]);
    if (length != packet.size() - 3)
        return ignore(QStringLiteral("length field %1 for a payload of %2 bytes")
                          .arg(length)
                          .arg(packet.size() - 3));
    switch (code) {
    case ASK_INFO: {
        if (length != 1)
            return ignore(QStringLiteral("ASK_INFO with %1 payload bytes").arg(length));
        // The payload has exactly one byte here, the channel number, at index 3 just after the
        // head.
        const int ch = uint8_t(packet[3]);
        if (ch >= kBoxChannels)
            return ignore(QStringLiteral("ASK_INFO for channel %1").arg(ch));
        ++accepted_;
        simLog(QStringLiteral("%1: ASK_INFO channel %2").arg(description_.name).arg(ch));
        reply(replyInfoFrame(description_.channels[ch]));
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
        // Only the phantom and mute bits survive and reserved is cleared, so a stored channel and
        // later REPLY_INFO frames carry no unknown bits from the sender.
        info.flags &= kFlagPhantom | kFlagMute;
        info.reserved = 0;
        description_.channels[info.channel] = info;
        simLog(QStringLiteral("%1: CONFIG_INFO channel %2 level %3 phantom %4 mute %5 name \"%6\"")
                   .arg(description_.name)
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
               .arg(description_.name)
               .arg(channelType)
               .arg(body.size()));
}

void SimDevice::reply(const QByteArray& body)
{
    // A positive count drops that many replies and then answers again, so "drop 2" swallows the
    // next two. A negative count is never decremented, so every reply is dropped until it is
    // reset.
    if (description_.dropReplies != 0) {
        if (description_.dropReplies > 0)
            --description_.dropReplies;
        ++dropped_;
        simLog(QStringLiteral("%1: reply dropped on purpose").arg(description_.name));
        return;
    }
    if (description_.replyDelayMs > 0) {
        // A flood of requests to a slow device must not pile up timers without end.
        if (pending_ >= kMaxPendingReplies) {
            ++dropped_;
            simLog(QStringLiteral("%1: %2 replies already waiting, reply dropped")
                       .arg(description_.name)
                       .arg(pending_));
            return;
        }
        // Counted before the timer fires and uncounted in the lambda, so pendingReplies() shows
        // replies still on their way.
        ++pending_;
        // The device is the timer's context: a device removed meanwhile never replies.
        QTimer::singleShot(description_.replyDelayMs, this, [this, body] {
            --pending_;
            emit messageSent(this, kStatusChannel, kVendorClass, body);
        });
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
    if (!description_.box || channel < 0 || channel >= kBoxChannels)
        return false;
    // Unlike reply(), this path ignores the drop and delay settings and sends at once.
    emit messageSent(this, kStatusChannel, kVendorClass, replyInfoFrame(description_.channels[channel]));
    return true;
}

bool SimDevice::setChannel(const ChannelInfo& info)
{
    // Same bounds as CONFIG_INFO, but the flags and reserved byte are stored as given, without
    // masking.
    if (!description_.box || info.channel >= kBoxChannels || info.level > 3)
        return false;
    description_.channels[info.channel] = info;
    return true;
}

}  // namespace sim
