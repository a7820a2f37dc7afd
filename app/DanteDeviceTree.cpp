/*
 * Copies the Dante browse library's device list into flat records and mirrors them into the store
 * under Device/<index>/<key>. Each DanteDeviceRecord is a zero-filled, fixed-size copy of one
 * device, so two records compare byte for byte, and fieldValues renders one into a text per Field.
 * DanteDeviceTree::update keeps the records and texts it last wrote in m_written; each call writes
 * only entries whose text changed, removes those of devices that are gone, updates Device/#Num,
 * and hands all of it to the store in one setEntries call.
 */
#include "DanteDeviceTree.h"

#include "DanteTextForms.h"

#include <QHash>

#include <cstring>

using namespace DanteTextForms;

namespace {

// The Interface0 and Interface1 fields give one field per network, so the library's maximum must
// stay at two.
static_assert(DB_BROWSE_MAX_NETWORKS == 2, "the tree has a field for each network");

void copyName(char* to, size_t size, const char* from)
{
    // Copying at most size - 1 bytes keeps the last byte zero, so the name is always terminated; a
    // longer name is cut short and a null source leaves it empty.
    if (from)
        std::strncpy(to, from, size - 1); // the rest of `to` is already zero
}

void copyVersion(db_browse_version_t& to, const db_browse_version_t* from)
{
    if (from)
        to = *from;
}

// ConMon's id when it advertises one, else the media service's.
void takeId(const db_browse_id64_t* conmon, const db_browse_id64_t* media, bool& has, db_browse_id64_t& id)
{
    // For example, a device with both ids takes ConMon's; one with neither gets has false and
    // leaves id untouched.
    const db_browse_id64_t* chosen = conmon ? conmon : media;
    has = chosen != nullptr;
    if (chosen)
        id = *chosen;
}

QString devicePrefix(int index)
{
    // For example, index 3 gives "Device/3/".
    return QStringLiteral("Device/") + QString::number(index) + QLatin1Char('/');
}

} // namespace

DanteDeviceRecord DanteDeviceRecord::fromDevice(const db_browse_device_t* d, unsigned networks,
                                                bool includesLocalHost)
{
    DanteDeviceRecord r;
    // Zeroing everything, padding included, lets operator== compare bytes; fields that do not
    // apply to the device's types stay zero.
    std::memset(&r, 0, sizeof r);
    copyName(r.name, sizeof r.name, db_browse_device_get_name(d));
    copyName(r.defaultName, sizeof r.defaultName, db_browse_device_get_default_name(d));
    r.types = db_browse_device_get_types(d);
    // At most two networks are kept: a device reporting three stores two, and only their types are
    // read.
    r.networks = networks < DB_BROWSE_MAX_NETWORKS ? networks : DB_BROWSE_MAX_NETWORKS;
    for (unsigned n = 0; n < r.networks; ++n)
        r.networkTypes[n] = db_browse_device_get_network_types(d, n);
    r.includesLocalHost = includesLocalHost;
    if (includesLocalHost)
        r.localHostTypes = db_browse_device_get_local_host_types(d);
    if (r.types & DB_BROWSE_TYPE_MEDIA) {
        copyVersion(r.routerVersion, db_browse_device_get_router_version(d));
        copyVersion(r.arcpVersion, db_browse_device_get_arcp_version(d));
        copyVersion(r.arcpMinVersion, db_browse_device_get_arcp_min_version(d));
        copyName(r.routerInfo, sizeof r.routerInfo, db_browse_device_get_router_info(d));
    }
    if (r.types & DB_BROWSE_TYPE_SAFE_MODE)
        r.safeModeVersion = db_browse_device_get_safe_mode_version(d);
    if (r.types & DB_BROWSE_TYPE_UPGRADE_MODE)
        r.upgradeModeVersion = db_browse_device_get_upgrade_mode_version(d);
    if (r.types & DB_BROWSE_TYPE_CONMON) {
        if (const db_browse_instance_id_t* instance = db_browse_device_get_conmon_instance_id(d))
            r.conmonInstanceId = *instance;
        if (const db_browse_id64_t* vendor = db_browse_device_get_vendor_id(d)) {
            r.hasVendorId = true;
            r.vendorId = *vendor;
        }
        r.vendorBroadcastAddress = db_browse_device_get_vendor_broadcast_address(d);
    }
    if (r.types & (DB_BROWSE_TYPE_MEDIA | DB_BROWSE_TYPE_CONMON)) {
        takeId(db_browse_device_get_conmon_manufacturer_id(d), db_browse_device_get_media_manufacturer_id(d),
               r.hasManufacturerId, r.manufacturerId);
        takeId(db_browse_device_get_conmon_model_id(d), db_browse_device_get_media_model_id(d), r.hasModelId,
               r.modelId);
    }
    if (r.types & DB_BROWSE_TYPE_VIA) {
        copyVersion(r.viaMinVersion, db_browse_device_get_via_min_version(d));
        copyVersion(r.viaCurrVersion, db_browse_device_get_via_curr_version(d));
        r.viaPort = db_browse_device_get_via_port(d);
    }
    return r;
}

bool DanteDeviceRecord::operator==(const DanteDeviceRecord& other) const
{
    // Byte comparison, padding included; records made by fromDevice start zero-filled, so equal
    // fields give equal bytes.
    return std::memcmp(this, &other, sizeof *this) == 0;
}

QString DanteDeviceTree::fieldKey(Field field)
{
    // The order must follow the Field enum, with exactly FieldCount keys, since keys[field] is
    // looked up by its value.
    static const QString keys[FieldCount] = {
        QStringLiteral("Name"), QStringLiteral("DefaultName"), QStringLiteral("RawType"),
        QStringLiteral("Type"), QStringLiteral("Interface/#Num"), QStringLiteral("Interface/0"),
        QStringLiteral("Interface/1"), QStringLiteral("LocalHostType"),
        QStringLiteral("Media/RouterVersion"), QStringLiteral("Media/ArcpVersion"),
        QStringLiteral("Media/ArcpMinVersion"), QStringLiteral("Media/RouterInfo"),
        QStringLiteral("SafeMode/Version"), QStringLiteral("UpgradeMode/Version"),
        QStringLiteral("ConMon/InstanceID"), QStringLiteral("ConMon/DeviceID"),
        QStringLiteral("ConMon/VendorID"), QStringLiteral("ConMon/VendorBroadcastAddress"),
        QStringLiteral("ManufacturerID"), QStringLiteral("ModelID"),
        QStringLiteral("Via/MinVersion"), QStringLiteral("Via/CurrVersion"), QStringLiteral("Via/Port"),
    };
    return keys[field];
}

QVector<QString> DanteDeviceTree::fieldValues(const DanteDeviceRecord& r)
{
    // Fields that do not apply stay empty; update writes an empty text as the removal of that
    // entry.
    QVector<QString> v(FieldCount);
    v[Name] = QString::fromUtf8(r.name);
    v[DefaultName] = QString::fromUtf8(r.defaultName);
    v[RawType] = QString::number(r.types);
    v[Type] = typeText(r.types);
    v[InterfaceCount] = QString::number(r.networks);
    for (unsigned n = 0; n < r.networks; ++n)
        v[Interface0 + int(n)] = typeText(r.networkTypes[n]);
    if (r.includesLocalHost)
        v[LocalHostType] = typeText(r.localHostTypes);
    if (r.types & DB_BROWSE_TYPE_MEDIA) {
        v[MediaRouterVersion] = versionText(r.routerVersion);
        v[MediaArcpVersion] = versionText(r.arcpVersion);
        v[MediaArcpMinVersion] = versionText(r.arcpMinVersion);
        v[MediaRouterInfo] = QString::fromUtf8(r.routerInfo);
    }
    if (r.types & DB_BROWSE_TYPE_SAFE_MODE)
        v[SafeModeVersion] = QString::number(r.safeModeVersion);
    if (r.types & DB_BROWSE_TYPE_UPGRADE_MODE)
        v[UpgradeModeVersion] = QString::number(r.upgradeModeVersion);
    if (r.types & DB_BROWSE_TYPE_CONMON) {
        v[ConMonInstanceId] = instanceIdText(r.conmonInstanceId);
        v[ConMonDeviceId] = deviceIdText(r.conmonInstanceId.device_id);
        if (r.hasVendorId)
            v[ConMonVendorId] = vendorIdText(r.vendorId);
        // An address of zero is taken as not advertised and leaves the entry empty.
        if (r.vendorBroadcastAddress)
            v[ConMonVendorBroadcastAddress] = addressText(r.vendorBroadcastAddress);
    }
    if (r.hasManufacturerId)
        v[ManufacturerId] = identifierText(r.manufacturerId);
    if (r.hasModelId)
        v[ModelId] = identifierText(r.modelId);
    if (r.types & DB_BROWSE_TYPE_VIA) {
        v[ViaMinVersion] = versionText(r.viaMinVersion);
        v[ViaCurrVersion] = versionText(r.viaCurrVersion);
        v[ViaPort] = QString::number(r.viaPort);
    }
    return v;
}

// Returns true only when at least one entry was written to the store.
bool DanteDeviceTree::update(PaMapRef root, const QVector<DanteDeviceRecord>& devices)
{
    // A device inserted or removed moves the ones after it to another index: their texts are
    // taken over from where they were, and only the entries that differ at the new index are
    // written (most are alike: types, versions, the key set).
    QHash<QByteArray, int> previousIndex;
    // The name-to-index map is built only when a changed record first needs it. With duplicate
    // names the later index wins. For example, after a device is inserted at 0, the former device
    // 0 is now at index 1; its record is unchanged, so its texts come from m_written[0] and only
    // texts differing from the old m_written[1] are written.
    auto renderingOf = [&](const DanteDeviceRecord& record) {
        if (previousIndex.isEmpty())
            for (int j = 0; j < m_written.size(); ++j)
                previousIndex.insert(QByteArray(m_written[j].record.name), j);
        auto it = previousIndex.constFind(QByteArray(record.name));
        if (it != previousIndex.constEnd() && m_written[it.value()].record == record)
            return m_written[it.value()].values;
        return fieldValues(record);
    };

    QVector<QPair<QString, QString>> changes; // an empty value removes the entry
    QVector<Written> next;
    next.reserve(devices.size());
    for (int i = 0; i < devices.size(); ++i) {
        const DanteDeviceRecord& record = devices[i];
        const Written* old = i < m_written.size() ? &m_written[i] : nullptr;
        // An unchanged record at an unchanged index writes nothing.
        if (old && old->record == record) {
            next.append(*old);
            continue;
        }
        Written now{record, renderingOf(record)};
        const QString prefix = devicePrefix(i);
        for (int f = 0; f < FieldCount; ++f) {
            const QString& value = now.values[f];
            // Against an old entry, every changed text is written, including one that became empty
            // and is thereby removed; for a new index, only non-empty texts.
            if (old ? old->values[f] != value : !value.isEmpty())
                changes.append({prefix + fieldKey(Field(f)), value});
        }
        next.append(now);
    }
    // Indices beyond the new count lose all their non-empty entries.
    for (int i = devices.size(); i < m_written.size(); ++i) {
        const QString prefix = devicePrefix(i);
        for (int f = 0; f < FieldCount; ++f)
            if (!m_written[i].values[f].isEmpty())
                changes.append({prefix + fieldKey(Field(f)), QString()});
    }
    // The count is written on the first call and whenever the number of devices changes.
    if (!m_countWritten || devices.size() != m_written.size()) {
        changes.append({QStringLiteral("Device/#Num"), QString::number(devices.size())});
        m_countWritten = true;
    }
    // m_written is replaced even when nothing is written, so the next call compares against this
    // list.
    m_written.swap(next);
    if (changes.isEmpty())
        return false;
    m_entriesWritten += quint64(changes.size());
    // All of them under one hold of the store's lock: a reader sees the tree before or after.
    for (auto& change : changes)
        change.first = root.fullPath(change.first);
    root.setEntries(std::move(changes));
    return true;
}

QVector<DanteDeviceRecord> danteDeviceRecords(const db_browse_network_t* network)
{
    QVector<DanteDeviceRecord> records;
    unsigned count = 0;
    // A null network or a failed count gives an empty list.
    if (!network || db_browse_network_get_device_count(network, &count) != AUD_SUCCESS)
        return records;
    const unsigned networks = db_browse_network_get_num_networks(network);
    const bool localHost = db_browse_network_includes_local_host(network);
    records.reserve(int(count));
    for (unsigned i = 0; i < count; ++i) {
        const db_browse_device_t* device = nullptr;
        // A failed lookup stops the loop, and the records read so far are returned.
        if (db_browse_network_device_at_index(network, i, &device) != AUD_SUCCESS || !device)
            break;
        records.append(DanteDeviceRecord::fromDevice(device, networks, localHost));
    }
    return records;
}
