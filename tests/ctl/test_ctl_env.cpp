// korvelctl where a service is missing: no ConMon server, or no avahi-daemon. The same program
// runs in two namespaces; KORVEL_CTL_SCENARIO says which one it is in.
#include "CtlRunner.h"

#include <QTemporaryDir>
#include <QtTest>

class TestCtlEnv : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();
    void noConMonServer_data();
    void noConMonServer();
    void noAvahi_data();
    void noAvahi();

  private:
    // The namespace this run is in, read once in initTestCase; each test function compares it with
    // its own scenario and skips when they differ.
    QString scenario;
};

void TestCtlEnv::initTestCase()
{
    scenario = qEnvironmentVariable("KORVEL_CTL_SCENARIO");
    // Any other value, including an unset variable, fails initTestCase, and QtTest then runs none
    // of the test functions, so the run cannot pass by skipping everything.
    QVERIFY2(scenario == "noconmon" || scenario == "noavahi", qPrintable(scenario));
}

void TestCtlEnv::noConMonServer_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err");
    // The whole stderr text is compared with QCOMPARE, trailing newline included.
    const QString noServer = QStringLiteral("korvelctl: no ConMon server at 127.0.0.1:8900\n");
    QTest::newRow("show") << QStringList{"box", "Stage-Box-A", "show"} << 4 << noServer;
    QTest::newRow("set") << QStringList{"box", "Stage-Box-A", "set", "1", "--mute", "on"} << 4
                         << noServer;
    // The test function checks afterwards that this path was never created.
    QTest::newRow("preset save") << QStringList{"preset", "save", "Stage-Box-A",
                                                "/tmp/never.korvel-preset.json"}
                                 << 4 << noServer;
    // Discovery does without the server.
    QTest::newRow("list") << QStringList{"list", "--names"} << 0 << "";
}

void TestCtlEnv::noConMonServer()
{
    if (scenario != "noconmon")
        QSKIP("runs in the namespace without a ConMon server");
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    const CtlResult r = korvelctl(args);
    QCOMPARE(r.err, err);
    QCOMPARE(r.exitCode, exitCode);
    if (exitCode == 0)
        QCOMPARE(r.out, QStringLiteral("Power-Amp-1\nStage-Box-A\nStage-Box-B\nWall-Panel\n"));
    // Checked after every row, so no command, not just the preset save, may leave the preset file
    // behind.
    QVERIFY(!QFile::exists("/tmp/never.korvel-preset.json"));
}

void TestCtlEnv::noAvahi_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err");
    // Only a prefix: noAvahi matches it with startsWith, so the reason after the colon is not
    // fixed here.
    const QString noDnsSd =
        QStringLiteral("korvelctl: no DNS-SD service (is avahi-daemon running?): ");
    QTest::newRow("list") << QStringList{"list"} << 3 << noDnsSd;
    QTest::newRow("watch") << QStringList{"watch", "--json"} << 3 << noDnsSd;
    QTest::newRow("show") << QStringList{"box", "Stage-Box-A", "show"} << 3 << noDnsSd;
    // Input is checked before anything else.
    QTest::newRow("gain 7 first") << QStringList{"box", "Stage-Box-A", "set", "1", "--gain", "7"}
                                  << 7 << "korvelctl: gain 7 dB is out of range (0, 6, 12 or 18)\n";
    // The prefix ends after "cannot open: "; the rest of the line is left unchecked.
    QTest::newRow("missing preset file")
        << QStringList{"preset", "apply", "/nonexistent.json", "Stage-Box-A"} << 9
        << "korvelctl: /nonexistent.json: cannot open: ";
}

void TestCtlEnv::noAvahi()
{
    if (scenario != "noavahi")
        QSKIP("runs in the namespace without avahi-daemon");
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, err);
    const CtlResult r = korvelctl(args);
    QVERIFY2(r.err.startsWith(err), qPrintable(r.err));
    // Together with startsWith, this makes the error exactly one line, and the next check keeps
    // stdout empty.
    QCOMPARE(r.err.count('\n'), 1); // one line
    QCOMPARE(r.out, QString());
    QCOMPARE(r.exitCode, exitCode);
}

QTEST_GUILESS_MAIN(TestCtlEnv)
#include "test_ctl_env.moc"
