/*
 * Advertises simulated devices on loopback, keeping per-device state in devices_: an avahi-publish
 * child holding the address record and one DNS-SD registration per advertised service, keyed by
 * service index. Each part reports back asynchronously: the child's output arrives through a
 * socket notifier on a pipe, and registrations answer in registerReply when
 * DNSServiceProcessResult runs. Each part marks itself established and calls checkDone, which
 * emits established once nothing of the device is pending. Any error goes through fail, which
 * marks the device failed and signals only the first time. withdrawDevice tears everything down,
 * killing and reaping the child.
 */
#include "Advertiser.h"

#include "DeviceDescription.h"
#include "SimLog.h"

#include <QSocketNotifier>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace sim {

// A failed device reports not pending, so it is never counted here.
int AdvertiserBase::pendingDevices() const
{
    int n = 0;
    for (const QString& key : deviceKeys())
        n += pending(key) ? 1 : 0;
    return n;
}

Advertiser::Advertiser(QObject* parent) : AdvertiserBase(parent)
{
    // The compatibility library warns on standard error at every first use otherwise.
    qputenv("AVAHI_COMPAT_NOWARN", "1");
}

// The keys are copied first because withdrawDevice erases from devices_ while the loop runs.
Advertiser::~Advertiser()
{
    const QStringList keys = devices_.keys();
    for (const QString& k : keys)
        withdrawDevice(k);
}

bool Advertiser::pending(const QString& deviceKey) const
{
    auto it = devices_.constFind(deviceKey);
    if (it == devices_.constEnd() || it->failed)
        return false;
    // A device whose address publisher is gone (null) is not held up by it.
    if (it->address && !it->address->established)
        return true;
    for (const Registration* r : it->services)
        if (!r->established)
            return true;
    return false;
}

void Advertiser::advertiseDevice(const DeviceDescription& description)
{
    const QString key = description.key();
    // Re-advertising a key replaces the old device; operator[] then creates a fresh Device with
    // failed false.
    withdrawDevice(key);
    Device& d = devices_[key];
    d.name = description.name;

    QString error;
    // On an address failure no service is registered; the device stays in devices_, marked failed,
    // until withdrawn.
    if (!startAddress(d, description, &error)) {
        fail(key, error);
        return;
    }
    for (int i = 0; i < description.services.size(); ++i)
        if (description.services[i].advertised)
            startService(d, description, i);
}

bool Advertiser::startAddress(Device& d, const DeviceDescription& description, QString* error)
{
    // Spawned rather than forked: this process holds a thread per registration, and forking
    // that many mappings two hundred times costs seconds.
    int pipeFds[2];
    // Both ends are close-on-exec so they don't leak into other children; the dup2 copies onto
    // standard output and error in the child do not carry the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        *error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Not every descriptor here is close-on-exec (the DNS-SD library's are not); the child
    // must hold none of them, or it would keep their connections open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // For example, host "dev1" gives "dev1.local".
    const QByteArray host = (description.host + QStringLiteral(".local")).toUtf8();
    const QByteArray address = description.address.toLatin1();
    // setpriv ends the child with us, even when we are killed outright.
    static const bool haveSetpriv = !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty();
    // host and address must outlive the spawn call, since argv points into them; the list ends
    // with a null pointer as exec requires.
    std::vector<const char*> argv;
    if (haveSetpriv)
        argv = {"setpriv", "--pdeathsig", "TERM", "--", "avahi-publish", "-a", "-R",
                host.constData(), address.constData(), nullptr};
    else
        argv = {"avahi-publish", "-a", "-R", host.constData(), address.constData(), nullptr};
    pid_t pid = -1;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(rc) below.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()),
                                environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        *error = QStringLiteral("cannot start avahi-publish: %1").arg(QString::fromLocal8Bit(std::strerror(rc)));
        return false;
    }
    // The notifier fires both when the child writes and at end of file when it exits.
    auto* a = new AddressPublisher;
    a->pid = pid;
    a->fd = pipeFds[0];
    a->notifier = new QSocketNotifier(a->fd, QSocketNotifier::Read, this);
    const QString key = description.key();
    // The key is captured rather than the Device, because the device may be withdrawn or the hash
    // rehashed before output arrives.
    connect(a->notifier, &QSocketNotifier::activated, this, [this, key] { onAddressOutput(key); });
    d.address = a;
    return true;
}

void Advertiser::onAddressOutput(const QString& key)
{
    auto it = devices_.find(key);
    if (it == devices_.end() || !it->address)
        return;
    AddressPublisher* a = it->address;
    char buf[512];
    // One read per activation; the notifier fires again if more is buffered. Output accumulates so
    // the marker is found even when split across reads.
    const ssize_t n = ::read(a->fd, buf, sizeof buf);
    if (n > 0) {
        a->output.append(buf, int(n));
        if (!a->established && a->output.contains("Established under name")) {
            a->established = true;
            checkDone(key);
        }
        return;
    }
    // Transient errors wait for the next activation; end of file (n == 0) or any other error falls
    // through as the child having ended.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // The child ended: the address record went with it.
    const QString output = QString::fromLocal8Bit(a->output).trimmed();
    // Cleared before stopAddress deletes a, so the device keeps no dangling pointer; the device
    // stays in devices_ so fail still finds it.
    it->address = nullptr;
    stopAddress(a);
    fail(key, QStringLiteral("avahi-publish for the address ended: %1").arg(output));
}

void Advertiser::stopAddress(AddressPublisher* a)
{
    if (a->notifier) {
        a->notifier->setEnabled(false);
        a->notifier->deleteLater();
    }
    if (a->fd >= 0)
        ::close(a->fd);
    // SIGTERM, then a blocking waitpid reaps the child so no zombie is left, retrying while
    // interrupted.
    if (a->pid > 0) {
        ::kill(a->pid, SIGTERM);
        int status = 0;
        while (::waitpid(a->pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    delete a;
}

void Advertiser::startService(Device& d, const DeviceDescription& description, int index)
{
    const ServiceDescription& s = description.services[index];
    const ServiceKindInfo& kind = serviceKindInfo(s.kind);
    auto* r = new Registration;
    r->owner = this;
    r->deviceKey = description.key();
    // For example, instance "Foo" with type "_x._udp" gives "Foo._x._udp"; used in messages and
    // compared in registerReply.
    r->label = s.instanceName(description.name) + QLatin1Char('.') + QLatin1String(kind.type);
    const QByteArray name = s.instanceName(description.name).toUtf8();
    const QByteArray host = (description.host + QStringLiteral(".local")).toUtf8();
    const QByteArray txt = encodeTxt(s.txt);
    // Loopback only: nothing simulated may be announced on a real network.
    const uint32_t lo = if_nametoindex("lo");
    // The port goes in network byte order; an empty TXT is passed as a null pointer with length
    // zero.
    const DNSServiceErrorType e =
        DNSServiceRegister(&r->ref, 0, lo, name.constData(), kind.type, nullptr, host.constData(),
                           htons(s.port), uint16_t(txt.size()), txt.isEmpty() ? nullptr : txt.constData(),
                           &Advertiser::registerReply, r);
    // Inserted even on failure, so a later withdrawal still frees it; ref is nulled so
    // stopRegistration skips DNSServiceRefDeallocate.
    d.services.insert(index, r);
    if (e != kDNSServiceErr_NoError) {
        r->ref = nullptr;
        fail(description.key(), QStringLiteral("DNSServiceRegister(%1) failed: %2").arg(r->label).arg(e));
        return;
    }
    r->notifier = new QSocketNotifier(DNSServiceRefSockFD(r->ref), QSocketNotifier::Read, this);
    // r is captured raw; stopRegistration disables this notifier before deleting r, so the handler
    // does not run on a freed registration.
    connect(r->notifier, &QSocketNotifier::activated, this, [r] {
        const DNSServiceErrorType pe = DNSServiceProcessResult(r->ref);
        if (pe != kDNSServiceErr_NoError) {
            r->notifier->setEnabled(false);  // a broken connection would keep it firing
            r->owner->fail(r->deviceKey, QStringLiteral("DNS-SD processing of %1 failed: %2").arg(r->label).arg(pe));
        }
    });
}

// Runs inside DNSServiceProcessResult and may be called again for the same registration;
// established is set and checked only once.
void DNSSD_API Advertiser::registerReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error,
                                         const char* name, const char* type, const char*,
                                         void* context)
{
    auto* r = static_cast<Registration*>(context);
    if (error != kDNSServiceErr_NoError) {
        r->owner->fail(r->deviceKey, QStringLiteral("registering %1 failed: %2").arg(r->label).arg(error));
        return;
    }
    const QString got = QString::fromUtf8(name) + QLatin1Char('.') + QString::fromUtf8(type);
    // When the registered name does not begin with the requested instance name, the difference is
    // logged.
    if (!got.startsWith(r->label.section(QLatin1Char('.'), 0, 0)))
        simLog(QStringLiteral("%1 was registered as %2").arg(r->label, got));
    if (!r->established) {
        r->established = true;
        r->owner->checkDone(r->deviceKey);
    }
}

void Advertiser::stopRegistration(Registration* r)
{
    if (r->notifier) {
        r->notifier->setEnabled(false);
        r->notifier->deleteLater();
    }
    if (r->ref)
        DNSServiceRefDeallocate(r->ref);
    delete r;
}

void Advertiser::advertiseService(const DeviceDescription& description, int index)
{
    auto it = devices_.find(description.key());
    if (it == devices_.end() || it->services.contains(index))
        return;
    startService(*it, description, index);
}

void Advertiser::withdrawService(const DeviceDescription& description, int index)
{
    auto it = devices_.find(description.key());
    if (it == devices_.end())
        return;
    // take yields null when the index is not registered; checkDone runs anyway, since removing the
    // last pending service can complete the device.
    Registration* r = it->services.take(index);
    if (r)
        stopRegistration(r);
    checkDone(description.key());
}

bool Advertiser::updateTxt(const DeviceDescription& description, int index, QString* error)
{
    auto it = devices_.find(description.key());
    // A registration whose DNSServiceRegister failed has a null ref and is treated as not
    // advertised.
    Registration* r = it == devices_.end() ? nullptr : it->services.value(index, nullptr);
    if (!r || !r->ref) {
        *error = QStringLiteral("the service is not advertised");
        return false;
    }
    const QByteArray txt = encodeTxt(description.services[index].txt);
    // A null record reference updates the registration's own TXT record.
    const DNSServiceErrorType e = DNSServiceUpdateRecord(
        r->ref, nullptr, 0, uint16_t(txt.size()), txt.isEmpty() ? nullptr : txt.constData(), 0);
    if (e != kDNSServiceErr_NoError) {
        *error = QStringLiteral("DNSServiceUpdateRecord failed: %1").arg(e);
        return false;
    }
    return true;
}

void Advertiser::withdrawDevice(const QString& key)
{
    auto it = devices_.find(key);
    if (it == devices_.end())
        return;
    // Copied and erased before stopping, so any fail or checkDone reached during teardown no
    // longer finds the device.
    Device d = *it;
    devices_.erase(it);
    for (Registration* r : d.services)
        stopRegistration(r);
    if (d.address)
        stopAddress(d.address);
}

// It emits whenever nothing is pending, so an already established device gets the signal again,
// for example after withdrawService.
void Advertiser::checkDone(const QString& key)
{
    auto it = devices_.find(key);
    if (it == devices_.end() || it->failed || pending(key))
        return;
    emit established(key);
}

// Only the first failure is logged and signalled; the device stays in devices_ until
// withdrawDevice.
void Advertiser::fail(const QString& key, const QString& error)
{
    auto it = devices_.find(key);
    if (it == devices_.end() || it->failed)
        return;
    it->failed = true;
    simLog(QStringLiteral("%1: %2").arg(it->name, error));
    emit failed(key, error);
}

}  // namespace sim
