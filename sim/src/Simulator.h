// The simulated Dante network: the devices of a device file, their DNS-SD advertisements and
// the local ConMon server, driven at run time through text commands (see sim/README.md).
#pragma once

#include "ConMonServer.h"
#include "DeviceSpec.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>

#include <functional>

namespace sim {

class AdvertiserBase;
class SimDevice;

class Simulator : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool conmon = true;
        bool dnssd = true;
        // How: avahi-daemon's static service files and hosts file (only where they are private
        // to this network namespace), or a dns_sd registration per service and an avahi-publish
        // per address. Auto takes the files on the private test network (KORVEL_NETNS=1).
        enum class Publish { Auto, Files, DnsSd, Avahi };
        Publish publish = Publish::Auto;
        // Advertising is refused while the host has network interfaces besides loopback, so
        // that nothing simulated reaches a real network (address records cannot be bound to
        // one interface).
        ConMonServer::Options server;
    };

    explicit Simulator(QObject* parent = nullptr);
    ~Simulator() override;

    // Starts the server and advertises the devices; ready() follows once every advertisement
    // is established (at once without DNS-SD), startFailed() if one cannot be.
    bool start(const Options& options, const QList<DeviceSpec>& devices, QString* error);
    bool isReady() const { return ready_; }
    quint16 conmonPort() const;

    SimDevice* device(const QString& name) const;
    QStringList deviceNames() const;
    ConMonServer* server() const { return server_; }

    using Reply = std::function<void(const QString&)>;
    // Runs one command line; reply gets "OK[ <json>]" or "ERR <text>", perhaps later (commands
    // that advertise answer once the advertisement is established).
    void execute(const QString& line, const Reply& reply);

    // Splits a command line into words; double quotes group, backslash escapes.
    static QStringList splitWords(const QString& line);

signals:
    void ready();
    void startFailed(const QString& error);
    void quitRequested();

private:
    bool addDevices(const QList<DeviceSpec>& specs, QString* error);
    void removeDevice(SimDevice* device);
    QList<DeviceSpec> specs() const;
    void onEstablished(const QString& key);
    void onFailed(const QString& key, const QString& error);
    void waitFor(const QStringList& keys, const Reply& reply, const QString& okText);
    void settleWaiters();
    QJsonObject describe(SimDevice* device) const;

    struct Waiter {
        QStringList keys;
        Reply reply;
        QString okText;
    };

    Options options_;
    ConMonServer* server_ = nullptr;
    AdvertiserBase* advertiser_ = nullptr;
    QMap<QString, SimDevice*> devices_;  // by lower-case name, in name order
    QList<Waiter> waiters_;
    QMap<QString, QString> failures_;    // key -> error, until a waiter reports it
    bool ready_ = false;
    bool starting_ = false;
};

}  // namespace sim
