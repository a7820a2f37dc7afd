// Discovery for the command line: the browse component and address look-ups driven from the
// Qt event loop of the calling thread (socket notifiers and one timer, no thread of its own).
#ifndef KORVELCTL_DISCOVERY_H
#define KORVELCTL_DISCOVERY_H

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

struct AvahiClient;
struct AvahiRecordBrowser;
class AvahiQtPoll;
struct db_browse;
struct dapi;
class QSocketNotifier;
class QTimer;

struct DeviceInfo {
    QString name;
    QString host;         // host name without ".local"
    QString ipv4;         // empty until known
    QString modelId;      // identifier text, "_0000000000000002" for the maker's box
    QString manufacturer; // identifier text, "Brenmoor" for the maker
    QString deviceId;     // "0x" and 16 hex digits, empty without ConMon
    QString services;     // "MEDIA|CONMON", ...

    bool isMaker() const;
    bool isBox() const;
    QString type() const; // "Dante AMP", "Dante Box" or "Dante Device"
    QJsonObject toJson() const;
    bool operator==(const DeviceInfo& o) const;
    bool operator!=(const DeviceInfo& o) const { return !(*this == o); }
};

class Discovery : public QObject
{
    Q_OBJECT
  public:
    explicit Discovery(QObject* parent = nullptr);
    ~Discovery() override;

    // Starts browsing. False when DNS-SD is not to be had (no avahi-daemon, typically), with
    // the reason in *error.
    bool start(QString* error);

    // Known devices in name order (letter case ignored).
    QVector<DeviceInfo> devices() const { return list; }
    // Nothing in flight: no service waiting to be resolved and no address look-up unanswered.
    bool settled() const;
    // The host's address look-up has answered or given up (or there is none).
    bool addressSettled(const QString& host) const;

    // Milliseconds an address look-up may take before the device counts as without address.
    static constexpr int kAddressTimeoutMs = 5000;

  signals:
    // The list or an address changed.
    void changed();

  private:
    struct AddressQuery;
    void pump();
    void rearm();
    void rebuild();
    void queryAddress(const QString& host);
    void endQuery(AddressQuery* q);
    void onAddress(AddressQuery* q, int event, const void* rdata, size_t size);
    void addressTimedOut();
    friend struct DiscoveryCallbacks;
    static void networkChanged(db_browse* browse);

    dapi* api = nullptr;
    db_browse* browse = nullptr;
    bool dirty = false;
    QHash<int, QSocketNotifier*> readers;
    QHash<int, QSocketNotifier*> writers;
    QTimer* timer = nullptr;
    QTimer* addressTimer = nullptr;
    QVector<DeviceInfo> list;
    QHash<QString, AddressQuery*> queries; // by lower-case host name
    std::unique_ptr<AvahiQtPoll> avahiPoll;
    AvahiClient* avahi = nullptr;
};

#endif
