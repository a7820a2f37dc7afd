// Korvel end to end on a simulated network of eight boxes (tests/app/boxes-devices.json): the
// device list from the keyboard and for a screen reader, presets and copied settings written to
// several boxes at once, and shutting down while status messages stream in.
#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAccessible>
#include <QApplication>
#include <QJsonArray>
#include <QLineEdit>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTimer>

#include "../box/BoxBackends.h"
#include "AppHarness.h"
#include "BoxPreset.h"
#include "BoxResultDialog.h"

using apptest::waitUntil;

namespace {

// The eight simulated boxes in the order the tests select them; listComplete expects the table to
// hold exactly one row more than this list.
const QStringList kBoxes = {"Box-A", "Box-B", "Box-C", "Box-D",
                            "Box-E", "Box-F", "Box-G", "Box-H"};

// Reads one channel of a box as the simulator reports it; the caller passes the zero-based channel
// index.
QJsonObject simChannel(const QString& box, int channel)
{
    return apptest::simShow(box)["channels"].toArray()[channel].toObject();
}

// True only when the simulator shows exactly four channels and every one matches the expected
// name, gain, phantom and mute.
bool boxHolds(const QString& box, const BoxChannels& channels)
{
    const QJsonArray shown = apptest::simShow(box)["channels"].toArray();
    if (shown.size() != 4)
        return false;
    for (int c = 0; c < 4; ++c) {
        const QJsonObject o = shown[c].toObject();
        const BoxChannelSettings& s = channels[size_t(c)];
        // The simulator reports gain as a level in 6 dB steps, so level 2 matches gainDb 12; a
        // gain that is not a multiple of 6 can never match.
        if (o["name"].toString() != s.name || o["level"].toInt() * 6 != s.gainDb
            || o["phantom"].toBool() != s.phantom || o["mute"].toBool() != s.mute)
            return false;
    }
    return true;
}

// Channels are named "<prefix> 1" to "<prefix> 4". Gains follow 6 * ((c + 2) % 4): index 0 gets
// 12, 1 gets 18, 2 gets 0 and 3 gets 6 dB. All are multiples of 6, so boxHolds can match them.
// Phantom is on except on index 1, and only index 2 is muted.
BoxChannels presetChannels(const QString& prefix)
{
    BoxChannels channels;
    for (int c = 0; c < 4; ++c) {
        channels[size_t(c)].name = QStringLiteral("%1 %2").arg(prefix).arg(c + 1);
        channels[size_t(c)].gainDb = 6 * ((c + 2) % 4);
        channels[size_t(c)].phantom = c != 1;
        channels[size_t(c)].mute = c == 2;
    }
    return channels;
}

} // namespace

class TestAppBoxes : public QObject
{
    Q_OBJECT

    apptest::Korvel korvel;
    // Holds the preset files the tests write; initTestCase checks that it is valid before any test
    // runs.
    QTemporaryDir dir;

    QTableWidget* table() { return korvel.table(); }

    // The list counts as complete once it has one row beyond kBoxes and every row shows an address
    // in column 2. initTestCase waits for this before the tests start.
    bool listComplete()
    {
        if (table()->rowCount() != kBoxes.size() + 1)
            return false;
        for (int r = 0; r < table()->rowCount(); ++r)
            if (korvel.cell(r, 2).isEmpty())
                return false;
        return true;
    }

    void selectBoxes(const QStringList& names)
    {
        // Clearing first keeps the previous test's selection out of this one, because each
        // Ctrl-click below adds a row rather than replacing the selection.
        table()->clearSelection();
        // Ctrl-clicks, as a user picks rows.
        for (const QString& name : names) {
            const int row = korvel.rowOf(name);
            QVERIFY(row >= 0);
            // The click lands at the centre of the row's first cell, in viewport coordinates as
            // visualRect gives them.
            const QRect cell = table()->visualRect(table()->model()->index(row, 0));
            QTest::mouseClick(table()->viewport(), Qt::LeftButton, Qt::ControlModifier,
                              cell.center());
        }
        // The selection must come back in click order, so callers list names in the order they
        // expect selectedBoxes() to return them.
        QCOMPARE(korvel.window->selectedBoxes(), names);
    }

    // A preset of presetChannels(prefix) in the test's folder; its path.
    QString writePreset(const QString& prefix)
    {
        BoxPreset preset;
        preset.modelId = QStringLiteral("_0000000000000002");
        preset.channels = presetChannels(prefix);
        // The file name is the prefix plus the preset suffix. A failed write only warns, and the
        // path is returned anyway, so the failure surfaces when applyPresetFile reads the file.
        const QString file = dir.filePath(prefix + QLatin1String(BoxPresetFile::kSuffix));
        QString error;
        if (!BoxPresetFile::write(file, preset, &error))
            qWarning("cannot write %s: %s", qPrintable(file), qPrintable(error));
        return file;
    }

    // The window's first BoxResultDialog child, or null before any run has shown one.
    BoxResultDialog* resultDialog() { return korvel.window->findChild<BoxResultDialog*>(); }

    // The result rows of the last run: device name -> result text.
    QMap<QString, QString> results()
    {
        QMap<QString, QString> out;
        // The dialog and its items are used without checks, so call this only after runFinished()
        // is true. Column 0 holds the device name and column 1 the result; a repeated name keeps
        // its last row.
        auto* t = resultDialog()->findChild<QTableWidget*>("tableWidget_results");
        for (int r = 0; r < t->rowCount(); ++r)
            out.insert(t->item(r, 0)->text(), t->item(r, 1)->text());
        return out;
    }

    // A run is over when the result dialog is visible and the engine reports no run in progress;
    // tests poll this through waitUntil.
    bool runFinished()
    {
        return resultDialog() && resultDialog()->isVisible()
               && !korvel.window->boxEngine()->isRunning();
    }

private slots:
    void initTestCase()
    {
        // The tests drive the simulated network through its control channel, so they stop here
        // when it is not set.
        QVERIFY2(qEnvironmentVariableIsSet("KORVEL_SIM_CONTROL"),
                 "run me through scripts/netns-run --sim");
        QVERIFY(dir.isValid());
        korvel.start();
        QVERIFY(QTest::qWaitForWindowExposed(korvel.frame.get()));
        // Waits up to 60 s for all rows to show addresses; on a timeout the message lists the
        // names seen so far.
        QVERIFY2(apptest::waitForList(korvel.window, [&] { return listComplete(); }, 60000),
                 qPrintable(korvel.names().join(",")));
        // A time limit that keeps the failing box's wait short.
        korvel.window->boxEngine()->setTimeout(3000);
    }

    void cleanupTestCase()
    {
        // stop() runs only while a window is still there, because destroyedWhileStatusStreams has
        // already stopped Korvel.
        if (korvel.window)
            korvel.stop();
    }

    // A screen reader must hear the table as "Devices" with a description, and each row's first
    // cell must speak that row's name, type and address.
    void deviceListAnnouncesNameTypeAndAddress()
    {
        QAccessibleInterface* list = QAccessible::queryAccessibleInterface(table());
        QVERIFY(list);
        QCOMPARE(list->text(QAccessible::Name), QStringLiteral("Devices"));
        QVERIFY(!list->text(QAccessible::Description).isEmpty());
        QAccessibleTableInterface* cells = list->tableInterface();
        QVERIFY(cells);
        for (int r = 0; r < table()->rowCount(); ++r) {
            QAccessibleInterface* cell = cells->cellAt(r, 0);
            QVERIFY(cell);
            const QString said = cell->text(QAccessible::Name);
            QVERIFY2(said.contains(korvel.cell(r, 0)) && said.contains(korvel.cell(r, 1))
                         && said.contains(korvel.cell(r, 2)),
                     qPrintable(said));
        }
    }

    void keyboardFromTheListToAChangedGain()
    {
        // Sets Box-C channel 0 to level 1, phantom off, mute off and the name "Keys"; the Right
        // key pressed later must raise the level to 2.
        QCOMPARE(apptest::simCtl({"channel", "Box-C", "0", "1", "0", "0", "Keys"}).left(2),
                 QStringLiteral("OK"));
        korvel.frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(korvel.frame.get()));
        table()->setFocus(Qt::TabFocusReason);
        // Ctrl+Home moves to the top row, then `row` Down presses land on Box-C; row must be above
        // 0 for the loop to move at all.
        QTest::keyClick(table(), Qt::Key_Home, Qt::ControlModifier);
        const int row = korvel.rowOf("Box-C");
        QVERIFY(row > 0);
        for (int r = 0; r < row; ++r)
            QTest::keyClick(table(), Qt::Key_Down);
        QCOMPARE(table()->currentRow(), row);

        struct {
            bool opened = false;
            bool filled = false;
            QString focusFirst;
            QString focusAfterTab;
            bool reachedBox = false;
        } seen;
        // Return opens the box window in a call that returns only after the window is gone. The
        // checks therefore run from this zero-delay timer inside that call, and what they see is
        // stored in `seen` and checked afterwards.
        QTimer::singleShot(0, this, [&] {
            QDialog* d = korvel.shownBoxWindow(5000);
            if (!d)
                return;
            seen.opened = true;
            auto* name = d->findChild<QLineEdit*>("lineEdit_analogIn1");
            // "Keys" in the name field shows that the window has read channel 0 from Box-C.
            seen.filled = waitUntil([&] { return name->text() == "Keys"; }, 10000);
            waitUntil([&] { return QApplication::focusWidget() != nullptr; }, 5000);
            seen.focusFirst = QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
            // Tab from channel 1's name field must reach channel 1's gain slider; Right then
            // raises its level from 1 to 2.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            seen.focusAfterTab = QApplication::focusWidget()->objectName();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
            seen.reachedBox = waitUntil([&] { return simChannel("Box-C", 0)["level"].toInt() == 2; }, 10000);
            // Escape closes the window.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        });
        QTest::keyClick(table(), Qt::Key_Return);
        QVERIFY(seen.opened);
        QVERIFY(!korvel.boxWindow());
        QVERIFY(seen.filled);
        QCOMPARE(seen.focusFirst, QStringLiteral("lineEdit_analogIn1"));
        QCOMPARE(seen.focusAfterTab, QStringLiteral("horizontalSlider_gain1"));
        QVERIFY(seen.reachedBox);
    }

    void severalRowsSelectedDoubleClickOpensOne()
    {
        // With three rows selected the preset button is enabled, but the double-click opens only
        // Box-B, the row under the cursor.
        selectBoxes({"Box-A", "Box-B", "Box-D"});
        QVERIFY(korvel.window->findChild<QAbstractButton*>("pushButton_applyPreset")->isEnabled());
        QString opened;
        QTimer::singleShot(0, this, [&] {
            QDialog* d = korvel.shownBoxWindow(5000);
            if (!d)
                return;
            if (auto* top = d->findChild<QLabel*>("label_top"))
                opened = top->text();
            // Closing the window lets doubleClickRow return, so the check on `opened` can run.
            d->findChild<QAbstractButton*>("rtClose")->click();
        });
        const int row = korvel.rowOf("Box-B");
        apptest::doubleClickRow(table(), row);
        // The window names its box and address.
        QVERIFY2(opened.startsWith("Box-B") && opened.endsWith(korvel.cell(row, 2)),
                 qPrintable(opened));
    }

    // Dropping with -1 makes Box-F silent, and 0 turns its replies back on. With the 3000 ms limit
    // from initTestCase, Box-F fails while the other seven confirm and hold the preset.
    void presetToSeveralBoxesOneSilent()
    {
        const BoxChannels channels = presetChannels("Stage");
        const QString file = writePreset("Stage");
        QString error;

        QCOMPARE(apptest::simCtl({"drop", "Box-F", "-1"}), QStringLiteral("OK"));
        selectBoxes(kBoxes);
        QVERIFY2(korvel.window->applyPresetFile(file, &error), qPrintable(error));
        // The progress dialog is already visible when applyPresetFile returns, and it must be
        // hidden once the run has finished.
        auto* progress = korvel.window->findChild<QProgressDialog*>();
        QVERIFY(progress && progress->isVisible());
        QVERIFY(waitUntil([&] { return runFinished(); }, 30000));
        QVERIFY(!progress->isVisible());

        QMap<QString, QString> r = results();
        // One result row per selected box, eight in all.
        QCOMPARE(r.size(), kBoxes.size());
        for (const QString& box : kBoxes) {
            if (box == "Box-F") {
                QVERIFY2(r[box].startsWith("failed: no reply within the time limit"), qPrintable(r[box]));
                continue;
            }
            QCOMPARE(r[box], QStringLiteral("confirmed"));
            QVERIFY2(boxHolds(box, channels), qPrintable(box));
        }
        QVERIFY(resultDialog()->findChild<QAbstractButton*>("pushButton_retryFailed")->isEnabled());

        // Its replies on again, "Retry failed" takes the silent box too.
        QCOMPARE(apptest::simCtl({"drop", "Box-F", "0"}), QStringLiteral("OK"));
        QTest::mouseClick(resultDialog()->findChild<QAbstractButton*>("pushButton_retryFailed"),
                          Qt::LeftButton);
        // runFinished() may already hold before the retry starts, since the dialog stays open. The
        // wait therefore also needs Box-F confirmed, and results() is read again on every poll.
        QVERIFY(waitUntil([&] { return runFinished() && results()["Box-F"] == "confirmed"; }, 30000));
        for (const QString& box : kBoxes)
            QCOMPARE(results()[box], QStringLiteral("confirmed"));
        QVERIFY(boxHolds("Box-F", channels));
        // After a clean retry no box has failed, so "Retry failed" is disabled again.
        QVERIFY(!resultDialog()->findChild<QAbstractButton*>("pushButton_retryFailed")->isEnabled());
        resultDialog()->close();
    }

    // A preset whose version is rewritten from 1 to 2 must be refused with an error that mentions
    // the version. No run may start, and Box-A's count of accepted messages must not change.
    void refusedPresetSendsNothing()
    {
        const QString file = dir.filePath("broken.korvel-preset.json");
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // A preset of a later format version.
        BoxPreset preset;
        preset.modelId = QStringLiteral("_0000000000000002");
        preset.channels = presetChannels("Later");
        QByteArray text = BoxPresetFile::serialize(preset);
        // The replace depends on serialize writing exactly "version": 1, which is checked here so
        // that an unchanged file cannot let the test pass.
        QVERIFY(text.contains("\"version\": 1"));
        out.write(text.replace("\"version\": 1", "\"version\": 2"));
        out.close();
        // Box-A's accepted count taken before the refusal, to prove that nothing reached the box.
        const int accepted = apptest::simShow("Box-A")["accepted"].toInt();
        selectBoxes({"Box-A"});
        QString error;
        QVERIFY(!korvel.window->applyPresetFile(file, &error));
        QVERIFY2(error.contains("version"), qPrintable(error));
        QVERIFY(!korvel.window->boxEngine()->isRunning());
        QCOMPARE(apptest::simShow("Box-A")["accepted"].toInt(), accepted);
    }

    // Box-A is given the "Source" channels through the simulator, with each level set to gainDb /
    // 6 (18 dB becomes level 3). Box-B must differ from it beforehand. copySettingsFrom then
    // writes Box-A's settings to Box-B; only Box-B is listed in the results, and Box-A keeps its
    // settings.
    void copySettingsFromOneBoxToAnother()
    {
        const BoxChannels source = presetChannels("Source");
        for (int c = 0; c < 4; ++c) {
            const BoxChannelSettings& s = source[size_t(c)];
            QCOMPARE(apptest::simCtl({"channel", "Box-A", QString::number(c),
                                      QString::number(s.gainDb / 6), s.phantom ? "1" : "0",
                                      s.mute ? "1" : "0", s.name}).left(2),
                     QStringLiteral("OK"));
        }
        QVERIFY(!boxHolds("Box-B", source));
        selectBoxes({"Box-B"});
        QString error;
        QVERIFY2(korvel.window->copySettingsFrom("Box-A", &error), qPrintable(error));
        QVERIFY(waitUntil([&] { return runFinished(); }, 30000));
        QCOMPARE(results().keys(), QStringList{"Box-B"});
        QCOMPARE(results()["Box-B"], QStringLiteral("confirmed"));
        QVERIFY(boxHolds("Box-B", source));
        QVERIFY(boxHolds("Box-A", source));
        resultDialog()->close();
    }

    void cancelEndsTheRun()
    {
        // Box-G is silent and the limit is 60 s, so within the 20 s and 10 s waits the run can end
        // only through Cancel. Both settings are restored at the end for the tests that follow.
        QCOMPARE(apptest::simCtl({"drop", "Box-G", "-1"}), QStringLiteral("OK"));
        korvel.window->boxEngine()->setTimeout(60000);
        const BoxChannels channels = presetChannels("Cancelled");
        const QString file = writePreset("Cancelled");
        QString error;
        selectBoxes({"Box-E", "Box-G"});
        QVERIFY(korvel.window->applyPresetFile(file, &error));
        // Box-E confirms; the silent Box-G keeps the run going until Cancel.
        QVERIFY(waitUntil([&] {
            // Reads the engine's own results while the run is still going, since runFinished and
            // the result dialog apply only once it ends.
            for (const BoxApplyEngine::Result& r : korvel.window->boxEngine()->results())
                if (r.deviceName == "Box-E")
                    return r.state == BoxApplyEngine::State::Confirmed;
            return false;
        }, 20000));
        QVERIFY(boxHolds("Box-E", channels));
        auto* progress = korvel.window->findChild<QProgressDialog*>();
        QVERIFY(progress && progress->isVisible());
        // The progress dialog's first button child is taken to be its Cancel button.
        auto* cancel = progress->findChild<QAbstractButton*>();
        QVERIFY(cancel);
        QTest::mouseClick(cancel, Qt::LeftButton);
        QVERIFY(waitUntil([&] { return runFinished(); }, 10000));
        QCOMPARE(results()["Box-E"], QStringLiteral("confirmed"));
        QCOMPARE(results()["Box-G"], QStringLiteral("cancelled"));
        // The cancelled box counts as failed, so "Retry failed" is enabled.
        QVERIFY(resultDialog()->findChild<QAbstractButton*>("pushButton_retryFailed")->isEnabled());
        resultDialog()->close();
        QCOMPARE(apptest::simCtl({"drop", "Box-G", "0"}), QStringLiteral("OK"));
        korvel.window->boxEngine()->setTimeout(3000);
    }

    // Last: the window goes while a run listens to status messages that keep coming.
    void destroyedWhileStatusStreams()
    {
        // A silent Box-H with a 60 s limit keeps the run listening when the window is destroyed.
        QCOMPARE(apptest::simCtl({"drop", "Box-H", "-1"}), QStringLiteral("OK"));
        korvel.window->boxEngine()->setTimeout(60000);
        selectBoxes({"Box-H"});
        const QString file = writePreset("Late");
        QString error;
        QVERIFY(korvel.window->applyPresetFile(file, &error));

        // A second simulator backend sends status messages from four extra devices; more than 50
        // must have gone out so that messages are streaming when stop() runs.
        boxtest::SimulatorBackend traffic;
        traffic.noiseDevices = 4;
        traffic.startTraffic();
        QVERIFY(waitUntil([&] { return traffic.trafficSoFar() > 50; }, 20000));

        bool destroying = false;
        bool windowSlotDuringDestruction = false;
        bool windowSlotRan = false;
        bool otherDuringDestruction = false;
        bool otherRan = false;
        QObject other;
        // Queued calls waiting when the window goes: one for it, one for another object.
        QMetaObject::invokeMethod(korvel.window, [&] {
            windowSlotDuringDestruction = windowSlotDuringDestruction || destroying;
            windowSlotRan = true;
        }, Qt::QueuedConnection);
        QMetaObject::invokeMethod(korvel.window, "onInfoReceived", Qt::QueuedConnection);
        QMetaObject::invokeMethod(&other, [&] {
            otherDuringDestruction = otherDuringDestruction || destroying;
            otherRan = true;
        }, Qt::QueuedConnection);
        // The QPointer turns null when the window is deleted, showing that stop() destroyed it
        // before returning.
        QPointer<KorvelEx> window = korvel.window;
        destroying = true;
        korvel.stop();
        destroying = false;
        QVERIFY(window.isNull());
        const int sent = traffic.stopTraffic();
        QVERIFY2(sent > 0, qPrintable(QString::number(sent)));
        QVERIFY(!windowSlotDuringDestruction);
        QVERIFY(!windowSlotRan); // dropped with the window
        // The other object's call must not run during stop(); it stays queued and must run once
        // the event loop turns again, within 5 s.
        QVERIFY(!otherDuringDestruction);
        QVERIFY(!otherRan);
        QVERIFY(waitUntil([&] { return otherRan; }, 5000));
    }
};

// QTEST_MAIN runs the private slots in declaration order, which keeps destroyedWhileStatusStreams,
// the test that stops Korvel, last.
QTEST_MAIN(TestAppBoxes)
#include "tst_app_boxes.moc"
