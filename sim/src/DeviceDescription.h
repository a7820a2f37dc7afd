// What a simulated device is: its names, address, Dante ids, advertised services and, for the
// maker's box, its channel settings. Read from the device file (JSON, see sim/README.md).
#pragma once

#include "BoxFrame.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <array>
#include <cstdint>

namespace sim {

// The DNS-SD service kinds a device can advertise.
enum class ServiceKind { Media, Channel, ConMon, SafeMode, UpgradeMode, Via };

struct ServiceKindInfo {
    ServiceKind kind;
    const char* key;       // name in the device file and in control commands: "arc", "cmc", ...
    const char* type;      // DNS-SD service type
    uint16_t defaultPort;
};
const QList<ServiceKindInfo>& serviceKinds();
const ServiceKindInfo* serviceKindByKey(const QString& key);
const ServiceKindInfo& serviceKindInfo(ServiceKind kind);

struct ServiceDescription {
    ServiceKind kind = ServiceKind::Media;
    QString channelName;  // Channel only: instance name is "<channelName>@<device name>"
    uint16_t port = 0;
    QList<QByteArray> txt;  // TXT strings in order ("key=value" or "key")
    bool advertised = true;

    // "arc", "cmc", ... or "chan:<channel name>" — how commands name the service.
    QString id() const;
    QString instanceName(const QString& deviceName) const;
};

// The maker's ids.
extern const char* const kMakerId;         // "Brenmoor"
extern const char* const kBoxModelId;      // "_0000000000000002"
extern const char* const kAmpModelId;      // "_0000000000000001"

struct DeviceDescription {
    QString name;
    QString host;            // without ".local"
    QString address;         // dotted IPv4 on loopback
    QByteArray deviceId;     // 8 bytes
    uint16_t process = 0;
    QString manufacturer;    // TXT text form ("Brenmoor", "_0102")
    QString model;
    QByteArray vendorId;     // 8 bytes, put in the head of what the device sends
    QList<ServiceDescription> services;
    bool box = false;
    std::array<ChannelInfo, kBoxChannels> channels;
    int replyDelayMs = 0;
    int dropReplies = 0;     // replies still to drop; -1 = all

    QString key() const { return name.toLower(); }
    QString deviceIdText() const;  // 16 upper-case hex digits
    QJsonObject toJson() const;    // summary for the control channel
};

// What devices already present hold, so that a new one does not clash with them.
struct DeviceIndex {
    QSet<QString> names;  // lower case
    QSet<QString> hosts;  // lower case
    QSet<QString> addresses;
    QSet<QByteArray> ids;
    void add(const DeviceDescription& d);
    static DeviceIndex of(const QList<DeviceDescription>& devices);
};

// Limits on what a device file or an "add" command may hold: a simulated network is a test
// fixture, and these bound the memory and time any one input can cost.
constexpr int kMaxDeviceJsonBytes = 16 << 20;
constexpr int kMaxDevices = 10000;
constexpr int kMaxJsonDepth = 64;
constexpr int kMaxReplyDelayMs = 600000;

// Checks what QJsonDocument does not, before it reads the text: no object repeats a key (a
// repeated key would silently win over the first, and Qt 5.15 leaks when the repeated value is
// an array or object), no raw control bytes, the nesting within kMaxJsonDepth and the text within
// kMaxDeviceJsonBytes. Syntax errors are left to the JSON parser.
bool checkJsonKeys(const QByteArray& json, QString* error);

// Reads one device object. `index` helps pick defaults (address, device id) that differ
// between devices; clashes with `taken` are refused.
bool parseDevice(const QJsonObject& o, int index, const DeviceIndex& taken, DeviceDescription* out,
                 QString* error);
bool parseDeviceFile(const QByteArray& json, QList<DeviceDescription>* out, QString* error);
// Parses a list of device objects as the file holds it (the "devices" array) or one object.
bool parseDeviceJson(const QByteArray& json, const QList<DeviceDescription>& taken,
                     QList<DeviceDescription>* out, QString* error);

// An 8-byte Dante id from its text form: "_" + up to 8 hex pairs, or up to 8 characters.
bool parseIdText(const QString& text, QByteArray* out);
// The TXT record bytes (length-prefixed strings).
QByteArray encodeTxt(const QList<QByteArray>& strings);

}  // namespace sim
