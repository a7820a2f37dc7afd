// Korvel on a simulated network without the local ConMon server: the list still fills, the
// main window says that box control is unavailable, and recovers when a server comes up.
#include <QAbstractButton>
#include <QFile>
#include <QLineEdit>
#include <QTimer>

#include "AppHarness.h"

using apptest::waitUntil;

// Qt Test runs these private slots in the order they are declared, and the three tests share
// korvel and server: the second starts the server, and the third stops that same process.
class TestAppNoConMon : public QObject
{
    Q_OBJECT

    apptest::Korvel korvel;
    QProcess server;

    // A QVERIFY that fails in here returns only from this helper and records the failure, so the
    // calling test carries on to its own checks.
    void startServer()
    {
        const QString dir = qEnvironmentVariable("KORVEL_NETNS_DIR");
        // Without this removal, a ready file left by an earlier run would end the wait below at
        // once, before the new server listens.
        QFile::remove(dir + "/late.ready");
        // Only stderr reaches the test's output; the server's stdout stays in the QProcess and is
        // never read.
        server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Port 8900, the control socket and the ready file are all passed in here, and --no-dnssd
        // keeps the server from announcing itself.
        server.start(qEnvironmentVariable("KORVEL_SIM_EXE"),
                     {"--no-dnssd", "--quiet", "--port", "8900", "--devices",
                      qEnvironmentVariable("KORVEL_SOURCE_DIR") + "/sim/devices/default.json",
                      "--control", dir + "/late.sock", "--ready-file", dir + "/late.ready"});
        QVERIFY(server.waitForStarted());
        // The server creates the ready file once it is up, and its appearance is the only sign of
        // that; the wait gives up after 20 s.
        QVERIFY(waitUntil([&] { return QFile::exists(dir + "/late.ready"); }, 20000));
    }

private slots:
    void initTestCase()
    {
        // Without the simulator executable nothing can fill the list, so the whole run stops here.
        QVERIFY2(qEnvironmentVariableIsSet("KORVEL_SIM_EXE"), "run me through scripts/netns-run --no-conmon --sim");
        korvel.start();
    }

    void cleanupTestCase()
    {
        korvel.stop();
        // The last test has usually stopped the server already, so terminate is called only on a
        // process that still runs.
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            server.waitForFinished();
        }
    }

    void listFillsAndTheLabelSaysBoxControlIsUnavailable()
    {
        // The list counts as filled only when it has four rows and each has a non-empty column 2.
        // Rows can appear before their column 2 is set, so counting rows alone is not enough.
        QVERIFY2(apptest::waitForList(korvel.window, [&] {
            if (korvel.table()->rowCount() != 4)
                return false;
            for (int r = 0; r < 4; ++r)
                if (korvel.cell(r, 2).isEmpty())
                    return false;
            return true;
        }, 30000), qPrintable(korvel.names().join(",")));
        QCOMPARE(korvel.names(), (QStringList{"Power-Amp-1", "Stage-Box-A", "Stage-Box-B", "Wall-Panel"}));
        // In the sorted names, row 1 is Stage-Box-A, and its column 2 must hold this address.
        QCOMPARE(korvel.cell(1, 2), QString("127.0.0.11"));
        QVERIFY2(waitUntil([&] { return korvel.errorText().contains("ConMon"); }, 10000),
                 qPrintable(korvel.errorText()));
        QVERIFY(korvel.errorText().contains("Box control unavailable"));
        // The messaging thread's own text is at hand as the label's tool tip.
        QVERIFY(!korvel.window->findChild<QLabel*>("label_error")->toolTip().isEmpty());
        // Rebuilds of the list keep the note.
        // Each rebuild names row 0 in the vertical header.
        bool rebuilt = false;
        // The connection is kept in c and removed after the wait, because the lambda captures the
        // local rebuilt by reference.
        auto c = connect(korvel.table()->model(), &QAbstractItemModel::headerDataChanged, this,
                         [&](Qt::Orientation o, int first, int) {
                             if (o == Qt::Vertical && first == 0)
                                 rebuilt = true;
                         });
        // Calling the slot by name forces a rebuild without waiting for fresh network data.
        QMetaObject::invokeMethod(korvel.window, "onInfoReceived");
        const bool seen = waitUntil([&] { return rebuilt; }, 20000);
        disconnect(c);
        QVERIFY(seen);
        // Pending events run first, so a label update queued by the rebuild lands before the
        // check.
        QVERIFY(apptest::drainEvents(this));
        QVERIFY(korvel.errorText().contains("ConMon"));
    }

    void aServerStartedLaterClearsTheLabelAndBoxControlWorks()
    {
        startServer();
        QVERIFY2(waitUntil([&] { return korvel.errorText().isEmpty(); }, 15000),
                 qPrintable(korvel.errorText()));
        QCOMPARE(korvel.window->findChild<QLabel*>("label_error")->toolTip(), QString());

        QString firstName;
        // This is queued before the double-click, so it can only run from an event loop that turns
        // while doubleClickRow is under way. If no box window shows within 5 s, firstName stays
        // empty and the compare below fails.
        QTimer::singleShot(0, this, [&] {
            QDialog* d = korvel.shownBoxWindow(5000);
            if (!d)
                return;
            auto* edit = d->findChild<QLineEdit*>("lineEdit_analogIn1");
            // The result of the wait is ignored: firstName takes whatever text is there, and the
            // compare reports it.
            waitUntil([&] { return edit->text() == "Vocal 1"; }, 5000);
            firstName = edit->text();
            d->findChild<QAbstractButton*>("rtClose")->click();
        });
        apptest::doubleClickRow(korvel.table(), korvel.rowOf("Stage-Box-A"));
        QCOMPARE(firstName, QString("Vocal 1"));
    }

    void aServerThatGoesAwayIsReported()
    {
        // This stops the server that the previous test started.
        server.terminate();
        QVERIFY(server.waitForFinished());
        QVERIFY2(waitUntil([&] { return korvel.errorText().contains("ConMon"); }, 15000),
                 qPrintable(korvel.errorText()));
        // The list is not affected.
        QCOMPARE(korvel.table()->rowCount(), 4);
    }
};

QTEST_MAIN(TestAppNoConMon)
#include "tst_app_noconmon.moc"
