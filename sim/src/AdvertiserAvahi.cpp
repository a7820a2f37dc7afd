#include "AdvertiserAvahi.h"

#include "SimLog.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <net/if.h>

namespace sim
{

namespace
{

const QString kService = QStringLiteral("org.freedesktop.Avahi");
const QString kServer = QStringLiteral("org.freedesktop.Avahi.Server");
const QString kEntryGroup = QStringLiteral("org.freedesktop.Avahi.EntryGroup");

constexpr int kProtoInet = 0;
constexpr uint kPublishUnique = 1, kPublishNoProbe = 2;
constexpr quint16 kTypePtr = 12, kTypeSrv = 33, kTypeTxt = 16, kClassIn = 1;
constexpr uint kTtl = 4500, kTtlHost = 120; // the daemon's own defaults
// Calls in flight at once; the bus refuses more than a few thousand pending replies.
constexpr int kMaxInFlight = 256;
// Entry group states.
constexpr int kEstablished = 2, kCollision = 3, kFailure = 4;

// A domain name in wire form, from labels as they are.
QByteArray wireName(const QStringList& labels)
{
    QByteArray out;
    for (const QString& l : labels) {
        const QByteArray b = l.toUtf8().left(63);
        out.append(char(b.size()));
        out.append(b);
    }
    out.append('\0');
    return out;
}

// A label in the daemon's text form of names: "." and "\" escaped.
QString escapeLabel(const QString& label)
{
    QString out;
    for (const QChar c : label) {
        if (c == QLatin1Char('.') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

} // namespace

AdvertiserAvahi::AdvertiserAvahi(QObject* parent)
    : AdvertiserBase(parent), bus_(QDBusConnection::systemBus())
{
}

AdvertiserAvahi::~AdvertiserAvahi()
{
    // What is still queued is dropped; the groups the daemon has made are freed now, and those
    // still being made go when this client leaves the bus.
    waiting_.clear();
    for (const Group& g : qAsConst(groups_))
        if (!g.path.isEmpty())
            bus_.asyncCall(QDBusMessage::createMethodCall(kService, g.path, kEntryGroup,
                                                          QStringLiteral("Free")));
    bus_.disconnect(kService, QString(), kEntryGroup, QStringLiteral("StateChanged"), this,
                    SLOT(onStateChanged(QDBusMessage)));
}

bool AdvertiserAvahi::open(QString* error)
{
    loopback_ = int(if_nametoindex("lo"));
    if (loopback_ <= 0) {
        *error = QStringLiteral("no loopback interface");
        return false;
    }
    if (!bus_.isConnected()) {
        *error = QStringLiteral("no system bus: %1").arg(bus_.lastError().message());
        return false;
    }
    const QDBusMessage reply = bus_.call(QDBusMessage::createMethodCall(
        kService, QStringLiteral("/"), kServer, QStringLiteral("GetState")));
    if (reply.type() != QDBusMessage::ReplyMessage) {
        *error = QStringLiteral("avahi-daemon: %1").arg(reply.errorMessage());
        return false;
    }
    if (!bus_.connect(kService, QString(), kEntryGroup, QStringLiteral("StateChanged"), this,
                      SLOT(onStateChanged(QDBusMessage)))) {
        *error =
            QStringLiteral("cannot follow the entry groups: %1").arg(bus_.lastError().message());
        return false;
    }
    return true;
}

void AdvertiserAvahi::send(const QDBusMessage& message, Done done)
{
    waiting_.enqueue(qMakePair(message, done));
    sendQueued();
}

void AdvertiserAvahi::sendQueued()
{
    while (inFlight_ < kMaxInFlight && !waiting_.isEmpty()) {
        const QPair<QDBusMessage, Done> next = waiting_.dequeue();
        ++inFlight_;
        auto* w = new QDBusPendingCallWatcher(bus_.asyncCall(next.first), this);
        const Done done = next.second;
        connect(w, &QDBusPendingCallWatcher::finished, this,
                [this, done](QDBusPendingCallWatcher* call) {
                    call->deleteLater();
                    --inFlight_;
                    if (done)
                        done(call);
                    sendQueued();
                });
    }
}

bool AdvertiserAvahi::groupEstablished(quint64 id) const
{
    auto it = groups_.constFind(id);
    return it != groups_.constEnd() && it->established;
}

bool AdvertiserAvahi::pending(const QString& deviceKey) const
{
    auto it = devices_.constFind(deviceKey);
    if (it == devices_.constEnd() || it->failed)
        return false;
    if (it->address && !groupEstablished(it->address))
        return true;
    for (quint64 id : it->services)
        if (!groupEstablished(id))
            return true;
    return false;
}

quint64 AdvertiserAvahi::newGroup(const QString& key, const QList<Call>& calls)
{
    const quint64 id = nextId_++;
    Group& g = groups_[id];
    g.id = id;
    g.deviceKey = key;
    g.calls = calls;
    g.calls.append({QStringLiteral("Commit"), {}});
    send(QDBusMessage::createMethodCall(kService, QStringLiteral("/"), kServer,
                                        QStringLiteral("EntryGroupNew")),
         [this, id, key](QDBusPendingCallWatcher* call) {
             QDBusPendingReply<QDBusObjectPath> reply = *call;
             if (reply.isError()) {
                 groups_.remove(id);
                 fail(key, QStringLiteral("EntryGroupNew: %1").arg(reply.error().message()));
                 return;
             }
             onGroupMade(id, reply.value().path());
         });
    return id;
}

void AdvertiserAvahi::onGroupMade(quint64 id, const QString& path)
{
    auto it = groups_.find(id);
    if (it == groups_.end() || it->freed) {
        // Withdrawn before the daemon had made it.
        send(QDBusMessage::createMethodCall(kService, path, kEntryGroup, QStringLiteral("Free")));
        groups_.remove(id);
        return;
    }
    it->path = path;
    byPath_.insert(path, id);
    // Sent without waiting: the daemon handles one client's calls in order.
    for (const Call& c : it->calls)
        callGroup(*it, c);
    it->calls.clear();
}

void AdvertiserAvahi::callGroup(const Group& g, const Call& c)
{
    QDBusMessage m = QDBusMessage::createMethodCall(kService, g.path, kEntryGroup, c.method);
    m.setArguments(c.args);
    const QString key = g.deviceKey, method = c.method;
    send(m, [this, key, method](QDBusPendingCallWatcher* call) {
        if (!call->isError())
            return;
        // The daemon refuses a record whose name one of its other clients holds.
        if (call->error().name().endsWith(QLatin1String("CollisionError")))
            fail(key,
                 QStringLiteral("name conflict: a name of the device is taken on the network"));
        else
            fail(key, QStringLiteral("%1: %2").arg(method, call->error().message()));
    });
}

void AdvertiserAvahi::freeGroup(quint64 id)
{
    auto it = groups_.find(id);
    if (it == groups_.end())
        return;
    if (it->path.isEmpty()) {
        it->freed = true; // freed once the daemon has made it
        return;
    }
    // Withdraws its records with a goodbye.
    send(QDBusMessage::createMethodCall(kService, it->path, kEntryGroup, QStringLiteral("Free")));
    byPath_.remove(it->path);
    groups_.erase(it);
}

void AdvertiserAvahi::onStateChanged(const QDBusMessage& message)
{
    const quint64 id = byPath_.value(message.path(), 0);
    auto it = groups_.find(id);
    if (!id || it == groups_.end() || message.arguments().isEmpty())
        return;
    const int state = message.arguments().at(0).toInt();
    const QString key = it->deviceKey;
    if (state == kEstablished) {
        it->established = true;
        checkDone(key);
    } else if (state == kCollision) {
        fail(key, QStringLiteral("name conflict: a name of the device is taken on the network"));
    } else if (state == kFailure) {
        const QString why =
            message.arguments().size() > 1 ? message.arguments().at(1).toString() : QString();
        fail(key, QStringLiteral("avahi-daemon: %1").arg(why));
    }
}

void AdvertiserAvahi::advertiseDevice(const DeviceSpec& spec)
{
    const QString key = spec.key();
    withdrawDevice(key);
    Device& d = devices_[key];
    d.name = spec.name;
    // No probe, see the header; the reverse pointer as the daemon's hosts file has it.
    d.address = newGroup(key, {{QStringLiteral("AddAddress"),
                                {loopback_, kProtoInet, kPublishNoProbe,
                                 spec.host + QStringLiteral(".local"), spec.address}}});
    for (int i = 0; i < spec.services.size(); ++i)
        if (spec.services[i].advertised)
            startService(d, spec, i);
}

void AdvertiserAvahi::startService(Device& d, const DeviceSpec& spec, int index)
{
    const ServiceSpec& ss = spec.services[index];
    const QString instance = ss.instanceName(spec.name);
    const QString type = QLatin1String(serviceKindInfo(ss.kind).type); // "_netaudio-arc._udp"
    QStringList typeLabels = type.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    typeLabels << QStringLiteral("local");
    const QString typeName = typeLabels.join(QLatin1Char('.'));
    const QString owner = escapeLabel(instance) + QLatin1Char('.') + typeName;
    QByteArray srv(6, '\0');
    srv[4] = char(ss.port >> 8);
    srv[5] = char(ss.port & 0xff);
    srv.append(wireName({spec.host, QStringLiteral("local")}));
    QByteArray txt;
    for (const QByteArray& t : ss.txt) {
        txt.append(char(qMin(t.size(), 255)));
        txt.append(t.left(255));
    }
    if (txt.isEmpty())
        txt.append('\0'); // an empty TXT record is one empty string
    auto record = [&](uint flags, const QString& name, quint16 rrtype, uint ttl,
                      const QByteArray& rdata) {
        return Call{QStringLiteral("AddRecord"),
                    {loopback_, kProtoInet, flags, name, QVariant::fromValue(kClassIn),
                     QVariant::fromValue(rrtype), ttl, rdata}};
    };
    // The service's own records are unique (announced without probing, see the header); the
    // pointers to it and to its type are shared.
    const uint unique = kPublishUnique | kPublishNoProbe;
    const QList<Call> calls = {
        record(0, typeName, kTypePtr, kTtl, wireName(QStringList{instance} + typeLabels)),
        record(unique, owner, kTypeSrv, kTtlHost, srv),
        record(unique, owner, kTypeTxt, kTtl, txt),
    };
    // The pointer from the list of service types, once per type for the life of the advertiser:
    // the daemon compares every record of a name with every other, so a copy per service would
    // cost it the square of the services.
    if (!types_.contains(typeName)) {
        types_.insert(typeName);
        newGroup(QString(), {record(0, QStringLiteral("_services._dns-sd._udp.local"), kTypePtr,
                                    kTtl, wireName(typeLabels))});
    }
    freeGroup(d.services.take(index));
    d.services.insert(index, newGroup(spec.key(), calls));
}

void AdvertiserAvahi::withdrawDevice(const QString& key)
{
    auto it = devices_.find(key);
    if (it == devices_.end())
        return;
    for (quint64 id : it->services)
        freeGroup(id);
    freeGroup(it->address);
    devices_.erase(it);
}

void AdvertiserAvahi::advertiseService(const DeviceSpec& spec, int index)
{
    auto it = devices_.find(spec.key());
    if (it == devices_.end() || it->failed || it->services.contains(index))
        return;
    startService(*it, spec, index);
}

void AdvertiserAvahi::withdrawService(const DeviceSpec& spec, int index)
{
    auto it = devices_.find(spec.key());
    if (it == devices_.end() || !it->services.contains(index))
        return;
    freeGroup(it->services.take(index));
    checkDone(spec.key());
}

bool AdvertiserAvahi::updateTxt(const DeviceSpec& spec, int index, QString* error)
{
    auto it = devices_.find(spec.key());
    if (it == devices_.end() || !it->services.contains(index)) {
        *error = QStringLiteral("the service is not advertised");
        return false;
    }
    // Withdrawn and announced anew with the new TXT record, so browsers resolve it again; the
    // daemon handles the free before the new group's records, which would clash otherwise.
    startService(*it, spec, index);
    return true;
}

void AdvertiserAvahi::checkDone(const QString& key)
{
    auto it = devices_.find(key);
    if (it == devices_.end() || it->failed || pending(key))
        return;
    emit established(key);
}

void AdvertiserAvahi::fail(const QString& key, const QString& error)
{
    if (key.isEmpty()) {
        simLog(QStringLiteral("list of service types: %1").arg(error));
        return;
    }
    auto it = devices_.find(key);
    if (it == devices_.end() || it->failed)
        return;
    it->failed = true;
    simLog(QStringLiteral("%1: %2").arg(it->name, error));
    emit failed(key, error);
}

} // namespace sim
