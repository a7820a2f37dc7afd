// Boxes that answer the engine's frames in this process, each with a habit a test can set.
#ifndef KORVEL_TESTS_FAKEBOXES_H
#define KORVEL_TESTS_FAKEBOXES_H

#include "BoxApplyEngine.h"
#include "BoxCodec.h"

#include <QObject>
#include <QTimer>

#include <cstring>

// Stands in for one box inside the test process: it sees every frame the engine sends, acts only
// on frames for its own name (compared without case) and the vendor id it answers to, and answers
// ASK_INFO through the engine's status slot. A test sets the public flags and counters before
// starting a run and reads them afterwards.
class FakeBox : public QObject
{
    Q_OBJECT
  public:
    FakeBox(const QString& boxName, BoxApplyEngine* boxEngine) : name(boxName), engine(boxEngine)
    {
        // Seeds all four channels with default settings named "Input 1" to "Input 4", so a channel
        // the engine never wrote can be told apart from a written one.
        for (int c = 0; c < 4; ++c) {
            BoxChannelSettings s;
            s.name = QStringLiteral("Input %1").arg(c + 1);
            store[c] = toChannelInfo(c, s);
        }
        connect(boxEngine, &BoxApplyEngine::sendControlMessage, this, &FakeBox::onSend);
        // The connection is queued, so a reply reaches the engine only after the send that caused
        // it has returned, as it would over a network; immediate is the only path that skips the
        // queue.
        connect(this, &FakeBox::reply, boxEngine, &BoxApplyEngine::onStatusMessage,
                Qt::QueuedConnection);
    }

    BoxChannelSettings channel(int c) const
    {
        BoxChannelSettings s;
        fromChannelInfo(store[c], &s);
        return s;
    }

    QString name;
    ChannelInfo store[4];
    bool silent = false;    // never answers
    bool stubborn = false;  // takes no CONFIG_INFO
    int dropReplies = 0;    // replies to drop before answering again
    int loseConfigs = 0;    // CONFIG_INFO frames to lose before storing again
    int replyDelayMs = 0;   // answers this much later, with the values of when it was asked
    bool immediate = false; // answers from within the engine's send
    // configs and asks count frames as they arrive, before any loss, drop or silence is applied,
    // so tests can check how often the engine sent.
    int configs = 0;
    int asks = 0;

  private:
    BoxApplyEngine* engine;

  signals:
    void reply(QString deviceName, QString vendorId, QString body);

  private slots:
    void onSend(QString deviceName, QString vendorId, QByteArray data)
    {
        if (deviceName.compare(name, Qt::CaseInsensitive) != 0 ||
            vendorId != QLatin1String("Brenmoor"))
            return;
        const QByteArray p = unpackFrame(QString::fromLatin1(data));
        if (p.size() == kInfoPacketSize && uint8_t(p.at(0)) == BoxCode::CONFIG_INFO) {
            // Counted before loseConfigs is checked, so a lost frame still shows in configs.
            ++configs;
            if (loseConfigs > 0) {
                --loseConfigs;
                return;
            }
            ChannelInfo info;
            std::memcpy(&info, p.constData() + 3, sizeof info);
            // A stubborn box still counts the frame but keeps its store, and a channel index above
            // 3 is ignored rather than written out of bounds.
            if (!stubborn && info.channel < 4) {
                // Only these two fields are cleaned before storing; every other field is kept as
                // it was sent.
                info.flags &= 3;
                info.reserved = 0;
                store[info.channel] = info;
            }
        } else if (p.size() == kAskInfoPacketSize && uint8_t(p.at(0)) == BoxCode::ASK_INFO) {
            // Counted before the silent and dropReplies checks, so asks includes every resend the
            // engine made.
            ++asks;
            const int c = uint8_t(p.at(3));
            // A channel byte above 3 gets no answer at all, the same as a silent box.
            if (silent || c > 3)
                return;
            if (dropReplies > 0) {
                --dropReplies;
                return;
            }
            QByteArray packet;
            packet.append(char(BoxCode::REPLY_INFO)).append('\0').append(char(0x20));
            packet.append(reinterpret_cast<const char*>(&store[c]), sizeof(ChannelInfo));
            // The frame is packed here, so a delayed reply carries the store as it is now, even if
            // a CONFIG_INFO arrives while the timer runs.
            const QString frame = packFrame(packet);
            // Calls the engine's slot directly while the engine is still inside its own send.
            if (immediate)
                engine->onStatusMessage(name, QStringLiteral("Brenmoor"), frame);
            else if (replyDelayMs > 0)
                QTimer::singleShot(replyDelayMs, this, [this, frame] {
                    emit reply(name, QStringLiteral("Brenmoor"), frame);
                });
            else
                emit reply(name, QStringLiteral("Brenmoor"), frame);
        }
    }
};

#endif
