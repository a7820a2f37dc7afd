/*
 * Runs the simulator: it owns the SimDevices keyed by their spec key, a ConMonServer that carries
 * their messages, and an advertiser picked at start. start and the "add" command both go through
 * addDevices and then waitFor. The advertiser's established and failed signals, device removal and
 * a zero-delay timer all call settleWaiters, which answers each waiter once all its devices are
 * established, or once one of them has failed or gone. execute turns one text command line into
 * these operations and answers through its Reply callback with "OK" or "ERR " plus a reason.
 */
#include "Simulator.h"

#include "Advertiser.h"
#include "FileAdvertiser.h"
#include "AdvertiserAvahi.h"
#include "SimDevice.h"
#include "SimLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QTimer>

namespace sim {

namespace {

// Arrays and objects become compact JSON text; any other value becomes its plain string, so the
// number 3 gives "3" and a string gives its text without quotes.
QString json(const QJsonValue& v)
{
    if (v.isArray())
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    if (v.isObject())
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    return v.toVariant().toString();
}

// The name is decoded with the local 8-bit encoding, matching the toLocal8Bit used by the
// "channel" command.
QJsonObject channelJson(const ChannelInfo& c)
{
    QJsonObject o;
    o[QStringLiteral("channel")] = c.channel;
    o[QStringLiteral("level")] = c.level;
    o[QStringLiteral("phantom")] = bool(c.flags & kFlagPhantom);
    o[QStringLiteral("mute")] = bool(c.flags & kFlagMute);
    o[QStringLiteral("name")] = QString::fromLocal8Bit(c.name);
    return o;
}

// Takes a decimal number below CONMON_NUM_CHANNEL_TYPES or a type name in any case. On false, *out
// is left untouched.
bool channelTypeFromText(const QString& text, uint16_t* out)
{
    bool ok = false;
    const uint n = text.toUInt(&ok);
    if (ok && n < CONMON_NUM_CHANNEL_TYPES) {
        *out = uint16_t(n);
        return true;
    }
    for (uint16_t t = 0; t < CONMON_NUM_CHANNEL_TYPES; ++t)
        if (text.compare(QLatin1String(conmon_channel_type_name(t)), Qt::CaseInsensitive) == 0) {
            *out = t;
            return true;
        }
    return false;
}

// "\r", "\n", "\t", "\\" and "\xHH" in a command argument.
QByteArray unescape(const QString& text)
{
    const QByteArray in = text.toUtf8();
    QByteArray out;
    for (int i = 0; i < in.size(); ++i) {
        // A backslash as the last byte has nothing to escape and is kept as it is.
        if (in[i] != '\\' || i + 1 >= in.size()) {
            out.append(in[i]);
            continue;
        }
        // Any other escaped character stands for itself, so "\\" gives one backslash and "\q"
        // gives "q".
        const char c = in[++i];
        if (c == 'r')
            out.append('\r');
        else if (c == 'n')
            out.append('\n');
        else if (c == 't')
            out.append('\t');
        else if (c == 'x' && i + 2 < in.size()) {
            // The two characters after x are read as hex and at most one byte is kept, so "a\x41b"
            // gives "aAb". The x and both digits are consumed.
            out.append(QByteArray::fromHex(in.mid(i + 1, 2)).left(1));
            i += 2;
        } else
            out.append(c);
    }
    return out;
}

// Sent back by the "help" command.
const char* const kHelp =
    "commands: ping | list | show NAME | add JSON | remove NAME | withdraw NAME SERVICE | "
    "advertise NAME SERVICE | txt NAME SERVICE [STRING...] | delay NAME MS | drop NAME N | "
    "channel NAME CH LEVEL PHANTOM MUTE [CHANNELNAME] | announce NAME CH | "
    "send NAME TYPE HEX [CLASS] | send-text NAME TYPE TEXT [CLASS] | clients | "
    "local-name NAME | link up|down | quit";

}  // namespace

Simulator::Simulator(QObject* parent) : QObject(parent) {}

Simulator::~Simulator()
{
    // Withdraw the advertisements before the devices go.
    delete advertiser_;
    advertiser_ = nullptr;
    qDeleteAll(devices_);
    devices_.clear();
}

quint16 Simulator::conmonPort() const
{
    // 0 until start has created the server.
    return server_ ? server_->port() : 0;
}

SimDevice* Simulator::device(const QString& name) const
{
    // Looked up by the lower-cased name.
    return devices_.value(name.toLower(), nullptr);
}

QStringList Simulator::deviceNames() const
{
    QStringList names;
    for (SimDevice* d : devices_)
        names.append(d->name());
    return names;
}

QList<DeviceSpec> Simulator::specs() const
{
    QList<DeviceSpec> out;
    for (SimDevice* d : devices_)
        out.append(d->spec());
    return out;
}

// Returns true once the devices are added and their advertising has begun. The outcome comes later
// through ready or startFailed. Returns false with *error when setup itself fails.
bool Simulator::start(const Options& options, const QList<DeviceSpec>& devices, QString* error)
{
    options_ = options;
    // Advertising is refused while any interface other than loopback is up.
    if (options_.dnssd) {
        for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
            const auto f = i.flags();
            if ((f & QNetworkInterface::IsUp) && !(f & QNetworkInterface::IsLoopBack)) {
                *error = QStringLiteral("interface %1 leads off this host; run through "
                                        "scripts/netns-run (or pass --no-dnssd)")
                             .arg(i.name());
                return false;
            }
        }
        using Publish = Options::Publish;
        QString why;
        const FileAdvertiser::Paths paths;
        bool files = options_.publish == Publish::Files;
        // With Auto, files are used only when KORVEL_NETNS is "1" and the folders are usable.
        // Otherwise why keeps the reason for the dns_sd fallback log line. An explicit Files
        // choice fails instead of falling back.
        if (options_.publish == Publish::Auto)
            files = qgetenv("KORVEL_NETNS") == "1" && FileAdvertiser::usable(paths, &why);
        else if (files && !FileAdvertiser::usable(paths, &why)) {
            *error = QStringLiteral("cannot publish through avahi-daemon's files: %1 (use --publish dnssd)").arg(why);
            return false;
        }
        if (options_.publish == Publish::Avahi) {
            auto* a = new AdvertiserAvahi(this);
            advertiser_ = a;
            if (!a->open(error))
                return false;
            simLog(QStringLiteral("publishing through avahi-daemon's D-Bus interface"));
        }
        if (advertiser_) {
            // chosen above
        } else if (files) {
            auto* f = new FileAdvertiser(paths, this);
            advertiser_ = f;
            if (!f->open(error))
                return false;
            simLog(QStringLiteral("publishing through %1 and %2").arg(paths.servicesDir, paths.hostsFile));
        } else {
            // The fallback when neither Avahi nor files was chosen. If files were tried and found
            // unusable, the reason is shown in the log.
            advertiser_ = new Advertiser(this);
            simLog(QStringLiteral("publishing through dns_sd registrations%1")
                       .arg(why.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(why)));
        }
        // These two signals drive settleWaiters and the removal of devices that fail.
        connect(advertiser_, &AdvertiserBase::established, this, &Simulator::onEstablished);
        connect(advertiser_, &AdvertiserBase::failed, this, &Simulator::onFailed);
    }
    // Created even without conmon, because addDevices, removeDevice and several commands call
    // server_. It only listens when conmon is set.
    server_ = new ConMonServer(this);
    if (options_.conmon && !server_->listen(options_.server, error))
        return false;
    starting_ = true;
    if (!addDevices(devices, error))
        return false;
    QStringList keys;
    for (const DeviceSpec& d : devices)
        keys.append(d.key());
    // With no devices, or no advertiser, the waiter settles on the first event-loop turn. mid(4)
    // strips the "ERR " prefix from the reason.
    waitFor(keys,
            [this](const QString& result) {
                starting_ = false;
                if (result.startsWith(QLatin1String("OK"))) {
                    ready_ = true;
                    simLog(QStringLiteral("ready: %1 device(s)").arg(devices_.size()));
                    emit ready();
                } else {
                    emit startFailed(result.mid(4));
                }
            },
            QString());
    return true;
}

bool Simulator::addDevices(const QList<DeviceSpec>& specs, QString* error)
{
    // Every key is checked before any device is created, so a clash adds none of the list.
    for (const DeviceSpec& spec : specs) {
        if (devices_.contains(spec.key())) {
            *error = QStringLiteral("device %1 exists").arg(spec.name);
            return false;
        }
    }
    for (const DeviceSpec& spec : specs) {
        auto* d = new SimDevice(spec, this);
        devices_.insert(spec.key(), d);
        // A key added again starts without the failure of an earlier device of the same key.
        failures_.remove(spec.key());
        server_->addDevice(d);
        if (advertiser_)
            advertiser_->advertiseDevice(spec);
        simLog(QStringLiteral("added %1 (host %2.local, %3, id %4/%5%6)")
                   .arg(spec.name, spec.host, spec.address, spec.deviceIdText())
                   .arg(spec.process)
                   .arg(spec.box ? QStringLiteral(", box") : QString()));
    }
    return true;
}

void Simulator::removeDevice(SimDevice* device)
{
    const QString key = device->spec().key();
    if (advertiser_)
        advertiser_->withdrawDevice(key);
    server_->removeDevice(device);
    devices_.remove(key);
    simLog(QStringLiteral("removed %1").arg(device->name()));
    delete device;
    // Waiters that include this key now end with "device ... was removed".
    settleWaiters();
}

void Simulator::onEstablished(const QString&)
{
    settleWaiters();
}

void Simulator::onFailed(const QString& key, const QString& error)
{
    // Recorded before settling, so waiters on this key get the advertiser's error text.
    failures_.insert(key, error);
    settleWaiters();
    // What cannot be advertised is not simulated either. Removed from the event loop: this
    // runs inside the DNS-SD library's callback of a registration the removal frees.
    QPointer<SimDevice> device = devices_.value(key, nullptr);
    // The QPointer turns null if the device is removed another way, by a "remove" command say,
    // before this runs.
    QTimer::singleShot(0, this, [this, device] {
        if (device)
            removeDevice(device);
    });
}

void Simulator::waitFor(const QStringList& keys, const Reply& reply, const QString& okText)
{
    waiters_.append({keys, reply, okText});
    // Settled from the event loop, so that a caller always gets its answer after returning.
    QTimer::singleShot(0, this, &Simulator::settleWaiters);
}

void Simulator::settleWaiters()
{
    // i only advances past waiters still pending. A settled waiter is taken out, and the next one
    // then slides into slot i.
    for (int i = 0; i < waiters_.size();) {
        const Waiter& w = waiters_[i];
        QString err;
        bool done = true;
        for (const QString& key : w.keys) {
            // The first key that failed or vanished decides the error, even if later keys are
            // still pending.
            if (failures_.contains(key)) {
                err = failures_.value(key);
                break;
            }
            if (!devices_.contains(key)) {
                err = QStringLiteral("device %1 was removed").arg(key);
                break;
            }
            // Without an advertiser nothing is ever pending, so existing devices count as done at
            // once.
            if (advertiser_ && advertiser_->pending(key))
                done = false;
        }
        if (err.isEmpty() && !done) {
            ++i;
            continue;
        }
        // Copied out of the list before its reply runs, so a reply that adds or settles waiters
        // does not touch a removed entry.
        const Waiter taken = waiters_.takeAt(i);
        taken.reply(err.isEmpty() ? QStringLiteral("OK") + taken.okText : QStringLiteral("ERR ") + err);
    }
}

QJsonObject Simulator::describe(SimDevice* device) const
{
    QJsonObject o = device->spec().toJson();
    // Channel state is listed only for boxes.
    if (device->spec().box) {
        QJsonArray chans;
        for (const ChannelInfo& c : device->spec().channels)
            chans.append(channelJson(c));
        o[QStringLiteral("channels")] = chans;
    }
    o[QStringLiteral("accepted")] = device->acceptedFrames();
    o[QStringLiteral("ignored")] = device->ignoredMessages();
    o[QStringLiteral("dropped")] = device->droppedReplies();
    o[QStringLiteral("last_ignored")] = device->lastIgnoreReason();
    return o;
}

// Splits on whitespace. Double quotes group text, and inside them a backslash escapes only " or \.
// Quotes may join a word: `txt a b "x y" ab"c d" ""` gives txt, a, b, "x y", "abc d" and an empty
// word.
QStringList Simulator::splitWords(const QString& line)
{
    QStringList words;
    QString cur;
    bool inWord = false, quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < line.size() &&
                (line[i + 1] == QLatin1Char('"') || line[i + 1] == QLatin1Char('\\')))
                cur.append(line[++i]);
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                cur.append(c);
        } else if (c == QLatin1Char('"')) {
            // A quote starts a word even if nothing follows, so "" yields an empty argument.
            quoted = inWord = true;
        } else if (c.isSpace()) {
            if (inWord)
                words.append(cur);
            cur.clear();
            inWord = false;
        } else {
            cur.append(c);
            inWord = true;
        }
    }
    if (inWord)
        words.append(cur);
    return words;
}

void Simulator::execute(const QString& lineIn, const Reply& reply)
{
    const QString line = lineIn.trimmed();
    const QStringList w = splitWords(line);
    if (w.isEmpty())
        return reply(QStringLiteral("ERR empty command"));
    const QString cmd = w[0].toLower();
    auto err = [&reply](const QString& t) { reply(QStringLiteral("ERR ") + t); };
    auto ok = [&reply](const QString& t = QString()) {
        reply(t.isEmpty() ? QStringLiteral("OK") : QStringLiteral("OK ") + t);
    };
    // n counts the arguments after the command word. On too few, the usage text is sent here and
    // the caller just returns.
    auto need = [&](int n, const char* usage) {
        if (w.size() - 1 >= n)
            return true;
        err(QStringLiteral("usage: %1").arg(QLatin1String(usage)));
        return false;
    };
    // Reports the missing device itself, so callers only return on null. findService likewise
    // returns -1 after replying.
    auto findDev = [&](const QString& name) -> SimDevice* {
        SimDevice* d = device(name);
        if (!d)
            err(QStringLiteral("no device named %1").arg(name));
        return d;
    };
    auto findService = [&](SimDevice* d, const QString& id) -> int {
        for (int i = 0; i < d->spec().services.size(); ++i)
            if (d->spec().services[i].id() == id)
                return i;
        err(QStringLiteral("%1 has no service %2").arg(d->name(), id));
        return -1;
    };

    if (cmd == QLatin1String("ping")) {
        ok();
    } else if (cmd == QLatin1String("help")) {
        ok(QString::fromLatin1(kHelp));
    } else if (cmd == QLatin1String("list")) {
        QJsonArray a;
        for (const QString& n : deviceNames())
            a.append(n);
        ok(json(a));
    } else if (cmd == QLatin1String("show")) {
        if (!need(1, "show NAME"))
            return;
        if (SimDevice* d = findDev(w[1]))
            ok(json(describe(d)));
    } else if (cmd == QLatin1String("add")) {
        // The raw text after the command word is used, not the split words, so the JSON keeps its
        // own quotes and spaces.
        const QString text = line.mid(3).trimmed();
        QList<DeviceSpec> added;
        QString e;
        if (text.isEmpty())
            return err(QStringLiteral("usage: add JSON"));
        if (!parseDeviceJson(text.toUtf8(), specs(), &added, &e))
            return err(e);
        if (!addDevices(added, &e))
            return err(e);
        QStringList keys;
        QJsonArray names;
        for (const DeviceSpec& d : added) {
            keys.append(d.key());
            names.append(d.name);
        }
        // The reply waits until the new devices are established, then reads as OK ["name",...].
        waitFor(keys, reply, QStringLiteral(" ") + json(names));
    } else if (cmd == QLatin1String("remove")) {
        if (!need(1, "remove NAME"))
            return;
        if (SimDevice* d = findDev(w[1])) {
            removeDevice(d);
            ok();
        }
    } else if (cmd == QLatin1String("withdraw") || cmd == QLatin1String("advertise")) {
        if (!need(2, "withdraw|advertise NAME SERVICE"))
            return;
        SimDevice* d = findDev(w[1]);
        if (!d)
            return;
        const int i = findService(d, w[2]);
        if (i < 0)
            return;
        ServiceSpec& s = d->spec().services[i];
        // Asking for the state a service already has is an error, so the advertiser never gets a
        // second advertise or withdraw.
        const bool on = cmd == QLatin1String("advertise");
        if (s.advertised == on)
            return err(QStringLiteral("%1 of %2 is already %3").arg(s.id(), d->name(),
                                                                  on ? QStringLiteral("advertised") : QStringLiteral("withdrawn")));
        s.advertised = on;
        simLog(QStringLiteral("%1: %2 %3").arg(d->name(), on ? QStringLiteral("advertising") : QStringLiteral("withdrawing"), s.id()));
        // Without an advertiser only the flag changes, and the command succeeds at once.
        if (!advertiser_)
            return ok();
        // Advertising waits until the device is established again. Withdrawal answers at once.
        if (on) {
            advertiser_->advertiseService(d->spec(), i);
            waitFor({d->spec().key()}, reply, QString());
        } else {
            advertiser_->withdrawService(d->spec(), i);
            ok();
        }
    } else if (cmd == QLatin1String("txt")) {
        if (!need(2, "txt NAME SERVICE [STRING...]"))
            return;
        SimDevice* d = findDev(w[1]);
        if (!d)
            return;
        const int i = findService(d, w[2]);
        if (i < 0)
            return;
        QList<QByteArray> txt;
        for (int k = 3; k < w.size(); ++k) {
            const QByteArray b = w[k].toUtf8();
            // One length byte prefixes each DNS TXT string, so 255 bytes is the most a string can
            // hold.
            if (b.size() > 255)
                return err(QStringLiteral("TXT string longer than 255 bytes"));
            txt.append(b);
        }
        d->spec().services[i].txt = txt;
        // For a withdrawn service the new strings stay in the spec, which a later advertiseService
        // call receives.
        if (advertiser_ && d->spec().services[i].advertised) {
            QString e;
            if (!advertiser_->updateTxt(d->spec(), i, &e))
                return err(e);
        }
        ok();
    } else if (cmd == QLatin1String("delay") || cmd == QLatin1String("drop")) {
        if (!need(2, "delay NAME MS | drop NAME N"))
            return;
        SimDevice* d = findDev(w[1]);
        if (!d)
            return;
        bool good = false;
        const int n = w[2].toInt(&good);
        // drop accepts -1, meaning drop every reply; delay must be 0 or more.
        if (!good || n < (cmd == QLatin1String("drop") ? -1 : 0))
            return err(QStringLiteral("bad number %1").arg(w[2]));
        if (cmd == QLatin1String("delay"))
            d->setReplyDelay(n);
        else
            d->setDropReplies(n);
        ok();
    } else if (cmd == QLatin1String("channel")) {
        if (!need(5, "channel NAME CH LEVEL PHANTOM MUTE [CHANNELNAME]"))
            return;
        SimDevice* d = findDev(w[1]);
        if (!d)
            return;
        ChannelInfo c;
        c.channel = uint8_t(w[2].toUInt());
        c.level = uint8_t(w[3].toUInt());
        // Any nonzero number sets the flag.
        c.flags = uint8_t((w[4].toInt() ? kFlagPhantom : 0) | (w[5].toInt() ? kFlagMute : 0));
        // Checked on the full value, because the uint8_t cast above wraps: "300" would become
        // channel 44.
        if (w[2].toUInt() >= uint(kBoxChannels))
            return err(QStringLiteral("channel must be 0..3"));
        // A given name is cut to kChannelNameSize bytes; without one, the channel keeps its
        // current name.
        c.name = w.size() > 6 ? w[6].toLocal8Bit().left(kChannelNameSize)
                              : d->spec().channels[c.channel].name;
        if (!d->setChannel(c))
            return err(QStringLiteral("%1 is not a box or the level is not 0..3").arg(d->name()));
        ok(json(channelJson(c)));
    } else if (cmd == QLatin1String("announce")) {
        if (!need(2, "announce NAME CH"))
            return;
        if (SimDevice* d = findDev(w[1])) {
            // The channel is parsed with toInt, so a non-number gives 0 and announces channel 0.
            if (!d->announceChannel(w[2].toInt()))
                return err(QStringLiteral("%1 is not a box or the channel is not 0..3").arg(d->name()));
            ok();
        }
    } else if (cmd == QLatin1String("send") || cmd == QLatin1String("send-text")) {
        if (!need(3, "send NAME TYPE HEX [CLASS] | send-text NAME TYPE TEXT [CLASS]"))
            return;
        SimDevice* d = findDev(w[1]);
        if (!d)
            return;
        uint16_t type = 0;
        // The control channel type is refused; it carries commands to devices, not messages from
        // them.
        if (!channelTypeFromText(w[2], &type) || type == CONMON_CHANNEL_TYPE_CONTROL)
            return err(QStringLiteral("bad channel type %1").arg(w[2]));
        QByteArray body;
        if (cmd == QLatin1String("send")) {
            const QString hex = w[3];
            // Only pairs of hex digits pass; the empty string matches and gives an empty body.
            static const QRegularExpression hexRe(QStringLiteral("^([0-9A-Fa-f]{2})*$"));
            if (!hexRe.match(hex).hasMatch())
                return err(QStringLiteral("bad hex body"));
            body = QByteArray::fromHex(hex.toLatin1());
        } else {
            body = unescape(w[3]);
        }
        if (body.size() > CONMON_MESSAGE_MAX_BODY_SIZE)
            return err(QStringLiteral("body longer than %1 bytes").arg(CONMON_MESSAGE_MAX_BODY_SIZE));
        bool good = true;
        // Base 0 accepts "16" or "0x10" alike. Without a class argument, 0xFFFF is used.
        const uint cls = w.size() > 4 ? w[4].toUInt(&good, 0) : 0xFFFF;
        if (!good || cls > 0xFFFF)
            return err(QStringLiteral("bad class %1").arg(w[4]));
        d->sendNow(type, uint16_t(cls), body);
        ok();
    } else if (cmd == QLatin1String("clients")) {
        ok(json(server_->clientsJson()));
    } else if (cmd == QLatin1String("local-name")) {
        if (!need(1, "local-name NAME"))
            return;
        server_->setLocalName(w[1]);
        ok();
    } else if (cmd == QLatin1String("link")) {
        if (!need(1, "link up|down") || (w[1] != QLatin1String("up") && w[1] != QLatin1String("down")))
            return w.size() > 1 ? err(QStringLiteral("usage: link up|down")) : void();
        server_->setLinkUp(w[1] == QLatin1String("up"));
        ok();
    } else if (cmd == QLatin1String("quit")) {
        // The answer is produced before quitRequested, so the client gets OK before anything the
        // quit sets off.
        ok();
        emit quitRequested();
    } else {
        err(QStringLiteral("unknown command %1 (try help)").arg(w[0]));
    }
}

}  // namespace sim
