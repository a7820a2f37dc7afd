/*
 * Turns JSON device lists into DeviceDescription values for the simulator and turns them back into
 * JSON. parseDeviceJson first runs checkJsonKeys on the raw bytes (size, control bytes, nesting
 * depth, repeated keys), then parses with Qt and hands each entry to parseDevice together with a
 * DeviceIndex of the names, hosts, addresses and ids already in use. Each accepted device is added
 * to that index, so later entries in the same list cannot reuse them. parseDevice fills in
 * defaults and calls parseService for each service, which builds TXT strings from defaultTxt plus
 * per-service overrides. Every failure returns false with a message naming the device, and output
 * is written only on success.
 */
#include "DeviceDescription.h"
#include "JsonKeys.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>

namespace sim {

// Compared in parseDevice's "box" default: a device with this manufacturer text and the box model
// text is a box unless "box" says otherwise.
const char* const kMakerId = "Brenmoor";
const char* const kBoxModelId = "_0000000000000002";
const char* const kAmpModelId = "_0000000000000001";

const QList<ServiceKindInfo>& serviceKinds()
{
    // Function-local static built on first call, so the pointers and references handed out by
    // serviceKindByKey and serviceKindInfo stay valid for the rest of the program.
    static const QList<ServiceKindInfo> kinds = {
        {ServiceKind::Media, "arc", "_netaudio-arc._udp", 4440},
        {ServiceKind::Channel, "chan", "_netaudio-chan._udp", 4455},
        {ServiceKind::ConMon, "cmc", "_netaudio-cmc._udp", 8800},
        {ServiceKind::SafeMode, "safe", "_dante-safe._udp", 8700},
        {ServiceKind::UpgradeMode, "upgr", "_dante-upgr._udp", 8700},
        {ServiceKind::Via, "via", "_netaudio-via._tcp", 8708},
    };
    return kinds;
}

// Exact, case-sensitive match on the short key ("arc", "chan", ...); an unknown key gives nullptr,
// which parseService reports as an unknown kind.
const ServiceKindInfo* serviceKindByKey(const QString& key)
{
    for (const ServiceKindInfo& k : serviceKinds())
        if (key == QLatin1String(k.key))
            return &k;
    return nullptr;
}

const ServiceKindInfo& serviceKindInfo(ServiceKind kind)
{
    for (const ServiceKindInfo& k : serviceKinds())
        if (k.kind == kind)
            return k;
    // A kind missing from the table gets the first entry rather than a dangling reference.
    return serviceKinds().first();
}

// Channel services append their channel name, e.g. "chan:CH1", so several channels on one device
// get distinct ids; parseDevice rejects a device whose ids repeat.
QString ServiceDescription::id() const
{
    const QString key = QLatin1String(serviceKindInfo(kind).key);
    return kind == ServiceKind::Channel ? key + QLatin1Char(':') + channelName : key;
}

QString ServiceDescription::instanceName(const QString& deviceName) const
{
    // A channel named "CH1" on device "Stage" gives "CH1@Stage"; parseDevice limits the result to
    // 63 UTF-8 bytes.
    return kind == ServiceKind::Channel ? channelName + QLatin1Char('@') + deviceName
                                        : deviceName;
}

QString DeviceDescription::deviceIdText() const
{
    // Eight id bytes become 16 upper-case hex digits, the form also used for the "id" TXT strings.
    return QString::fromLatin1(deviceId.toHex().toUpper());
}

QJsonObject DeviceDescription::toJson() const
{
    QJsonObject o;
    o[QStringLiteral("name")] = name;
    o[QStringLiteral("host")] = host;
    o[QStringLiteral("address")] = address;
    o[QStringLiteral("device_id")] = deviceIdText();
    o[QStringLiteral("process")] = int(process);
    o[QStringLiteral("manufacturer")] = manufacturer;
    o[QStringLiteral("model")] = model;
    QJsonArray svcs;
    // Services are reported by id rather than kind, and their TXT strings are decoded back from
    // UTF-8.
    for (const ServiceDescription& s : services) {
        QJsonObject so;
        so[QStringLiteral("id")] = s.id();
        so[QStringLiteral("port")] = int(s.port);
        so[QStringLiteral("advertised")] = s.advertised;
        QJsonArray txt;
        for (const QByteArray& t : s.txt)
            txt.append(QString::fromUtf8(t));
        so[QStringLiteral("txt")] = txt;
        svcs.append(so);
    }
    o[QStringLiteral("services")] = svcs;
    o[QStringLiteral("box")] = box;
    o[QStringLiteral("reply_delay_ms")] = replyDelayMs;
    o[QStringLiteral("drop_replies")] = dropReplies;
    return o;
}

// Two forms, both zero-padded to 8 bytes: "_" plus an even count of at most 16 hex digits, filled
// from byte 0 (so "_0102" gives 01 02 and six zero bytes), or up to 8 Latin-1 characters copied as
// they are.
bool parseIdText(const QString& text, QByteArray* out)
{
    QByteArray id(8, '\0');
    if (text.startsWith(QLatin1Char('_'))) {
        const QString hex = text.mid(1);
        if (hex.isEmpty() || hex.size() % 2 || hex.size() > 16)
            return false;
        for (int i = 0; i < hex.size(); i += 2) {
            bool ok = false;
            const uint v = hex.mid(i, 2).toUInt(&ok, 16);
            if (!ok)
                return false;
            id[i / 2] = char(v);
        }
    } else {
        const QByteArray b = text.toLatin1();
        // toLatin1 replaces characters outside Latin-1, so the round trip differs for them and the
        // text is rejected.
        if (b.size() > 8 || QString::fromLatin1(b) != text)
            return false;
        for (int i = 0; i < b.size(); ++i)
            id[i] = b[i];
    }
    *out = id;
    return true;
}

// Each string is prefixed by its length byte. Strings over 255 bytes are cut to 255 so the length
// fits, an empty string becomes a single zero byte, and an empty list gives an empty array.
QByteArray encodeTxt(const QList<QByteArray>& strings)
{
    QByteArray out;
    for (const QByteArray& s : strings) {
        out.append(char(qMin(s.size(), 255)));
        out.append(s.left(255));
    }
    return out;
}

namespace {

bool fail(QString* error, const QString& text)
{
    // error may be null; returning false lets callers write "return fail(...)" in one step.
    if (error)
        *error = text;
    return false;
}

// Example: "Stage Box #2" becomes "stage-box-2". Letters and digits are kept, and each run of
// anything else collapses into one '-'.
QString defaultHost(const QString& name)
{
    QString h;
    for (QChar c : name.toLower()) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
            (c >= QLatin1Char('0') && c <= QLatin1Char('9')))
            h.append(c);
        else if (!h.endsWith(QLatin1Char('-')))
            h.append(QLatin1Char('-'));
    }
    // Leading and trailing hyphens are stripped, since the host pattern in parseDevice forbids
    // them.
    while (h.startsWith(QLatin1Char('-')))
        h.remove(0, 1);
    while (h.endsWith(QLatin1Char('-')))
        h.chop(1);
    // A name with no letters or digits falls back to "device".
    return h.isEmpty() ? QStringLiteral("device") : h.left(63);
}

QString versionText(const QJsonObject& o, const char* key, const char* fallback)
{
    // Only a JSON string overrides the default; a number or any other type gives the fallback
    // text.
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString::fromLatin1(fallback);
}

// The TXT strings a kind gets from the device's own fields.
QList<QPair<QString, QString>> defaultTxt(const DeviceDescription& d, const ServiceDescription& s,
                                          int channelNumber, const QJsonObject& dev)
{
    // Pairs keep their order, which becomes the order of the advertised TXT strings; overrides in
    // parseService replace values in place and append new keys at the end.
    QList<QPair<QString, QString>> t;
    auto add = [&t](const char* k, const QString& v) { t.append({QLatin1String(k), v}); };
    const QString idHex = d.deviceIdText();
    switch (s.kind) {
    case ServiceKind::Media:
        add("arcp_vers", versionText(dev, "arcp_vers", "2.7.41"));
        add("arcp_min", versionText(dev, "arcp_min", "0.2.4"));
        add("router_vers", versionText(dev, "router_vers", "4.1.0"));
        add("router_info", versionText(dev, "router_info", "Korvel simulated device"));
        if (!d.manufacturer.isEmpty())
            add("mf", d.manufacturer);
        if (!d.model.isEmpty())
            add("model", d.model);
        break;
    case ServiceKind::ConMon:
        add("id", idHex);
        add("process", QString::number(d.process));
        add("cmcp_vers", versionText(dev, "cmcp_vers", "1.2.0"));
        add("cmcp_min", versionText(dev, "cmcp_min", "1.0.0"));
        add("server_vers", versionText(dev, "server_vers", "4.1.0"));
        add("channels", QStringLiteral("0x6000004"));
        // vendorId keeps the zero bytes parseDevice starts it with when neither vendor nor
        // manufacturer is given, so vid is left out then; its text is the "vendor" key, falling
        // back to the manufacturer.
        if (d.vendorId != QByteArray(8, '\0'))
            add("vid", dev.value(QStringLiteral("vendor")).toString(d.manufacturer));
        if (dev.contains(QStringLiteral("vba")))
            add("vba", dev.value(QStringLiteral("vba")).toString());
        if (!d.manufacturer.isEmpty())
            add("mf", d.manufacturer);
        if (!d.model.isEmpty())
            add("model", d.model);
        break;
    case ServiceKind::SafeMode:
    case ServiceKind::UpgradeMode:
        add(s.kind == ServiceKind::SafeMode ? "safe" : "upgr", QStringLiteral("1"));
        add("id", idHex);
        add("process", QString::number(d.process));
        break;
    case ServiceKind::Via:
        // Only the first 8 of the 16 hex digits are used here.
        add("id", idHex.left(8));
        add("process", QString::number(d.process));
        add("vers_min", versionText(dev, "via_vers_min", "1.0.0"));
        add("vers_curr", versionText(dev, "via_vers_curr", "1.1.0"));
        break;
    case ServiceKind::Channel:
        add("id", QString::number(channelNumber));
        add("rate", QStringLiteral("48000"));
        add("enc", QStringLiteral("24"));
        add("latency_ns", QStringLiteral("1000000"));
        add("fpp", QStringLiteral("16"));
        // Empty value on purpose: parseService writes a channel's "default" as the bare key with
        // no '='.
        t.append({QStringLiteral("default"), QString()});
        break;
    }
    return t;
}

bool parseService(const QJsonValue& v, const DeviceDescription& d, const QJsonObject& dev, int& chanCount,
                  ServiceDescription* out, QString* error)
{
    // v is either the kind name alone or an object. chanCount is shared across one device's calls
    // so channel services are numbered in list order.
    ServiceDescription s;
    QJsonObject o;
    if (v.isString())
        o[QStringLiteral("kind")] = v.toString();
    else if (v.isObject())
        o = v.toObject();
    else
        return fail(error, QStringLiteral("a service must be a kind name or an object"));
    const QString kindKey = o.value(QStringLiteral("kind")).toString();
    const ServiceKindInfo* info = serviceKindByKey(kindKey);
    if (!info)
        return fail(error, QStringLiteral("unknown service kind '%1'").arg(kindKey));
    s.kind = info->kind;
    int channelNumber = 0;
    if (s.kind == ServiceKind::Channel) {
        // Incremented first, so the first channel defaults to name "CH1" and id 1.
        ++chanCount;
        s.channelName = o.value(QStringLiteral("channel")).toString(
            QStringLiteral("CH%1").arg(chanCount));
        channelNumber = o.value(QStringLiteral("id")).toInt(chanCount);
        // '@' is the separator in instanceName, so a name containing it could not be split back
        // apart.
        if (s.channelName.isEmpty() || s.channelName.contains(QLatin1Char('@')))
            return fail(error, QStringLiteral("bad channel name '%1'").arg(s.channelName));
    }
    // toInt returns the kind's default port for a missing or non-numeric value; 0 passes the range
    // check.
    const int port = o.value(QStringLiteral("port")).toInt(info->defaultPort);
    if (port < 0 || port > 65535)
        return fail(error, QStringLiteral("bad port %1").arg(port));
    s.port = uint16_t(port);
    s.advertised = o.value(QStringLiteral("advertised")).toBool(true);

    // With txt_raw, no default strings and no "txt" overrides are used at all.
    if (o.contains(QStringLiteral("txt_raw"))) {
        // Exactly these strings, in this order: for advertisements that break the rules.
        for (const QJsonValue& t : o.value(QStringLiteral("txt_raw")).toArray()) {
            const QByteArray b = t.toString().toUtf8();
            if (b.size() > 255)
                return fail(error, QStringLiteral("TXT string longer than 255 bytes"));
            s.txt.append(b);
        }
    } else {
        QList<QPair<QString, QString>> txt = defaultTxt(d, s, channelNumber, dev);
        const QJsonObject extra = o.value(QStringLiteral("txt")).toObject();
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            int at = -1;
            // at stays -1 for a key that is not among the defaults; such a key is appended after
            // them.
            for (int i = 0; i < txt.size(); ++i)
                if (txt[i].first == it.key())
                    at = i;
            if (it.value().isNull()) {  // null removes a key
                if (at >= 0)
                    txt.removeAt(at);
                continue;
            }
            // Numbers and booleans are written via QVariant text, e.g. 48000 becomes "48000" and
            // true becomes "true".
            const QString value = it.value().isString() ? it.value().toString()
                                                        : it.value().toVariant().toString();
            if (at >= 0)
                txt[at].second = value;
            else
                txt.append({it.key(), value});
        }
        for (const auto& kv : txt) {
            QByteArray b = kv.first.toUtf8();
            // Only a channel's empty "default" is left as a bare key; any other empty value still
            // becomes "key=".
            if (!(s.kind == ServiceKind::Channel && kv.first == QLatin1String("default") &&
                  kv.second.isEmpty()))
                b += '=' + kv.second.toUtf8();
            // Checked per string because encodeTxt would otherwise cut it at 255 bytes without an
            // error.
            if (b.size() > 255)
                return fail(error, QStringLiteral("TXT string longer than 255 bytes"));
            s.txt.append(b);
        }
    }
    *out = s;
    return true;
}

bool validName(const QString& name)
{
    // Limited to 63 UTF-8 bytes rather than characters. Bytes below 0x20 and DEL are refused,
    // while other Unicode passes.
    if (name.isEmpty() || name.toUtf8().size() > 63)
        return false;
    for (QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    return true;
}

}  // namespace

void DeviceIndex::add(const DeviceDescription& d)
{
    // Hosts are lower-cased, so "Stage" and "stage" count as the same host. Addresses are stored
    // in the text form parseDevice canonicalises.
    names.insert(d.key());
    hosts.insert(d.host.toLower());
    addresses.insert(d.address);
    ids.insert(d.deviceId);
}

DeviceIndex DeviceIndex::of(const QList<DeviceDescription>& devices)
{
    DeviceIndex index;
    for (const DeviceDescription& d : devices)
        index.add(d);
    return index;
}

// index is the device's position in the whole network and seeds its default address and id; taken
// is only read, and the caller adds the result.
bool parseDevice(const QJsonObject& o, int index, const DeviceIndex& taken, DeviceDescription* out,
                 QString* error)
{
    // Any key outside this set is an error, so a misspelt key fails instead of quietly leaving a
    // default in place.
    static const QSet<QString> known = {
        QStringLiteral("name"), QStringLiteral("host"), QStringLiteral("address"),
        QStringLiteral("device_id"), QStringLiteral("process"), QStringLiteral("manufacturer"),
        QStringLiteral("model"), QStringLiteral("vendor"), QStringLiteral("vba"),
        QStringLiteral("services"), QStringLiteral("box"), QStringLiteral("reply_delay_ms"),
        QStringLiteral("drop_replies"), QStringLiteral("arcp_vers"), QStringLiteral("arcp_min"),
        QStringLiteral("router_vers"), QStringLiteral("router_info"), QStringLiteral("cmcp_vers"),
        QStringLiteral("cmcp_min"), QStringLiteral("server_vers"), QStringLiteral("via_vers_min"),
        QStringLiteral("via_vers_curr"), QStringLiteral("comment")};
    DeviceDescription d;
    d.name = o.value(QStringLiteral("name")).toString();
    // Built before the name is validated so that every message, including the name error, names
    // the entry.
    const QString where = QStringLiteral("device %1 (%2)").arg(index).arg(d.name);
    for (auto it = o.begin(); it != o.end(); ++it)
        if (!known.contains(it.key()))
            return fail(error, where + QStringLiteral(": unknown key '%1'").arg(it.key()));
    if (!validName(d.name))
        return fail(error, where + QStringLiteral(": needs a name of 1 to 63 bytes without "
                                                  "control characters"));

    d.host = o.value(QStringLiteral("host")).toString(defaultHost(d.name));
    // One DNS-style label: 1 to 63 letters, digits and hyphens, neither starting nor ending with a
    // hyphen.
    static const QRegularExpression hostRe(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    if (!hostRe.match(d.host).hasMatch())
        return fail(error, where + QStringLiteral(": bad host name '%1'").arg(d.host));

    if (taken.names.contains(d.key()))
        return fail(error, where + QStringLiteral(": the name is taken"));
    if (taken.hosts.contains(d.host.toLower()))
        return fail(error, where + QStringLiteral(": the host name %1 is taken").arg(d.host));
    const QSet<QString>& usedAddresses = taken.addresses;
    const QSet<QByteArray>& usedIds = taken.ids;

    if (o.contains(QStringLiteral("address"))) {
        d.address = o.value(QStringLiteral("address")).toString();
        QHostAddress a;
        // Simulated devices live on loopback only, so nothing they advertise leads off the host.
        if (!a.setAddress(d.address) || a.protocol() != QAbstractSocket::IPv4Protocol ||
            (a.toIPv4Address() >> 24) != 127)
            return fail(error, where + QStringLiteral(": the address must be an IPv4 address in "
                                                      "127.0.0.0/8"));
        // Stored in QHostAddress's canonical text.
        d.address = a.toString();
    } else {
        for (int n = 10 + index;; ++n) {
            const QString a = QStringLiteral("127.0.%1.%2").arg(n / 250).arg(n % 250 + 2);
            if (!usedAddresses.contains(a)) {
                d.address = a;
                break;
            }
        }
    }

    if (o.contains(QStringLiteral("device_id"))) {
        // An optional "0x" prefix and either letter case are accepted.
        QString t = o.value(QStringLiteral("device_id")).toString().trimmed();
        if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            t = t.mid(2);
        const QByteArray b = QByteArray::fromHex(t.toLatin1());
        // fromHex passes over non-hex characters, so comparing its re-encoding with the
        // lower-cased input catches them along with wrong lengths.
        if (t.size() != 16 || b.size() != 8 || QString::fromLatin1(b.toHex()) != t.toLower())
            return fail(error, where + QStringLiteral(": device_id needs 16 hex digits"));
        d.deviceId = b;
        if (usedIds.contains(d.deviceId))
            return fail(error, where + QStringLiteral(": the device id is taken"));
    } else {
        // A fixed 8-byte pattern whose last three bytes hold n, starting at index + 1. For
        // example, n = 0x1234 sets bytes 5 to 7 to 00 12 34, and n is increased until the id is
        // unused.
        for (quint32 n = quint32(index) + 1;; ++n) {
            QByteArray b = QByteArray::fromHex("001dc1fffe000000");
            b[5] = char((n >> 16) & 0xFF);
            b[6] = char((n >> 8) & 0xFF);
            b[7] = char(n & 0xFF);
            if (!usedIds.contains(b)) {
                d.deviceId = b;
                break;
            }
        }
    }

    // A missing or non-numeric value counts as 0.
    const int process = o.value(QStringLiteral("process")).toInt(0);
    if (process < 0 || process > 65535)
        return fail(error, where + QStringLiteral(": process must be 0..65535"));
    d.process = uint16_t(process);

    // Manufacturer and model are only validated as id text, and the text itself is what is kept;
    // the vendor is the one parsed into bytes.
    QByteArray dummy;
    d.manufacturer = o.value(QStringLiteral("manufacturer")).toString();
    d.model = o.value(QStringLiteral("model")).toString();
    if (!d.manufacturer.isEmpty() && !parseIdText(d.manufacturer, &dummy))
        return fail(error, where + QStringLiteral(": bad manufacturer id '%1'").arg(d.manufacturer));
    if (!d.model.isEmpty() && !parseIdText(d.model, &dummy))
        return fail(error, where + QStringLiteral(": bad model id '%1'").arg(d.model));
    const QString vendor = o.value(QStringLiteral("vendor")).toString(d.manufacturer);
    d.vendorId = QByteArray(8, '\0');
    if (!vendor.isEmpty() && !parseIdText(vendor, &d.vendorId))
        return fail(error, where + QStringLiteral(": bad vendor id '%1'").arg(vendor));

    const QJsonValue svcs = o.value(QStringLiteral("services"));
    // A missing key gives the two default services. A present non-array is refused below, because
    // toArray alone would turn it into an empty list.
    QJsonArray list = svcs.isUndefined()
                          ? QJsonArray{QStringLiteral("arc"), QStringLiteral("cmc")}
                          : svcs.toArray();
    if (!svcs.isUndefined() && !svcs.isArray())
        return fail(error, where + QStringLiteral(": services must be an array"));
    int chanCount = 0;
    // Catches defaults that collide with explicit names, too:
    // [{"kind":"chan","channel":"CH2"},"chan"] gives the second service the default name CH2 and
    // fails as "service chan:CH2 twice".
    QSet<QString> ids;
    for (const QJsonValue& v : list) {
        ServiceDescription s;
        QString e;
        if (!parseService(v, d, o, chanCount, &s, &e))
            return fail(error, where + QStringLiteral(": ") + e);
        if (ids.contains(s.id()))
            return fail(error, where + QStringLiteral(": service %1 twice").arg(s.id()));
        if (s.instanceName(d.name).toUtf8().size() > 63)
            return fail(error, where + QStringLiteral(": instance name of %1 too long").arg(s.id()));
        ids.insert(s.id());
        d.services.append(s);
    }

    const QJsonValue box = o.value(QStringLiteral("box"));
    // An explicit value counts as a box when it is an object or a true boolean.
    d.box = box.isUndefined() ? (d.manufacturer == QLatin1String(kMakerId) &&
                                 d.model == QLatin1String(kBoxModelId))
                              : (box.isObject() || box.toBool());
    // Every device gets the default channel names, box or not; listed channels then override
    // theirs in order.
    for (int c = 0; c < kBoxChannels; ++c) {
        d.channels[c].channel = uint8_t(c);
        d.channels[c].name = QStringLiteral("Input %1").arg(c + 1).toLocal8Bit();
    }
    // Channels are read only from an object-valued "box"; otherwise the list is empty.
    const QJsonArray chans = box.toObject().value(QStringLiteral("channels")).toArray();
    if (chans.size() > kBoxChannels)
        return fail(error, where + QStringLiteral(": a box has 4 channels"));
    for (int c = 0; c < chans.size(); ++c) {
        const QJsonObject ch = chans[c].toObject();
        ChannelInfo& info = d.channels[c];
        if (ch.contains(QStringLiteral("name")))
            info.name = ch.value(QStringLiteral("name")).toString().toLocal8Bit().left(kChannelNameSize);
        const int level = ch.value(QStringLiteral("level")).toInt(0);
        if (level < 0 || level > 3)
            return fail(error, where + QStringLiteral(": channel level must be 0..3"));
        info.level = uint8_t(level);
        // Missing phantom or mute keys read as false, so a listed channel clears both flags unless
        // they are given.
        info.flags = uint8_t((ch.value(QStringLiteral("phantom")).toBool() ? kFlagPhantom : 0) |
                             (ch.value(QStringLiteral("mute")).toBool() ? kFlagMute : 0));
    }

    d.replyDelayMs = o.value(QStringLiteral("reply_delay_ms")).toInt(0);
    d.dropReplies = o.value(QStringLiteral("drop_replies")).toInt(0);
    // drop_replies accepts -1 as well as non-negative counts.
    if (d.replyDelayMs < 0 || d.replyDelayMs > kMaxReplyDelayMs || d.dropReplies < -1)
        return fail(error, where + QStringLiteral(": reply_delay_ms must be 0..%1 and "
                                                  "drop_replies >= -1")
                                       .arg(kMaxReplyDelayMs));
    *out = d;
    return true;
}

namespace {

// Offset of the first bracket beyond the depth limit, or -1. Runs before the repeat scan,
// whose memory grows with the depth. Only strings need recognising: brackets in them count not.
int tooDeepAt(const QByteArray& json)
{
    // A single pass tracks bracket depth outside strings; a backslash skips the next character, so
    // an escaped quote does not end a string. Closers at depth 0 are ignored and left for the
    // parser to reject.
    int depth = 0;
    bool inString = false;
    for (int i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            // Returns the offset of the bracket that first pushes the depth past kMaxJsonDepth.
            if (++depth > kMaxJsonDepth)
                return i;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return -1;
}

}  // namespace

// Checks run from cheapest to costliest and stop at the first failure; the size limit comes first
// because it bounds every later scan.
bool checkJsonKeys(const QByteArray& json, QString* error)
{
    if (json.size() > kMaxDeviceJsonBytes)
        return fail(error, QStringLiteral("device list of %1 bytes is larger than %2 bytes")
                               .arg(json.size())
                               .arg(kMaxDeviceJsonBytes));
    // Raw control bytes are no JSON anywhere, and a zero byte would make the parser take two
    // different keys as one, which the repeat scan cannot see.
    for (int i = 0; i < json.size(); ++i) {
        const uchar c = uchar(json.at(i));
        // Tab, LF and CR are JSON whitespace. Any other byte below 0x20 is refused, even inside
        // strings, where JSON requires it escaped.
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return fail(error, QStringLiteral("JSON error at offset %1: control character 0x%2")
                                   .arg(i)
                                   .arg(c, 2, 16, QLatin1Char('0')));
    }
    const int deep = tooDeepAt(json);
    if (deep >= 0)
        return fail(error, QStringLiteral("JSON nested deeper than %1 levels at offset %2")
                               .arg(kMaxJsonDepth)
                               .arg(deep));
    JsonDuplicateKey duplicate;
    if (findDuplicateJsonKey(json, &duplicate))
        return fail(error, QStringLiteral("duplicate key \"%1\" at offset %2")
                               .arg(duplicate.key.left(64))
                               .arg(duplicate.offset));
    return true;
}

// taken holds the devices already simulated. Entries are indexed from taken.size() on so new
// default addresses and ids continue after theirs, and out is written only if every entry parses.
bool parseDeviceJson(const QByteArray& json, const QList<DeviceDescription>& taken,
                     QList<DeviceDescription>* out, QString* error)
{
    if (!checkJsonKeys(json, error))
        return false;
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &pe);
    if (doc.isNull())
        return fail(error, QStringLiteral("JSON error at offset %1: %2").arg(pe.offset).arg(pe.errorString()));
    QJsonArray arr;
    // Accepts an array, an object with "devices" (a non-array value there yields no devices), or a
    // single device object.
    if (doc.isArray())
        arr = doc.array();
    else if (doc.object().contains(QStringLiteral("devices")))
        arr = doc.object().value(QStringLiteral("devices")).toArray();
    else
        arr.append(doc.object());
    // The limit is checked on entry count before any entry is parsed.
    if (taken.size() + arr.size() > kMaxDevices)
        return fail(error, QStringLiteral("%1 devices are more than the %2 a simulated network holds")
                               .arg(taken.size() + arr.size())
                               .arg(kMaxDevices));
    DeviceIndex index = DeviceIndex::of(taken);
    QList<DeviceDescription> added;
    for (int i = 0; i < arr.size(); ++i) {
        if (!arr[i].isObject())
            return fail(error, QStringLiteral("device %1 is not an object").arg(i));
        DeviceDescription d;
        if (!parseDevice(arr[i].toObject(), taken.size() + i, index, &d, error))
            return false;
        // Added at once, so later entries in the same list cannot reuse this device's name, host,
        // address or id.
        index.add(d);
        added.append(d);
    }
    *out = added;
    return true;
}

bool parseDeviceFile(const QByteArray& json, QList<DeviceDescription>* out, QString* error)
{
    // A standalone file starts from an empty network, so indexes and defaults begin at 0.
    return parseDeviceJson(json, {}, out, error);
}

}  // namespace sim
