// Advertises simulated devices through avahi-daemon's static configuration: one service file per
// service in the services folder, and one line per host in the hosts file. The daemon loads them
// itself, so the simulator is not a D-Bus client per registration. Only for a daemon whose
// folders are private to us (the test network of scripts/netns-run): usable() tells.
//
// The daemon reloads service files it sees change (inotify) and everything on SIGHUP, keeping
// what did not change: a service file whose modification time is unchanged, a host line that is
// still there. So each service has a file of its own (rewriting one touches no other service),
// and the hosts file is never truncated under the daemon (see HostsFile in the .cpp file).
// Whether a service is established is learnt by browsing its type (one dns_sd browse per type),
// whether an address is, by querying it (a few queries at a time).
//
// The daemon's work to probe and announce what it loads grows with the square of what is new at
// once (500 new devices take it five times as long as 200), so at most a batch of devices is
// being established at a time and the rest wait their turn; a device's time-out starts when its
// turn comes.
#pragma once

#include "Advertiser.h"
#include "DeviceSpec.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>

#include <dns_sd.h>
#include <sys/types.h>

#include <memory>

class QSocketNotifier;
class QTimer;

namespace sim
{

struct FileAdvertiserHostQuery;

class FileAdvertiser : public AdvertiserBase
{
    Q_OBJECT
  public:
    struct Paths {
        QString servicesDir = QStringLiteral("/etc/avahi/services");
        QString hostsFile = QStringLiteral("/etc/avahi/hosts");
    };
    // True when the daemon's service folder and hosts file are mounts of this namespace's own
    // (so writing them publishes nothing on the host) and writable, and the daemon's process id
    // is known; why not otherwise.
    static bool usable(const Paths& paths, QString* why);

    explicit FileAdvertiser(const Paths& paths, QObject* parent = nullptr);
    ~FileAdvertiser() override;
    bool open(QString* error);

    void advertiseDevice(const DeviceSpec& device) override;
    void withdrawDevice(const QString& deviceKey) override;
    void advertiseService(const DeviceSpec& device, int index) override;
    void withdrawService(const DeviceSpec& device, int index) override;
    bool updateTxt(const DeviceSpec& device, int index, QString* error) override;
    bool pending(const QString& deviceKey) const override;
    QStringList deviceKeys() const override { return devices_.keys(); }

    // Seconds a device may take to be established before it counts as failed.
    void setTimeout(int seconds) { timeoutSeconds_ = seconds; }

  private:
    struct Service {
        QString file;
        QString name;
        QString type;
        bool established = false;
        bool stale = false; // our earlier advertisement of the name was still in the cache
        QElapsedTimer staleSince;
    };
    struct Device {
        bool queued = false; // waiting for its turn; spec holds what to advertise then
        DeviceSpec spec;
        QString name;
        QString host; // "<host>.local"
        QString address;
        int hostSlot = -1;
        bool hostEstablished = false;
        FileAdvertiserHostQuery* hostQuery = nullptr;
        QHash<int, Service> services;
        bool failed = false;
        QElapsedTimer since; // of the latest change still pending
    };
    struct Browser {
        FileAdvertiser* owner = nullptr;
        QString type;
        DNSServiceRef ref = nullptr;
        QSocketNotifier* notifier = nullptr;
        QSet<QString> visible;
    };
    class HostsFile;

    static void DNSSD_API browseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                      DNSServiceErrorType error, const char* name, const char* type,
                                      const char* domain, void* context);
    static void DNSSD_API queryReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                     DNSServiceErrorType error, const char* fullname,
                                     uint16_t rrtype, uint16_t rrclass, uint16_t rdlen,
                                     const void* rdata, uint32_t ttl, void* context);
    Browser* browser(const QString& type, QString* error);
    void onBrowse(Browser* b, bool add, const QString& name);
    bool writeService(const DeviceSpec& spec, int index, Service* s, QString* error);
    void startService(Device& d, const DeviceSpec& spec, int index);
    void startDevice(const QString& key, const DeviceSpec& spec);
    int establishing() const;
    void scheduleQueued();
    void startQueued();
    void removeService(Service& s);
    void startHostQueries();
    void stopHostQuery(Device& d);
    void onHostAnswer(const QString& key, const QByteArray& rdata);
    void scheduleReload();
    void reload();
    void checkDone(const QString& key);
    void checkTimeouts();
    void fail(const QString& key, const QString& error);

    Paths paths_;
    pid_t avahiPid_ = -1;
    std::unique_ptr<HostsFile> hosts_;
    QHash<QString, Device> devices_;
    QHash<QString, Browser*> browsers_; // by service type
    QSet<QString> ownNames_;            // "type/name" of every service file written this run
    QHash<QString, qint64> lastMtime_;  // by file name
    QTimer* timeoutTimer_ = nullptr;
    quint64 fileCounter_ = 0;
    int timeoutSeconds_ = 30;
    bool reloadScheduled_ = false;
    bool queuedScheduled_ = false;
    QStringList queue_; // keys of queued devices, in order
};

} // namespace sim
