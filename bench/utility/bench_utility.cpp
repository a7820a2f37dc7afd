// The store and the JSON codec against plain Qt doing the same work in the same run.
//   bench_utility [runs] [filter]   (default 5 runs; filter: only rows whose work contains it)
// Every result is one line:
//   ROW <tab> work <tab> Korvel <tab> anchor <tab> anchor value <tab> ratio <tab> spread
// where the ratio is the median of the per-run ratios and the spread their range.
#include "JSon.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace
{

const char* const fields[] = {"Name",          "Type",         "ManufacturerID",   "ModelID",
                              "Address",       "Interface/0/Name", "Interface/0/Index", "ConMon/Port",
                              "Media/Rate",    "Via"};
const int fieldCount = 10;

QString valueOf(int device, int field)
{
    return QStringLiteral("value %1.%2").arg(device).arg(field);
}

// The device tree as the store holds it: Device/<i>/<field>, some fields nested.
void fillStore(PaMapRef root, int devices)
{
    PaMapRef list = root["Device"];
    for (int i = 0; i < devices; ++i)
        for (int f = 0; f < fieldCount; ++f)
            list[uint(i)][QLatin1String(fields[f])] = valueOf(i, f);
}

void put(QJsonObject& object, const QStringList& path, int at, const QString& value)
{
    if (at == path.size() - 1) {
        object.insert(path.at(at), value);
        return;
    }
    QJsonObject child = object.value(path.at(at)).toObject();
    put(child, path, at + 1, value);
    object.insert(path.at(at), child);
}

// The same content as nested objects.
QJsonObject jsonTree(int devices)
{
    QJsonObject list;
    for (int i = 0; i < devices; ++i) {
        QJsonObject device;
        for (int f = 0; f < fieldCount; ++f)
            put(device, QString::fromLatin1(fields[f]).split('/'), 0, valueOf(i, f));
        list.insert(QString::number(i), device);
    }
    QJsonObject root;
    root.insert(QStringLiteral("Device"), list);
    return root;
}

// Nanoseconds of one call. What the call returns is destroyed after the clock stops, and the
// allocator's freed blocks merged then too: otherwise the next call pays for merging them.
template <typename Work> qint64 timed(Work work)
{
    qint64 ns = 0;
    {
        QElapsedTimer timer;
        timer.start();
        const auto kept = work();
        ns = timer.nsecsElapsed();
        Q_UNUSED(kept)
    }
    std::free(std::malloc(4 << 20));
    return std::max<qint64>(ns, 1);
}

template <typename T> T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QString filter;

// The fastest of enough calls to fill about 40 ms: on a shared machine the fastest call is the
// one that was not interrupted.
qint64 fastest(const std::function<qint64()>& work, qint64 single)
{
    const int calls = int(std::max<qint64>(3, std::min<qint64>(200, 40000000 / single)));
    qint64 best = work();
    for (int k = 1; k < calls; ++k)
        best = std::min(best, work());
    return best;
}

// Runs both sides alternately, each run long enough to measure, and prints the row.
void row(const QString& work, const QString& anchor, int runs, const std::function<qint64()>& ours,
         const std::function<qint64()>& theirs, const char* unit = "ms", double scale = 1e6)
{
    if (!filter.isEmpty() && !work.contains(filter, Qt::CaseInsensitive))
        return;
    const qint64 single = std::max(ours(), theirs()); // also warms both up
    std::vector<qint64> a;
    std::vector<qint64> b;
    std::vector<double> ratios;
    for (int r = 0; r < runs; ++r) {
        const qint64 x = fastest(ours, single);
        const qint64 y = fastest(theirs, single);
        a.push_back(x);
        b.push_back(y);
        ratios.push_back(double(x) / double(y));
    }
    const auto range = std::minmax_element(ratios.begin(), ratios.end());
    const int digits = scale > 1 ? 3 : 0;
    std::printf("ROW\t%s\t%.*f %s\t%s\t%.*f %s\t%.2f\t%.2f-%.2f\n", qPrintable(work), digits,
                median(a) / scale, unit, qPrintable(anchor), digits, median(b) / scale, unit,
                median(ratios), *range.first, *range.second);
    std::fflush(stdout);
}

void jsonRows(int entries, int runs)
{
    const int devices = entries / fieldCount;
    PaMap store("bench");
    PaMapRef root(&store);
    fillStore(root, devices);
    const QJsonObject tree = jsonTree(devices);
    const QString n = QLocale(QLocale::English).toString(entries);

    // Write: the subtree to the bytes of the file form.
    QByteArray ourText;
    QByteArray qtText;
    auto write = [&] {
        return timed([&] {
            JSon json;
            json.fromPaMapRef(root, QString());
            QString text;
            json.print(text, 2);
            ourText = text.toLocal8Bit();
            return 0;
        });
    };
    auto qtWrite = [&] {
        return timed([&] {
            qtText = QJsonDocument(tree).toJson(QJsonDocument::Indented);
            return 0;
        });
    };
    write();
    qtWrite();
    row(QStringLiteral("JSON write, %1 entries").arg(n), QStringLiteral("QJsonDocument::toJson"),
        runs, write, qtWrite);

    // Read: the bytes to a store, or to a document.
    auto read = [&] {
        return timed([&] {
            auto back = std::make_shared<PaMap>(JSon::toPaMap(QString::fromLocal8Bit(ourText.constData(), ourText.size())));
            return back;
        });
    };
    auto qtRead = [&] {
        return timed([&] { return QJsonDocument::fromJson(qtText); });
    };
    {
        PaMap back = JSon::toPaMap(QString::fromLocal8Bit(ourText.constData(), ourText.size()));
        if (PaMapRef(&back).toMap() != root.toMap()) {
            std::fprintf(stderr, "bench_utility: the text did not read back\n");
            std::exit(1);
        }
    }
    row(QStringLiteral("JSON read, %1 entries").arg(n), QStringLiteral("QJsonDocument::fromJson"),
        runs, read, qtRead);
}

void storeRows(int runs)
{
    const int devices = 300;
    const int entries = devices * fieldCount;
    QStringList keys;
    for (int i = 0; i < devices; ++i)
        for (int f = 0; f < fieldCount; ++f)
            keys << QStringLiteral("Device/%1/%2").arg(i).arg(QLatin1String(fields[f]));
    QStringList values;
    for (int i = 0; i < entries; ++i)
        values << valueOf(i / fieldCount, i % fieldCount);

    std::mutex mutex;
    QMap<QString, QString> plain;
    PaMap store("bench");
    PaMapRef root(&store);
    const QString label = QStringLiteral("(%1 entries, per entry)").arg(entries);

    row(QStringLiteral("Store set %1").arg(label), QStringLiteral("QMap insert under a mutex"), runs,
        [&] {
            return timed([&] {
                       for (int i = 0; i < entries; ++i)
                           root.set(keys.at(i), values.at(i));
                       return 0;
                   }) /
                   entries;
        },
        [&] {
            return timed([&] {
                       for (int i = 0; i < entries; ++i) {
                           std::lock_guard<std::mutex> lock(mutex);
                           plain.insert(keys.at(i), values.at(i));
                       }
                       return 0;
                   }) /
                   entries;
        },
        "ns", 1.0);

    int sink = 0;
    row(QStringLiteral("Store get %1").arg(label), QStringLiteral("QMap value under a mutex"), runs,
        [&] {
            return timed([&] {
                       QString value;
                       for (int i = 0; i < entries; ++i) {
                           root.get(keys.at(i), value);
                           sink += value.size();
                       }
                       return 0;
                   }) /
                   entries;
        },
        [&] {
            return timed([&] {
                       for (int i = 0; i < entries; ++i) {
                           std::lock_guard<std::mutex> lock(mutex);
                           sink += plain.value(keys.at(i)).size();
                       }
                       return 0;
                   }) /
                   entries;
        },
        "ns", 1.0);

    // What the main window does with the browsing tree: the subtree copied below another node.
    row(QStringLiteral("Store copy %1").arg(label), QStringLiteral("QMap re-keyed under a mutex"),
        runs,
        [&] {
            return timed([&] {
                       auto target = std::make_shared<PaMap>(QStringLiteral("copy"));
                       root["Device"].copyTo(PaMapRef(target.get())["KorvelEx/Device"]);
                       return target;
                   }) /
                   entries;
        },
        [&] {
            return timed([&] {
                       auto target = std::make_shared<QMap<QString, QString>>();
                       std::lock_guard<std::mutex> lock(mutex);
                       for (auto it = plain.cbegin(); it != plain.cend(); ++it)
                           target->insert(QStringLiteral("KorvelEx/") + it.key(), it.value());
                       return target;
                   }) /
                   entries;
        },
        "ns", 1.0);
    if (sink == 42)
        std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    // A warm heap for every call alike: memory stays mapped between calls, so that no call pays
    // for fresh pages that the one before gave back.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 5;
    filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    jsonRows(3000, runs);
    jsonRows(100000, runs);
    storeRows(runs);
    return 0;
}
