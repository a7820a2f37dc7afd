#include "Advertiser.h"

#include "DeviceSpec.h"
#include "SimLog.h"

#include <QProcess>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <net/if.h>

namespace sim {

Advertiser::Advertiser(QObject* parent) : QObject(parent)
{
    // The compatibility library warns on standard error at every first use otherwise.
    qputenv("AVAHI_COMPAT_NOWARN", "1");
}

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
    if (it->address && !it->addressEstablished)
        return true;
    for (const Registration* r : it->services)
        if (!r->established)
            return true;
    return false;
}

int Advertiser::pendingDevices() const
{
    int n = 0;
    for (auto it = devices_.constBegin(); it != devices_.constEnd(); ++it)
        n += pending(it.key()) ? 1 : 0;
    return n;
}

void Advertiser::advertiseDevice(const DeviceSpec& spec)
{
    const QString key = spec.key();
    withdrawDevice(key);
    Device& d = devices_[key];
    d.name = spec.name;

    // The address record: published on its own and withdrawn when the child ends.
    d.address = new QProcess(this);
    d.address->setProcessChannelMode(QProcess::MergedChannels);
    QProcess* proc = d.address;
    connect(proc, &QProcess::readyRead, this, [this, key, proc] {
        auto it = devices_.find(key);
        if (it == devices_.end() || it->address != proc)
            return;
        it->addressOutput += proc->readAll();
        if (!it->addressEstablished && it->addressOutput.contains("Established under name")) {
            it->addressEstablished = true;
            checkDone(key);
        }
    });
    connect(proc, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this, key, proc](int code, QProcess::ExitStatus) {
                auto it = devices_.find(key);
                if (it == devices_.end() || it->address != proc)
                    return;
                it->addressOutput += proc->readAll();
                fail(key, QStringLiteral("avahi-publish for the address ended (%1): %2")
                              .arg(code)
                              .arg(QString::fromLocal8Bit(it->addressOutput).trimmed()));
            });
    connect(proc, &QProcess::errorOccurred, this, [this, key, proc](QProcess::ProcessError e) {
        auto it = devices_.find(key);
        if (e == QProcess::FailedToStart && it != devices_.end() && it->address == proc)
            fail(key, QStringLiteral("cannot start avahi-publish: %1").arg(proc->errorString()));
    });
    proc->start(QStringLiteral("avahi-publish"),
                {QStringLiteral("-a"), QStringLiteral("-R"), spec.host + QStringLiteral(".local"),
                 spec.address});

    for (int i = 0; i < spec.services.size(); ++i)
        if (spec.services[i].advertised)
            startService(d, spec, i);
}

void Advertiser::startService(Device& d, const DeviceSpec& spec, int index)
{
    const ServiceSpec& s = spec.services[index];
    const ServiceKindInfo& kind = serviceKindInfo(s.kind);
    auto* r = new Registration;
    r->owner = this;
    r->deviceKey = spec.key();
    r->label = s.instanceName(spec.name) + QLatin1Char('.') + QLatin1String(kind.type);
    const QByteArray name = s.instanceName(spec.name).toUtf8();
    const QByteArray host = (spec.host + QStringLiteral(".local")).toUtf8();
    const QByteArray txt = encodeTxt(s.txt);
    // Loopback only: nothing simulated may be announced on a real network.
    const uint32_t lo = if_nametoindex("lo");
    const DNSServiceErrorType e =
        DNSServiceRegister(&r->ref, 0, lo, name.constData(), kind.type, nullptr, host.constData(),
                           htons(s.port), uint16_t(txt.size()), txt.isEmpty() ? nullptr : txt.constData(),
                           &Advertiser::registerReply, r);
    d.services.insert(index, r);
    if (e != kDNSServiceErr_NoError) {
        r->ref = nullptr;
        fail(spec.key(), QStringLiteral("DNSServiceRegister(%1) failed: %2").arg(r->label).arg(e));
        return;
    }
    r->notifier = new QSocketNotifier(DNSServiceRefSockFD(r->ref), QSocketNotifier::Read, this);
    connect(r->notifier, &QSocketNotifier::activated, this, [r] {
        const DNSServiceErrorType pe = DNSServiceProcessResult(r->ref);
        if (pe != kDNSServiceErr_NoError)
            r->owner->fail(r->deviceKey, QStringLiteral("DNS-SD processing of %1 failed: %2").arg(r->label).arg(pe));
    });
}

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

void Advertiser::advertiseService(const DeviceSpec& spec, int index)
{
    auto it = devices_.find(spec.key());
    if (it == devices_.end() || it->services.contains(index))
        return;
    startService(*it, spec, index);
}

void Advertiser::withdrawService(const DeviceSpec& spec, int index)
{
    auto it = devices_.find(spec.key());
    if (it == devices_.end())
        return;
    Registration* r = it->services.take(index);
    if (r)
        stopRegistration(r);
    checkDone(spec.key());
}

bool Advertiser::updateTxt(const DeviceSpec& spec, int index, QString* error)
{
    auto it = devices_.find(spec.key());
    Registration* r = it == devices_.end() ? nullptr : it->services.value(index, nullptr);
    if (!r || !r->ref) {
        *error = QStringLiteral("the service is not advertised");
        return false;
    }
    const QByteArray txt = encodeTxt(spec.services[index].txt);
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
    Device d = *it;
    devices_.erase(it);
    for (Registration* r : d.services)
        stopRegistration(r);
    if (d.address) {
        d.address->disconnect(this);
        d.address->terminate();
        if (!d.address->waitForFinished(2000))
            d.address->kill();
        d.address->waitForFinished(1000);
        d.address->deleteLater();
    }
}

void Advertiser::checkDone(const QString& key)
{
    auto it = devices_.find(key);
    if (it == devices_.end() || it->failed || pending(key))
        return;
    emit established(key);
}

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
