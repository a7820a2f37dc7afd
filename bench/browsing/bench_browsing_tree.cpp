// The device tree through a whole discovery, without a network: N devices arrive in random name
// order, each first with its media service and then with its ConMon service (2N changes, the
// component's order kept by name without regard to case). After each change the tree is
// brought up to date and published the way the browsing thread does it, either
//   rewrite:     written afresh into a new store, which then replaces the published one, or
//   incremental: DanteDeviceTree writing only what differs into the published store, under one
//                hold of its lock.
// Both end with the same tree (checked). Prints milliseconds (median of the rounds) and ratio.
//   bench_browsing_tree [devices=200] [rounds=3]      (1000 devices: about a minute and a half)
#include "DanteDeviceTree.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

DanteDeviceRecord record(const QByteArray& name, int n, db_browse_types_t types)
{
    DanteDeviceRecord r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.name, name.constData(), sizeof r.name - 1);
    std::strncpy(r.defaultName, name.toLower().constData(), sizeof r.defaultName - 1);
    r.types = types;
    r.networks = 1;
    r.networkTypes[0] = types;
    r.includesLocalHost = true;
    r.arcpVersion = {2, 7, 41};
    r.arcpMinVersion = {0, 2, 4};
    r.routerVersion = {4, 1, 0};
    std::strcpy(r.routerInfo, "Korvel sim");
    if (types & DB_BROWSE_TYPE_CONMON) {
        r.conmonInstanceId.device_id.data[6] = uint8_t(n >> 8);
        r.conmonInstanceId.device_id.data[7] = uint8_t(n);
        r.conmonInstanceId.process_id = uint16_t(n);
        r.hasVendorId = true;
        std::memcpy(r.vendorId.data, "Brenmoor", 8);
    }
    r.hasManufacturerId = true;
    std::memcpy(r.manufacturerId.data, "Brenmoor", 8);
    r.hasModelId = true;
    r.modelId.data[7] = uint8_t(1 + n % 3);
    return r;
}

// The component's network after each change.
QVector<QVector<DanteDeviceRecord>> discovery(int devices)
{
    QVector<QByteArray> names;
    for (int i = 0; i < devices; ++i)
        names << QByteArray(i % 2 ? "Stage-Box-" : "amp-") + QByteArray::number(i);
    std::shuffle(names.begin(), names.end(), *QRandomGenerator::global());
    QVector<QVector<DanteDeviceRecord>> changes;
    QVector<DanteDeviceRecord> network;
    auto byName = [](const DanteDeviceRecord& a, const DanteDeviceRecord& b) {
        return qstricmp(a.name, b.name) < 0;
    };
    for (int i = 0; i < devices; ++i) {
        DanteDeviceRecord media = record(names[i], i, DB_BROWSE_TYPE_MEDIA);
        auto at = std::lower_bound(network.begin(), network.end(), media, byName);
        const int index = int(at - network.begin());
        network.insert(index, media);
        changes << network;
        network[index] = record(names[i], i, DB_BROWSE_TYPE_MEDIA | DB_BROWSE_TYPE_CONMON);
        changes << network;
    }
    return changes;
}

qint64 rewrite(const QVector<QVector<DanteDeviceRecord>>& changes, PaMap& published)
{
    QElapsedTimer t;
    t.start();
    for (const QVector<DanteDeviceRecord>& network : changes) {
        PaMap fresh(QStringLiteral("DanteBrowsingMap"));
        DanteDeviceTree().update(PaMapRef(&fresh), network);
        published = fresh;
    }
    return t.elapsed();
}

qint64 incremental(const QVector<QVector<DanteDeviceRecord>>& changes, PaMap& published)
{
    QElapsedTimer t;
    t.start();
    DanteDeviceTree tree;
    for (const QVector<DanteDeviceRecord>& network : changes)
        tree.update(PaMapRef(&published), network);
    return t.elapsed();
}

qint64 median(QVector<qint64> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int devices = argc > 1 ? QByteArray(argv[1]).toInt() : 200;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 3;
    const QVector<QVector<DanteDeviceRecord>> changes = discovery(devices);
    QVector<qint64> whole, kept;
    int keys = 0;
    for (int r = 0; r < rounds; ++r) {
        PaMap a, b;
        whole << rewrite(changes, a);
        kept << incremental(changes, b);
        const QMap<QString, QString> tree = PaMapRef(&a).toMap();
        if (tree != PaMapRef(&b).toMap()) {
            std::fprintf(stderr, "the two trees differ\n");
            return 1;
        }
        keys = tree.size();
    }
    const qint64 w = median(whole), k = median(kept);
    std::printf("%d devices, %d changes, %d tree keys\n", devices, int(changes.size()), keys);
    std::printf("%-12s %10s\n%-12s %10lld\n%-12s %10lld\n%-12s %10.1f\n", "", "ms (median)", "rewrite", w,
                "incremental", k, "ratio", k ? double(w) / double(k) : 0.0);
    return 0;
}
