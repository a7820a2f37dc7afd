// The local ConMon server stand-in: serves the local protocol on UDP 127.0.0.1 to any number of
// clients (up to kMaxClients) and routes ConMon messages between them and the simulated devices.
#pragma once

#include "conmon/conmon_local_protocol.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QObject>
#include <QSet>
#include <QString>

class QUdpSocket;
class QTimer;

namespace sim {

class SimDevice;

class ConMonServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxClients = 64;

    struct Options {
        quint16 port = CONMON_LOCAL_DEFAULT_PORT;
        // Highest protocol version served; a client that asks for more is answered "Invalid
        // size" with this version, so it falls back (as with an older server).
        uint16_t protocolVersion = CONMON_LOCAL_VERSION_CURRENT;
        QString localName = QStringLiteral("Korvel-Host");
        QString domainName = QStringLiteral("local");
        // Deliver device messages as Named Channel Messages (the device's name travels with
        // each message) instead of Channel Messages preceded by a Subscriptions Changed
        // record that names the device.
        bool namedChannelMessages = false;
    };

    explicit ConMonServer(QObject* parent = nullptr);
    ~ConMonServer() override;

    bool listen(const Options& options, QString* error);
    quint16 port() const;

    void addDevice(SimDevice* device);
    void removeDevice(SimDevice* device);
    SimDevice* findDevice(const QString& name) const;

    void setLocalName(const QString& name);
    // The local network's link state, as reported in Connect responses; a change is sent to
    // every client as Networks Changed.
    void setLinkUp(bool up);
    QJsonArray clientsJson() const;
    int clientCount() const { return clients_.size(); }
    // One datagram as if it had arrived on the socket (what onReadyRead does with each).
    void receiveDatagram(const QByteArray& data, const QHostAddress& from, quint16 fromPort);

private:
    struct Client {
        QHostAddress address;
        quint16 port = 0;
        QString name;
        uint16_t vers = CONMON_LOCAL_VERSION_CURRENT;
        uint16_t keepalive = 0;
        qint64 lastSeen = 0;
        uint16_t eventSeqnum = 1;
        bool registered[CONMON_NUM_CHANNEL_TYPES][CONMON_NUM_CHANNEL_DIRECTIONS] = {};
        bool global[CONMON_NUM_CHANNEL_TYPES] = {};
        QSet<QString> subscribed[CONMON_NUM_CHANNEL_TYPES];  // device keys (lower case)
        QSet<QString> named;  // devices already named to this client by a subscription record
        bool remoteControlAllowed = true;
    };

    void onReadyRead();
    void onSweep();
    void handle(const uint8_t* msg, size_t len, const QHostAddress& from, quint16 fromPort);
    void handleConnect(const uint8_t* msg, size_t len, const conmon_local_header_t& h,
                       const QString& key, const QHostAddress& from, quint16 fromPort);
    void handleSend(Client& c, const uint8_t* msg, size_t len, const conmon_local_header_t& h,
                    bool answer);
    void handleSubscription(Client& c, const uint8_t* msg, size_t len,
                            const conmon_local_header_t& h, bool answer);
    void answer(const QHostAddress& to, quint16 port, uint16_t vers, uint16_t seqnum,
                uint16_t opcode, uint16_t status);
    void sendTo(const Client& c, const uint8_t* data, uint16_t size);
    void sendEvent(Client& c, const uint8_t* data, uint16_t size);
    void onDeviceMessage(SimDevice* device, uint16_t channelType, uint16_t messageClass,
                         const QByteArray& body);
    void deliver(Client& c, uint16_t channelType, uint16_t direction, const QString& sourceName,
                 SimDevice* sourceDevice, const uint8_t* message, size_t messageSize);
    bool nameDevice(Client& c, SimDevice* device, uint16_t channelType);
    conmon_subscription_record_t record(const QString& name, SimDevice* device,
                                        uint16_t channelType) const;
    void notifyDeviceChange(SimDevice* device, bool present);
    void fillConnectInfo(conmon_local_connect_info_t* info) const;
    static QString clientKey(const QHostAddress& a, quint16 port);

    Options options_;
    QUdpSocket* socket_ = nullptr;
    QTimer* sweep_ = nullptr;
    QHash<QString, Client> clients_;
    QHash<QString, SimDevice*> devices_;  // by lower-case name
    conmon_instance_id_t localId_{};
    uint16_t localSeqnum_ = 1;
    bool linkUp_ = true;
    uint8_t buf_[CONMON_LOCAL_BUFFER_SIZE];
    uint8_t message_[CONMON_MESSAGE_MAX_SIZE];
};

}  // namespace sim
