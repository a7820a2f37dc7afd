/*
 * Runs a loopback UDP server that speaks the conmon_local protocol to local clients and exposes
 * the simulated devices to them. Clients are keyed by "address:port" and carry their negotiated
 * version, registrations, subscriptions and the set of devices already named to them. Every
 * datagram goes through handle, which reads and validates it, then dispatches by opcode. Device
 * messages arrive through onDeviceMessage and go out through deliver and sendEvent. buf_ is a
 * shared scratch buffer that each reply is built into and sent before the next one is written.
 * listen must succeed before anything that writes to socket_.
 */
#include "ConMonServer.h"

#include "SimDevice.h"
#include "SimLog.h"

#include <QDateTime>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

namespace sim {

namespace {

// Zero-fills dst and copies at most size-1 UTF-8 bytes, so the result is always NUL-terminated.
// With size 8, "abcdefghij" becomes "abcdefg".
void copyName(char* dst, size_t size, const QString& name)
{
    std::memset(dst, 0, size);
    const QByteArray b = name.toUtf8().left(int(size) - 1);
    std::memcpy(dst, b.constData(), size_t(b.size()));
}

}  // namespace

ConMonServer::ConMonServer(QObject* parent) : QObject(parent)
{
    // The local device the server runs on; distinct from every simulated device.
    static const uint8_t localDevice[8] = {0x4B, 0x4F, 0x52, 0x56, 0x45, 0x4C, 0x00, 0x01};
    // This fixed instance id is the source of messages sent by local clients and is reported in
    // the connect info.
    std::memcpy(localId_.device_id.data, localDevice, 8);
    localId_.process_id = 0;
}

ConMonServer::~ConMonServer() = default;

bool ConMonServer::listen(const Options& options, QString* error)
{
    options_ = options;
    if ((options_.protocolVersion >> 12) != 1 ||
        options_.protocolVersion > CONMON_LOCAL_VERSION_CURRENT) {
        *error = QStringLiteral("unsupported protocol version 0x%1")
                     .arg(options_.protocolVersion, 4, 16, QLatin1Char('0'));
        return false;
    }
    socket_ = new QUdpSocket(this);
    if (!socket_->bind(QHostAddress(QHostAddress::LocalHost), options_.port)) {
        *error = QStringLiteral("cannot bind 127.0.0.1:%1: %2")
                     .arg(options_.port)
                     .arg(socket_->errorString());
        return false;
    }
    connect(socket_, &QUdpSocket::readyRead, this, &ConMonServer::onReadyRead);
    sweep_ = new QTimer(this);
    connect(sweep_, &QTimer::timeout, this, &ConMonServer::onSweep);
    sweep_->start(5000);
    simLog(QStringLiteral("ConMon server on 127.0.0.1:%1, local device \"%2\", protocol 0x%3")
               .arg(port())
               .arg(options_.localName)
               .arg(options_.protocolVersion, 4, 16, QLatin1Char('0')));
    return true;
}

quint16 ConMonServer::port() const
{
    // Before listen, or when no socket exists, this reports 0.
    return socket_ ? socket_->localPort() : 0;
}

void ConMonServer::addDevice(SimDevice* device)
{
    // A device whose key is already present replaces the map entry. Clients then get a resolved
    // record for it.
    devices_.insert(device->description().key(), device);
    connect(device, &SimDevice::messageSent, this, &ConMonServer::onDeviceMessage);
    notifyDeviceChange(device, true);
}

void ConMonServer::removeDevice(SimDevice* device)
{
    // Removes only when this exact device is the one stored under its key. Removing a device that
    // a later one replaced leaves the newer one in place.
    if (devices_.value(device->description().key()) != device)
        return;
    devices_.remove(device->description().key());
    disconnect(device, nullptr, this, nullptr);
    notifyDeviceChange(device, false);
}

SimDevice* ConMonServer::findDevice(const QString& name) const
{
    // The name is lower-cased before lookup, so lookups match keys stored in lower case.
    return devices_.value(name.toLower(), nullptr);
}

void ConMonServer::setLocalName(const QString& name)
{
    options_.localName = name;
    for (Client& c : clients_) {
        uint16_t size = 0;
        // Each client gets the event encoded at its own negotiated version, and sendEvent stamps
        // that client's event sequence number.
        if (conmon_local_write_device_name_changed(buf_, sizeof buf_, c.vers, 0, name.toUtf8().constData(),
                                                   &size) == AUD_SUCCESS)
            sendEvent(c, buf_, size);
    }
}

void ConMonServer::setLinkUp(bool up)
{
    // Repeating the current state sends nothing.
    if (linkUp_ == up)
        return;
    linkUp_ = up;
    conmon_local_connect_info_t info;
    // The networks block is rebuilt so that its link flag reflects the new linkUp_.
    fillConnectInfo(&info);
    for (Client& c : clients_) {
        uint16_t size = 0;
        if (conmon_local_write_networks_changed(buf_, sizeof buf_, c.vers, 0, &info.networks, &size) ==
            AUD_SUCCESS)
            sendEvent(c, buf_, size);
    }
    simLog(QStringLiteral("network link %1").arg(up ? QStringLiteral("up") : QStringLiteral("down")));
}

QJsonArray ConMonServer::clientsJson() const
{
    QJsonArray out;
    for (const Client& c : clients_) {
        QJsonObject o;
        o[QStringLiteral("name")] = c.name;
        o[QStringLiteral("port")] = c.port;
        // Shows the version as four hex digits, so 0x1005 becomes "0x1005".
        o[QStringLiteral("vers")] = QStringLiteral("0x%1").arg(c.vers, 4, 16, QLatin1Char('0'));
        QJsonArray regs, globals, subs;
        for (int t = 0; t < CONMON_NUM_CHANNEL_TYPES; ++t) {
            for (int d = 0; d < CONMON_NUM_CHANNEL_DIRECTIONS; ++d)
                if (c.registered[t][d])
                    regs.append(QStringLiteral("%1/%2").arg(QLatin1String(conmon_channel_type_name(uint16_t(t))),
                                                          QLatin1String(conmon_channel_direction_name(uint16_t(d)))));
            if (c.global[t])
                globals.append(QLatin1String(conmon_channel_type_name(uint16_t(t))));
            for (const QString& n : c.subscribed[t])
                subs.append(QStringLiteral("%1/%2").arg(QLatin1String(conmon_channel_type_name(uint16_t(t))), n));
        }
        o[QStringLiteral("registered")] = regs;
        o[QStringLiteral("global")] = globals;
        o[QStringLiteral("subscribed")] = subs;
        out.append(o);
    }
    return out;
}

QString ConMonServer::clientKey(const QHostAddress& a, quint16 port)
{
    return a.toString() + QLatin1Char(':') + QString::number(port);
}

void ConMonServer::onReadyRead()
{
    // Drains every pending datagram in one pass, because a single readyRead can stand for several
    // of them.
    while (socket_->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket_->receiveDatagram();
        receiveDatagram(d.data(), d.senderAddress(), quint16(d.senderPort()));
    }
}

void ConMonServer::receiveDatagram(const QByteArray& data, const QHostAddress& from,
                                   quint16 fromPort)
{
    // Also lets datagrams be fed in without the socket, and they take the same path through
    // handle.
    handle(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()), from,
           fromPort);
}

void ConMonServer::onSweep()
{
    // Clients that announced a keepalive and then fell silent are gone.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = clients_.begin(); it != clients_.end();) {
        // keepalive is multiplied by 3000 ms, so a client allows three keepalive periods. With
        // keepalive 5, it is dropped after more than 15000 ms of silence. Clients with keepalive 0
        // are never swept.
        if (it->keepalive > 0 && now - it->lastSeen > qint64(it->keepalive) * 3000) {
            simLog(QStringLiteral("client \"%1\" (port %2) silent, dropped").arg(it->name).arg(it->port));
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
}

void ConMonServer::answer(const QHostAddress& to, quint16 port, uint16_t vers, uint16_t seqnum,
                          uint16_t opcode, uint16_t status)
{
    uint16_t size = 0;
    // If the response cannot be encoded, nothing is sent.
    if (conmon_local_write_response(buf_, sizeof buf_, vers, seqnum, opcode, status, &size) ==
        AUD_SUCCESS)
        socket_->writeDatagram(reinterpret_cast<const char*>(buf_), size, to, port);
}

void ConMonServer::sendTo(const Client& c, const uint8_t* data, uint16_t size)
{
    socket_->writeDatagram(reinterpret_cast<const char*>(data), size, c.address, c.port);
}

void ConMonServer::sendEvent(Client& c, const uint8_t* data, uint16_t size)
{
    // Events carry the server's own counter; clients do not match them to anything.
    conmon_local_set_seqnum(const_cast<uint8_t*>(data), c.eventSeqnum++);
    if (c.eventSeqnum == 0)
        c.eventSeqnum = 1;
    sendTo(c, data, size);
}

void ConMonServer::handle(const uint8_t* msg, size_t len, const QHostAddress& from, quint16 fromPort)
{
    conmon_local_header_t h;
    // Without a readable header there is no sequence number or opcode to answer with, so the
    // datagram is only logged.
    if (conmon_local_read_header(msg, len, &h) != AUD_SUCCESS) {
        simLog(QStringLiteral("dropped a datagram of %1 bytes from port %2").arg(len).arg(fromPort));
        return;
    }
    const uint16_t kind = h.status & CONMON_LOCAL_STATUS_MASK;
    const bool wantsAnswer = kind == CONMON_LOCAL_STATUS_REQUEST &&
                             (h.status & CONMON_LOCAL_STATUS_FLAGS_MASK) != CONMON_LOCAL_FLAG_NO_RESPONSE;
    // The reply version is worked out before validation so that invalid requests can still be
    // answered. A client at 0x1008 with the server at 0x1005 gets 0x1005. A client whose top
    // nibble is not 1 gets the server's version.
    const uint16_t replyVers = (h.vers >> 12) == 1 ? qMin(h.vers, options_.protocolVersion)
                                                   : options_.protocolVersion;
    const uint16_t valid = conmon_local_validate(msg, len);
    if (valid != CONMON_LOCAL_VALID) {
        simLog(QStringLiteral("invalid message (opcode 0x%1) from port %2: %3")
                   .arg(h.opcode, 4, 16, QLatin1Char('0'))
                   .arg(fromPort)
                   .arg(QLatin1String(conmon_local_status_name(valid))));
        if (wantsAnswer)
            answer(from, fromPort, replyVers, h.seqnum, h.opcode, valid);
        return;
    }
    if (kind != CONMON_LOCAL_STATUS_REQUEST) {
        simLog(QStringLiteral("ignored a %1 (opcode 0x%2) from port %3")
                   .arg(QLatin1String(conmon_local_status_name(h.status)))
                   .arg(h.opcode, 4, 16, QLatin1Char('0'))
                   .arg(fromPort));
        return;
    }
    const QString key = clientKey(from, fromPort);
    // Connect is handled before the client lookup because it is what creates the client entry.
    if (h.opcode == CONMON_LOCAL_OPCODE_CONNECT) {
        handleConnect(msg, len, h, key, from, fromPort);
        return;
    }
    auto it = clients_.find(key);
    if (it == clients_.end()) {
        // A Disconnect from an unknown port is dropped quietly. Any other opcode is refused with
        // Invalid State.
        if (h.opcode != CONMON_LOCAL_OPCODE_DISCONNECT) {
            simLog(QStringLiteral("%1 from unconnected port %2: Invalid State")
                       .arg(QLatin1String(conmon_local_opcode_name(h.opcode) ? conmon_local_opcode_name(h.opcode) : "request"))
                       .arg(fromPort));
            if (wantsAnswer)
                answer(from, fromPort, replyVers, h.seqnum, h.opcode, CONMON_LOCAL_STATUS_INVALID_STATE);
        }
        return;
    }
    Client& c = *it;
    // Every accepted request counts as activity for onSweep.
    c.lastSeen = QDateTime::currentMSecsSinceEpoch();
    auto respond = [&](uint16_t status) {
        if (wantsAnswer)
            answer(from, fromPort, replyVers, h.seqnum, h.opcode, status);
    };

    switch (h.opcode) {
    case CONMON_LOCAL_OPCODE_NULL:
    case CONMON_LOCAL_OPCODE_ENABLE_TX_METERING:
    case CONMON_LOCAL_OPCODE_DISABLE_TX_METERING:
        respond(CONMON_LOCAL_STATUS_RESPONSE);
        return;
    case CONMON_LOCAL_OPCODE_DISCONNECT:
        simLog(QStringLiteral("client \"%1\" (port %2) disconnected").arg(c.name).arg(c.port));
        clients_.erase(it);
        return;
    case CONMON_LOCAL_OPCODE_CLEAR_REMOTE:
        // Drops the per-device subscriptions and the named set. Global subscriptions and
        // registrations stay.
        for (auto& s : c.subscribed)
            s.clear();
        c.named.clear();
        return;
    case CONMON_LOCAL_OPCODE_SET_DANTE_DEVICE_NAME: {
        char name[CONMON_NAME_LENGTH];
        conmon_local_read_name(msg, len, name, sizeof name);
        // An empty name is refused, and the local name stays as it was.
        if (!name[0]) {
            respond(CONMON_LOCAL_STATUS_INVALID_DATA);
            return;
        }
        setLocalName(QString::fromUtf8(name));
        uint16_t size = 0;
        // The reply echoes the name and keeps the request's sequence number, so it goes through
        // sendTo rather than sendEvent.
        if (wantsAnswer &&
            conmon_local_write_device_name_message(buf_, sizeof buf_, replyVers, h.seqnum, h.opcode,
                                                   CONMON_LOCAL_STATUS_RESPONSE, name,
                                                   &size) == AUD_SUCCESS)
            sendTo(c, buf_, size);
        simLog(QStringLiteral("local device name set to \"%1\"").arg(QString::fromUtf8(name)));
        return;
    }
    case CONMON_LOCAL_OPCODE_SET_REMOTE_CONTROL_ALLOWED:
        c.remoteControlAllowed = conmon_local_get_u16(msg + 10) != 0;
        respond(CONMON_LOCAL_STATUS_RESPONSE);
        return;
    case CONMON_LOCAL_OPCODE_REGISTER:
    case CONMON_LOCAL_OPCODE_DEREGISTER: {
        conmon_local_registration_t r;
        conmon_local_read_registration(msg, len, &r);
        // Register sets the flag and Deregister clears it for that channel type and direction.
        c.registered[r.channel_type][r.direction] = h.opcode == CONMON_LOCAL_OPCODE_REGISTER;
        respond(CONMON_LOCAL_STATUS_RESPONSE);
        return;
    }
    case CONMON_LOCAL_OPCODE_SUBSCRIBE:
    case CONMON_LOCAL_OPCODE_UNSUBSCRIBE:
        handleSubscription(c, msg, len, h, wantsAnswer);
        return;
    case CONMON_LOCAL_OPCODE_SEND_MESSAGE:
        handleSend(c, msg, len, h, wantsAnswer);
        return;
    case CONMON_LOCAL_OPCODE_SEND_MESSAGE_TO_DDM:
        // There is no domain manager on this network.
        respond(CONMON_LOCAL_STATUS_NOT_SUPPORTED);
        return;
    default:
        respond(CONMON_LOCAL_STATUS_INVALID_OPCODE);
        return;
    }
}

void ConMonServer::fillConnectInfo(conmon_local_connect_info_t* info) const
{
    // Zeroing first leaves every field that is not set below at 0.
    std::memset(info, 0, sizeof *info);
    info->server_flags = CONMON_LOCAL_SERVER_FLAG_NO_RESPONSE;
    copyName(info->dante_device_name, sizeof info->dante_device_name, options_.localName);
    copyName(info->dns_domain_name, sizeof info->dns_domain_name, options_.domainName);
    info->instance_id = localId_;
    info->server_version.major = 1;
    info->server_version.minor = 5;
    info->server_version.revision = 3;
    info->server_version.build = 1;
    info->networks.num_networks = 1;
    conmon_network_t& n = info->networks.networks[0];
    const unsigned index = if_nametoindex("lo");
    n.interface_index = index ? index : 1;
    n.link_flags = linkUp_ ? 1 : 0;
    n.link_speed = 1000;
    n.address = htonl(INADDR_LOOPBACK);
    n.netmask = htonl(0xFF000000u);
}

void ConMonServer::handleConnect(const uint8_t* msg, size_t len, const conmon_local_header_t& h,
                                 const QString& key, const QHostAddress& from, quint16 fromPort)
{
    const bool wantsAnswer =
        (h.status & CONMON_LOCAL_STATUS_FLAGS_MASK) != CONMON_LOCAL_FLAG_NO_RESPONSE;
    conmon_local_connect_request_t req;
    conmon_local_read_connect_request(msg, len, &req);
    // A client newer than a server below CONMON_LOCAL_VERSION_KEEPALIVE is refused with Invalid
    // Size. The reply is at the server's own version.
    if (h.vers > options_.protocolVersion && options_.protocolVersion < CONMON_LOCAL_VERSION_KEEPALIVE) {
        // An older server: it cannot read the newer Connect and says so with its own version.
        simLog(QStringLiteral("Connect at 0x%1 from \"%2\" refused as Invalid size (server speaks 0x%3)")
                   .arg(h.vers, 4, 16, QLatin1Char('0'))
                   .arg(QString::fromUtf8(req.name))
                   .arg(options_.protocolVersion, 4, 16, QLatin1Char('0')));
        if (wantsAnswer)
            answer(from, fromPort, options_.protocolVersion, h.seqnum, h.opcode,
                   CONMON_LOCAL_STATUS_INVALID_SIZE);
        return;
    }
    // A new client beyond kMaxClients evicts the client with the oldest lastSeen. A reconnecting
    // key never evicts anyone.
    if (!clients_.contains(key) && clients_.size() >= kMaxClients) {
        // Make room by forgetting the client heard from least recently.
        auto oldest = clients_.begin();
        for (auto it = clients_.begin(); it != clients_.end(); ++it)
            if (it->lastSeen < oldest->lastSeen)
                oldest = it;
        simLog(QStringLiteral("too many clients, forgetting \"%1\" (port %2)").arg(oldest->name).arg(oldest->port));
        clients_.erase(oldest);
    }
    Client c;
    c.address = from;
    c.port = fromPort;
    c.name = QString::fromUtf8(req.name);
    c.vers = qMin(h.vers, options_.protocolVersion);
    c.keepalive = req.keepalive;
    c.lastSeen = QDateTime::currentMSecsSinceEpoch();
    // Assigning over an existing key wipes that client's registrations, subscriptions, named set
    // and event counter.
    Client& stored = clients_[key] = c;  // a second Connect starts afresh

    conmon_local_connect_info_t info;
    fillConnectInfo(&info);
    uint16_t size = 0;
    if (wantsAnswer &&
        conmon_local_write_connect_response(buf_, sizeof buf_, stored.vers, h.seqnum, &info, &size) ==
            AUD_SUCCESS) {
        // The status is overwritten with a plain response after encoding, so the reply goes out
        // marked as a response.
        conmon_local_set_status(buf_, CONMON_LOCAL_STATUS_RESPONSE);
        sendTo(stored, buf_, size);
    }
    simLog(QStringLiteral("client \"%1\" connected from port %2 at 0x%3 (%4 clients)")
               .arg(stored.name)
               .arg(fromPort)
               .arg(stored.vers, 4, 16, QLatin1Char('0'))
               .arg(clients_.size()));
}

conmon_subscription_record_t ConMonServer::record(const QString& name, SimDevice* device,
                                                  uint16_t channelType) const
{
    conmon_subscription_record_t r;
    std::memset(&r, 0, sizeof r);
    r.channel_type = channelType;
    // With a device, the record uses the device's own name and gives its instance id, unicast
    // status and connection mask 1. Without one, it keeps the requested name and is marked
    // unresolved.
    copyName(r.device_name, sizeof r.device_name, device ? device->name() : name);
    if (device) {
        r.flags = CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID;
        std::memcpy(r.instance_id.device_id.data, device->description().deviceId.constData(), 8);
        r.instance_id.process_id = device->description().process;
        r.status = CONMON_SUBSCRIPTION_STATUS_UNICAST;
        r.connection_mask = 1;
    } else {
        r.status = CONMON_SUBSCRIPTION_STATUS_UNRESOLVED;
    }
    return r;
}

void ConMonServer::handleSubscription(Client& c, const uint8_t* msg, size_t len,
                                      const conmon_local_header_t& h, bool wantsAnswer)
{
    conmon_local_subscription_t s;
    conmon_local_read_subscription(msg, len, &s);
    const QString name = QString::fromUtf8(s.device_name);
    const QString key = name.toLower();
    const uint16_t vers = qMin(h.vers, options_.protocolVersion);
    // An empty device name means all devices of that channel type. Unsubscribing with it clears
    // only the global flag, and per-device entries stay.
    if (h.opcode == CONMON_LOCAL_OPCODE_UNSUBSCRIBE) {
        if (name.isEmpty())
            c.global[s.channel_type] = false;
        else
            c.subscribed[s.channel_type].remove(key);
        if (wantsAnswer)
            answer(c.address, c.port, vers, h.seqnum, h.opcode, CONMON_LOCAL_STATUS_RESPONSE);
        return;
    }
    if (name.isEmpty()) {
        c.global[s.channel_type] = true;
        if (wantsAnswer)
            answer(c.address, c.port, vers, h.seqnum, h.opcode, CONMON_LOCAL_STATUS_RESPONSE);
        return;
    }
    // A subscription to one device: the answer lists it, resolved if it exists.
    c.subscribed[s.channel_type].insert(key);
    SimDevice* device = findDevice(name);
    if (device)
        c.named.insert(key);
    const conmon_subscription_record_t r = record(name, device, s.channel_type);
    uint16_t size = 0;
    if (wantsAnswer &&
        conmon_local_write_subscription_list(buf_, sizeof buf_, vers, h.seqnum, h.opcode,
                                             CONMON_LOCAL_STATUS_RESPONSE, CONMON_CHANNEL_DIRECTION_RX,
                                             &r, 1, &size) == AUD_SUCCESS)
        sendTo(c, buf_, size);
}

void ConMonServer::handleSend(Client& c, const uint8_t* msg, size_t len,
                              const conmon_local_header_t& h, bool wantsAnswer)
{
    conmon_local_send_message_t sm;
    conmon_local_read_send_message(msg, len, &sm);
    const uint16_t vers = qMin(h.vers, options_.protocolVersion);
    const uint16_t messageClass = conmon_message_head_get_message_class(sm.head);
    const QByteArray vendor(reinterpret_cast<const char*>(sm.head->vendor.data), CONMON_VENDOR_ID_LENGTH);
    const QByteArray body(reinterpret_cast<const char*>(sm.body), sm.body_size);

    // Control messages go to one named device only, and no client receives a copy.
    if (sm.channel_type == CONMON_CHANNEL_TYPE_CONTROL) {
        const QString target = QString::fromUtf8(sm.target_name);
        SimDevice* device = findDevice(target);
        if (!device) {
            simLog(QStringLiteral("control message from \"%1\" to unknown device \"%2\": Not Found")
                       .arg(c.name, target));
            if (wantsAnswer)
                answer(c.address, c.port, vers, h.seqnum, h.opcode, CONMON_LOCAL_STATUS_NOT_FOUND);
            return;
        }
        if (wantsAnswer)
            answer(c.address, c.port, vers, h.seqnum, h.opcode, CONMON_LOCAL_STATUS_RESPONSE);
        // The device may answer at once; the response above goes out first, as on a network.
        device->receiveControl(messageClass, vendor, body);
        return;
    }

    if (wantsAnswer)
        answer(c.address, c.port, vers, h.seqnum, h.opcode, CONMON_LOCAL_STATUS_RESPONSE);
    // A monitoring message of the local device: seen by the other local clients that asked
    // for it, as tx copies by those that registered for the local device's own messages, and
    // by the simulated devices when it is a broadcast.
    size_t size = 0;
    conmon_instance_id_t source = localId_;
    // The local monitoring message carries localId_ as its source and its own counter, which skips
    // 0 on wrap like the event counter.
    if (conmon_message_write(message_, sizeof message_, messageClass, localSeqnum_++, &source,
                             &sm.head->vendor, sm.body, sm.body_size, &size) != AUD_SUCCESS)
        return;
    if (localSeqnum_ == 0)
        localSeqnum_ = 1;
    const QString senderKey = clientKey(c.address, c.port);
    const QString localKey = options_.localName.toLower();
    const uint16_t type = sm.channel_type;
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        Client& other = *it;
        // The sender never gets an rx copy of its own message, but it still gets a tx copy if it
        // registered for tx.
        if (it.key() != senderKey) {
            // Status and metering follow subscriptions, matched against the lower-cased local
            // name. Other types follow rx registration.
            const bool subscribedType = type == CONMON_CHANNEL_TYPE_STATUS || type == CONMON_CHANNEL_TYPE_METERING;
            const bool wants = subscribedType
                                   ? (other.global[type] || other.subscribed[type].contains(localKey))
                                   : other.registered[type][CONMON_CHANNEL_DIRECTION_RX];
            if (wants)
                deliver(other, type, CONMON_CHANNEL_DIRECTION_RX, options_.localName, nullptr, message_, size);
        }
        if (other.registered[type][CONMON_CHANNEL_DIRECTION_TX])
            deliver(other, type, CONMON_CHANNEL_DIRECTION_TX, options_.localName, nullptr, message_, size);
    }
    if (type == CONMON_CHANNEL_TYPE_BROADCAST)
        for (SimDevice* d : devices_)
            d->receiveMonitoring(type, body);
}

// Sends the device's record once per client, as a subscriptions-changed event. If encoding fails
// it returns false and does not mark the device, so the next delivery tries again.
bool ConMonServer::nameDevice(Client& c, SimDevice* device, uint16_t channelType)
{
    const QString key = device->description().key();
    if (c.named.contains(key))
        return true;
    const conmon_subscription_record_t r = record(device->name(), device, channelType);
    uint16_t size = 0;
    if (conmon_local_write_subscription_list(buf_, sizeof buf_, c.vers, 0,
                                             CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED,
                                             CONMON_LOCAL_STATUS_EVENT, CONMON_CHANNEL_DIRECTION_RX,
                                             &r, 1, &size) != AUD_SUCCESS)
        return false;
    sendEvent(c, buf_, size);
    c.named.insert(key);
    return true;
}

void ConMonServer::deliver(Client& c, uint16_t channelType, uint16_t direction,
                           const QString& sourceName, SimDevice* sourceDevice,
                           const uint8_t* message, size_t messageSize)
{
    uint16_t size = 0;
    aud_error_t e;
    // The named format carries the source name in every message. The plain format relies on the
    // client already holding the device's record. Local-client messages pass no device, so no
    // record is sent for them.
    if (options_.namedChannelMessages) {
        e = conmon_local_write_named_channel_message(buf_, sizeof buf_, c.vers, 0, channelType,
                                                     direction, sourceName.toUtf8().constData(),
                                                     message, messageSize, &size);
    } else {
        // The client learns a device's name from its subscription records, so it gets the
        // device's record before the first message from it.
        if (sourceDevice)
            nameDevice(c, sourceDevice, channelType);
        // Sequence number 0 here is a placeholder, because sendEvent overwrites it with the
        // client's event counter.
        e = conmon_local_write_channel_message(buf_, sizeof buf_, c.vers, 0, channelType,
                                               direction, 0, message, messageSize, &size);
    }
    if (e == AUD_SUCCESS)
        sendEvent(c, buf_, size);
}

void ConMonServer::onDeviceMessage(SimDevice* device, uint16_t channelType, uint16_t messageClass,
                                   const QByteArray& body)
{
    const DeviceDescription& description = device->description();
    conmon_instance_id_t source;
    std::memcpy(source.device_id.data, description.deviceId.constData(), 8);
    source.process_id = description.process;
    conmon_vendor_id_t vendor;
    std::memcpy(vendor.data, description.vendorId.constData(), 8);
    size_t size = 0;
    const uint16_t seqnum = device->takeSeqnum();
    // The body length is capped at 0xFFFF before encoding. A message that does not fit message_ is
    // logged and reaches no client.
    if (conmon_message_write(message_, sizeof message_, messageClass, seqnum, &source, &vendor,
                             body.constData(), uint16_t(qMin(body.size(), 0xFFFF)), &size) != AUD_SUCCESS) {
        simLog(QStringLiteral("%1: message of %2 bytes too long, not sent").arg(description.name).arg(body.size()));
        return;
    }
    const QString key = description.key();
    int receivers = 0;
    for (Client& c : clients_) {
        const bool subscribedType = channelType == CONMON_CHANNEL_TYPE_STATUS ||
                                    channelType == CONMON_CHANNEL_TYPE_METERING;
        const bool wants = subscribedType
                               ? (c.global[channelType] || c.subscribed[channelType].contains(key))
                               : (channelType < CONMON_NUM_CHANNEL_TYPES &&
                                  c.registered[channelType][CONMON_CHANNEL_DIRECTION_RX]);
        if (!wants)
            continue;
        // message_ is shared, so every client receives the same encoded message, with its own
        // header and event number.
        deliver(c, channelType, CONMON_CHANNEL_DIRECTION_RX, description.name, device, message_, size);
        ++receivers;
    }
    simLog(QStringLiteral("%1: sent %2 message seqnum %3 (%4 bytes) to %5 client(s)")
               .arg(description.name)
               .arg(QLatin1String(conmon_channel_type_name(channelType)))
               .arg(seqnum)
               .arg(body.size())
               .arg(receivers));
}

void ConMonServer::notifyDeviceChange(SimDevice* device, bool present)
{
    const QString key = device->description().key();
    for (Client& c : clients_) {
        QList<uint16_t> types;
        // Collects every channel type this client subscribed to the device under.
        for (int t = 0; t < CONMON_NUM_CHANNEL_TYPES; ++t)
            if (c.subscribed[t].contains(key))
                types.append(uint16_t(t));
        // A client that only learned the device through nameDevice still gets its change, reported
        // as a status record.
        if (types.isEmpty() && c.named.contains(key))
            types.append(CONMON_CHANNEL_TYPE_STATUS);
        for (uint16_t t : types) {
            // A removed device is reported with an unresolved record that carries only its name.
            conmon_subscription_record_t r = record(device->name(), present ? device : nullptr, t);
            uint16_t size = 0;
            if (conmon_local_write_subscription_list(buf_, sizeof buf_, c.vers, 0,
                                                     CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED,
                                                     CONMON_LOCAL_STATUS_EVENT,
                                                     CONMON_CHANNEL_DIRECTION_RX, &r, 1, &size) == AUD_SUCCESS)
                sendEvent(c, buf_, size);
        }
        // On arrival the device counts as named once a record was sent. On removal it is
        // forgotten, so a returning device is named again.
        if (present && !types.isEmpty())
            c.named.insert(key);
        else if (!present)
            c.named.remove(key);
    }
}

}  // namespace sim
