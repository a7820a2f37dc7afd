// Store and codec costs as ratios against plain Qt doing the same work in the same run.
//   bench_utility [devices]   (default 300 devices, 10 entries each)
#include "JSon.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>

static qint64 best(const std::function<void()>& work, int reps = 7)
{
    qint64 fastest = -1;
    for (int r = 0; r < reps; ++r) {
        QElapsedTimer timer;
        timer.start();
        work();
        const qint64 ns = timer.nsecsElapsed();
        fastest = fastest < 0 ? ns : std::min(fastest, ns);
    }
    return std::max<qint64>(fastest, 1);
}

static void report(const char* what, qint64 ours, qint64 baseline, const char* base)
{
    std::printf("%-34s %10.3f ms   %-28s %10.3f ms   ratio %6.2f\n", what, ours / 1e6, base,
                baseline / 1e6, double(ours) / double(baseline));
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int devices = argc > 1 ? std::max(1, atoi(argv[1])) : 300;
    static const char* fields[] = {"Name",
                                   "Type",
                                   "ManufacturerID",
                                   "ModelID",
                                   "Address",
                                   "Interface/0/Name",
                                   "Interface/0/Index",
                                   "ConMon/Port",
                                   "Media/Rate",
                                   "Via"};
    std::printf("%d devices x 10 entries\n", devices);

    // Single-entry writes and reads by path.
    PaMap store("bench");
    PaMapRef root(&store);
    const qint64 writes = best([&] {
        PaMapRef list = root["Device"];
        for (int i = 0; i < devices; ++i)
            for (const char* f : fields)
                list[uint(i)][QLatin1String(f)] = QStringLiteral("value %1").arg(i);
    });
    QMap<QString, QString> plain;
    std::mutex plainMutex;
    const qint64 plainWrites = best([&] {
        for (int i = 0; i < devices; ++i)
            for (const char* f : fields) {
                const QString key = QStringLiteral("Device/%1/%2").arg(i).arg(QLatin1String(f));
                std::lock_guard<std::mutex> lock(plainMutex);
                plain.insert(key, QStringLiteral("value %1").arg(i));
            }
    });
    report("PaMapRef writes", writes, plainWrites, "QMap insert + lock");

    int sink = 0;
    const qint64 reads = best([&] {
        PaMapRef list = root["Device"];
        for (int i = 0; i < devices; ++i)
            sink += list[uint(i)]["Name"].value().size();
    });
    const qint64 plainReads = best([&] {
        for (int i = 0; i < devices; ++i) {
            const QString key = QStringLiteral("Device/%1/Name").arg(i);
            std::lock_guard<std::mutex> lock(plainMutex);
            sink += plain.value(key).size();
        }
    });
    report("PaMapRef reads", reads, plainReads, "QMap value + lock");

    // Subtree copy between stores (what the main window does with the browsing tree).
    const qint64 copies = best([&] {
        PaMap target("copy");
        root.copyTo(PaMapRef(&target)["KorvelEx"]);
        sink += PaMapRef(&target).count();
    });
    const qint64 plainCopies = best([&] {
        QMap<QString, QString> target;
        std::lock_guard<std::mutex> lock(plainMutex);
        for (auto it = plain.cbegin(); it != plain.cend(); ++it)
            target.insert(QStringLiteral("KorvelEx/") + it.key(), it.value());
        sink += target.size();
    });
    report("subtree copyTo", copies, plainCopies, "QMap re-key loop");

    // Enumeration of one device's children, for every device.
    const qint64 enumerate = best([&] {
        PaMapRef list = root["Device"];
        for (int i = 0; i < devices; i += 10)
            sink += list.childKeys(QString::number(i)).size();
    });
    report("childKeys (every 10th device)", enumerate, plainReads, "QMap value + lock (reads)");

    // The codec against Qt's JSON on the same tree.
    QJsonObject tree;
    for (int i = 0; i < devices; ++i) {
        QJsonObject dev;
        for (const char* f : fields)
            dev.insert(QLatin1String(f), QStringLiteral("value %1").arg(i));
        tree.insert(QString::number(i), dev);
    }
    QString text;
    const qint64 save = best([&] { text = JSon::toString(root); });
    QByteArray qtText;
    const qint64 qtSave =
        best([&] { qtText = QJsonDocument(tree).toJson(QJsonDocument::Indented); });
    report("JSon::toString", save, qtSave, "QJsonDocument::toJson");
    const qint64 load = best([&] {
        PaMap back = JSon::toPaMap(text);
        sink += PaMapRef(&back).count();
    });
    const qint64 qtLoad = best([&] { sink += QJsonDocument::fromJson(qtText).object().size(); });
    report("JSon::toPaMap", load, qtLoad, "QJsonDocument::fromJson");

    std::printf("(checksum %d)\n", sink);
    return 0;
}
