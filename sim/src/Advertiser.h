// Advertises simulated devices over DNS-SD through the avahi-daemon. AdvertiserBase is what the
// simulator drives; Advertiser registers each service with the dns_sd interface (SRV to
// "<host>.local", TXT as given) and the host's address record with an avahi-publish child, since
// the compatibility library cannot register single records. Each registration is a D-Bus client
// of the daemon, so at a few hundred devices every other client of the daemon slows down; on the
// private test network FileAdvertiser (FileAdvertiser.h) is used instead.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <dns_sd.h>
#include <sys/types.h>

class QSocketNotifier;

namespace sim {

struct DeviceDescription;
struct ServiceDescription;

class AdvertiserBase : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Starts the address record and every service marked advertised. established() follows
    // once all of them are (or failed() on the first failure).
    virtual void advertiseDevice(const DeviceDescription& device) = 0;
    // Withdraws everything of the device at once.
    virtual void withdrawDevice(const QString& deviceKey) = 0;
    // One service, by its index in the device's service list.
    virtual void advertiseService(const DeviceDescription& device, int index) = 0;
    virtual void withdrawService(const DeviceDescription& device, int index) = 0;
    // Replaces the TXT record of an advertised service.
    virtual bool updateTxt(const DeviceDescription& device, int index, QString* error) = 0;

    // True while something of the device is still being established.
    virtual bool pending(const QString& deviceKey) const = 0;
    int pendingDevices() const;
    virtual QStringList deviceKeys() const = 0;

signals:
    void established(const QString& deviceKey);
    void failed(const QString& deviceKey, const QString& error);
};

class Advertiser : public AdvertiserBase {
    Q_OBJECT
public:
    explicit Advertiser(QObject* parent = nullptr);
    ~Advertiser() override;

    void advertiseDevice(const DeviceDescription& device) override;
    void withdrawDevice(const QString& deviceKey) override;
    void advertiseService(const DeviceDescription& device, int index) override;
    void withdrawService(const DeviceDescription& device, int index) override;
    bool updateTxt(const DeviceDescription& device, int index, QString* error) override;
    bool pending(const QString& deviceKey) const override;
    QStringList deviceKeys() const override { return devices_.keys(); }

private:
    struct Registration {
        Advertiser* owner = nullptr;
        QString deviceKey;
        QString label;
        DNSServiceRef ref = nullptr;
        QSocketNotifier* notifier = nullptr;
        bool established = false;
    };
    // An avahi-publish child that holds one address record while it runs.
    struct AddressPublisher {
        pid_t pid = -1;
        int fd = -1;  // its merged standard output and error
        QSocketNotifier* notifier = nullptr;
        QByteArray output;
        bool established = false;
    };
    struct Device {
        QString name;
        AddressPublisher* address = nullptr;
        QHash<int, Registration*> services;
        bool failed = false;
    };

    static void DNSSD_API registerReply(DNSServiceRef ref, DNSServiceFlags flags,
                                        DNSServiceErrorType error, const char* name,
                                        const char* type, const char* domain, void* context);
    void startService(Device& d, const DeviceDescription& description, int index);
    bool startAddress(Device& d, const DeviceDescription& description, QString* error);
    void onAddressOutput(const QString& key);
    static void stopAddress(AddressPublisher* a);
    void stopRegistration(Registration* r);
    void checkDone(const QString& key);
    void fail(const QString& key, const QString& error);

    QHash<QString, Device> devices_;
};

}  // namespace sim
