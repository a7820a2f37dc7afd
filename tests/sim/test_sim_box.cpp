// The simulator's box frames and device files, without any network.
#include "BoxFrame.h"
#include "DeviceDescription.h"

#include <QFile>
#include <QtTest>

using namespace sim;

// Covers frame packing and unpacking, the channel record, and device-file parsing, with no sockets
// involved.
class TestSimBox : public QObject {
    Q_OBJECT
private slots:
    void packFrameExamples();
    void unpackFrame_data();
    void unpackFrame();
    void channelInfoRoundTrip();
    void deviceDefaults();
    void deviceErrors_data();
    void deviceErrors();
    void sameKeyInSeparateObjects();
    void txtOverrides();
    void defaultFileHoldsTheDemoNetwork();
};

void TestSimBox::packFrameExamples()
{
    // In both examples the data bytes and the final checksum pair sum to zero modulo 256:
    // 0xA0+0x00+0x01+0x00+0x5F = 0x100, and for channel 3 the last data byte grows by 3 while the
    // checksum drops from 0x5F to 0x5C.
    QCOMPARE(askInfoFrame(0), QByteArray(":A00001005F\r\n"));
    QCOMPARE(askInfoFrame(3), QByteArray(":A00001035C\r\n"));
    ChannelInfo c;
    c.channel = 0;
    c.level = 3;
    c.flags = kFlagMute;
    c.name = "Line 1";
    QCOMPARE(replyInfoFrame(c),
             QByteArray(":A10020000302004C696E652031") + QByteArray(44, '0') + "61\r\n");
    // 75 = 1 colon + 70 hex digits for the 35 packet bytes + 2 checksum digits + 2 for CR LF.
    QCOMPARE(replyInfoFrame(c).size(), 75);
}

void TestSimBox::unpackFrame_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("packet");  // empty: rejected
    // The unpacked packet leaves out the checksum byte, and lower-case hex is accepted just as
    // upper-case is.
    QTest::newRow("ask") << QByteArray(":A00001005F\r\n") << QByteArray::fromHex("A0000100");
    QTest::newRow("lower case") << QByteArray(":a00001035c\r\n") << QByteArray::fromHex("A0000103");
    // One data byte plus its checksum is the shortest accepted frame; ":00" further down has only
    // a checksum and is refused.
    QTest::newRow("shortest") << QByteArray(":0000\r\n") << QByteArray(1, '\0');
    QTest::newRow("bad checksum") << QByteArray(":A00001005E\r\n") << QByteArray();
    // The frame must end in CR LF exactly; a bare LF is refused.
    QTest::newRow("no CR LF") << QByteArray(":A00001005F") << QByteArray();
    QTest::newRow("LF only") << QByteArray(":A00001005F\n") << QByteArray();
    // Eleven hex digits cannot form whole bytes, so an odd digit count is refused.
    QTest::newRow("even length") << QByteArray(":A000001005F\r\n") << QByteArray();
    QTest::newRow("no colon") << QByteArray("A00001005F\r\n") << QByteArray();
    QTest::newRow("non-hex") << QByteArray(":A0G001005F\r\n") << QByteArray();
    QTest::newRow("too short") << QByteArray(":00\r\n") << QByteArray();
}

void TestSimBox::unpackFrame()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, packet);
    QByteArray got;
    QString why;
    const bool ok = sim::unpackFrame(text, &got, &why);
    // Every refusal has to come with a non-empty reason in why.
    QCOMPARE(ok, !packet.isEmpty());
    if (ok)
        QCOMPARE(got, packet);
    else
        QVERIFY(!why.isEmpty());
}

void TestSimBox::channelInfoRoundTrip()
{
    ChannelInfo c;
    c.channel = 2;
    c.level = 1;
    c.flags = kFlagPhantom;
    c.name = QByteArray(30, 'x');  // longer than the field: kept to 28, no terminator
    const QByteArray rec = c.encode();
    // The record is always kChannelInfoSize bytes, and everything from offset 4 on is the name
    // field, which 28 x's fill completely.
    QCOMPARE(rec.size(), kChannelInfoSize);
    QCOMPARE(rec.mid(4), QByteArray(28, 'x'));
    const ChannelInfo back = ChannelInfo::decode(rec);
    // The truncation to 28 bytes survives decoding; the 30-byte original is not restored.
    QCOMPARE(back.name, QByteArray(28, 'x'));
    QCOMPARE(back.channel, uint8_t(2));
    QCOMPARE(back.flags, kFlagPhantom);
}

void TestSimBox::deviceDefaults()
{
    QList<DeviceDescription> list;
    QString error;
    // The object form with a "devices" key is accepted here, while deviceErrors mostly uses a bare
    // array, so both top-level shapes are parsed.
    QVERIFY2(parseDeviceFile(R"({"devices":[
        {"name":"Box One","manufacturer":"Brenmoor","model":"_0000000000000002"},
        {"name":"Other","manufacturer":"_0102","model":"X1","services":["cmc"]}]})",
                             &list, &error),
             qPrintable(error));
    QCOMPARE(list.size(), 2);
    const DeviceDescription& box = list[0];
    // The host defaults from the name: "Box One" becomes "box-one".
    QCOMPARE(box.host, QStringLiteral("box-one"));
    // Each device without an explicit address or id gets its own loopback address and its own
    // device id.
    QVERIFY(box.address.startsWith(QLatin1String("127.")));
    QVERIFY(box.address != list[1].address);
    QVERIFY(box.deviceId != list[1].deviceId);
    QVERIFY(box.box);                     // the maker's box model
    QVERIFY(!list[1].box);
    QCOMPARE(box.vendorId, QByteArray("Brenmoor"));
    // A manufacturer starting with '_' is hex, zero-padded to 8 bytes, while "Brenmoor" is used as
    // its 8 literal bytes.
    QCOMPARE(list[1].vendorId, QByteArray::fromHex("0102000000000000"));
    QCOMPARE(box.services.size(), 2);     // arc and cmc unless told otherwise
    QCOMPARE(box.services[1].id(), QStringLiteral("cmc"));
    // The default cmc TXT entries repeat the device id, maker, model and process.
    QVERIFY(box.services[1].txt.contains("id=" + box.deviceIdText().toLatin1()));
    QVERIFY(box.services[1].txt.contains("mf=Brenmoor"));
    QVERIFY(box.services[1].txt.contains("model=_0000000000000002"));
    QVERIFY(box.services[1].txt.contains("process=0"));
    QCOMPARE(box.channels[3].name, QByteArray("Input 4"));
    QCOMPARE(box.channels[3].channel, uint8_t(3));
    // Each TXT string is preceded by one length byte: 3 for "a=1" and 1 for "b".
    QCOMPARE(encodeTxt({"a=1", "b"}), QByteArray("\x03" "a=1" "\x01" "b"));
}

void TestSimBox::deviceErrors_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("message");
    QTest::newRow("no name") << QByteArray(R"([{"host":"x"}])") << "name";
    // Names collide regardless of case, and host names do as well; the message quotes the second
    // spelling, "H".
    QTest::newRow("same name") << QByteArray(R"([{"name":"A"},{"name":"a"}])") << "name is taken";
    QTest::newRow("same host") << QByteArray(R"([{"name":"A","host":"h"},{"name":"B","host":"H"}])")
                               << "host name H is taken";
    QTest::newRow("address off loopback") << QByteArray(R"([{"name":"A","address":"10.0.0.1"}])")
                                          << "127.0.0.0/8";
    QTest::newRow("short device id") << QByteArray(R"([{"name":"A","device_id":"0011"}])")
                                     << "16 hex digits";
    QTest::newRow("same device id")
        << QByteArray(R"([{"name":"A","device_id":"0000000000000001"},{"name":"B","device_id":"0x0000000000000001"}])")
        << "device id is taken";
    QTest::newRow("unknown key") << QByteArray(R"([{"name":"A","colour":"red"}])") << "unknown key";
    QTest::newRow("unknown kind") << QByteArray(R"([{"name":"A","services":["xyz"]}])") << "unknown service kind";
    QTest::newRow("twice") << QByteArray(R"([{"name":"A","services":["arc","arc"]}])") << "twice";
    QTest::newRow("level") << QByteArray(R"([{"name":"A","box":{"channels":[{"level":4}]}}])") << "level";
    // "Brenmoorx" is nine characters, one more than the 8-byte field holds.
    QTest::newRow("long id") << QByteArray(R"([{"name":"A","manufacturer":"Brenmoorx"}])") << "manufacturer";
    // "_012" has an odd number of hex digits, so it cannot be read as whole bytes.
    QTest::newRow("odd hex id") << QByteArray(R"([{"name":"A","model":"_012"}])") << "model";
    QTest::newRow("bad json") << QByteArray("[{") << "JSON";
    // A repeated key would silently replace the first; an array or object value also leaks.
    QTest::newRow("repeated text key") << QByteArray(R"([{"name":"A","name":"B"}])")
                                       << "duplicate key \"name\" at offset 13";
    QTest::newRow("repeated array key")
        << QByteArray(R"([{"name":"A","services":["arc"],"services":["cmc"]}])") << "duplicate key \"services\"";
    QTest::newRow("repeated object key")
        << QByteArray(R"([{"name":"A","box":{},"box":{"channels":[]}}])") << "duplicate key \"box\"";
    QTest::newRow("repeated key deep inside")
        << QByteArray(R"([{"name":"A","box":{"channels":[{"level":1,"level":2}]}}])") << "duplicate key \"level\"";
    QTest::newRow("repeated escaped key") << QByteArray(R"({"devices":[],"devic\u0065s":[]})")
                                          << "duplicate key \"devices\"";
    // The parser takes an unknown escape as the character itself and reads on.
    QTest::newRow("repeated key after an unknown escape")
        << QByteArray(R"([{"name":"A\q","box":{},"n\ame":"B"}])") << "duplicate key \"name\" at offset 24";
    // The raw UTF-8 key and the escaped surrogate pair decode to the same character, so they count
    // as one key.
    QTest::newRow("repeated key as an escaped pair") << QByteArray("[{\"name\":\"A\",\"\xf0\x9f\x98\x80\":1,"
                                                                  "\"\\ud83d\\ude00\":2}]")
                                                     << "duplicate key \"\U0001F600\"";
    QTest::newRow("control byte") << QByteArray("[{\"name\":\"A\x01\"}]") << "control character 0x01";
    // 65 nested arrays are one level more than the allowed depth.
    QTest::newRow("too deep") << QByteArray(65, '[') + QByteArray(65, ']') << "deeper than 64";
    // The input is one byte over 16 MiB and consists only of spaces, so it is refused for its size
    // alone.
    QTest::newRow("too large") << QByteArray(16 * 1024 * 1024 + 1, ' ') << "larger than";
    // 10000 copies of "{}," plus a final "{}" make 10001 objects.
    QTest::newRow("too many devices") << QByteArray("[") + QByteArray("{},").repeated(10000) + "{}]"
                                      << "10001 devices";
    QTest::newRow("reply delay") << QByteArray(R"([{"name":"A","reply_delay_ms":600001}])") << "reply_delay_ms";
}

void TestSimBox::deviceErrors()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, message);
    QList<DeviceDescription> list;
    QString error;
    // Each row must fail to parse, and its error must contain the expected text.
    QVERIFY(!parseDeviceFile(json, &list, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
}

void TestSimBox::sameKeyInSeparateObjects()
{
    // Keys repeat freely across objects and as values; only one object's own keys must differ.
    QList<DeviceDescription> list;
    QString error;
    // Both channel objects are named "x" and still parse, so channel names need not be unique.
    QVERIFY2(parseDeviceFile(R"([{"name":"A","host":"name"},{"name":"B","box":{"channels":[{"name":"x"},{"name":"x"}]}}])",
                             &list, &error),
             qPrintable(error));
    QCOMPARE(list.size(), 2);
}

void TestSimBox::txtOverrides()
{
    QList<DeviceDescription> list;
    QString error;
    // In "txt", a null drops a default entry, a known key replaces its value, and a new key is
    // appended. "txt_raw" replaces the whole list as given. The "chan" kind takes a channel name.
    QVERIFY2(parseDeviceFile(R"([{"name":"A","manufacturer":"Brenmoor","model":"_01",
        "services":[{"kind":"arc","port":0,"txt":{"mf":null,"router_info":"X","extra":"1"}},
                    {"kind":"cmc","txt_raw":["id=zz","novalue"]},
                    {"kind":"chan","channel":"Left"}]}])",
                             &list, &error),
             qPrintable(error));
    const DeviceDescription& d = list[0];
    // An explicit port of 0 is kept as it stands.
    QCOMPARE(d.services[0].port, uint16_t(0));
    QVERIFY(!d.services[0].txt.contains("mf=Brenmoor"));
    QVERIFY(d.services[0].txt.contains("router_info=X"));
    QCOMPARE(d.services[0].txt.last(), QByteArray("extra=1"));
    QCOMPARE(d.services[1].txt, (QList<QByteArray>{"id=zz", "novalue"}));
    QCOMPARE(d.services[2].id(), QStringLiteral("chan:Left"));
    // The channel instance name is the channel name, '@', then the device name.
    QCOMPARE(d.services[2].instanceName(d.name), QStringLiteral("Left@A"));
    QVERIFY(d.services[2].txt.contains("id=1"));
    QCOMPARE(d.services[2].txt.last(), QByteArray("default"));
}

void TestSimBox::defaultFileHoldsTheDemoNetwork()
{
    // KORVEL_SOURCE_DIR must point at the source tree, or the open fails.
    QFile f(qEnvironmentVariable("KORVEL_SOURCE_DIR") + QStringLiteral("/sim/devices/default.json"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QList<DeviceDescription> list;
    QString error;
    QVERIFY2(parseDeviceFile(f.readAll(), &list, &error), qPrintable(error));
    int boxes = 0, amps = 0, otherModels = 0, otherMakers = 0;
    // Each device lands in exactly one bucket, so the four counts add up to the file's six
    // devices.
    for (const DeviceDescription& d : list) {
        if (d.manufacturer != QLatin1String(kMakerId))
            ++otherMakers;
        else if (d.model == QLatin1String(kBoxModelId))
            ++boxes;
        else if (d.model == QLatin1String(kAmpModelId))
            ++amps;
        else
            ++otherModels;
        // The box flag is set exactly when both the maker id and the box model id match.
        QCOMPARE(d.box, d.manufacturer == QLatin1String(kMakerId) && d.model == QLatin1String(kBoxModelId));
    }
    QCOMPARE(boxes, 2);
    QCOMPARE(amps, 1);
    QCOMPARE(otherModels, 1);
    QCOMPARE(otherMakers, 2);
}

QTEST_GUILESS_MAIN(TestSimBox)
#include "test_sim_box.moc"
