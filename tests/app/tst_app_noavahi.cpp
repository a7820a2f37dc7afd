// Korvel without avahi-daemon: the main window says why its list is empty, and finds the
// network once the daemon is there.
#include <QApplication>
#include <QFile>
#include <QTimer>

#include "AppHarness.h"

using apptest::waitUntil;

namespace {

// Notes the time-outs of the main window's own timers (members of the window object), in turn.
struct WindowTimerWatch : QObject
{
    KorvelEx* window = nullptr;
    QList<QObject*> fired;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Timer && window && qobject_cast<QTimer*>(watched)) {
            const char* at = reinterpret_cast<const char*>(watched);
            const char* begin = reinterpret_cast<const char*>(window);
            if (at >= begin && at < begin + sizeof(KorvelEx)
                && static_cast<QTimer*>(watched)->isSingleShot())
                fired.append(watched);
        }
        return false;
    }
};

} // namespace

class TestAppNoAvahi : public QObject
{
    Q_OBJECT

    apptest::Korvel korvel;
    WindowTimerWatch windowTimers;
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
        windowTimers.window = korvel.window;
        qApp->installEventFilter(&windowTimers);
    }

    void cleanupTestCase()
    {
        qApp->removeEventFilter(&windowTimers);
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
        // Retries that fail again keep saying so; the list stays empty. A retry is the window's
        // retry timer going off and then its check of the fresh start: when timers of the
        // window have fired as a, b, a, one such pair lies among them.
        windowTimers.fired.clear();
        QVERIFY(waitUntil([&] {
            const QList<QObject*>& f = windowTimers.fired;
            return f.size() >= 3 && f[0] == f[2] && f[1] != f[0];
        }, 30000));
        QVERIFY(apptest::drainEvents(this));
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
