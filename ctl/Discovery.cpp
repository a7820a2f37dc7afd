/*
 * Keeps a list of DeviceInfo records for devices found by DNS-SD browsing (the db_browse
 * component) and fills in their IPv4 addresses through A-record look-ups on an Avahi client, all
 * driven from the Qt event loop. pump() lets the component process whichever of its sockets are
 * ready, then rearm() copies the component's current socket sets into QSocketNotifiers and sets a
 * single-shot timer to the wait the component asks for, so every notifier or timer firing calls
 * pump() again. The network-changed callback only sets the dirty flag, and pump() rebuilds the
 * list afterwards. A rebuild starts one address query per host, keyed by lower-case host name, and
 * ends the queries of hosts no longer listed. List changes, address answers and look-up timeouts
 * all emit changed().
 */
#include "Discovery.h"

#include "AvahiQtPoll.h"
#include "dante/dapi.h"
#include "dante/db_browse.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/defs.h>

#include <QElapsedTimer>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <sys/select.h>

#include <cstdlib>

namespace
{

// Compared case-sensitively with the manufacturer's identifier text; the two model constants count
// only when the manufacturer matches it.
const char kMaker[] = "Brenmoor";
const char kModelAmp[] = "_0000000000000001";
const char kModelBox[] = "_0000000000000002";
const db_browse_types_t kBrowseTypes = DB_BROWSE_TYPES_DNSSD;
const unsigned kMaxSockets = 18;

// Bytes outside this set force the hex form in identifierText().
bool isIdentifierByte(uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// The text form of a manufacturer or model id, as the device list shows it.
QString identifierText(const db_browse_id64_t* id)
{
    // A null id gives an empty string, which toJson() turns into null and the tables show as '-'.
    if (!id)
        return QString();
    // length ends at the last non-zero byte, so trailing zero padding is dropped but inner zeros
    // are kept: bytes 'A','B',0,0,0,0,0,0 give length 2 and the text "AB".
    int length = 0;
    for (int i = 0; i < 8; ++i)
        if (id->data[i])
            length = i + 1;
    // An all-zero id gets fixed text rather than an empty string, so it stays distinct from a
    // missing id.
    if (length == 0)
        return QStringLiteral("_00");
    // A leading underscore forces the hex form, so plain text never looks like hex text, which
    // always starts with '_'. For example, bytes 1,2 and then zeros give "_0102".
    bool plain = id->data[0] != '_';
    for (int i = 0; plain && i < length; ++i)
        plain = isIdentifierByte(id->data[i]);
    const QByteArray bytes(reinterpret_cast<const char*>(id->data), length);
    return plain ? QString::fromLatin1(bytes)
                 : QLatin1Char('_') + QString::fromLatin1(bytes.toHex());
}

// Bits 0 to 5 map in order to the names, higher bits are ignored, and no set bit gives "".
// Example: types 0b101 gives "MEDIA|CONMON".
QString serviceText(db_browse_types_t types)
{
    static const char* const names[] = {"MEDIA",     "CHANNEL",      "CONMON",
                                        "SAFE_MODE", "UPGRADE_MODE", "VIA"};
    QStringList parts;
    for (unsigned bit = 0; bit < 6; ++bit)
        if (types & (1u << bit))
            parts << QString::fromLatin1(names[bit]);
    return parts.join(QLatin1Char('|'));
}

} // namespace

bool DeviceInfo::isMaker() const
{
    return manufacturer == QLatin1String(kMaker);
}

// Requires the maker too, so another manufacturer using the same model text is never a box.
bool DeviceInfo::isBox() const
{
    return isMaker() && modelId == QLatin1String(kModelBox);
}

QString DeviceInfo::type() const
{
    // Model ids are the maker's own numbering: another maker's ids say nothing.
    if (isMaker() && modelId == QLatin1String(kModelAmp))
        return QStringLiteral("Dante AMP");
    if (isBox())
        return QStringLiteral("Dante Box");
    return QStringLiteral("Dante Device");
}

// Empty optional fields become JSON null; name, host and services stay strings even when empty,
// and type is always derived.
QJsonObject DeviceInfo::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("type"), type());
    o.insert(QStringLiteral("ipv4"), ipv4.isEmpty() ? QJsonValue() : QJsonValue(ipv4));
    o.insert(QStringLiteral("model"), modelId.isEmpty() ? QJsonValue() : QJsonValue(modelId));
    o.insert(QStringLiteral("manufacturer"),
             manufacturer.isEmpty() ? QJsonValue() : QJsonValue(manufacturer));
    o.insert(QStringLiteral("host"), host);
    o.insert(QStringLiteral("device_id"), deviceId.isEmpty() ? QJsonValue() : QJsonValue(deviceId));
    o.insert(QStringLiteral("services"), services);
    return o;
}

// Compares every stored field (type() follows from two of them). rebuild() and reportWatch rely on
// this to detect any change.
bool DeviceInfo::operator==(const DeviceInfo& o) const
{
    return name == o.name && host == o.host && ipv4 == o.ipv4 && modelId == o.modelId &&
           manufacturer == o.manufacturer && deviceId == o.deviceId && services == o.services;
}

// Exists once per lower-case host. owner lets the static Avahi callback reach this Discovery.
// answered turns true on the first record, on all-for-now or failure, on timeout, or at once when
// no browser could be made. age times the look-up from its creation.
struct Discovery::AddressQuery {
    Discovery* owner = nullptr;
    AvahiRecordBrowser* browser = nullptr;
    QString host;
    QStringList addresses; // in the order they came
    bool answered = false;
    QElapsedTimer age;
};

// A friend of Discovery, so these static C callbacks can reach the private onAddress(). onClient
// ignores client state changes.
struct DiscoveryCallbacks {
    static void onRecord(AvahiRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                         const char*, uint16_t, uint16_t, const void* rdata, size_t size,
                         AvahiLookupResultFlags, void* context)
    {
        // context is the query given to avahi_record_browser_new. It stays valid while its browser
        // exists, because endQuery() frees the browser before the query.
        auto* q = static_cast<Discovery::AddressQuery*>(context);
        q->owner->onAddress(q, event, rdata, size);
    }
    static void onClient(AvahiClient*, AvahiClientState, void*) {}
};

// Both timers are single-shot and stay idle until start() calls rearm() or a query starts
// addressTimer.
Discovery::Discovery(QObject* parent)
    : QObject(parent), timer(new QTimer(this)), addressTimer(new QTimer(this))
{
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, &Discovery::pump);
    addressTimer->setSingleShot(true);
    connect(addressTimer, &QTimer::timeout, this, &Discovery::addressTimedOut);
}

// Teardown runs in dependency order: the query browsers go before the Avahi client, the client
// before the poll adapter it runs on, the notifiers before the browse component whose sockets they
// watch, and the component before the dapi object whose environment created it.
Discovery::~Discovery()
{
    for (AddressQuery* q : qAsConst(queries))
        endQuery(q);
    if (avahi)
        avahi_client_free(avahi);
    avahiPoll.reset();
    qDeleteAll(readers);
    qDeleteAll(writers);
    db_browse_delete(browse);
    dapi_delete(api);
}

// Each setup step runs only if the previous one succeeded, and the first failing step's message
// ends up in *error.
bool Discovery::start(QString* error)
{
    char text[AUD_ERRBUF_LEN];
    aud_error_t result = dapi_new(&api);
    if (result == AUD_SUCCESS) {
        // The library's own log would break the one-line errors of a command-line tool;
        // KORVEL_LOG_LEVEL still turns it on.
        if (!std::getenv(AUD_ENV_LOG_LEVEL_VARIABLE))
            aud_env_set_log_level(dapi_get_env(api), AUD_LOG_NONE);
        result = db_browse_new(dapi_get_env(api), kBrowseTypes, &browse);
    }
    if (result == AUD_SUCCESS)
        result = db_browse_set_max_sockets(browse, kMaxSockets);
    if (result == AUD_SUCCESS) {
        // The context lets the static networkChanged() find this object.
        db_browse_set_context(browse, this);
        db_browse_set_network_changed_callback(browse, &Discovery::networkChanged);
        db_browse_config_t config;
        db_browse_config_init_defaults(&config);
        result = db_browse_start_config(browse, &config);
    }
    if (result != AUD_SUCCESS) {
        aud_error_message(result, text);
        if (error)
            *error = QString::fromUtf8(text);
        return false;
    }
    // Addresses come from avahi-daemon directly: its dns_sd layer only half supports record
    // queries (and says so on standard error at every one).
    avahiPoll.reset(new AvahiQtPoll);
    // The client's result is not checked. If the client cannot be made, avahi stays null and every
    // later query counts as answered at once, so devices are listed without addresses. rearm()
    // then schedules the first pump().
    int avahiError = 0;
    avahi = avahi_client_new(avahiPoll->api(), AvahiClientFlags(0), &DiscoveryCallbacks::onClient,
                             this, &avahiError);
    rearm();
    return true;
}

bool Discovery::addressSettled(const QString& host) const
{
    // The host is lower-cased to match the hash keys. A host with no query counts as settled.
    const AddressQuery* q = queries.value(host.toLower());
    return !q || q->answered;
}

bool Discovery::settled() const
{
    // Before a successful start() there is nothing in flight. If the stats cannot be read, only
    // the address queries decide.
    if (!browse)
        return true;
    db_browse_stats_t stats;
    if (db_browse_get_stats(browse, &stats) == AUD_SUCCESS &&
        (stats.resolves_queued > 0 || stats.resolves_running > 0))
        return false;
    for (const AddressQuery* q : queries)
        if (!q->answered)
            return false;
    return true;
}

void Discovery::networkChanged(db_browse* component)
{
    // Only flags the change. The list is rebuilt in pump() after db_browse_process() returns, not
    // inside the component's callback.
    static_cast<Discovery*>(db_browse_get_context(component))->dirty = true;
}

void Discovery::pump()
{
    db_browse_sockets_t sockets;
    db_browse_sockets_clear(&sockets);
    // get_sockets fills in wait, which pump() does not use; rearm() asks again.
    timeval wait{1, 0};
    db_browse_get_sockets(browse, &sockets, &wait);
    // Which of the watched sockets are ready, without waiting.
    db_browse_sockets_t ready = sockets;
    timeval none{0, 0};
    // Polls with a zero timeout, since the notifier or timer that called pump() already waited.
    // sockets.n serves as the descriptor bound, as in rearm().
    const int n =
        sockets.n > 0 ? select(sockets.n, &ready.read_fds, &ready.write_fds, nullptr, &none) : 0;
    // A select() error (-1) or no ready socket both pass null, letting the component do its timed
    // work only.
    db_browse_process(browse, n > 0 ? &ready : nullptr);
    if (dirty) {
        dirty = false;
        rebuild();
    }
    rearm();
}

void Discovery::rearm()
{
    // Asks again because processing may have opened or closed sockets or changed the wait.
    db_browse_sockets_t sockets;
    db_browse_sockets_clear(&sockets);
    timeval wait{1, 0};
    db_browse_get_sockets(browse, &sockets, &wait);
    auto sync = [this](QHash<int, QSocketNotifier*>& notifiers, const fd_set& set, int n,
                       QSocketNotifier::Type type) {
        for (auto it = notifiers.begin(); it != notifiers.end();) {
            // A notifier stays only while its descriptor is still in the component's set.
            if (it.key() < n && FD_ISSET(it.key(), &set)) {
                ++it;
                continue;
            }
            // May be the notifier being served right now.
            it.value()->setEnabled(false);
            it.value()->deleteLater();
            it = notifiers.erase(it);
        }
        // Each newly watched descriptor gets a notifier whose activation calls pump().
        for (int fd = 0; fd < n; ++fd) {
            if (!FD_ISSET(fd, &set) || notifiers.contains(fd))
                continue;
            auto* notifier = new QSocketNotifier(fd, type, this);
            connect(notifier, &QSocketNotifier::activated, this, &Discovery::pump);
            notifiers.insert(fd, notifier);
        }
    };
    sync(readers, sockets.read_fds, sockets.n, QSocketNotifier::Read);
    sync(writers, sockets.write_fds, sockets.n, QSocketNotifier::Write);
    // The wait is rounded up to whole milliseconds and clamped to 0–1000 ms: {0 s, 1500 µs} gives
    // 2 ms, and {2 s, 0} gives 1000 ms.
    const qint64 ms = qint64(wait.tv_sec) * 1000 + (wait.tv_usec + 999) / 1000;
    timer->start(int(qBound<qint64>(0, ms, 1000)));
}

// Rebuilds the whole list from the component's current network, in the component's order, and
// stops at the first index that cannot be read.
void Discovery::rebuild()
{
    const db_browse_network_t* network = nullptr;
    if (db_browse_get_network(browse, &network) != AUD_SUCCESS)
        return;
    unsigned count = 0;
    db_browse_network_get_device_count(network, &count);
    QVector<DeviceInfo> fresh;
    for (unsigned i = 0; i < count; ++i) {
        const db_browse_device_t* d = nullptr;
        if (db_browse_network_device_at_index(network, i, &d) != AUD_SUCCESS || !d)
            break;
        DeviceInfo info;
        info.name = QString::fromUtf8(db_browse_device_get_name(d));
        info.host = QString::fromUtf8(db_browse_device_get_default_name(d));
        const db_browse_types_t types = db_browse_device_get_types(d);
        info.services = serviceText(types);
        // ConMon ids are preferred; the media service ids are the fallback.
        const db_browse_id64_t* manufacturer = db_browse_device_get_conmon_manufacturer_id(d);
        if (!manufacturer)
            manufacturer = db_browse_device_get_media_manufacturer_id(d);
        const db_browse_id64_t* model = db_browse_device_get_conmon_model_id(d);
        if (!model)
            model = db_browse_device_get_media_model_id(d);
        info.manufacturer = identifierText(manufacturer);
        info.modelId = identifierText(model);
        // The eight bytes of the instance id become "0x" followed by 16 upper-case hex digits.
        if (const db_browse_instance_id_t* instance = db_browse_device_get_conmon_instance_id(d))
            info.deviceId =
                QStringLiteral("0x") +
                QString::fromLatin1(
                    QByteArray(reinterpret_cast<const char*>(instance->device_id.data), 8)
                        .toHex()
                        .toUpper());
        // Starts the look-up if the host has none (otherwise a no-op) and takes the first address
        // known so far. A new query has none yet; onAddress() fills it in later.
        if (!info.host.isEmpty()) {
            queryAddress(info.host);
            if (const AddressQuery* q = queries.value(info.host.toLower()))
                info.ipv4 = q->addresses.value(0);
        }
        fresh.append(info);
    }
    // Look-ups of hosts that no device names any more end.
    QSet<QString> hosts;
    for (const DeviceInfo& d : qAsConst(fresh))
        hosts.insert(d.host.toLower());
    for (auto it = queries.begin(); it != queries.end();) {
        if (hosts.contains(it.key())) {
            ++it;
            continue;
        }
        endQuery(it.value());
        it = queries.erase(it);
    }
    // changed() fires only when something differs, so quiet refreshes emit nothing.
    if (fresh != list) {
        list = fresh;
        emit changed();
    }
}

void Discovery::queryAddress(const QString& host)
{
    // Deduplication ignores letter case, while q->host keeps the original case for onAddress()'s
    // case-insensitive match.
    const QString key = host.toLower();
    if (queries.contains(key))
        return;
    auto* q = new AddressQuery;
    q->owner = this;
    q->host = host;
    q->age.start();
    // Looks up A records for "<host>.local" over IPv4 only.
    const QByteArray full = (host + QStringLiteral(".local")).toUtf8();
    if (avahi)
        q->browser = avahi_record_browser_new(
            avahi, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, full.constData(), AVAHI_DNS_CLASS_IN,
            AVAHI_DNS_TYPE_A, AvahiLookupFlags(0), &DiscoveryCallbacks::onRecord, q);
    // Without a browser there is no address to be had; the device is listed without one.
    q->answered = !q->browser;
    queries.insert(key, q);
    // One timer serves all queries: it is started only when idle, and addressTimedOut() restarts
    // it for the rest.
    if (!q->answered && !addressTimer->isActive())
        addressTimer->start(kAddressTimeoutMs);
}

// Does not remove the query from the hash; rebuild() erases the entry itself.
void Discovery::endQuery(AddressQuery* q)
{
    if (q->browser)
        avahi_record_browser_free(q->browser);
    delete q;
}

void Discovery::onAddress(AddressQuery* q, int event, const void* rdata, size_t size)
{
    const bool first = !q->answered;
    bool any = false;
    // Only 4-byte records are IPv4 addresses. NEW appends an unseen address, and REMOVE drops it.
    if ((event == AVAHI_BROWSER_NEW || event == AVAHI_BROWSER_REMOVE) && size == 4 && rdata) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, rdata, text, sizeof text);
        const QString address = QString::fromLatin1(text);
        if (event == AVAHI_BROWSER_NEW && !q->addresses.contains(address))
            q->addresses.append(address);
        else if (event == AVAHI_BROWSER_REMOVE)
            q->addresses.removeAll(address);
        q->answered = true;
        // Each listed device on this host takes the first address. Removing the only address
        // leaves ipv4 empty, because value(0) of an empty list is "".
        for (DeviceInfo& d : list) {
            if (d.host.compare(q->host, Qt::CaseInsensitive) == 0 &&
                d.ipv4 != q->addresses.value(0)) {
                d.ipv4 = q->addresses.value(0);
                any = true;
            }
        }
    } else if (event == AVAHI_BROWSER_ALL_FOR_NOW || event == AVAHI_BROWSER_FAILURE) {
        // What the daemon knows has been told: a host without an address stays without one.
        q->answered = true;
    }
    // The first answer emits even when no list entry changed, so callers polling addressSettled()
    // notice it.
    if (any || (first && q->answered))
        emit changed();
}

// Marks the queries that are at or past kAddressTimeoutMs as answered and restarts the timer for
// the soonest remaining one. Example: with ages 5200 ms and 3100 ms, the first is answered and the
// timer restarts at 1900 ms.
void Discovery::addressTimedOut()
{
    qint64 next = -1;
    bool any = false;
    for (AddressQuery* q : qAsConst(queries)) {
        if (q->answered)
            continue;
        const qint64 left = kAddressTimeoutMs - q->age.elapsed();
        if (left <= 0) {
            q->answered = true; // stays running: a late answer still fills the address in
            any = true;
        } else {
            next = next < 0 ? left : qMin(next, left);
        }
    }
    if (next >= 0)
        addressTimer->start(int(next));
    if (any)
        emit changed();
}
