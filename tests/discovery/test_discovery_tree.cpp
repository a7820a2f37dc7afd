// The browsing thread's device tree: the entries of one device record, and the tree kept up to
// date entry by entry, which must always equal the tree written afresh.
#include "DanteDeviceTree.h"

#include <QtTest>

#include <cstring>

namespace {

// "name:types:process[:model]" per device, blank-separated.
QVector<DanteDeviceRecord> devicesOf(const QString& step)
{
    QVector<DanteDeviceRecord> out;
    for (const QString& described : step.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QStringList f = described.split(QLatin1Char(':'));
        DanteDeviceRecord r;
        // Zeroing the whole record first makes every field not set below read as zero or empty.
        // Copying at most size minus one bytes keeps the last byte a terminating zero, even for an
        // over-long name.
        std::memset(&r, 0, sizeof r);
        std::strncpy(r.name, f.value(0).toUtf8().constData(), sizeof r.name - 1);
        // The default name is the name in lower case plus "-host", so "Box" gives "box-host". The
        // letter-case row relies on this staying the same for "abc" and "ABC".
        std::strncpy(r.defaultName, (f.value(0).toLower() + QStringLiteral("-host")).toUtf8().constData(),
                     sizeof r.defaultName - 1);
        // A missing or non-numeric types part reads as 0, which gives a device with no kinds at
        // all.
        r.types = f.value(1).toUInt();
        // Each test device has one network carrying all its kinds. fieldValues overwrites the
        // network count afterwards but leaves the types of any further network at zero.
        r.networks = 1;
        r.networkTypes[0] = r.types;
        r.includesLocalHost = true;
        // Only media devices get an ARCP version and router info. The other version fields stay
        // zero, and the expected rows read them as "0.0.0".
        if (r.types & DB_BROWSE_TYPE_MEDIA) {
            r.arcpVersion = {4, 1, 0};
            std::strcpy(r.routerInfo, "rev2");
        }
        if (r.types & DB_BROWSE_TYPE_CONMON) {
            // The third part sets both the last byte of the device id and the process id, so
            // "Box:5:3" yields DeviceID 0x0000000000000003 and an InstanceID ending in "/3". The
            // casts keep only the low bits of larger numbers.
            r.conmonInstanceId.device_id.data[7] = uint8_t(f.value(2).toUInt());
            r.conmonInstanceId.process_id = uint16_t(f.value(2).toUInt());
        }
        // A device with neither kind, as in the "channel only" row, gets no manufacturer or model
        // id and so no keys for them.
        if (r.types & (DB_BROWSE_TYPE_MEDIA | DB_BROWSE_TYPE_CONMON)) {
            r.hasManufacturerId = true;
            std::memcpy(r.manufacturerId.data, "Brenmoor", 8);
            r.hasModelId = true;
            // The fourth part defaults to 2, so "Box:5:3" gives a model id ending in 02 and
            // "Amp:1:0:1" one ending in 01.
            r.modelId.data[7] = uint8_t(f.value(3, QStringLiteral("2")).toUInt());
        }
        out.append(r);
    }
    return out;
}

// A QMap keeps its keys sorted, so two stores whose entries were written in different orders still
// compare equal.
QMap<QString, QString> contents(PaMap& store)
{
    return PaMapRef(&store).toMap();
}

// Builds the expected view of one record straight from the tree's own field list, dropping empty
// values. This is how fieldValues checks that an empty value means no key at all.
QMap<QString, QString> entriesOf(const DanteDeviceRecord& record)
{
    QMap<QString, QString> out;
    const QVector<QString> values = DanteDeviceTree::fieldValues(record);
    for (int f = 0; f < DanteDeviceTree::FieldCount; ++f)
        if (!values[f].isEmpty())
            out.insert(DanteDeviceTree::fieldKey(DanteDeviceTree::Field(f)), values[f]);
    return out;
}

} // namespace

class TestDiscoveryTree : public QObject
{
    Q_OBJECT
private slots:
    void fieldValues_data();
    void fieldValues();
    void updateEqualsFreshTree_data();
    void updateEqualsFreshTree();
};

void TestDiscoveryTree::fieldValues_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("networks");
    QTest::addColumn<bool>("localHost");
    QTest::addColumn<QStringList>("expected"); // key=value
    QTest::newRow("media and conmon")
        << "Box:5:3" << 1 << true
        << QStringList{"Name=Box", "DefaultName=box-host", "RawType=5", "Type=MEDIA|CONMON",
                       "Interface/#Num=1", "Interface/0=MEDIA|CONMON", "Media/RouterVersion=0.0.0",
                       "Media/ArcpVersion=4.1.0", "Media/ArcpMinVersion=0.0.0", "Media/RouterInfo=rev2",
                       "ConMon/InstanceID=0x0000000000000003/3", "ConMon/DeviceID=0x0000000000000003",
                       "ManufacturerID=Brenmoor", "ModelID=_0000000000000002"};
    // No local host types seen: the key would be empty, so it is absent; the same for a vendor id
    // and broadcast address that were not advertised.
    QTest::newRow("two networks, no local host")
        << "Amp:1:0:1" << 2 << false
        << QStringList{"Name=Amp", "DefaultName=amp-host", "RawType=1", "Type=MEDIA", "Interface/#Num=2",
                       "Interface/0=MEDIA", "Media/RouterVersion=0.0.0", "Media/ArcpVersion=4.1.0",
                       "Media/ArcpMinVersion=0.0.0", "Media/RouterInfo=rev2", "ManufacturerID=Brenmoor",
                       "ModelID=_0000000000000001"};
    QTest::newRow("channel only") << "Ch:2:0" << 1 << true
                                  << QStringList{"Name=Ch", "DefaultName=ch-host", "RawType=2", "Type=CHANNEL",
                                                 "Interface/#Num=1", "Interface/0=CHANNEL"};
}

void TestDiscoveryTree::fieldValues()
{
    QFETCH(QString, device);
    QFETCH(int, networks);
    QFETCH(bool, localHost);
    QFETCH(QStringList, expected);
    // The row's network count and local-host flag replace what devicesOf set, so one device string
    // can serve several cases.
    DanteDeviceRecord r = devicesOf(device).first();
    r.networks = unsigned(networks);
    r.includesLocalHost = localHost;
    QMap<QString, QString> want;
    for (const QString& e : expected)
        want.insert(e.section(QLatin1Char('='), 0, 0), e.section(QLatin1Char('='), 1));
    QCOMPARE(entriesOf(r), want);
}

void TestDiscoveryTree::updateEqualsFreshTree_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<int>("lastStepWrites"); // entries the last step writes; -1: not checked
    // A network with no devices still writes one entry, and the loop's check requires Device/#Num
    // to read 0.
    QTest::newRow("empty network") << QStringList{""} << 1;
    QTest::newRow("unchanged network writes nothing") << QStringList{"a:5:1 b:5:2", "a:5:1 b:5:2"} << 0;
    // Only b's process changes, from 2 to 9, which alters both its ConMon/InstanceID and its
    // ConMon/DeviceID, hence two writes.
    QTest::newRow("one field") << QStringList{"a:5:1 b:5:2", "a:5:1 b:5:9"} << 2;
    QTest::newRow("insert at the front") << QStringList{"b:5:2 c:5:3 d:1:4", "a:5:1 b:5:2 c:5:3 d:1:4"} << -1;
    QTest::newRow("remove in the middle") << QStringList{"a:5:1 b:5:2 c:1:3 d:5:4", "a:5:1 c:1:3 d:5:4"} << -1;
    QTest::newRow("kinds withdrawn take their keys") << QStringList{"a:5:1 b:5:2", "a:4:1 b:1:2"} << -1;
    QTest::newRow("kinds added") << QStringList{"a:2:1", "a:63:1"} << -1;
    QTest::newRow("all gone") << QStringList{"a:5:1 b:5:2", ""} << -1;
    // Only Name changes, because the default name is lower-cased and stays "abc-host", so exactly
    // one write.
    QTest::newRow("same device in another letter case") << QStringList{"abc:5:1", "ABC:5:1"} << 1;
    QTest::newRow("ten and more devices")
        << QStringList{"a:5:1 b:5:2 c:5:3 d:5:4 e:5:5 f:5:6 g:5:7 h:5:8 i:5:9 j:5:10 k:5:11 l:5:12",
                       "b:5:2 c:5:3 d:5:4 e:5:5 f:5:6 g:5:7 h:5:8 i:5:9 j:5:10 k:5:11 l:5:12",
                       "0:4:1 b:5:2 c:5:3 d:5:4 e:5:5 f:5:6 g:5:7 h:5:8 i:5:9 j:5:10 k:5:11 l:5:12 m:5:13"}
        << -1;
}

void TestDiscoveryTree::updateEqualsFreshTree()
{
    QFETCH(QStringList, steps);
    QFETCH(int, lastStepWrites);
    // One tree updates the same store through every step, while a new tree writes each step into
    // an empty store. The two must match after every step, and the device count must equal the
    // number of devices given.
    PaMap kept(QStringLiteral("kept"));
    DanteDeviceTree tree;
    quint64 writesBefore = 0;
    for (const QString& step : steps) {
        // Taken before each update, so after the loop it holds the count from just before the last
        // step.
        writesBefore = tree.entriesWritten();
        const QVector<DanteDeviceRecord> devices = devicesOf(step);
        tree.update(PaMapRef(&kept), devices);
        PaMap fresh(QStringLiteral("fresh"));
        DanteDeviceTree().update(PaMapRef(&fresh), devices);
        QCOMPARE(contents(kept), contents(fresh));
        QCOMPARE(contents(fresh).value(QStringLiteral("Device/#Num")), QString::number(devices.size()));
    }
    if (lastStepWrites >= 0)
        QCOMPARE(int(tree.entriesWritten() - writesBefore), lastStepWrites);
}

// The tree test needs no widgets, so a GUI-less application object is enough.
QTEST_GUILESS_MAIN(TestDiscoveryTree)
#include "test_discovery_tree.moc"
