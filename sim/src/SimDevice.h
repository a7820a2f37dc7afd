// One simulated device on the ConMon side: it receives control messages and sends messages of
// its own. The maker's box answers ASK_INFO with REPLY_INFO on STATUS and stores CONFIG_INFO.
#pragma once

#include "DeviceDescription.h"

#include <QObject>

namespace sim {

class SimDevice : public QObject {
    Q_OBJECT
public:
    explicit SimDevice(const DeviceDescription& description, QObject* parent = nullptr);

    DeviceDescription& description() { return description_; }
    const DeviceDescription& description() const { return description_; }
    QString name() const { return description_.name; }

    // A control message from the local ConMon server (class, vendor and body of its head).
    void receiveControl(uint16_t messageClass, const QByteArray& vendor, const QByteArray& body);
    // A monitoring message the device hears (BROADCAST from the local host, say); only logged.
    void receiveMonitoring(uint16_t channelType, const QByteArray& body);

    // Makes the device send a message now (control command "send"); no delay or drop applies.
    void sendNow(uint16_t channelType, uint16_t messageClass, const QByteArray& body);
    // Unsolicited REPLY_INFO for a channel, as if its front panel changed.
    bool announceChannel(int channel);

    void setReplyDelay(int ms) { description_.replyDelayMs = ms; }
    void setDropReplies(int n) { description_.dropReplies = n; }
    bool setChannel(const ChannelInfo& info);

    // Counters, for tests and the control channel.
    int acceptedFrames() const { return accepted_; }
    int ignoredMessages() const { return ignored_; }
    int droppedReplies() const { return dropped_; }
    // Delayed replies waiting for their time; beyond kMaxPendingReplies a reply is dropped.
    int pendingReplies() const { return pending_; }
    static constexpr int kMaxPendingReplies = 1024;
    QString lastIgnoreReason() const { return lastIgnore_; }

    // Next seqnum of the ConMon head (the device's own counter).
    uint16_t takeSeqnum()
    {
        const uint16_t s = seqnum_++;
        if (seqnum_ == 0)
            seqnum_ = 1;
        return s;
    }

signals:
    // A ConMon message the device sends: channel type, class, vendor id (8 bytes), body.
    void messageSent(sim::SimDevice* device, uint16_t channelType, uint16_t messageClass,
                     const QByteArray& body);

private:
    void ignore(const QString& why);
    void reply(const QByteArray& body);

    DeviceDescription description_;
    uint16_t seqnum_ = 1;
    int accepted_ = 0;
    int ignored_ = 0;
    int dropped_ = 0;
    int pending_ = 0;
    QString lastIgnore_;
};

}  // namespace sim
