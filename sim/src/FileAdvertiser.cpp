/*
 * Advertises simulated devices through the avahi daemon's own files: each device gets a line in a
 * shared hosts file and one XML file per advertised service, and the daemon is sent SIGHUP to
 * reload. Each device is confirmed on loopback through the DNS-SD API by browsing its service
 * types and querying its host's A record; once the host answer and every service are confirmed,
 * established(key) is emitted, and any error emits failed(key). At most kMaxEstablishing devices
 * are in flight at once; the rest wait in queue_ and are started in whole batches once none is
 * establishing. A 250 ms timer settles stale services and fails devices that take too long.
 */
#include "FileAdvertiser.h"

#include "DeviceSpec.h"
#include "SimLog.h"

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace sim
{

namespace
{

// Cap on A-record queries running at once; startHostQueries starts more only as earlier ones are
// stopped.
constexpr int kMaxHostQueries = 8;
// Devices being established at once (see the header).
constexpr int kMaxEstablishing = 250;
// A re-advertised service that was still in the browser's cache: once re-announced it may not
// be reported again (the cache entry is merely refreshed), so after this long without a removal
// it counts as established.
constexpr qint64 kStaleGraceMs = 2000;

// Reads errno at call time by default, so a caller that makes another system call first must pass
// the saved value.
QString systemError(const char* what, int err = errno)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(std::strerror(err)));
}

// Uses pwrite at an explicit offset, so the file position never moves; short writes continue from
// where they stopped, EINTR retries, and any other error returns false with errno left by pwrite.
bool writeAll(int fd, const char* data, size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= size_t(n);
        offset += n;
    }
    return true;
}

// True only for bytes with no control byte (below 0x20 or DEL) that also survive a UTF-8 round
// trip unchanged, e.g. "a=b" passes, while a lone 0xff byte fails the round trip.
bool isPlainText(const QByteArray& b)
{
    for (char c : b)
        if (uchar(c) < 0x20 || uchar(c) == 0x7f)
            return false;
    return QString::fromUtf8(b).toUtf8() == b;
}

QString xmlText(const QString& s)
{
    // Escapes &, <, > and the double quote, which is enough for element text.
    return s.toHtmlEscaped();
}

// Mount points of this mount namespace.
QSet<QString> mountPoints()
{
    QSet<QString> out;
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    // The fifth field of each mountinfo line is the mount point, with space, tab and backslash
    // written as octal escapes, which are undone here; if the file cannot be read, the set is
    // empty and usable() rejects every path.
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 5)
            continue;
        QByteArray p = fields[4];
        p.replace("\\040", " ").replace("\\011", "\t").replace("\\134", "\\");
        out.insert(QString::fromUtf8(p));
    }
    return out;
}

pid_t avahiDaemonPid()
{
    // The environment variable wins over the daemon's pid file. The result is -1 unless the text
    // is a positive integer and kill(pid, 0) succeeds for it.
    QByteArray text = qgetenv("KORVEL_AVAHI_PID");
    if (text.isEmpty()) {
        QFile f(QStringLiteral("/run/avahi-daemon/pid"));
        if (f.open(QIODevice::ReadOnly))
            text = f.readAll().trimmed();
    }
    bool ok = false;
    const int pid = text.trimmed().toInt(&ok);
    return ok && pid > 0 && ::kill(pid, 0) == 0 ? pid_t(pid) : pid_t(-1);
}

} // namespace

// The daemon reads the hosts file at every reload, also at reloads set off by service files, so
// it may read while we write. The file is therefore never truncated or rewritten: each host has a
// fixed-width line (a slot), written first as a comment and switched on by writing its first
// byte; switching it off writes a '#' there. A single-byte write is seen whole or not at all, and
// a half-written comment is harmless. Free slots are reused. (The hosts file is a bind mount, so
// it cannot be replaced by renaming a new one over it.)
class FileAdvertiser::HostsFile
{
  public:
    ~HostsFile()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool open(const QString& path, QString* error)
    {
        // Opened read-write without O_TRUNC, so the hosts already listed stay untouched.
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            *error = systemError(qPrintable(path));
            return false;
        }
        // end_ is where the next new slot will go. An empty file counts as ending in a newline;
        // otherwise a missing final newline is added so that the first slot starts on a line of
        // its own.
        end_ = ::lseek(fd_, 0, SEEK_END);
        char last = '\n';
        if (end_ > 0 && ::pread(fd_, &last, 1, end_ - 1) != 1)
            last = '\n';
        if (last != '\n') {
            if (!writeAll(fd_, "\n", 1, end_)) {
                *error = systemError(qPrintable(path));
                return false;
            }
            ++end_;
        }
        return true;
    }
    int add(const QByteArray& line, QString* error)
    {
        // First fit over free slots that are wide enough. Otherwise a new slot is appended at end_
        // with the line's length rounded up to a multiple of 32, e.g. a 40-byte line gets width 64
        // at offset end_, and end_ moves on by 65 for the newline. A reused slot keeps its old
        // newline, so only the padding is written.
        int slot = -1;
        for (int i = 0; i < int(slots_.size()); ++i)
            if (!slots_[i].used && slots_[i].width >= line.size()) {
                slot = i;
                break;
            }
        QByteArray text = line;
        if (slot < 0) {
            slots_.push_back({end_, (line.size() + 31) / 32 * 32, false});
            slot = int(slots_.size()) - 1;
            end_ += slots_.back().width + 1;
            text = text.leftJustified(slots_.back().width, ' ') + '\n';
        } else {
            text = text.leftJustified(slots_[slot].width, ' ');
        }
        Slot& s = slots_[slot];
        // The slot is written whole with '#' in place of the first byte, so the daemon sees a
        // comment while the text lands; the second, one-byte write of the real first byte then
        // switches the line on.
        text[0] = '#';
        if (!writeAll(fd_, text.constData(), size_t(text.size()), s.offset) ||
            !writeAll(fd_, line.constData(), 1, s.offset)) {
            *error = systemError("writing the hosts file");
            return -1;
        }
        s.used = true;
        return slot;
    }
    void remove(int slot)
    {
        // A negative index (such as -1 from a failed add), an index out of range or a slot already
        // free is ignored.
        if (slot < 0 || slot >= int(slots_.size()) || !slots_[slot].used)
            return;
        // A failed write is only logged, and the slot is still marked free for reuse.
        if (!writeAll(fd_, "#", 1, slots_[slot].offset))
            simLog(systemError("writing the hosts file"));
        slots_[slot].used = false;
    }

  private:
    struct Slot {
        // Offset of the slot's first byte; width excludes the trailing newline.
        off_t offset;
        int width;
        bool used;
    };
    std::vector<Slot> slots_;
    int fd_ = -1;
    off_t end_ = 0;
};

// Context handed to DNSServiceQueryRecord; it is owned through Device::hostQuery and freed only in
// stopHostQuery.
struct FileAdvertiserHostQuery {
    FileAdvertiser* owner = nullptr;
    QString key;
    DNSServiceRef ref = nullptr;
    QSocketNotifier* notifier = nullptr;
};

bool FileAdvertiser::usable(const Paths& paths, QString* why)
{
    // Both paths must be mount points in this namespace and writable, and the daemon's pid must be
    // found; why receives the first reason that fails.
    const QSet<QString> mounts = mountPoints();
    for (const QString& p : {paths.servicesDir, paths.hostsFile}) {
        if (!mounts.contains(p)) {
            *why = QStringLiteral("%1 is not a private mount").arg(p);
            return false;
        }
        if (::access(QFile::encodeName(p).constData(), W_OK) != 0) {
            *why = systemError(qPrintable(p));
            return false;
        }
    }
    if (avahiDaemonPid() < 0) {
        *why = QStringLiteral(
            "the avahi-daemon's process id is unknown (KORVEL_AVAHI_PID, /run/avahi-daemon/pid)");
        return false;
    }
    return true;
}

FileAdvertiser::FileAdvertiser(const Paths& paths, QObject* parent)
    : AdvertiserBase(parent), paths_(paths), hosts_(new HostsFile)
{
    // Set before any DNS-SD call so the avahi compatibility layer does not print its warning.
    qputenv("AVAHI_COMPAT_NOWARN", "1");
    // The timer is started whenever work begins and is stopped by checkTimeouts once nothing is
    // pending or queued.
    timeoutTimer_ = new QTimer(this);
    timeoutTimer_->setInterval(250);
    connect(timeoutTimer_, &QTimer::timeout, this, &FileAdvertiser::checkTimeouts);
}

FileAdvertiser::~FileAdvertiser()
{
    // Every device is withdrawn, so its service files are unlinked and its host line commented
    // out; the reload is then run directly, because a queued single-shot would never fire after
    // destruction.
    const QStringList keys = devices_.keys();
    for (const QString& k : keys)
        withdrawDevice(k);
    if (reloadScheduled_ || !keys.isEmpty())
        reload();
    for (Browser* b : browsers_) {
        if (b->notifier)
            delete b->notifier;
        if (b->ref)
            DNSServiceRefDeallocate(b->ref);
        delete b;
    }
}

bool FileAdvertiser::open(QString* error)
{
    // Must succeed before advertising: it fixes the pid used for SIGHUP and opens the hosts file.
    avahiPid_ = avahiDaemonPid();
    if (avahiPid_ < 0) {
        *error = QStringLiteral("the avahi-daemon's process id is unknown");
        return false;
    }
    return hosts_->open(paths_.hostsFile, error);
}

bool FileAdvertiser::pending(const QString& deviceKey) const
{
    auto it = devices_.constFind(deviceKey);
    // Unknown and failed devices are never pending. A queued device is pending; otherwise the
    // device stays pending until its host address is confirmed and every started service is
    // established.
    if (it == devices_.constEnd() || it->failed)
        return false;
    if (it->queued || !it->hostEstablished)
        return true;
    for (const Service& s : it->services)
        if (!s.established)
            return true;
    return false;
}

void FileAdvertiser::advertiseDevice(const DeviceSpec& spec)
{
    const QString key = spec.key();
    // Re-advertising replaces whatever was held under the same key.
    withdrawDevice(key);
    // At the cap, only the spec is stored, with queued set; startQueued starts it later.
    if (establishing() >= kMaxEstablishing) {
        Device& d = devices_[key];
        d.name = spec.name;
        d.queued = true;
        d.spec = spec;
        queue_.append(key);
        return;
    }
    startDevice(key, spec);
}

int FileAdvertiser::establishing() const
{
    // Counts only devices really in flight (not queued, still pending), walking all devices on
    // each call.
    int n = 0;
    for (auto it = devices_.constBegin(); it != devices_.constEnd(); ++it)
        n += !it->queued && pending(it.key()) ? 1 : 0;
    return n;
}

void FileAdvertiser::scheduleQueued()
{
    if (queuedScheduled_ || queue_.isEmpty())
        return;
    queuedScheduled_ = true;
    // Not from inside a DNS-SD callback, and once for all that ended in this turn.
    QTimer::singleShot(0, this, &FileAdvertiser::startQueued);
}

void FileAdvertiser::startQueued()
{
    // Runs one batch at most: nothing starts while anything is still establishing, and then up to
    // kMaxEstablishing keys are taken from the front of the queue.
    queuedScheduled_ = false;
    // Whole batches: every file written makes the daemon reload all of them, so devices
    // started one by one as others finish would make it reload once per device.
    if (establishing() > 0)
        return;
    int room = kMaxEstablishing;
    while (room > 0 && !queue_.isEmpty()) {
        const QString key = queue_.takeFirst();
        auto it = devices_.find(key);
        // Keys withdrawn or already started meanwhile are skipped without using up room.
        if (it == devices_.end() || !it->queued)
            continue;
        // Copied before the erase destroys the entry that holds it; startDevice then builds a
        // fresh Device.
        const DeviceSpec spec = it->spec;
        devices_.erase(it);
        startDevice(key, spec);
        --room;
    }
}

void FileAdvertiser::startDevice(const QString& key, const DeviceSpec& spec)
{
    Device& d = devices_[key];
    d.name = spec.name;
    d.host = spec.host + QStringLiteral(".local");
    d.address = spec.address;
    d.since.start();
    QString error;
    d.hostSlot = hosts_->add((spec.address + QLatin1Char(' ') + d.host).toUtf8(), &error);
    if (d.hostSlot < 0) {
        fail(key, error);
        return;
    }
    // Services start in index order, and the loop stops at the first failure.
    for (int i = 0; i < spec.services.size() && !d.failed; ++i)
        if (spec.services[i].advertised)
            startService(devices_[key], spec, i);
    scheduleReload();
    startHostQueries();
    timeoutTimer_->start();
}

FileAdvertiser::Browser* FileAdvertiser::browser(const QString& type, QString* error)
{
    // There is one browser per service type, made on first use and kept until destruction; it
    // browses on the loopback interface only.
    if (Browser* b = browsers_.value(type, nullptr))
        return b;
    auto* b = new Browser;
    b->owner = this;
    b->type = type;
    const DNSServiceErrorType e =
        DNSServiceBrowse(&b->ref, 0, if_nametoindex("lo"), type.toUtf8().constData(), nullptr,
                         &FileAdvertiser::browseReply, b);
    if (e != kDNSServiceErr_NoError) {
        delete b;
        *error = QStringLiteral("DNSServiceBrowse(%1) failed: %2").arg(type).arg(e);
        return nullptr;
    }
    b->notifier = new QSocketNotifier(DNSServiceRefSockFD(b->ref), QSocketNotifier::Read, this);
    // An error from the daemon's socket disables the notifier for good and fails each device with
    // a service of that type; the break keeps it to one fail per device.
    connect(b->notifier, &QSocketNotifier::activated, this, [this, b] {
        const DNSServiceErrorType pe = DNSServiceProcessResult(b->ref);
        if (pe == kDNSServiceErr_NoError)
            return;
        b->notifier->setEnabled(false);
        // The daemon went away: nothing of this type can be confirmed any more.
        for (auto it = devices_.begin(); it != devices_.end(); ++it)
            for (const Service& s : it->services)
                if (s.type == b->type) {
                    fail(it.key(), QStringLiteral("browsing %1 failed: %2").arg(b->type).arg(pe));
                    break;
                }
    });
    browsers_.insert(type, b);
    return b;
}

void DNSSD_API FileAdvertiser::browseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                           DNSServiceErrorType error, const char* name, const char*,
                                           const char*, void* context)
{
    // Static C callback whose context is the Browser; errors and null names are dropped, and the
    // add flag tells an appearance from a removal.
    auto* b = static_cast<Browser*>(context);
    if (error != kDNSServiceErr_NoError || !name)
        return;
    b->owner->onBrowse(b, flags & kDNSServiceFlagsAdd, QString::fromUtf8(name));
}

void FileAdvertiser::onBrowse(Browser* b, bool add, const QString& name)
{
    // On removal, a matching service loses its stale mark, so from then on only a fresh add can
    // establish it, not the grace time.
    if (!add) {
        b->visible.remove(name);
        for (Device& d : devices_)
            for (Service& s : d.services)
                if (s.type == b->type && s.name == name)
                    s.stale = false;
        return;
    }
    b->visible.insert(name);
    QStringList changed;
    QList<QPair<QString, QString>> conflicts;
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        for (Service& s : it->services) {
            if (s.established || s.type != b->type)
                continue;
            // An exact instance-name match establishes the service; "<ours> #N" is the daemon's
            // renamed form after a conflict.
            if (s.name == name) {
                s.established = true;
                changed << it.key();
            } else if (name.startsWith(s.name + QStringLiteral(" #"))) {
                // The daemon renamed ours: the name is taken on the network.
                conflicts << qMakePair(
                    it.key(), QStringLiteral("name conflict: %1 (%2) was published as \"%3\"")
                                  .arg(s.name, s.type, name));
            }
        }
    }
    // fail and checkDone emit signals, so they run only after the walk over devices_ has ended.
    for (const auto& c : conflicts)
        fail(c.first, c.second);
    for (const QString& k : changed)
        checkDone(k);
}

bool FileAdvertiser::writeService(const DeviceSpec& spec, int index, Service* s, QString* error)
{
    const ServiceSpec& ss = spec.services[index];
    // The device name goes into an XML comment, where "--" is not allowed, hence the replacement.
    QString body =
        QStringLiteral("<?xml version=\"1.0\" standalone='no'?>\n"
                       "<!DOCTYPE service-group SYSTEM \"avahi-service.dtd\">\n"
                       "<!-- korvel-sim: %1 -->\n"
                       "<service-group>\n"
                       "  <name>%2</name>\n"
                       "  <service protocol=\"ipv4\">\n"
                       "    <type>%3</type>\n"
                       "    <port>%4</port>\n"
                       "    <host-name>%5</host-name>\n")
            .arg(xmlText(QString(spec.name).replace(QStringLiteral("--"), QStringLiteral("- -"))),
                 xmlText(s->name), xmlText(s->type))
            .arg(ss.port)
            .arg(xmlText(spec.host + QStringLiteral(".local")));
    for (const QByteArray& t : ss.txt) {
        if (isPlainText(t)) {
            body += QStringLiteral("    <txt-record>%1</txt-record>\n")
                        .arg(xmlText(QString::fromUtf8(t)));
        } else {
            const int eq = t.indexOf('=');
            const QByteArray k = eq < 0 ? t : t.left(eq);
            if (eq < 0 || !isPlainText(k)) {
                *error = QStringLiteral("TXT string %1 cannot be written to a service file")
                             .arg(QString::fromLatin1(t.toHex()));
                return false;
            }
            body +=
                QStringLiteral("    <txt-record value-format=\"binary-hex\">%1=%2</txt-record>\n")
                    .arg(xmlText(QString::fromUtf8(k)), QString::fromLatin1(t.mid(eq + 1).toHex()));
        }
    }
    body += QStringLiteral("  </service>\n</service-group>\n");

    // The file name is fixed for the service at its first write; the pid and counter keep names
    // apart between processes sharing the directory, and later rewrites reuse the name.
    if (s->file.isEmpty())
        s->file = QStringLiteral("%1/korvel-sim-%2-%3.service")
                      .arg(paths_.servicesDir)
                      .arg(::getpid())
                      .arg(++fileCounter_);
    // Not matching *.service, so the daemon never loads it half-written.
    const QString tmp = s->file.section(QLatin1Char('/'), 0, -2) + QStringLiteral("/.") +
                        s->file.section(QLatin1Char('/'), -1) + QStringLiteral(".tmp");
    const QByteArray tmpPath = QFile::encodeName(tmp);
    const QByteArray data = body.toUtf8();
    const int fd = ::open(tmpPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = systemError(tmpPath.constData());
        return false;
    }
    // The daemon reloads a service file only when its modification time (in seconds) changed.
    const qint64 now = qint64(std::time(nullptr));
    // The mtime rises by at least one second per rewrite: two writes in the same second T get T
    // and then T+1, so the second is still seen as a change.
    const qint64 mtime = std::max(now, lastMtime_.value(s->file, 0) + 1);
    struct timespec times[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
    const bool written =
        writeAll(fd, data.constData(), size_t(data.size()), 0) && ::futimens(fd, times) == 0;
    // errno is saved before close, so a write failure is reported rather than anything close
    // leaves behind.
    const int err = errno;
    ::close(fd);
    if (!written || ::rename(tmpPath.constData(), QFile::encodeName(s->file).constData()) != 0) {
        *error = systemError(written ? "rename" : "writing a service file", written ? errno : err);
        ::unlink(tmpPath.constData());
        return false;
    }
    lastMtime_.insert(s->file, mtime);
    // Records names this process has written, so that startService can tell its own cached name
    // from someone else's.
    ownNames_.insert(s->type + QLatin1Char('/') + s->name);
    return true;
}

void FileAdvertiser::startService(Device& d, const DeviceSpec& spec, int index)
{
    const ServiceSpec& ss = spec.services[index];
    Service s;
    s.name = ss.instanceName(spec.name);
    s.type = QLatin1String(serviceKindInfo(ss.kind).type);
    QString error;
    Browser* b = browser(s.type, &error);
    if (!b) {
        fail(spec.key(), error);
        return;
    }
    // A visible name that is not ours is a conflict. A visible name that is ours is a cached
    // earlier copy, marked stale so the grace time can establish it.
    if (b->visible.contains(s.name)) {
        if (!ownNames_.contains(s.type + QLatin1Char('/') + s.name)) {
            fail(spec.key(), QStringLiteral("name conflict: %1 (%2) is already on the network")
                                 .arg(s.name, s.type));
            return;
        }
        s.stale = true;
        s.staleSince.start();
    }
    if (!writeService(spec, index, &s, &error)) {
        fail(spec.key(), error);
        return;
    }
    // Keyed by the spec index, which advertiseService, withdrawService and updateTxt use; since
    // restarts, so the timeout counts from the newest service started.
    d.services.insert(index, s);
    d.since.start();
}

void FileAdvertiser::removeService(Service& s)
{
    // The daemon drops the service at its next reload; a file that is already gone is not an
    // error.
    if (!s.file.isEmpty() && ::unlink(QFile::encodeName(s.file).constData()) != 0 &&
        errno != ENOENT)
        simLog(systemError(qPrintable(s.file)));
}

void FileAdvertiser::advertiseService(const DeviceSpec& spec, int index)
{
    auto it = devices_.find(spec.key());
    // For a queued device only the stored spec changes, and it starts later with the new one.
    if (it != devices_.end() && it->queued) {
        it->spec = spec;
        return;
    }
    // Unknown, failed and already advertised services are left alone.
    if (it == devices_.end() || it->failed || it->services.contains(index))
        return;
    startService(*it, spec, index);
    scheduleReload();
    timeoutTimer_->start();
}

void FileAdvertiser::withdrawService(const DeviceSpec& spec, int index)
{
    auto it = devices_.find(spec.key());
    if (it != devices_.end() && it->queued) {
        it->spec = spec;
        return;
    }
    if (it == devices_.end() || !it->services.contains(index))
        return;
    Service s = it->services.take(index);
    removeService(s);
    scheduleReload();
    // The services that remain may all be established now, so the device can complete here.
    checkDone(spec.key());
}

bool FileAdvertiser::updateTxt(const DeviceSpec& spec, int index, QString* error)
{
    auto it = devices_.find(spec.key());
    if (it != devices_.end() && it->queued) {
        it->spec = spec;
        return true;
    }
    if (it == devices_.end() || !it->services.contains(index)) {
        *error = QStringLiteral("the service is not advertised");
        return false;
    }
    // The daemon replaces the whole service: withdrawn and announced anew with the new TXT.
    Service& s = it->services[index];
    // Rewrites the same file; the service's established flag is left as it was.
    if (!writeService(spec, index, &s, error))
        return false;
    scheduleReload();
    return true;
}

void FileAdvertiser::withdrawDevice(const QString& key)
{
    auto it = devices_.find(key);
    if (it == devices_.end())
        return;
    // A queued device has no files or host line yet, so dropping it from the queue and the map is
    // enough.
    if (it->queued) {
        queue_.removeOne(key);
        devices_.erase(it);
        return;
    }
    for (Service& s : it->services)
        removeService(s);
    hosts_->remove(it->hostSlot);
    stopHostQuery(*it);
    devices_.erase(it);
    scheduleReload();
    // The device may have freed room in the batch, so the queue is given a chance to continue.
    scheduleQueued();
}

void FileAdvertiser::startHostQueries()
{
    // Only devices that are not failed, have a host slot, lack an answer and have no query yet get
    // one, until kMaxHostQueries are running.
    int running = 0;
    for (const Device& d : devices_)
        running += d.hostQuery ? 1 : 0;
    for (auto it = devices_.begin(); it != devices_.end() && running < kMaxHostQueries; ++it) {
        Device& d = *it;
        if (d.failed || d.hostEstablished || d.hostQuery || d.hostSlot < 0)
            continue;
        auto* q = new FileAdvertiserHostQuery;
        q->owner = this;
        q->key = it.key();
        // Asks for the A record of "<host>.local" on loopback.
        const DNSServiceErrorType e = DNSServiceQueryRecord(
            &q->ref, 0, if_nametoindex("lo"), d.host.toUtf8().constData(), kDNSServiceType_A,
            kDNSServiceClass_IN, &FileAdvertiser::queryReply, q);
        if (e != kDNSServiceErr_NoError) {
            delete q;
            fail(it.key(),
                 QStringLiteral("DNSServiceQueryRecord(%1) failed: %2").arg(d.host).arg(e));
            continue;
        }
        q->notifier = new QSocketNotifier(DNSServiceRefSockFD(q->ref), QSocketNotifier::Read, this);
        // Captures only q, which stays valid until stopHostQuery disables the notifier and frees
        // q.
        connect(q->notifier, &QSocketNotifier::activated, this, [q] {
            const DNSServiceErrorType pe = DNSServiceProcessResult(q->ref);
            if (pe != kDNSServiceErr_NoError) {
                q->notifier->setEnabled(false);
                q->owner->fail(q->key, QStringLiteral("querying the address failed: %1").arg(pe));
            }
        });
        d.hostQuery = q;
        ++running;
    }
}

void DNSSD_API FileAdvertiser::queryReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                          DNSServiceErrorType error, const char*, uint16_t,
                                          uint16_t, uint16_t rdlen, const void* rdata, uint32_t,
                                          void* context)
{
    auto* q = static_cast<FileAdvertiserHostQuery*>(context);
    // Only additions carrying 4 bytes of rdata, i.e. an IPv4 address, are passed on.
    if (error != kDNSServiceErr_NoError || !(flags & kDNSServiceFlagsAdd) || rdlen != 4)
        return;
    q->owner->onHostAnswer(q->key, QByteArray(static_cast<const char*>(rdata), 4));
}

void FileAdvertiser::onHostAnswer(const QString& key, const QByteArray& rdata)
{
    auto it = devices_.find(key);
    if (it == devices_.end() || it->hostEstablished)
        return;
    in_addr want{};
    if (::inet_pton(AF_INET, it->address.toLatin1().constData(), &want) != 1 ||
        std::memcmp(&want, rdata.constData(), 4) != 0) {
        // Someone else's (or a stale) answer; ours is still to come, or the timeout tells.
        return;
    }
    it->hostEstablished = true;
    // Not freed here: this runs inside the query's own callback.
    QTimer::singleShot(0, this, [this, key] {
        auto d = devices_.find(key);
        if (d != devices_.end())
            stopHostQuery(*d);
        startHostQueries();
    });
    checkDone(key);
}

void FileAdvertiser::stopHostQuery(Device& d)
{
    FileAdvertiserHostQuery* q = d.hostQuery;
    if (!q)
        return;
    d.hostQuery = nullptr;
    // The notifier is disabled at once but deleted through the event loop, since this may run
    // during its own signal.
    if (q->notifier) {
        q->notifier->setEnabled(false);
        q->notifier->deleteLater();
    }
    if (q->ref)
        DNSServiceRefDeallocate(q->ref);
    delete q;
}

void FileAdvertiser::scheduleReload()
{
    if (reloadScheduled_)
        return;
    // Several changes made in one turn lead to a single SIGHUP.
    reloadScheduled_ = true;
    // One reload for all the changes of this turn of the event loop.
    QTimer::singleShot(0, this, &FileAdvertiser::reload);
}

void FileAdvertiser::reload()
{
    reloadScheduled_ = false;
    // Service files the daemon sees change by itself; the hosts file (a bind mount) it does not.
    if (avahiPid_ > 0 && ::kill(avahiPid_, SIGHUP) != 0)
        simLog(systemError("signalling avahi-daemon"));
}

void FileAdvertiser::checkDone(const QString& key)
{
    auto it = devices_.find(key);
    // Failed, unknown and still pending devices return early. Otherwise room may have opened for
    // the queue and established is emitted; this can happen again for a device already done, e.g.
    // after withdrawService.
    if (it == devices_.end() || it->failed || pending(key))
        return;
    scheduleQueued();
    emit established(key);
}

void FileAdvertiser::checkTimeouts()
{
    QStringList done, late;
    bool anyPending = false;
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->queued) {
            anyPending = true; // the timer runs until the last turn is done
            continue;
        }
        if (it->failed || !pending(it.key()))
            continue;
        bool changed = false;
        for (Service& s : it->services) {
            // A stale service that no removal has cleared within kStaleGraceMs counts as
            // established.
            if (!s.established && s.stale && s.staleSince.elapsed() >= kStaleGraceMs) {
                s.established = true;
                changed = true;
            }
        }
        // A device that this pass completes is reported; otherwise one that has been pending
        // longer than timeoutSeconds_ since its last since restart is failed.
        if (changed && !pending(it.key()))
            done << it.key();
        else if (it->since.elapsed() > qint64(timeoutSeconds_) * 1000)
            late << it.key();
        if (pending(it.key()))
            anyPending = true;
    }
    // Queued devices also keep the timer running, so the timer stops only when nothing is pending
    // or queued.
    if (!anyPending)
        timeoutTimer_->stop();
    for (const QString& k : late) {
        const Device& d = devices_[k];
        fail(k, d.hostEstablished
                    ? QStringLiteral("not established within %1 s (is the name taken?)")
                          .arg(timeoutSeconds_)
                    : QStringLiteral(
                          "address record of %1 not established within %2 s (is the name taken?)")
                          .arg(d.host)
                          .arg(timeoutSeconds_));
    }
    for (const QString& k : done)
        checkDone(k);
}

void FileAdvertiser::fail(const QString& key, const QString& error)
{
    auto it = devices_.find(key);
    // Only the first failure is logged and emitted. The device stays in devices_ with its files
    // until it is withdrawn, and it no longer counts as establishing, so the queue may continue.
    if (it == devices_.end() || it->failed)
        return;
    it->failed = true;
    simLog(QStringLiteral("%1: %2").arg(it->name, error));
    scheduleQueued();
    emit failed(key, error);
}

} // namespace sim
