// Discovery at scale on the simulated network: every device of the device file is found, and the
// tree equals what the file says key for key, in several runs in a row; threads and descriptors
// are back to their starting counts after each.
//   KORVEL_DISCOVERY_SCALE_RUNS  number of runs (default 1; 5 for the full check, about a minute)
//   KORVEL_SCALE_DEVICE_FILE     the device file (default tests/discovery/devices-200.json), and
//   KORVEL_SCALE_DEVICE_COUNT    the number of devices it must hold (default 200)
#include "QDanteBrowsing.h"
#include "ScaleDevices.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>

namespace
{

QMap<QString, QString> treeOf(QDanteBrowsing& browsing)
{
    PaMap copy(QStringLiteral("copy"));
    browsing.getInfo(PaMapRef(&copy));
    return PaMapRef(&copy).toMap();
}

int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd"))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
        .size();
}

int threads()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
        .size();
}

QString firstDifference(const QMap<QString, QString>& got, const QMap<QString, QString>& want)
{
    for (auto it = want.begin(); it != want.end(); ++it)
        if (got.value(it.key()) != it.value())
            return QStringLiteral("%1: got \"%2\", want \"%3\"")
                .arg(it.key(), got.value(it.key()), it.value());
    for (auto it = got.begin(); it != got.end(); ++it)
        if (!want.contains(it.key()))
            return QStringLiteral("%1: unexpected \"%2\"").arg(it.key(), it.value());
    return QString();
}

} // namespace

class TestDiscoveryScale : public QObject
{
    Q_OBJECT
  private slots:
    void wholeNetworkEveryRun();
};

void TestDiscoveryScale::wholeNetworkEveryRun()
{
    if (!qEnvironmentVariableIsSet("KORVEL_SIM_CONTROL"))
        QSKIP("needs the simulated network (scripts/netns-run --sim devices-200.json)");
    const QString file = qEnvironmentVariableIsSet("KORVEL_SCALE_DEVICE_FILE")
                             ? qEnvironmentVariable("KORVEL_SCALE_DEVICE_FILE")
                             : qEnvironmentVariable("KORVEL_SOURCE_DIR") +
                                   QStringLiteral("/tests/discovery/devices-200.json");
    const int count = qEnvironmentVariableIsSet("KORVEL_SCALE_DEVICE_COUNT")
                          ? qEnvironmentVariableIntValue("KORVEL_SCALE_DEVICE_COUNT")
                          : 200;
    const QJsonArray devices = scale::readDevices(file);
    QCOMPARE(devices.size(), count);
    // Bounds a failure only: 120 s for 200 devices, more for more.
    const qint64 deadlineMs = qMax<qint64>(120000, qint64(count) * 600);
    const QMap<QString, QString> expected = scale::expectedTree(devices);

    const int runs = qEnvironmentVariableIsSet("KORVEL_DISCOVERY_SCALE_RUNS")
                         ? qEnvironmentVariableIntValue("KORVEL_DISCOVERY_SCALE_RUNS")
                         : 1;
    const int fdsBefore = openDescriptors(), threadsBefore = threads();
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer t;
        t.start();
        QMap<QString, QString> tree;
        qint64 ms = 0;
        {
            QDanteBrowsing browsing;
            QSignalSpy errors(&browsing, &QDanteBrowsing::runError);
            browsing.start();
            while (t.elapsed() < deadlineMs) {
                QTest::qWait(50);
                tree = treeOf(browsing);
                if (tree == expected)
                    break;
            }
            ms = t.elapsed();
            browsing.stop();
            QVERIFY(errors.isEmpty());
        }
        QVERIFY2(tree == expected, qPrintable(QStringLiteral("run %1: %2 of %3 devices; %4")
                                                  .arg(run + 1)
                                                  .arg(tree.value("Device/#Num"))
                                                  .arg(devices.size())
                                                  .arg(firstDifference(tree, expected))));
        qInfo("run %d: complete tree of %d devices (%d keys) after %lld ms", run + 1,
              devices.size(), int(expected.size()), ms);
        // Everything is given back when the thread ends; a thread that has returned may still be
        // leaving the kernel's task list for a moment.
        QTRY_COMPARE(openDescriptors(), fdsBefore);
        QTRY_COMPARE(threads(), threadsBefore);
    }
}

QTEST_GUILESS_MAIN(TestDiscoveryScale)
#include "test_discovery_scale.moc"
