// Advertises simulated devices over DNS-SD through the avahi-daemon: each service with the
// dns_sd interface (SRV to "<host>.local", TXT as given), and the host's address record with an
// avahi-publish child, since the compatibility library cannot register single records.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <dns_sd.h>
#include <sys/types.h>

class QSocketNotifier;

namespace sim {

struct DeviceSpec;
struct ServiceSpec;

class Advertiser : public QObject {
    Q_OBJECT
public:
    explicit Advertiser(QObject* parent = nullptr);
    ~Advertiser() override;

    // Starts the address record and every service marked advertised. done() follows once all
    // of them are established (or failed() on the first failure).
    void advertiseDevice(const DeviceSpec& device);
    // Withdraws everything of the device at once.
    void withdrawDevice(const QString& deviceKey);
    // One service, by its index in the device's service list.
    void advertiseService(const DeviceSpec& device, int index);
    void withdrawService(const DeviceSpec& device, int index);
    // Replaces the TXT record of an advertised service in place.
    bool updateTxt(const DeviceSpec& device, int index, QString* error);

    // True while something of the device is still being established.
    bool pending(const QString& deviceKey) const;
    int pendingDevices() const;

signals:
    void established(const QString& deviceKey);
    void failed(const QString& deviceKey, const QString& error);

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
    void startService(Device& d, const DeviceSpec& spec, int index);
    bool startAddress(Device& d, const DeviceSpec& spec, QString* error);
    void onAddressOutput(const QString& key);
    static void stopAddress(AddressPublisher* a);
    void stopRegistration(Registration* r);
    void checkDone(const QString& key);
    void fail(const QString& key, const QString& error);

    QHash<QString, Device> devices_;
};

}  // namespace sim
