// Presets with korvelctl on a simulated rack: save from one box, apply to sixteen with one that
// does not answer, apply again once it does; bad preset files are refused with nothing sent.
#include "BoxPreset.h"
#include "CtlRunner.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

namespace
{

// Names Rack-01 to Rack-16, zero-padded to two digits so string order equals numeric order;
// saveAndApplyToSixteen relies on this when it sorts output lines and compares them with the list
// in rack order. Without padding "Rack-10" would sort before "Rack-2".
QStringList rack()
{
    QStringList names;
    for (int i = 1; i <= 16; ++i)
        names << QStringLiteral("Rack-%1").arg(i, 2, 10, QLatin1Char('0'));
    return names;
}

// The channels a box shows in the simulator, in the preset's terms.
BoxChannels simChannels(const QString& box)
{
    BoxChannels c;
    const QJsonArray channels = simShow(box).value("channels").toArray();
    // Reads at most four channels; if the box shows fewer, the remaining entries of c keep their
    // default values.
    for (int i = 0; i < 4 && i < channels.size(); ++i) {
        const QJsonObject o = channels.at(i).toObject();
        // The simulator's level is multiplied by 6 to give the preset gain, so level 2 becomes
        // gain 12.
        c[size_t(i)] = {o.value("name").toString(), o.value("level").toInt() * 6,
                        o.value("phantom").toBool(), o.value("mute").toBool()};
    }
    return c;
}

// A valid preset using each allowed gain once; every badFiles row is built by editing one piece of
// this text.
const char kGood[] = R"({
  "format": "korvel-preset",
  "version": 1,
  "model": "_0000000000000002",
  "channels": [
    {"channel": 1, "name": "A", "gain": 0, "phantom": false, "mute": false},
    {"channel": 2, "name": "B", "gain": 6, "phantom": false, "mute": false},
    {"channel": 3, "name": "C", "gain": 12, "phantom": false, "mute": false},
    {"channel": 4, "name": "D", "gain": 18, "phantom": false, "mute": false}
  ]
})";

// Replaces only the first occurrence of from. In debug builds the assert stops a row whose pattern
// no longer matches, instead of letting it test the unchanged good file.
QByteArray goodWith(const char* from, const QByteArray& to)
{
    QByteArray text(kGood);
    const int at = text.indexOf(from);
    Q_ASSERT(at >= 0);
    return text.replace(at, int(qstrlen(from)), to);
}

} // namespace

class TestCtlPreset : public QObject
{
    Q_OBJECT
  private slots:
    void initTestCase();
    void saveAndApplyToSixteen();
    void allBoxesJson();
    void badFiles_data();
    void badFiles();
    void presetOfAnotherModel();
    void goneAndInterrupted();

  private:
    // Shared by all test functions, which QtTest runs in declaration order. presetOfAnotherModel
    // and goneAndInterrupted read all.korvel-preset.json, which allBoxesJson writes.
    QTemporaryDir dir;
};

void TestCtlPreset::initTestCase()
{
    QVERIFY(dir.isValid());
}

void TestCtlPreset::saveAndApplyToSixteen()
{
    const QString file = dir.filePath("source.korvel-preset.json");
    const CtlResult saved = korvelctl({"preset", "save", "Rack-Source", file});
    QCOMPARE(saved.err, QString());
    QCOMPARE(saved.out, QStringLiteral("saved Rack-Source to %1\n").arg(file));
    QCOMPARE(saved.exitCode, 0);

    BoxPreset preset;
    QString error;
    QVERIFY2(BoxPresetFile::read(file, &preset, &error), qPrintable(error));
    QCOMPARE(preset.modelId, QStringLiteral("_0000000000000002"));
    const BoxChannels source = simChannels("Rack-Source");
    // Index 1 is the second channel; its settings are checked here by value, and the loop below
    // then compares every channel with what the simulator shows.
    QCOMPARE(preset.channels[1], (BoxChannelSettings{"Snare top", 12, true, false}));
    for (int c = 0; c < 4; ++c)
        QCOMPARE(preset.channels[size_t(c)], source[size_t(c)]);

    bool ok = false;
    // Set before the apply; the test then expects Rack-16, and only Rack-16, to fail for want of a
    // reply.
    simCtl({"drop", "Rack-16", "-1"}, &ok);
    QVERIFY(ok);
    // The limit only bounds the box that never answers.
    const CtlResult applied =
        korvelctl(QStringList{"preset", "apply", file} + rack() + QStringList{"--timeout", "8000"});
    QStringList expected;
    for (const QString& name : rack().mid(0, 15))
        expected << name + "  confirmed";
    expected << "Rack-16  failed: no reply within the time limit: no answer for CH1, CH2, CH3, CH4 "
                "within 8000 ms"
             << "15 of 16 boxes confirmed";
    // One line a box as it finishes, then the count.
    QStringList lines = applied.out.split('\n', Qt::SkipEmptyParts);
    // Sixteen result lines plus the count line.
    QCOMPARE(lines.size(), 17);
    // The count line must come last; the other lines arrive in finishing order, so they are sorted
    // before comparing.
    QCOMPARE(lines.takeLast(), expected.takeLast());
    lines.sort();
    QCOMPARE(lines, expected);
    // Exit code 8 is expected when one box of sixteen fails; the retry below expects 0 once every
    // listed box confirms.
    QCOMPARE(applied.exitCode, 8);
    // Only the fifteen confirmed boxes must now hold the source's settings.
    for (const QString& name : rack().mid(0, 15)) {
        const BoxChannels now = simChannels(name);
        for (int c = 0; c < 4; ++c)
            QCOMPARE(now[size_t(c)], source[size_t(c)]);
    }

    // Replies on again: applying to the failed box alone confirms it.
    simCtl({"drop", "Rack-16", "0"}, &ok);
    QVERIFY(ok);
    const CtlResult retried = korvelctl({"preset", "apply", file, "Rack-16"});
    QCOMPARE(retried.out, QStringLiteral("Rack-16  confirmed\n1 of 1 boxes confirmed\n"));
    QCOMPARE(retried.exitCode, 0);
    for (int c = 0; c < 4; ++c)
        QCOMPARE(simChannels("Rack-16")[size_t(c)], source[size_t(c)]);
}

void TestCtlPreset::allBoxesJson()
{
    const QString file = dir.filePath("all.korvel-preset.json");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(kGood);
    f.close();
    // Targets every box the discovery finds rather than a list of names, and prints the results as
    // one JSON array.
    const CtlResult r = korvelctl({"preset", "apply", file, "--all-boxes", "--json"});
    QCOMPARE(r.exitCode, 0);
    const QJsonArray results = QJsonDocument::fromJson(r.out.toUtf8()).array();
    QCOMPARE(results.size(), 17); // the sixteen and the source; not the amp
    for (const QJsonValue& v : results) {
        const QString name = v.toObject().value("name").toString();
        QCOMPARE(v.toObject().value("result").toString(), QStringLiteral("confirmed"));
        // Index 3 is the fourth entry of kGood: name D, gain 18.
        QCOMPARE(simChannels(name)[3], (BoxChannelSettings{"D", 18, false, false}));
    }
}

void TestCtlPreset::badFiles_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("message");
    QTest::newRow("version 2") << goodWith("\"version\": 1", "\"version\": 2")
                               << "version: 2 is not supported (this program reads version 1)";
    QTest::newRow("missing field")
        << goodWith("\"model\": \"_0000000000000002\",", "") << "model: missing";
    QTest::newRow("extra field") << goodWith("\"version\": 1,",
                                             "\"version\": 1, \"owner\": \"FOH\",")
                                 << "owner: unknown field";
    QTest::newRow("wrong type")
        << goodWith("\"phantom\": false, \"mute\": false},\n    {\"channel\": 3",
                    "\"phantom\": \"no\", \"mute\": false},\n    {\"channel\": 3")
        << "channels[1].phantom: expected true or false, found a string";
    QTest::newRow("gain 7") << goodWith("\"gain\": 12", "\"gain\": 7")
                            << "channels[2].gain: 7 is not one of 0, 6, 12, 18";
    // Twenty-nine one-byte characters, one more than the limit the message states.
    QTest::newRow("name 29 bytes")
        << goodWith("\"name\": \"D\"", "\"name\": \"" + QByteArray(29, 'd') + "\"")
        << "channels[3].name: name \"" + QString(29, 'd') +
               "\" is 29 bytes long; the box stores at most 28";
    QTest::newRow("repeated key") << goodWith("\"gain\": 12", "\"gain\": 12, \"gain\": 0")
                                  << "channels[2].gain: duplicate field";
    QTest::newRow("empty") << QByteArray() << "the file is empty";
    // 4096 bytes of generated non-text data; the expected message names byte 0 as the first
    // offending byte.
    QByteArray binary(4096, '\0');
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 131 + 7) & 0xFF);
    QTest::newRow("binary") << binary << "not a text file (binary data at byte 0)";
    QByteArray big(kGood);
    // The valid preset padded with 10 MiB of spaces stays parseable JSON but exceeds the size
    // limit; the expected message embeds the exact byte count from big.size().
    big.append(QByteArray(10 * 1024 * 1024, ' '));
    QTest::newRow("10 MB") << big
                           << QStringLiteral(
                                  "the file is too large (%1 bytes; a preset is at most 65536)")
                                  .arg(big.size());
}

void TestCtlPreset::badFiles()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, message);
    // Each row writes its own file, named after its data tag with spaces turned into dashes:
    // "missing field" gives bad-missing-field.korvel-preset.json.
    const QString file = dir.filePath(
        QStringLiteral("bad-%1.korvel-preset.json").arg(QTest::currentDataTag()).replace(' ', '-'));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
    f.close();
    // The sum of both boxes' counters before the command; an unchanged sum afterwards shows that
    // nothing was sent to either box.
    const int before = simReceived("Rack-01") + simReceived("Rack-02");
    const CtlResult r = korvelctl({"preset", "apply", file, "Rack-01", "Rack-02"});
    // Every message is prefixed by the file path, then a colon.
    QCOMPARE(r.err, QStringLiteral("korvelctl: %1: %2\n").arg(file, message));
    QCOMPARE(r.out, QString());
    QCOMPARE(r.exitCode, 9);
    QCOMPARE(simReceived("Rack-01") + simReceived("Rack-02"), before);
}

void TestCtlPreset::presetOfAnotherModel()
{
    const QString file = dir.filePath("amp.korvel-preset.json");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The preset now names model _0000000000000009, while Rack-03 is model _0000000000000002.
    f.write(goodWith("\"_0000000000000002\"", "\"_0000000000000009\""));
    f.close();
    const int before = simReceived("Rack-03");
    const CtlResult r = korvelctl({"preset", "apply", file, "Rack-03"});
    QCOMPARE(r.err, QStringLiteral("korvelctl: %1: taken from model _0000000000000009; Rack-03 is "
                                   "model _0000000000000002\n")
                        .arg(file));
    QCOMPARE(r.exitCode, 9);
    // The model check happens before anything is sent to Rack-03.
    QCOMPARE(simReceived("Rack-03"), before);
    // An amp is no box, whatever the preset.
    const CtlResult amp =
        korvelctl({"preset", "apply", dir.filePath("all.korvel-preset.json"), "Rack-Amp"});
    QCOMPARE(amp.exitCode, 6);
}

void TestCtlPreset::goneAndInterrupted()
{
    const QString file = dir.filePath("all.korvel-preset.json");
    bool ok = false;
    for (const char* box : {"Rack-14", "Rack-15"}) {
        // Set for both boxes, so the apply keeps waiting on them.
        simCtl({"drop", box, "-1"}, &ok);
        QVERIFY(ok);
    }
    const int before14 = simReceived("Rack-14");
    const int before15 = simReceived("Rack-15");
    QProcess apply;
    apply.start(korvelctlPath(),
                {"preset", "apply", file, "Rack-14", "Rack-15", "--timeout", "100000"});
    QVERIFY(apply.waitForStarted());
    // Both boxes have had their four CONFIG_INFO and four ASK_INFO.
    QTRY_VERIFY_WITH_TIMEOUT(simReceived("Rack-14") >= before14 + 8 &&
                                 simReceived("Rack-15") >= before15 + 8,
                             kProcessDeadlineMs);
    // Rack-15 disappears while the apply is still waiting for its reply.
    simCtl({"remove", "Rack-15"}, &ok);
    QVERIFY(ok);
    QString out;
    // readAllStandardOutput drains the buffer, so each poll appends to out and the check runs on
    // everything read so far.
    QTRY_VERIFY_WITH_TIMEOUT((out += QString::fromUtf8(apply.readAllStandardOutput()))
                                 .contains("Rack-15  failed: the box went away\n"),
                             kProcessDeadlineMs);
    ::kill(pid_t(apply.processId()), SIGINT);
    QVERIFY(apply.waitForFinished(kProcessDeadlineMs));
    out += QString::fromUtf8(apply.readAllStandardOutput());
    QCOMPARE(
        out,
        QStringLiteral(
            "Rack-15  failed: the box went away\nRack-14  cancelled\n0 of 2 boxes confirmed\n"));
    QCOMPARE(apply.readAllStandardError(), QByteArray("korvelctl: interrupted\n"));
    QCOMPARE(apply.exitStatus(), QProcess::NormalExit);
    QCOMPARE(apply.exitCode(), 130);
    // Puts Rack-14 back to drop 0, the setting used earlier to turn replies on again; Rack-15 was
    // removed and is not restored.
    simCtl({"drop", "Rack-14", "0"}, &ok);
}

QTEST_GUILESS_MAIN(TestCtlPreset)
#include "test_ctl_preset.moc"
