// Korvel end to end on the simulated network (sim/devices/default.json): the device list, its
// addresses, following the network, the box window, the viewer and the log.
#include <QAbstractButton>
#include <QAbstractSlider>
#include <QApplication>
#include <QJsonArray>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTextEdit>
#include <QTimer>

#include "AppHarness.h"

using apptest::waitUntil;

namespace {

// The maker's devices of the default device file, in name order.
struct Listed {
    const char* name;
    const char* type;
    const char* ip;
};
const Listed kListed[] = {
    {"Power-Amp-1", "Dante AMP", "127.0.0.13"},
    {"Stage-Box-A", "Dante Box", "127.0.0.11"},
    {"Stage-Box-B", "Dante Box", "127.0.0.12"},
    {"Wall-Panel", "Dante Device", "127.0.0.14"},
};
const int kListedCount = 4;
const int kDeviceCount = 6;

QWidget* topLevelOf(const char* className)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits(className))
            return w;
    return nullptr;
}

} // namespace

class TestAppKorvel : public QObject
{
    Q_OBJECT

    apptest::Korvel korvel;
    int rebuilds = 0;

    bool listComplete(int rows)
    {
        QTableWidget* t = korvel.table();
        if (t->rowCount() != rows)
            return false;
        for (int r = 0; r < rows; ++r)
            if (korvel.cell(r, 2).isEmpty() && korvel.cell(r, 0) != "Q-Ghost")
                return false;
        return true;
    }

    // Waits until no rebuild has happened for a while: the network has settled.
    void waitForQuiet()
    {
        int seen = -1;
        QElapsedTimer quiet;
        waitUntil([&] {
            if (rebuilds != seen) {
                seen = rebuilds;
                quiet.restart();
            }
            return quiet.elapsed() > 1500;
        }, 20000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(qEnvironmentVariableIsSet("KORVEL_SIM_CONTROL"), "run me through scripts/netns-run --sim");
        korvel.start();
        QVERIFY(QTest::qWaitForWindowExposed(korvel.frame.get()));
        // Each rebuild names row 0 in the vertical header once.
        connect(korvel.table()->model(), &QAbstractItemModel::headerDataChanged, this,
                [this](Qt::Orientation o, int first, int) {
                    if (o == Qt::Vertical && first == 0)
                        ++rebuilds;
                });
        QVERIFY2(apptest::waitForList(korvel.window, [&] { return listComplete(kListedCount); }, 30000),
                 qPrintable(korvel.names().join(",")));
        waitForQuiet();
    }

    void cleanupTestCase()
    {
        // Closing the frame ends the program: both threads stop (a hang ends the test by its
        // time-out), and the ConMon client takes its leave of the server.
        QVERIFY(apptest::simCtl({"clients"}).contains("\"KorvelEx\""));
        korvel.stop();
        QVERIFY(waitUntil([] { return !apptest::simCtl({"clients"}).contains("\"KorvelEx\""); },
                          10000));
    }

    void listsOnlyTheMakersDevicesInNameOrder()
    {
        QTableWidget* t = korvel.table();
        QCOMPARE(t->rowCount(), kListedCount);
        for (int r = 0; r < kListedCount; ++r) {
            QCOMPARE(t->verticalHeaderItem(r)->text(), QString::number(r + 1));
            QCOMPARE(korvel.cell(r, 0), QString(kListed[r].name));
            QCOMPARE(korvel.cell(r, 1), QString(kListed[r].type));
            QCOMPARE(korvel.cell(r, 2), QString(kListed[r].ip));
            QVERIFY(!(t->item(r, 0)->flags() & Qt::ItemIsEditable)
                    || t->editTriggers() == QAbstractItemView::NoEditTriggers);
        }
        QCOMPARE(t->editTriggers(), QAbstractItemView::NoEditTriggers);
        // Whole rows, several at a time with Ctrl or Shift (for settings written to many boxes).
        QCOMPARE(t->selectionMode(), QAbstractItemView::ExtendedSelection);
        QCOMPARE(t->selectionBehavior(), QAbstractItemView::SelectRows);

        PaMapRef self = globalPaMapRef["KorvelEx"];
        QCOMPARE(self["Device"]["#Num"].toUInt(), uint(kDeviceCount));
        QCOMPARE(self["Show"]["#Num"].toUInt(), uint(kListedCount));
        QCOMPARE(self["Show"][1u]["Type"].value(), QString("Dante Box"));
        QCOMPARE(self["Show"][1u]["ManufacturerID"].value(), QString("Brenmoor"));
        QCOMPARE(self["Show"][1u]["DefaultName"].value(), QString("stage-box-a"));
        QCOMPARE(self["Show"][1u]["ModelID"].value(), QString("_0000000000000002"));
    }

    void addressesFillFromTheTopAndSkipAnUnresolvedHost()
    {
        // A maker's device whose host name loses its address record once it is discovered
        // (DNS-SD resolves a service only together with its host's address).
        QProcess address;
        address.start("avahi-publish", {"-a", "-R", "ghost-host.local", "127.0.0.40"});
        QVERIFY(address.waitForStarted());
        QProcess ghost;
        ghost.start("avahi-publish-service",
                    {"-H", "ghost-host.local", "Q-Ghost", "_netaudio-cmc._udp", "8800",
                     "id=001DC1FFFE5A00AA", "process=0", "cmcp_vers=1.2.0", "cmcp_min=1.0.0",
                     "server_vers=4.1.0", "mf=Brenmoor", "model=_0000000000000001"});
        QVERIFY(ghost.waitForStarted());
        QVERIFY2(apptest::waitForList(korvel.window, [&] { return korvel.rowOf("Q-Ghost") == 1 && listComplete(5)
                                        && korvel.cell(1, 2) == "127.0.0.40"; }, 20000),
                 qPrintable(korvel.names().join(",")));
        address.terminate();
        QVERIFY(address.waitForFinished());
        // The host's goodbye empties the caches; then its name resolves no more.
        QVERIFY(waitUntil([] {
            QProcess probe;
            probe.start("avahi-resolve-host-name", {"-4", "ghost-host.local"});
            return probe.waitForFinished(10000) && probe.readAllStandardOutput().trimmed().isEmpty();
        }, 20000));
        waitForQuiet();

        // Watch whole chains: every IP cell empty after the rebuild, then row after row, the
        // unresolved row left empty. A loaded machine may answer a live host too late for the
        // resolver's 500 ms, so a chain may be tried again; its order must hold every time.
        QList<int> filled;
        bool emptyAtFirstAnswer = false;
        bool recording = false;
        QTableWidget* t = korvel.table();
        auto c1 = connect(t->model(), &QAbstractItemModel::headerDataChanged, this,
                          [&](Qt::Orientation o, int first, int) {
                              if (o == Qt::Vertical && first == 0) {
                                  recording = true;
                                  filled.clear();
                              }
                          });
        auto c2 = connect(t->model(), &QAbstractItemModel::dataChanged, this,
                          [&](const QModelIndex& tl, const QModelIndex&) {
                              if (!recording || tl.column() != 2 || korvel.cell(tl.row(), 2).isEmpty())
                                  return;
                              if (filled.isEmpty()) {
                                  emptyAtFirstAnswer = true;
                                  for (int r = 1; r < t->rowCount(); ++r)
                                      emptyAtFirstAnswer = emptyAtFirstAnswer && korvel.cell(r, 2).isEmpty();
                              }
                              filled << tl.row();
                          });
        bool ordered = true;
        for (int attempt = 0; attempt < 4 && filled != QList<int>{0, 2, 3, 4}; ++attempt) {
            recording = false;
            emptyAtFirstAnswer = false;
            QMetaObject::invokeMethod(korvel.window, "onInfoReceived");
            // The chain is over once no answer has come for a while.
            int seen = -1;
            QElapsedTimer still;
            still.start();
            waitUntil([&] {
                if (filled.size() != seen) {
                    seen = filled.size();
                    still.restart();
                }
                return filled.size() == 4 || (recording && still.elapsed() > 3000);
            }, 15000);
            for (int i = 0; i < filled.size(); ++i)
                ordered = ordered && filled[i] != 1 && (i == 0 || filled[i] > filled[i - 1]);
            QVERIFY(emptyAtFirstAnswer || filled.isEmpty());
        }
        disconnect(c1);
        disconnect(c2);
        QVERIFY(ordered);
        QCOMPARE(filled, (QList<int>{0, 2, 3, 4}));
        QVERIFY(emptyAtFirstAnswer);
        QCOMPARE(korvel.cell(1, 0), QString("Q-Ghost"));
        QCOMPARE(korvel.cell(1, 1), QString("Dante AMP"));
        QCOMPARE(korvel.cell(1, 2), QString());
        QCOMPARE(korvel.cell(2, 2), QString("127.0.0.11"));

        ghost.terminate();
        QVERIFY(ghost.waitForFinished());
        QVERIFY2(apptest::waitForList(korvel.window, [&] { return korvel.rowOf("Q-Ghost") < 0 && listComplete(kListedCount); }, 20000),
                 qPrintable(korvel.names().join(",")));
    }

    void listFollowsDevicesAddedAndRemoved()
    {
        const QString added = simCtl(
            {"add", QString(R"({"devices": [
                 {"name": "Aux-Box", "host": "aux-box", "address": "127.0.0.31",
                  "manufacturer": "Brenmoor", "model": "_0000000000000002"},
                 {"name": "Lobby-Unit", "host": "lobby-unit", "address": "127.0.0.32",
                  "manufacturer": "Brenmoor", "services": ["cmc"]},
                 {"name": "Almost-Ours", "host": "almost-ours", "address": "127.0.0.33",
                  "manufacturer": "BRENMOOR", "model": "_0000000000000002"}]})").simplified()});
        QVERIFY2(added.startsWith("OK"), qPrintable(added));
        QVERIFY2(apptest::waitForList(korvel.window, [&] { return korvel.rowOf("Aux-Box") == 0 && listComplete(6); }, 20000),
                 qPrintable(korvel.names().join(",")));
        QCOMPARE(korvel.names(), (QStringList{"Aux-Box", "Lobby-Unit", "Power-Amp-1", "Stage-Box-A",
                                              "Stage-Box-B", "Wall-Panel"}));
        QCOMPARE(korvel.cell(0, 1), QString("Dante Box"));
        QCOMPARE(korvel.cell(0, 2), QString("127.0.0.31"));
        // No model id: a device of the maker all the same.
        QCOMPARE(korvel.cell(1, 1), QString("Dante Device"));
        QCOMPARE(korvel.cell(1, 2), QString("127.0.0.32"));
        // A manufacturer id that differs only in case is someone else's.
        QCOMPARE(korvel.rowOf("Almost-Ours"), -1);
        QCOMPARE(globalPaMapRef["KorvelEx"]["Device"]["#Num"].toUInt(), uint(kDeviceCount + 3));

        for (const char* name : {"Aux-Box", "Lobby-Unit", "Almost-Ours"})
            QVERIFY(simCtl({"remove", name}).startsWith("OK"));
        QVERIFY2(apptest::waitForList(korvel.window, [&] { return listComplete(kListedCount) && korvel.rowOf("Aux-Box") < 0; }, 20000),
                 qPrintable(korvel.names().join(",")));
        QCOMPARE(korvel.cell(0, 0), QString("Power-Amp-1"));
        QCOMPARE(korvel.cell(0, 2), QString("127.0.0.13"));
    }

    void threeChangesTenthOfASecondApartRebuildOnce()
    {
        // A round counts only when the machine kept the three notifications within the 500 ms:
        // one stalled longer than that is tried again rather than failed.
        for (int round = 0; round < 5; ++round) {
            waitForQuiet();
            const int before = rebuilds;
            QElapsedTimer sinceLast;
            qint64 rebuiltAfter = -1;
            qint64 longestGap = 0;
            auto c = connect(korvel.table()->model(), &QAbstractItemModel::headerDataChanged, this,
                             [&](Qt::Orientation o, int first, int) {
                                 if (o == Qt::Vertical && first == 0 && rebuiltAfter < 0)
                                     rebuiltAfter = sinceLast.elapsed();
                             });
            for (int i = 0; i < 3; ++i) {
                if (i > 0) {
                    QTest::qWait(100);
                    longestGap = qMax(longestGap, sinceLast.elapsed());
                }
                sinceLast.start();
                QMetaObject::invokeMethod(korvel.window, "onInfoReceived");
            }
            // Armed after the last notification and longer than the rebuild delay: by the
            // time it fires, every rebuild those notifications could have started has run.
            QTimer marker;
            marker.setSingleShot(true);
            marker.setTimerType(Qt::PreciseTimer);
            QSignalSpy markerFired(&marker, &QTimer::timeout);
            marker.start(1000);
            QVERIFY(waitUntil([&] { return rebuilds > before; }, 20000));
            QVERIFY(waitUntil([&] { return markerFired.count() > 0; }, 20000));
            disconnect(c);
            if (longestGap >= 400) {
                qInfo("round %d: notifications %lld ms apart, again", round, longestGap);
                continue;
            }
            QCOMPARE(rebuilds - before, 1);
            // 500 ms after the last notification (a coarse timer may fire up to 5 % early).
            QVERIFY2(rebuiltAfter >= 470, qPrintable(QString::number(rebuiltAfter)));
            QVERIFY(apptest::waitForList(korvel.window, [&] { return listComplete(kListedCount); }, 20000));
            return;
        }
        QSKIP("the machine was too busy to send three notifications within 400 ms");
    }

    void doubleClickOnAnAmpOrDeviceDoesNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("amp") << "Power-Amp-1";
        QTest::newRow("device") << "Wall-Panel";
    }

    void doubleClickOnAnAmpOrDeviceDoesNothing()
    {
        QFETCH(QString, name);
        bool opened = false;
        // Should a window open, close it again so the test goes on and fails.
        QTimer guard;
        connect(&guard, &QTimer::timeout, this, [&] {
            if (QDialog* d = korvel.boxWindow()) {
                opened = true;
                d->close();
            }
        });
        guard.start(50);
        const int row = korvel.rowOf(name);
        QVERIFY(row >= 0);
        apptest::doubleClickRow(korvel.table(), row);
        // The double-click is handled by now; whatever it may have queued runs before this.
        QVERIFY(apptest::drainEvents(this));
        guard.stop();
        QVERIFY(!opened);
        QVERIFY(!korvel.boxWindow());
    }

    void configWithoutSelectionDoesNothing()
    {
        korvel.table()->clearSelection();
        bool opened = false;
        // Should a window open, close it again so the test goes on and fails.
        QTimer guard;
        connect(&guard, &QTimer::timeout, this, [&] {
            if (QDialog* d = korvel.boxWindow()) {
                opened = true;
                d->close();
            }
        });
        guard.start(50);
        QMetaObject::invokeMethod(korvel.window, "config");
        QVERIFY(apptest::drainEvents(this));
        guard.stop();
        QVERIFY(!opened);
        QVERIFY(!korvel.boxWindow());
    }

    void doubleClickOnABoxOpensItsFourChannels_data()
    {
        QTest::addColumn<QString>("box");
        QTest::newRow("Stage-Box-A") << "Stage-Box-A";
        QTest::newRow("Stage-Box-B") << "Stage-Box-B";
    }

    void doubleClickOnABoxOpensItsFourChannels()
    {
        QFETCH(QString, box);
        const QJsonArray expected = apptest::simShow(box)["channels"].toArray();
        QCOMPARE(expected.size(), 4);
        const QJsonObject ch0 = expected[0].toObject();

        struct Seen {
            bool opened = false;
            bool filled = false;
            bool modalToMainOnly = false;
            QStringList names;
            QList<int> levels;
            QList<bool> mutes;
            bool muteReachedBox = false;
            bool unmuteReachedBox = false;
            QString log;
            bool logShownFromBox = false;
        } seen;
        QTimer::singleShot(0, this, [&] {
            QDialog* d = korvel.shownBoxWindow(5000);
            if (!d)
                return;
            seen.opened = true;
            seen.modalToMainOnly = d->windowModality() == Qt::WindowModal;
            auto edit = [d](int i) { return d->findChild<QLineEdit*>(QString("lineEdit_analogIn%1").arg(i)); };
            auto slider = [d](int i) { return d->findChild<QAbstractSlider*>(QString("horizontalSlider_gain%1").arg(i)); };
            auto mute = [d](int i) { return d->findChild<QAbstractButton*>(QString("pushButton_mute%1").arg(i)); };
            seen.filled = waitUntil([&] {
                for (int i = 0; i < 4; ++i)
                    if (edit(i + 1)->text() != expected[i].toObject()["name"].toString())
                        return false;
                return true;
            }, 5000);
            for (int i = 1; i <= 4; ++i) {
                seen.names << edit(i)->text();
                seen.levels << slider(i)->value();
                seen.mutes << mute(i)->isChecked();
            }
            // A change in the window reaches the simulated box, and back.
            auto boxMuted = [&] { return apptest::simShow(box)["channels"].toArray()[0].toObject()["mute"].toBool(); };
            const bool was = mute(1)->isChecked();
            QTest::mouseClick(mute(1), Qt::LeftButton);
            seen.muteReachedBox = waitUntil([&] { return boxMuted() == !was; }, 5000);
            QTest::mouseClick(mute(1), Qt::LeftButton);
            seen.unmuteReachedBox = waitUntil([&] { return boxMuted() == was; }, 5000);
            if (QWidget* printer = topLevelOf("PiInfoPrinter")) {
                seen.log = printer->findChild<QTextEdit*>()->toPlainText();
                // F9 in the box window shows the log beside it.
                printer->hide();
                QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_F9);
                seen.logShownFromBox = waitUntil([&] { return printer->isVisible(); }, 2000);
                printer->hide();
            }
            d->findChild<QAbstractButton*>("rtClose")->click();
        });
        const int row = korvel.rowOf(box);
        QVERIFY(row >= 0);
        apptest::doubleClickRow(korvel.table(), row);
        // configure() has returned: the window is gone.
        QVERIFY(!korvel.boxWindow());
        QVERIFY(seen.opened);
        QVERIFY(seen.modalToMainOnly);
        QVERIFY2(seen.filled, qPrintable(seen.names.join(",")));
        for (int i = 0; i < 4; ++i) {
            const QJsonObject c = expected[i].toObject();
            QCOMPARE(seen.names[i], c["name"].toString());
            QCOMPARE(seen.levels[i], c["level"].toInt());
            QCOMPARE(seen.mutes[i], c["mute"].toBool());
        }
        QVERIFY(seen.muteReachedBox);
        QVERIFY(seen.unmuteReachedBox);
        QCOMPARE(apptest::simShow(box)["channels"].toArray()[0].toObject()["mute"].toBool(),
                 ch0["mute"].toBool());
        // The message log listened while the window was open.
        QVERIFY2(seen.log.contains("Owner: DanteBox") && seen.log.contains(box + " Brenmoor:"),
                 qPrintable(seen.log.left(400)));
        QVERIFY(seen.logShownFromBox);
    }

    void f10ShowsTheViewerWithTheDeviceTrees()
    {
        QWidget* viewer = topLevelOf("PaMapViewer");
        QVERIFY(viewer);
        QVERIFY(!viewer->isVisible());
        // Other keys show nothing.
        QTest::keyClick(korvel.window, Qt::Key_F5);
        QTest::keyClick(korvel.window, Qt::Key_A);
        QVERIFY(!viewer->isVisible());

        QTest::keyClick(korvel.window, Qt::Key_F10, Qt::ShiftModifier);
        QVERIFY(waitUntil([&] { return viewer->isVisible(); }, 2000));
        auto* table = viewer->findChild<QTableWidget*>("tableWidget");
        QVERIFY(table);
        bool device = false;
        bool show = false;
        for (int r = 0; r < table->rowCount(); ++r) {
            const QString key = table->item(r, 0)->text();
            device = device || key == "KorvelEx/Device/#Num";
            show = show || key == "KorvelEx/Show/1/Type";
        }
        QVERIFY(device);
        QVERIFY(show);
        const QRect where = viewer->geometry();
        QTest::keyClick(korvel.window, Qt::Key_F10);
        QVERIFY(viewer->isVisible());
        QCOMPARE(viewer->geometry(), where);
        viewer->close();
        QVERIFY(!viewer->isVisible());
    }

    void f9ShowsTheMessageLog()
    {
        QWidget* printer = topLevelOf("PiInfoPrinter");
        QVERIFY(printer);
        printer->hide();
        QTest::keyClick(korvel.window, Qt::Key_F9);
        QVERIFY(waitUntil([&] { return printer->isVisible(); }, 2000));
        printer->close();
    }

    void noErrorShownWhileAllIsWell()
    {
        QCOMPARE(korvel.errorText(), QString());
    }

    // Last: the frame's close button ends the program's event loop, with exit code 0.
    void closingTheFrameEndsTheEventLoop()
    {
        auto* close = korvel.frame->findChild<QAbstractButton*>("rtClose");
        QVERIFY(close && close->isVisible());
        QTimer::singleShot(100, close, &QAbstractButton::click);
        // Should the loop not end, end it with a code the test rejects.
        QTimer::singleShot(10000, qApp, [] { qApp->exit(99); });
        QCOMPARE(qApp->exec(), 0);
        QVERIFY(!korvel.frame->isVisible());
    }

private:
    static QString simCtl(const QStringList& args) { return apptest::simCtl(args); }
};

QTEST_MAIN(TestAppKorvel)
#include "tst_app_korvel.moc"
