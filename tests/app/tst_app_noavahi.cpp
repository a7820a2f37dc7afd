// Korvel without avahi-daemon: the main window says why its list is empty, and finds the
// network once the daemon is there.
#include <QFile>

#include "AppHarness.h"

using apptest::waitUntil;

class TestAppNoAvahi : public QObject
{
    Q_OBJECT

    apptest::Korvel korvel;
    QString dir;
    QProcess daemons;

private slots:
    void initTestCase()
    {
        dir = qEnvironmentVariable("KORVEL_NETNS_DIR");
        QVERIFY2(!dir.isEmpty(), "run me through scripts/netns-run --no-avahi");
        // No bus at all: not even one of the host's reached through a shared socket path.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", QString("unix:path=%1/late_bus_socket").arg(dir).toUtf8());
        korvel.start();
    }

    void cleanupTestCase()
    {
        korvel.stop();
        if (daemons.state() != QProcess::NotRunning) {
            daemons.terminate();
            daemons.waitForFinished();
        }
    }

    void theLabelSaysDiscoveryCannotStart()
    {
        QVERIFY2(waitUntil([&] { return korvel.errorText().contains("avahi-daemon"); }, 10000),
                 qPrintable(korvel.errorText()));
        QVERIFY(korvel.errorText().contains("discovery", Qt::CaseInsensitive));
        // Retries that fail again keep saying so; the list stays empty.
        QTest::qWait(4000);
        QVERIFY(korvel.errorText().contains("avahi-daemon"));
        QCOMPARE(korvel.table()->rowCount(), 0);
        QVERIFY(!globalPaMapRef["KorvelEx"].exists("Show"));
        // The ConMon server of the simulator is there: no word about box control.
        QVERIFY(!korvel.errorText().contains("ConMon"));
    }

    void theLabelClearsOnceTheDaemonRuns()
    {
        // A private bus and avahi-daemon on lo, as the test network normally has them.
        daemons.setProcessChannelMode(QProcess::ForwardedChannels);
        daemons.start(qEnvironmentVariable("KORVEL_SOURCE_DIR") + "/tests/app/late-avahi.sh", {dir});
        QVERIFY(daemons.waitForStarted());
        QVERIFY2(waitUntil([&] { return korvel.errorText().isEmpty(); }, 20000),
                 qPrintable(korvel.errorText()));
        // And stays clear: discovery runs.
        QTest::qWait(2000);
        QCOMPARE(korvel.errorText(), QString());
    }
};

QTEST_MAIN(TestAppNoAvahi)
#include "tst_app_noavahi.moc"
