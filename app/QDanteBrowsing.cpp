#include "QDanteBrowsing.h"

#include <QMutexLocker>
#include <QVector>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

const db_browse_types_t kBrowseTypes = 0x3F; // the six DNS-SD kinds, not AES67
const unsigned kMaxSockets = 18;
const db_browse_types_t kRediscoverTypes = 127;

const char* const kTypeNames[] = {"MEDIA", "CHANNEL", "CONMON", "SAFE_MODE", "UPGRADE_MODE", "VIA"};

bool isIdentifierByte(uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

} // namespace

QDanteBrowsing::QDanteBrowsing()
    : browsingMap(QStringLiteral("DanteBrowsingMap")), root(&browsingMap)
{
    db_browse_config_init_defaults(&browseConfig);
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0 || wakePipe[0] >= FD_SETSIZE) {
        if (wakePipe[0] >= 0) {
            ::close(wakePipe[0]);
            ::close(wakePipe[1]);
        }
        wakePipe[0] = wakePipe[1] = -1; // stop() then waits for the step's second
    }
}

QDanteBrowsing::~QDanteBrowsing()
{
    stop();
    if (wakePipe[0] >= 0) {
        ::close(wakePipe[0]);
        ::close(wakePipe[1]);
    }
}

void QDanteBrowsing::getInfo(PaMapRef target)
{
    root.copyTo(target);
}

void QDanteBrowsing::stop()
{
    stopRequested = true;
    running = false;
    if (wakePipe[1] >= 0) {
        const char byte = 1;
        ssize_t written = ::write(wakePipe[1], &byte, 1);
        Q_UNUSED(written); // a full pipe already wakes the loop
    }
    // The loop waits at most one second per step, so the thread ends on its own: it is never
    // terminated with handles or the store's lock held.
    wait();
    releaseHandles();
}

void QDanteBrowsing::onRediscover()
{
    QMutexLocker lock(&handleMutex);
    if (!browse)
        return;
    db_browse_rediscover(browse, kRediscoverTypes);
}

void QDanteBrowsing::reportError(const char* operation, aud_error_t result)
{
    char text[AUD_ERRBUF_LEN];
    aud_error_message(result, text);
    emit runError(QString::fromLatin1(operation) + QStringLiteral(": ") + QString::fromLatin1(text));
}

void QDanteBrowsing::releaseHandles()
{
    QMutexLocker lock(&handleMutex);
    if (browse) {
        db_browse_delete(browse);
        browse = nullptr;
    }
    if (dapi) {
        dapi_delete(dapi);
        dapi = nullptr;
    }
}

void QDanteBrowsing::networkChanged(db_browse_t* component)
{
    static_cast<QDanteBrowsing*>(db_browse_get_context(component))->changed = true;
}

void QDanteBrowsing::run()
{
    db_browse_config_init_defaults(&browseConfig);
    dapi_t* newDapi = nullptr;
    db_browse_t* newBrowse = nullptr;
    aud_error_t result = dapi_new(&newDapi);
    if (result != AUD_SUCCESS) {
        reportError("dapi_new", result);
        releaseHandles();
        return;
    }
    {
        QMutexLocker lock(&handleMutex);
        dapi = newDapi;
    }
    aud_env_t* env = dapi_get_env(dapi);
    result = db_browse_new(env, kBrowseTypes, &newBrowse);
    if (result != AUD_SUCCESS) {
        reportError("db_browse_new", result);
        releaseHandles();
        return;
    }
    {
        QMutexLocker lock(&handleMutex);
        browse = newBrowse;
    }
    result = db_browse_set_max_sockets(browse, kMaxSockets);
    if (result != AUD_SUCCESS) {
        reportError("db_browse_set_max_sockets", result);
        releaseHandles();
        return;
    }
    db_browse_set_network_changed_callback(browse, &QDanteBrowsing::networkChanged);
    db_browse_set_context(browse, this);
    result = db_browse_start_config(browse, &browseConfig);
    if (result != AUD_SUCCESS) {
        reportError("db_browse_start_config", result);
        releaseHandles();
        return;
    }

    // A stop() that came before the loop began must not be overwritten.
    running = !stopRequested;
    while (running && !stopRequested) {
        aud_error_t step = processStep();
        if (changed) {
            changed = false;
            rewriteTree();
            emit infoSend();
        }
        // A step that fails for a lasting reason would otherwise spin.
        if (step != AUD_SUCCESS && step != AUD_ERR_INTERRUPTED)
            QThread::msleep(100);
    }
    releaseHandles();
}

aud_error_t QDanteBrowsing::processStep()
{
    db_browse_sockets_t sockets;
    db_browse_sockets_clear(&sockets);
    struct timeval timeout = {1, 0};
    aud_error_t result = db_browse_get_sockets(browse, &sockets, &timeout);
    if (result != AUD_SUCCESS)
        return result;
    if (timeout.tv_sec >= 1) {
        timeout.tv_sec = 1;
        timeout.tv_usec = 0;
    }
    const bool idle = sockets.n == 0;
    if (wakePipe[0] >= 0) {
        // The wait is alertable: stop() ends it.
        FD_SET(wakePipe[0], &sockets.read_fds);
        if (wakePipe[0] + 1 > sockets.n)
            sockets.n = wakePipe[0] + 1;
    }
    if (idle && wakePipe[0] < 0) {
        unsigned long ms = (unsigned long)timeout.tv_sec * 1000 + (timeout.tv_usec + 999) / 1000;
        QThread::msleep(ms);
        return db_browse_process(browse, nullptr);
    }
    int ready = select(sockets.n, &sockets.read_fds, &sockets.write_fds, nullptr, &timeout);
    if (ready < 0) {
        result = aud_error_from_system(errno);
        std::printf("Error processing sockets: %s (%d)\n", aud_error_get_name(result), (int)result);
        std::fflush(stdout);
        return result;
    }
    if (wakePipe[0] >= 0 && FD_ISSET(wakePipe[0], &sockets.read_fds)) {
        FD_CLR(wakePipe[0], &sockets.read_fds);
        --ready;
    }
    if (idle)
        return db_browse_process(browse, nullptr);
    if (ready == 0)
        db_browse_sockets_clear(&sockets);
    return db_browse_process(browse, &sockets);
}

void QDanteBrowsing::rewriteTree()
{
    const db_browse_network_t* network = nullptr;
    if (db_browse_get_network(browse, &network) != AUD_SUCCESS)
        return;
    // The whole tree is built aside and then put in place in one step under the store's lock
    // (the old one goes with it): a copy taken by getInfo() is never half a tree, and the lock
    // is held for a swap rather than for thousands of writes.
    PaMap fresh(QStringLiteral("DanteBrowsingMap"));
    writeTree(PaMapRef(&fresh), network);
    browsingMap = fresh;
}

void QDanteBrowsing::writeTree(PaMapRef target, const db_browse_network_t* network)
{
    // Keys in the order of the tree's description; an empty value is simply not stored.
    auto put = [&target](const QString& key, const QString& value) { target.set(key, value); };
    unsigned count = 0;
    db_browse_network_get_device_count(network, &count);
    put(QStringLiteral("Device/#Num"), QString::number(count));
    const unsigned networks = db_browse_network_get_num_networks(network);
    const bool localHost = db_browse_network_includes_local_host(network);
    for (unsigned i = 0; i < count; ++i) {
        const db_browse_device_t* d = nullptr;
        if (db_browse_network_device_at_index(network, i, &d) != AUD_SUCCESS || !d)
            break;
        const QString p = QStringLiteral("Device/") + QString::number(i) + QLatin1Char('/');
        const db_browse_types_t types = db_browse_device_get_types(d);
        put(p + QLatin1String("Name"), QString::fromUtf8(db_browse_device_get_name(d)));
        put(p + QLatin1String("DefaultName"), QString::fromUtf8(db_browse_device_get_default_name(d)));
        put(p + QLatin1String("RawType"), QString::number(types));
        put(p + QLatin1String("Type"), typeText(types));
        put(p + QLatin1String("Interface/#Num"), QString::number(networks));
        for (unsigned n = 0; n < networks; ++n)
            put(p + QLatin1String("Interface/") + QString::number(n),
                typeText(db_browse_device_get_network_types(d, n)));
        if (localHost)
            put(p + QLatin1String("LocalHostType"), typeText(db_browse_device_get_local_host_types(d)));
        if (types & DB_BROWSE_TYPE_MEDIA) {
            put(p + QLatin1String("Media/RouterVersion"), versionText(*db_browse_device_get_router_version(d)));
            put(p + QLatin1String("Media/ArcpVersion"), versionText(*db_browse_device_get_arcp_version(d)));
            put(p + QLatin1String("Media/ArcpMinVersion"),
                versionText(*db_browse_device_get_arcp_min_version(d)));
            put(p + QLatin1String("Media/RouterInfo"), QString::fromUtf8(db_browse_device_get_router_info(d)));
        }
        if (types & DB_BROWSE_TYPE_SAFE_MODE)
            put(p + QLatin1String("SafeMode/Version"), QString::number(db_browse_device_get_safe_mode_version(d)));
        if (types & DB_BROWSE_TYPE_UPGRADE_MODE)
            put(p + QLatin1String("UpgradeMode/Version"),
                QString::number(db_browse_device_get_upgrade_mode_version(d)));
        if (types & DB_BROWSE_TYPE_CONMON) {
            const db_browse_instance_id_t* instance = db_browse_device_get_conmon_instance_id(d);
            put(p + QLatin1String("ConMon/InstanceID"), instanceIdText(*instance));
            put(p + QLatin1String("ConMon/DeviceID"), deviceIdText(instance->device_id));
            if (const db_browse_id64_t* vendor = db_browse_device_get_vendor_id(d))
                put(p + QLatin1String("ConMon/VendorID"), vendorIdText(*vendor));
            if (uint32_t address = db_browse_device_get_vendor_broadcast_address(d))
                put(p + QLatin1String("ConMon/VendorBroadcastAddress"), addressText(address));
        }
        if (types & (DB_BROWSE_TYPE_MEDIA | DB_BROWSE_TYPE_CONMON)) {
            const db_browse_id64_t* manufacturer = db_browse_device_get_conmon_manufacturer_id(d);
            if (!manufacturer)
                manufacturer = db_browse_device_get_media_manufacturer_id(d);
            if (manufacturer)
                put(p + QLatin1String("ManufacturerID"), identifierText(*manufacturer));
            const db_browse_id64_t* model = db_browse_device_get_conmon_model_id(d);
            if (!model)
                model = db_browse_device_get_media_model_id(d);
            if (model)
                put(p + QLatin1String("ModelID"), identifierText(*model));
        }
        if (types & DB_BROWSE_TYPE_VIA) {
            put(p + QLatin1String("Via/MinVersion"), versionText(*db_browse_device_get_via_min_version(d)));
            put(p + QLatin1String("Via/CurrVersion"), versionText(*db_browse_device_get_via_curr_version(d)));
            put(p + QLatin1String("Via/Port"), QString::number(db_browse_device_get_via_port(d)));
        }
    }
}

QString QDanteBrowsing::typeText(uint types)
{
    // Every set of the six kinds, made once: the tree asks for these texts thousands of times.
    static const QVector<QString> texts = [] {
        QVector<QString> all(64);
        for (uint set = 0; set < 64; ++set) {
            QStringList names;
            for (unsigned bit = 0; bit < sizeof kTypeNames / sizeof kTypeNames[0]; ++bit)
                if (set & (1u << bit))
                    names << QString::fromLatin1(kTypeNames[bit]);
            all[int(set)] = names.join(QLatin1Char('|'));
        }
        return all;
    }();
    return texts.at(int(types & 63u));
}

QString QDanteBrowsing::versionText(const db_browse_version_t& version)
{
    return QString::number(version.major) + QLatin1Char('.') + QString::number(version.minor) +
           QLatin1Char('.') + QString::number(version.bugfix);
}

QString QDanteBrowsing::deviceIdText(const db_browse_id64_t& id)
{
    const QByteArray hex =
        QByteArray::fromRawData(reinterpret_cast<const char*>(id.data), sizeof id.data).toHex().toUpper();
    return QStringLiteral("0x") + QString::fromLatin1(hex);
}

QString QDanteBrowsing::instanceIdText(const db_browse_instance_id_t& id)
{
    return deviceIdText(id.device_id) + QLatin1Char('/') + QString::number(id.process_id);
}

QString QDanteBrowsing::identifierText(const db_browse_id64_t& id)
{
    int length = 0;
    for (int i = 0; i < 8; ++i)
        if (id.data[i])
            length = i + 1;
    if (length == 0)
        return QStringLiteral("_00");
    bool plain = id.data[0] != '_';
    for (int i = 0; plain && i < length; ++i)
        plain = isIdentifierByte(id.data[i]);
    if (plain)
        return QString::fromLatin1(reinterpret_cast<const char*>(id.data), length);
    return QLatin1Char('_') +
           QString::fromLatin1(
               QByteArray::fromRawData(reinterpret_cast<const char*>(id.data), length).toHex());
}

QString QDanteBrowsing::vendorIdText(const db_browse_id64_t& id)
{
    int length = 0;
    while (length < 8 && id.data[length])
        ++length;
    return QString::fromLatin1(reinterpret_cast<const char*>(id.data), length);
}

QString QDanteBrowsing::addressText(uint32_t address)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    return QString::number(bytes[0]) + QLatin1Char('.') + QString::number(bytes[1]) + QLatin1Char('.') +
           QString::number(bytes[2]) + QLatin1Char('.') + QString::number(bytes[3]);
}
