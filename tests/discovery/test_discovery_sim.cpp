// The browsing thread on korvel-sim's simulated network (tests/discovery/devices-sim.json), with
// services withdrawn and devices added and removed through the simulator's control channel.
#include "QDanteBrowsing.h"

#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

// Every test function below works on the one browsing thread started in initTestCase, and QtTest
// runs the slots in the order they are declared here, so later slots see what earlier ones
// changed: withdrawAndAdvertiseAgain leaves Withdraw-Me advertising media only, and
// addAndRemoveDevice deletes CmOnly-Sim, which conmonOnlyDevice must have checked before.
class TestDiscoverySim : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void conmonOnlyDevice();
    void mediaModelWhenConMonModelIsZero();
    void portZeroNeverCreatesRecord();
    void nameOrderIgnoresCase();
    void withdrawAndAdvertiseAgain();
    void addAndRemoveDevice();

private:
    QMap<QString, QString> tree();
    QMap<QString, QString> device(const QString& name);
    QStringList names();
    bool control(const QStringList& args);

    // Stays null when initTestCase skips, which is why cleanupTestCase checks it before stopping.
    QDanteBrowsing* browsing = nullptr;
};

// Copies the thread's tree into a local map through getInfo and flattens it into path keys such as
// "Device/#Num" and "Device/2/Name".
QMap<QString, QString> TestDiscoverySim::tree()
{
    PaMap copy(QStringLiteral("copy"));
    browsing->getInfo(PaMapRef(&copy));
    return PaMapRef(&copy).toMap();
}

// Finds the device by an exact, case-sensitive match on a "/Name" value; if two entries match, the
// last in key order wins. The prefix is the key minus "Name": "Device/3/Name" gives "Device/3/",
// so "Device/3/ConMon/DeviceID" comes back as "ConMon/DeviceID". The trailing slash keeps
// "Device/1/" from also taking in "Device/10/".
QMap<QString, QString> TestDiscoverySim::device(const QString& name)
{
    const QMap<QString, QString> t = tree();
    QMap<QString, QString> out;
    QString prefix;
    for (auto it = t.begin(); it != t.end(); ++it)
        if (it.key().endsWith(QLatin1String("/Name")) && it.value() == name)
            prefix = it.key().left(it.key().size() - 4);
    // An empty result is how the tests tell that a device is not, or no longer, listed.
    if (prefix.isEmpty())
        return out;
    for (auto it = t.begin(); it != t.end(); ++it)
        if (it.key().startsWith(prefix))
            out.insert(it.key().mid(prefix.size()), it.value());
    return out;
}

// Lists names by index from 0 to Device/#Num minus one, so the order is the tree's own; a missing
// index gives an empty string.
QStringList TestDiscoverySim::names()
{
    const QMap<QString, QString> t = tree();
    QStringList out;
    const int count = t.value(QStringLiteral("Device/#Num")).toInt();
    for (int i = 0; i < count; ++i)
        out << t.value(QStringLiteral("Device/%1/Name").arg(i));
    return out;
}

// Runs the simulator as "ctl --control <socket>" followed by the arguments. Success needs exit
// code 0 and output starting with "OK"; stderr is merged so a failure's text is logged. A run that
// does not finish within 15 s counts as failure without a warning.
bool TestDiscoverySim::control(const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QString::fromLocal8Bit(qgetenv("KORVEL_SIM_EXE")),
            QStringList({QStringLiteral("ctl"), QStringLiteral("--control"),
                         QString::fromLocal8Bit(qgetenv("KORVEL_SIM_CONTROL"))}) + args);
    if (!p.waitForFinished(15000))
        return false;
    const QByteArray out = p.readAll();
    if (p.exitCode() != 0 || !out.startsWith("OK"))
        qWarning("korvel-sim ctl %s: %s", qPrintable(args.join(QLatin1Char(' '))), out.constData());
    return p.exitCode() == 0 && out.startsWith("OK");
}

void TestDiscoverySim::initTestCase()
{
    if (!qEnvironmentVariableIsSet("KORVEL_SIM_CONTROL"))
        QSKIP("needs the simulated network (scripts/netns-run --sim devices-sim.json)");
    // Created only once the skip check has passed.
    browsing = new QDanteBrowsing;
    browsing->start();
    // Everything of the file but Port-Zero.
    QTRY_COMPARE_WITH_TIMEOUT(names().size(), 6, 20000);
}

void TestDiscoverySim::cleanupTestCase()
{
    if (browsing)
        browsing->stop();
    delete browsing;
}

void TestDiscoverySim::conmonOnlyDevice()
{
    const QMap<QString, QString> d = device(QStringLiteral("CmOnly-Sim"));
    QCOMPARE(d.value("Type"), QStringLiteral("CONMON"));
    QCOMPARE(d.value("RawType"), QStringLiteral("4"));
    QCOMPARE(d.value("ManufacturerID"), QStringLiteral("Brenmoor"));
    QCOMPARE(d.value("ModelID"), QStringLiteral("_0000000000000005"));
    QCOMPARE(d.value("ConMon/InstanceID"), QStringLiteral("0x001DC1FFFE770001/1"));
    QCOMPARE(d.value("ConMon/DeviceID"), QStringLiteral("0x001DC1FFFE770001"));
    QCOMPARE(d.value("ConMon/VendorID"), QStringLiteral("Brenmoor"));
    QCOMPARE(d.value("ConMon/VendorBroadcastAddress"), QStringLiteral("239.254.7.1"));
    QCOMPARE(d.value("DefaultName"), QStringLiteral("cmonly-sim"));
    QCOMPARE(d.value("Interface/#Num"), QStringLiteral("1"));
    QCOMPARE(d.value("Interface/0"), QStringLiteral("CONMON"));
    // A ConMon-only device must carry no media entries at all.
    for (auto it = d.begin(); it != d.end(); ++it)
        QVERIFY2(!it.key().startsWith(QLatin1String("Media/")), qPrintable(it.key()));
}

void TestDiscoverySim::mediaModelWhenConMonModelIsZero()
{
    const QMap<QString, QString> d = device(QStringLiteral("Zero-Model"));
    QCOMPARE(d.value("Type"), QStringLiteral("MEDIA|CONMON"));
    QCOMPARE(d.value("ModelID"), QStringLiteral("_0000000000000001"));
    QCOMPARE(d.value("ManufacturerID"), QStringLiteral("Brenmoor"));
}

void TestDiscoverySim::portZeroNeverCreatesRecord()
{
    QVERIFY(device(QStringLiteral("Port-Zero")).isEmpty());
}

void TestDiscoverySim::nameOrderIgnoresCase()
{
    // Case-sensitive order would put "bravo-x" after "CHARLIE-x", because lower-case letters sort
    // after capitals.
    QCOMPARE(names(), QStringList({"Alpha-x", "bravo-x", "CHARLIE-x", "CmOnly-Sim", "Withdraw-Me",
                                   "Zero-Model"}));
}

void TestDiscoverySim::withdrawAndAdvertiseAgain()
{
    QCOMPARE(device(QStringLiteral("Withdraw-Me")).value("Type"), QStringLiteral("MEDIA|CONMON"));
    // Withdrawing the media kind leaves ConMon, whose own model id then shows.
    QVERIFY(control({QStringLiteral("withdraw"), QStringLiteral("Withdraw-Me"), QStringLiteral("arc")}));
    QTRY_COMPARE_WITH_TIMEOUT(device(QStringLiteral("Withdraw-Me")).value("Type"), QStringLiteral("CONMON"),
                              10000);
    QCOMPARE(device(QStringLiteral("Withdraw-Me")).value("ModelID"), QStringLiteral("_0000000000000002"));
    QVERIFY(control({QStringLiteral("withdraw"), QStringLiteral("Withdraw-Me"), QStringLiteral("cmc")}));
    // With both kinds withdrawn the device leaves the tree.
    QTRY_VERIFY_WITH_TIMEOUT(device(QStringLiteral("Withdraw-Me")).isEmpty(), 10000);
    QVERIFY(control({QStringLiteral("advertise"), QStringLiteral("Withdraw-Me"), QStringLiteral("arc")}));
    QTRY_COMPARE_WITH_TIMEOUT(device(QStringLiteral("Withdraw-Me")).value("Type"), QStringLiteral("MEDIA"),
                              10000);
}

void TestDiscoverySim::addAndRemoveDevice()
{
    QVERIFY(control({QStringLiteral("add"),
                     QStringLiteral("{\"name\": \"added-late\", \"device_id\": \"001DC1FFFE770010\", "
                                    "\"manufacturer\": \"Brenmoor\", \"model\": \"_0000000000000002\"}")}));
    QTRY_COMPARE_WITH_TIMEOUT(device(QStringLiteral("added-late")).value("Type"), QStringLiteral("MEDIA|CONMON"),
                              10000);
    // "added-late" sorts ahead of "Alpha-x", so it becomes the first device.
    QCOMPARE(names().indexOf(QStringLiteral("added-late")), 0);
    // Runs after conmonOnlyDevice, which still needed this device.
    QVERIFY(control({QStringLiteral("remove"), QStringLiteral("CmOnly-Sim")}));
    QTRY_VERIFY_WITH_TIMEOUT(device(QStringLiteral("CmOnly-Sim")).isEmpty(), 10000);
}

QTEST_GUILESS_MAIN(TestDiscoverySim)
#include "test_discovery_sim.moc"
