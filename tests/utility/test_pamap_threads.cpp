// Two threads write one shared store and copy between it and private stores in the fixed lock
// order (the other store first). Built again with ThreadSanitizer by scripts/test.sh.
#include "JSon.h"

#include <QtTest>

#include <atomic>
#include <thread>

typedef QMap<QString, QString> Map;

static const int ROUNDS = 400;

class TestPaMapThreads : public QObject
{
    Q_OBJECT

  private slots:
    void writersAndCrossStoreCopies()
    {
        PaMap shared("shared");
        PaMapRef sharedRoot(&shared);
        sharedRoot["Writer/B"] = -1;
        PaMap left("left");
        PaMap right("right");
        std::atomic<int> mismatches{0};

        // Like the browsing thread: rewrites its private tree, then copies it into the shared
        // store (private lock, then shared), and reads single values back.
        auto browsing = [&]() {
            PaMap priv("DanteBrowsingMap");
            PaMapRef root(&priv);
            PaMapRef target = sharedRoot["Browsing"];
            for (int i = 0; i < ROUNDS; ++i) {
                root.removeAll();
                root["Device/#Num"] = 2;
                root["Device/0/Name"] = QString("dev-%1").arg(i);
                root["Device/1/Name"] = QString("dev-2-%1").arg(i);
                target.removeAll("");
                root.copyTo(target);
                sharedRoot["Writer/A"] = i;
                // Copy by value in both directions: never two locks at once.
                root["Mirror"] = sharedRoot["Writer/B"];
                left = right; // whole-store assignment, opposite to the other thread's
                PaMapRef{&left}["A"] = i;
                if (sharedRoot["Browsing"]["Device"].count() > 0 &&
                    sharedRoot["Browsing"]["Device"].indexCount("") > 2)
                    ++mismatches;
            }
        };

        // Like the GUI thread: takes the browsing copy into a private store (private lock,
        // then shared), saves and reloads through the codec, and writes values of its own.
        auto gui = [&]() {
            PaMap priv("gui");
            PaMapRef root(&priv);
            for (int i = 0; i < ROUNDS; ++i) {
                root.removeAll();
                sharedRoot.getMap("Browsing", priv);
                const QStringList names = root["Device"].childKeys();
                for (const QString& n : names) {
                    if (n != "#Num" && n != "0" && n != "1")
                        ++mismatches;
                }
                sharedRoot["Writer/B"] = i;
                right = left;
                PaMapRef{&right}["B"] = i;
                sharedRoot.set("Gui/Copy", PaMapRef(&priv));
                sharedRoot["Gui"].setMap("Merged", PaMap(priv, "snapshot"));
                if (i % 20 == 0) {
                    const QString text = JSon::toString(sharedRoot["Browsing"]);
                    JSon::fromString(sharedRoot["Gui"]["Loaded"], text);
                }
                (void)sharedRoot.find("Name", "dev-2-1");
                (void)sharedRoot.nodePaths("", 0);
            }
        };

        std::thread a(browsing);
        std::thread b(gui);
        a.join();
        b.join();

        QCOMPARE(mismatches.load(), 0);
        QCOMPARE(sharedRoot["Writer/A"].toInt(), ROUNDS - 1);
        QCOMPARE(sharedRoot["Writer/B"].toInt(), ROUNDS - 1);
        QCOMPARE(sharedRoot.toMap("Browsing"),
                 Map({{"Device/#Num", "2"},
                      {"Device/0/Name", QString("dev-%1").arg(ROUNDS - 1)},
                      {"Device/1/Name", QString("dev-2-%1").arg(ROUNDS - 1)}}));
    }

    void globalStoreFromManyThreads()
    {
        const int threads = 4;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([t]() {
                PaMapRef mine = globalPaMapRef["ThreadTest"][uint(t)];
                for (int i = 0; i < ROUNDS; ++i) {
                    mine["Count"] = i + 1;
                    mine[uint(i % 8)] = QString::number(i);
                    (void)globalPaMapRef.count();
                    (void)globalPaMapRef.childKeys("ThreadTest");
                }
            });
        }
        for (std::thread& th : pool)
            th.join();
        for (int t = 0; t < threads; ++t)
            QCOMPARE(globalPaMapRef["ThreadTest"][uint(t)]["Count"].toInt(), ROUNDS);
        QCOMPARE(globalPaMapRef.indexCount("ThreadTest"), threads);
        globalPaMapRef.removeAll("ThreadTest");
    }
};

QTEST_APPLESS_MAIN(TestPaMapThreads)
#include "test_pamap_threads.moc"
