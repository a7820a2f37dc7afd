// Advertises simulated devices through avahi-daemon's own D-Bus interface: one connection to the
// daemon for everything, one entry group per service and one for the device's address record, so
// a service comes and goes (and changes its TXT record) without touching the others. The entry
// groups say themselves when they are established; nothing has to be browsed back. The calls are
// made asynchronously, many in flight at once: Avahi's client library waits for each reply, and
// a thousand devices take some fifteen thousand calls, which on a busy machine is most of a
// minute spent waiting.
//
// Records are announced without probing. Probing is a query for every name of every entry, which
// the daemon answers by walking all its records, so establishing n devices costs it n squared;
// the simulator makes its names unique itself (DeviceIndex), and a clash with another responder
// is still seen (the group reports a collision).
#pragma once

#include "Advertiser.h"
#include "DeviceSpec.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QQueue>
#include <QSet>
#include <QString>

#include <functional>

class QDBusPendingCallWatcher;

namespace sim
{

class AdvertiserAvahi : public AdvertiserBase
{
    Q_OBJECT
  public:
    explicit AdvertiserAvahi(QObject* parent = nullptr);
    ~AdvertiserAvahi() override;
    // Connects to the daemon; false (and why) when it is not there.
    bool open(QString* error);

    void advertiseDevice(const DeviceSpec& device) override;
    void withdrawDevice(const QString& deviceKey) override;
    void advertiseService(const DeviceSpec& device, int index) override;
    void withdrawService(const DeviceSpec& device, int index) override;
    bool updateTxt(const DeviceSpec& device, int index, QString* error) override;
    bool pending(const QString& deviceKey) const override;
    QStringList deviceKeys() const override { return devices_.keys(); }

  private slots:
    void onStateChanged(const QDBusMessage& message);

  private:
    // What an entry group is to hold: calls on it, in order, then Commit.
    struct Call {
        QString method;
        QVariantList args;
    };
    struct Group {
        quint64 id = 0;
        QString deviceKey;
        QString path; // empty until the daemon has made the group
        bool freed = false;
        bool established = false;
        QList<Call> calls;
    };
    struct Device {
        QString name;
        quint64 address = 0;
        QHash<int, quint64> services; // group ids by service index
        bool failed = false;
    };

    using Done = std::function<void(QDBusPendingCallWatcher*)>;
    // Every call goes through here: in order, and no more in flight than the bus allows.
    void send(const QDBusMessage& message, Done done = nullptr);
    void sendQueued();
    quint64 newGroup(const QString& key, const QList<Call>& calls);
    void freeGroup(quint64 id);
    void onGroupMade(quint64 id, const QString& path);
    void callGroup(const Group& g, const Call& c);
    void startService(Device& d, const DeviceSpec& spec, int index);

    bool groupEstablished(quint64 id) const;
    void checkDone(const QString& key);
    void fail(const QString& key, const QString& error);

    QDBusConnection bus_;
    QQueue<QPair<QDBusMessage, Done>> waiting_;
    int inFlight_ = 0;
    int loopback_ = 0;
    quint64 nextId_ = 1;
    QHash<quint64, Group> groups_;
    QHash<QString, quint64> byPath_;
    QHash<QString, Device> devices_;
    QSet<QString> types_; // service types in the list of types
};

} // namespace sim
