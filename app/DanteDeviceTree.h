// DanteDeviceTree: the device tree of the browsing thread (Device/#Num, Device/<i>/...) kept up
// to date entry by entry. DanteDeviceRecord is a plain copy of what the tree shows of one device
// record of the browse component, so that an unchanged device is recognised by comparing two
// records instead of rendering its texts again.
#ifndef KORVEL_DANTEDEVICETREE_H
#define KORVEL_DANTEDEVICETREE_H

#include "PaMap.h"
#include "dante/db_browse.h"

#include <QString>
#include <QVector>

struct DanteDeviceRecord
{
    // All bytes zero, then what the tree shows of `device` (fields of absent kinds stay zero).
    static DanteDeviceRecord fromDevice(const db_browse_device_t* device, unsigned networks,
                                        bool includesLocalHost);
    // Byte for byte: fromDevice() leaves no byte unset, padding included.
    bool operator==(const DanteDeviceRecord& other) const;
    bool operator!=(const DanteDeviceRecord& other) const { return !(*this == other); }

    char name[DB_BROWSE_NAME_LEN];
    char defaultName[DB_BROWSE_NAME_LEN];
    db_browse_types_t types;
    db_browse_types_t networkTypes[DB_BROWSE_MAX_NETWORKS];
    db_browse_types_t localHostTypes;
    unsigned networks;
    bool includesLocalHost;
    db_browse_version_t routerVersion;
    db_browse_version_t arcpVersion;
    db_browse_version_t arcpMinVersion;
    char routerInfo[DB_BROWSE_ROUTER_INFO_LEN];
    uint16_t safeModeVersion;
    uint16_t upgradeModeVersion;
    db_browse_instance_id_t conmonInstanceId;
    bool hasVendorId;
    db_browse_id64_t vendorId;
    uint32_t vendorBroadcastAddress;
    bool hasManufacturerId; // ConMon's id when it has one, else the media service's
    db_browse_id64_t manufacturerId;
    bool hasModelId;
    db_browse_id64_t modelId;
    db_browse_version_t viaMinVersion;
    db_browse_version_t viaCurrVersion;
    uint16_t viaPort;
};

class DanteDeviceTree
{
public:
    // The entries of Device/<i>, in the tree's order; Interface/<n> for each possible network.
    enum Field {
        Name, DefaultName, RawType, Type, InterfaceCount, Interface0, Interface1, LocalHostType,
        MediaRouterVersion, MediaArcpVersion, MediaArcpMinVersion, MediaRouterInfo,
        SafeModeVersion, UpgradeModeVersion,
        ConMonInstanceId, ConMonDeviceId, ConMonVendorId, ConMonVendorBroadcastAddress,
        ManufacturerId, ModelId,
        ViaMinVersion, ViaCurrVersion, ViaPort,
        FieldCount
    };
    // Key of a field below Device/<i>/.
    static QString fieldKey(Field field);
    // The value of every field; an empty text means the key is absent.
    static QVector<QString> fieldValues(const DanteDeviceRecord& record);

    // Brings the tree below `root` to `devices` in this order, writing only the entries that
    // differ from what the previous call wrote, all under one hold of the store's lock (a reader
    // never sees half an update). `root` must hold what the previous call left there (the first
    // call expects an empty tree). Returns whether any entry was written.
    bool update(PaMapRef root, const QVector<DanteDeviceRecord>& devices);

    // Entries written by the calls so far, for measuring.
    quint64 entriesWritten() const { return m_entriesWritten; }

private:
    struct Written {
        DanteDeviceRecord record;
        QVector<QString> values;
    };

    QVector<Written> m_written;
    bool m_countWritten = false;
    quint64 m_entriesWritten = 0;
};

// The records of a network of the browse component, in its order.
QVector<DanteDeviceRecord> danteDeviceRecords(const db_browse_network_t* network);

#endif
