// The box library without a network: preset files and the apply-and-confirm engine against
// boxes simulated in this process.
#include "BoxApplyEngine.h"
#include "BoxPreset.h"
#include "FakeBoxes.h"
#include "JsonKeys.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace
{

// A valid preset from which each bad-preset row is made by one text replacement; channel 3's empty
// name reads back as a null QString.
const char kGoodPreset[] = R"({
  "format": "korvel-preset",
  "version": 1,
  "model": "_0000000000000002",
  "channels": [
    {"channel": 1, "name": "Vocal 1", "gain": 12, "phantom": true, "mute": false},
    {"channel": 2, "name": "Guitar", "gain": 0, "phantom": false, "mute": true},
    {"channel": 3, "name": "", "gain": 18, "phantom": false, "mute": false},
    {"channel": 4, "name": "Input 4", "gain": 6, "phantom": true, "mute": true}
  ]
})";

// Replaces only the first occurrence of from. The assert stops a row whose from text is no longer
// in kGoodPreset, which would otherwise test the unchanged good preset. For example,
// goodWith("\"version\": 1", "\"version\": 2") gives a preset that differs from the good one only
// in its version.
QByteArray goodWith(const QString& from, const QString& to)
{
    QString text = QString::fromUtf8(kGoodPreset);
    Q_ASSERT(text.contains(from));
    text.replace(text.indexOf(from), from.size(), to);
    return text.toUtf8();
}

// Channel order is name, gain in dB, phantom, mute. Every channel differs from FakeBox's defaults
// at least in its name, so a written channel is never mistaken for an unwritten one.
BoxChannels someChannels()
{
    BoxChannels c;
    c[0] = {QStringLiteral("Kick"), 18, false, true};
    c[1] = {QStringLiteral("Snare"), 12, true, false};
    c[2] = {QStringLiteral("Overhead L"), 6, true, true};
    c[3] = {QString(), 0, false, false};
    return c;
}

// Reached only when a test hangs; a passing test finishes long before it.
const int kLong = 60000; // bounds a failure only

} // namespace

class TestCtlBoxCore : public QObject
{
    Q_OBJECT
  private slots:
    void presetReads();
    void presetRoundTrip();
    void badPreset_data();
    void badPreset();
    void presetFileLimits();
    void duplicateJsonKeys_data();
    void duplicateJsonKeys();
    void channelProblems_data();
    void channelProblems();

    void applyConfirms();
    void lostRepliesAreAskedAgain();
    void silentBoxFails();
    void stubbornBoxDiffers();
    void lostWriteOnSlowBox();
    void retryFailedRunsOnlyTheFailed();
    void cancelAndGone();
    void readsWithoutWriting();
    void parallelLimit();
};

void TestCtlBoxCore::presetReads()
{
    BoxPreset p;
    QString error;
    QVERIFY2(BoxPresetFile::parse(kGoodPreset, &p, &error), qPrintable(error));
    QCOMPARE(p.version, 1);
    QCOMPARE(p.modelId, QStringLiteral("_0000000000000002"));
    QCOMPARE(p.channels[0], (BoxChannelSettings{QStringLiteral("Vocal 1"), 12, true, false}));
    QCOMPARE(p.channels[1], (BoxChannelSettings{QStringLiteral("Guitar"), 0, false, true}));
    // An empty "name" in the file arrives as a null QString, not as an empty one.
    QCOMPARE(p.channels[2], (BoxChannelSettings{QString(), 18, false, false}));
    QCOMPARE(p.channels[3], (BoxChannelSettings{QStringLiteral("Input 4"), 6, true, true}));
}

void TestCtlBoxCore::presetRoundTrip()
{
    BoxPreset p;
    p.modelId = QStringLiteral("_0000000000000002");
    p.channels = someChannels();
    // 28 bytes is the largest name the box stores, so the round trip covers the boundary.
    p.channels[3].name = QStringLiteral("exactly twenty-eight bytes!!");
    QCOMPARE(boxNameBytes(p.channels[3].name).size(), 28);
    const QByteArray text = BoxPresetFile::serialize(p);
    // Standard JSON that any reader takes.
    QJsonParseError e;
    // Checked with Qt's own reader, separately from BoxPresetFile's stricter parser.
    QVERIFY(QJsonDocument::fromJson(text, &e).isObject());

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rack.korvel-preset.json"));
    QString error;
    QVERIFY2(BoxPresetFile::write(path, p, &error), qPrintable(error));
    BoxPreset back;
    QVERIFY2(BoxPresetFile::read(path, &back, &error), qPrintable(error));
    QCOMPARE(back.modelId, p.modelId);
    for (int c = 0; c < 4; ++c)
        QCOMPARE(back.channels[size_t(c)], p.channels[size_t(c)]);

    // A preset that could not be read back is not written, and the old file stays.
    BoxPreset bad = p;
    // 7 dB is not an allowed gain step. The refused write must name the field, and reading the
    // same path afterwards must still succeed from the earlier good file.
    bad.channels[1].gainDb = 7;
    QVERIFY(!BoxPresetFile::write(path, bad, &error));
    QVERIFY(error.contains(QLatin1String("channels[1].gain")));
    QVERIFY(BoxPresetFile::read(path, &back, &error));
}

// Each row pairs bad input with the text the error must start with, so any detail the parser adds
// after that text does not break the row.
void TestCtlBoxCore::badPreset_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("message");
    const QString top = QStringLiteral(R"("format": "korvel-preset",)");
    QTest::newRow("empty") << QByteArray() << "the file is empty";
    QTest::newRow("blank") << QByteArray(" \n\t\n") << "the file is empty";
    // The length is given because the literal holds zero bytes, which would otherwise end the data
    // early.
    QTest::newRow("binary") << QByteArray("\x7f"
                                          "ELF\x02\x01\x01\0\0\0",
                                          10)
                            << "not a text file (binary data at byte 4)";
    QTest::newRow("not utf-8") << QByteArray("{\"format\": \"\xff\xfe\"}") << "not a text file";
    QTest::newRow("not json") << QByteArray("format = korvel") << "not valid JSON";
    QTest::newRow("array on top") << QByteArray("[1, 2]") << "expected a JSON object at the top";
    QTest::newRow("wrong format") << goodWith(QStringLiteral("korvel-preset"),
                                              QStringLiteral("other"))
                                  << R"(format: "other" where "korvel-preset" was expected)";
    QTest::newRow("version 2") << goodWith(QStringLiteral("\"version\": 1"),
                                           QStringLiteral("\"version\": 2"))
                               << "version: 2 is not supported (this program reads version 1)";
    QTest::newRow("version as text")
        << goodWith(QStringLiteral("\"version\": 1"), QStringLiteral("\"version\": \"1\""))
        << "version: expected an integer, found a string";
    QTest::newRow("version 1.5") << goodWith(QStringLiteral("\"version\": 1"),
                                             QStringLiteral("\"version\": 1.5"))
                                 << "version: expected an integer, found 1.5";
    // Replacing the whole line with nothing removes the key, leaving valid JSON without a model.
    QTest::newRow("missing model")
        << goodWith(QStringLiteral("\"model\": \"_0000000000000002\","), QString())
        << "model: missing";
    QTest::newRow("model number") << goodWith(QStringLiteral("\"_0000000000000002\""),
                                              QStringLiteral("2"))
                                  << "model: expected a string, found a number";
    QTest::newRow("extra field") << goodWith(top, top + QStringLiteral(R"("comment": "x",)"))
                                 << "comment: unknown field";
    // The last entry is removed together with its leading comma, so the rest stays valid JSON.
    QTest::newRow("three channels") << goodWith(QStringLiteral(R"(,
    {"channel": 4, "name": "Input 4", "gain": 6, "phantom": true, "mute": true})"),
                                                QString())
                                    << "channels: 3 entries where 4 were expected";
    // The channels key is replaced with a number, and the whole object is written back out as
    // JSON.
    QJsonObject numberChannels = QJsonDocument::fromJson(kGoodPreset).object();
    numberChannels.insert(QStringLiteral("channels"), 4);
    QTest::newRow("channels a number")
        << QJsonDocument(numberChannels).toJson() << "channels: expected an array, found a number";
    // Paths in messages count from zero: "gain": 0 first appears in the second entry, Guitar, so
    // the error names channels[1].
    QTest::newRow("channel missing gain")
        << goodWith(QStringLiteral(R"("gain": 0, )"), QString()) << "channels[1].gain: missing";
    QTest::newRow("channel extra field")
        << goodWith(QStringLiteral(R"("gain": 0, )"), QStringLiteral(R"("gain": 0, "level": 0, )"))
        << "channels[1].level: unknown field";
    // "gain": 18 first appears in the third entry, so the error names channels[2].
    QTest::newRow("gain 7") << goodWith(QStringLiteral(R"("gain": 18)"),
                                        QStringLiteral(R"("gain": 7)"))
                            << "channels[2].gain: 7 is not one of 0, 6, 12, 18";
    QTest::newRow("gain -6") << goodWith(QStringLiteral(R"("gain": 18)"),
                                         QStringLiteral(R"("gain": -6)"))
                             << "channels[2].gain: -6 is not one of 0, 6, 12, 18";
    QTest::newRow("gain as text") << goodWith(QStringLiteral(R"("gain": 18)"),
                                              QStringLiteral(R"("gain": "18")"))
                                  << "channels[2].gain: expected an integer, found a string";
    // The first "phantom": true, "mute": false is in the first entry, channels[0].
    QTest::newRow("phantom as 1") << goodWith(QStringLiteral(R"("phantom": true, "mute": false)"),
                                              QStringLiteral(R"("phantom": 1, "mute": false)"))
                                  << "channels[0].phantom: expected true or false, found a number";
    // This text matches only the last entry, which is followed by the closing bracket, so the
    // error names channels[3].
    QTest::newRow("mute null") << goodWith(QStringLiteral(R"("mute": true}
  ])"),
                                           QStringLiteral(R"("mute": null}
  ])")) << "channels[3].mute: expected true or false, found null";
    QTest::newRow("name number") << goodWith(QStringLiteral(R"("name": "Guitar")"),
                                             QStringLiteral(R"("name": 5)"))
                                 << "channels[1].name: expected a string, found a number";
    // 29 ASCII characters are 29 bytes, one more than the box stores.
    QTest::newRow("name 29 bytes")
        << goodWith(QStringLiteral("Guitar"), QString(29, QLatin1Char('g')))
        << "channels[1].name: name \"ggggggggggggggggggggggggggggg\" is 29 bytes long; the box "
           "stores at most 28";
    // Entries must be numbered 1 to 4 in order, so a 3 in the second entry is refused even though
    // 3 is a real channel.
    QTest::newRow("channels out of order")
        << goodWith(QStringLiteral(R"("channel": 2)"), QStringLiteral(R"("channel": 3)"))
        << "channels[1].channel: 3 where 2 was expected";
    QTest::newRow("channel entry a string")
        << goodWith(
               QStringLiteral(
                   R"({"channel": 3, "name": "", "gain": 18, "phantom": false, "mute": false})"),
               QStringLiteral("\"x\""))
        << "channels[2]: expected an object, found a string";
    // A repeated key is refused even where either value alone would be valid.
    QTest::newRow("gain twice") << goodWith(QStringLiteral(R"("gain": 0, )"),
                                            QStringLiteral(R"("gain": 0, "gain": 6, )"))
                                << "channels[1].gain: duplicate field";
    QTest::newRow("same value twice") << goodWith(QStringLiteral(R"("mute": true})"),
                                                  QStringLiteral(R"("mute": true, "mute": true})"))
                                      << "channels[1].mute: duplicate field";
    QTest::newRow("channels twice") << goodWith(QStringLiteral(R"("channels": [)"),
                                                QStringLiteral(R"("channels": [], "channels": [)"))
                                    << "channels: duplicate field";
    QTest::newRow("version twice, one escaped")
        << goodWith(QStringLiteral("\"version\": 1"),
                    QStringLiteral("\"version\": 2, \"\\u0076ersion\": 1"))
        << "version: duplicate field";
    // A repeat is reported, with its dotted path, even inside a field that would be refused as
    // unknown anyway.
    QTest::newRow("repeat inside an unknown field")
        << goodWith(top, top + QStringLiteral(R"("x": {"a": [], "a": {}},)"))
        << "x.a: duplicate field";
}

// A failed parse must leave the output preset as it was; the "untouched" model id shows that no
// field was half filled.
void TestCtlBoxCore::badPreset()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, message);
    BoxPreset p;
    p.modelId = QStringLiteral("untouched");
    QString error;
    QVERIFY(!BoxPresetFile::parse(data, &p, &error));
    QVERIFY2(error.startsWith(message), qPrintable(error));
    QCOMPARE(p.modelId, QStringLiteral("untouched"));
}

void TestCtlBoxCore::presetFileLimits()
{
    QTemporaryDir dir;
    QString error;
    BoxPreset p;
    QVERIFY(!BoxPresetFile::read(dir.filePath(QStringLiteral("absent.json")), &p, &error));
    QVERIFY2(error.startsWith(QLatin1String("cannot open")), qPrintable(error));

    // Ten megabytes of otherwise valid JSON: refused by its size, read no further.
    QFile big(dir.filePath(QStringLiteral("big.korvel-preset.json")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    QByteArray text(kGoodPreset);
    // Inserting the spaces right after the opening brace keeps the JSON valid, so only the size
    // can cause the refusal. The message gives the full file size against the 65536 limit.
    text.insert(text.indexOf('{') + 1, QByteArray(10 * 1024 * 1024, ' '));
    big.write(text);
    big.close();
    QVERIFY(!BoxPresetFile::read(big.fileName(), &p, &error));
    QCOMPARE(error, QStringLiteral("the file is too large (%1 bytes; a preset is at most 65536)")
                        .arg(text.size()));
}

// offset is the byte position of the opening quote of the repeated key, or -1 when there is no
// repeat. In {"a": 1, "b": 2, "a": 3} the second "a" opens at byte 17.
void TestCtlBoxCore::duplicateJsonKeys_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("path"); // "" when there is no repeat
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("offset");
    QTest::newRow("none") << QByteArray(R"({"a": 1, "b": {"a": 2}, "c": [{"a": 1}, {"a": 1}]})")
                          << QString() << QString() << -1;
    // Strings equal to a key are repeats only in key position, not as values or array elements.
    QTest::newRow("key as value") << QByteArray(R"({"a": "a", "b": ["a", "a"], "c": "b"})")
                                  << QString() << QString() << -1;
    // Key-like text inside a string value, and a string that ends in an escaped backslash, must
    // not be read as keys.
    QTest::newRow("repeat inside a string")
        << QByteArray(R"({"s": "{\"a\": 1, \"a\": 2}", "t": "\\"})") << QString() << QString()
        << -1;
    // Repeats are checked per object: "a" inside "b" and in each array element do not clash with
    // the top-level "a".
    QTest::newRow("top") << QByteArray(R"({"a": 1, "b": 2, "a": 3})") << "a"
                         << "a" << 17;
    QTest::newRow("object value") << QByteArray(R"({"a": {"b": 1}, "a": []})") << "a"
                                  << "a" << 16;
    // Paths give array indexes in brackets and keys after a dot.
    QTest::newRow("in an array element")
        << QByteArray(R"({"x": [{"k": 1}, {"k": 1, "k": 2}]})") << "x[1].k"
        << "k" << 26;
    // When the top level is an array, the path starts with an index.
    QTest::newRow("arrays in arrays")
        << QByteArray(R"([0, [[], [{"q": 0}, {"q": 1, "q": 1}]]])") << "[1][1][1].q"
        << "q" << 29;
    QTest::newRow("escaped quote in key") << QByteArray(R"({"a\"b": 1, "a\"b": 2})") << "a\"b"
                                          << "a\"b" << 12;
    // Offsets count bytes of the UTF-8 input: the escape takes 6 bytes and é takes 2, so the
    // second key opens at byte 17, not at its character position.
    QTest::newRow("escape equals plain")
        << QByteArray("{\"\\u00e9t\xc3\xa9\": 1, \"\xc3\xa9t\xc3\xa9\": 2}")
        << QStringLiteral("\u00e9t\u00e9") << QStringLiteral("\u00e9t\u00e9") << 17;
    QTest::newRow("surrogate pair equals plain")
        << QByteArray("{\"\\ud83d\\ude00\": 1, \"\xf0\x9f\x98\x80\": 2}")
        << QStringLiteral("\U0001F600") << QStringLiteral("\U0001F600") << 20;
    // Not JSON before any repeat: left to the parser, which says where.
    QTest::newRow("unterminated string")
        << QByteArray(R"({"a": 1, "a)") << QString() << QString() << -1;
    // These rows are not valid JSON, so no repeat is reported and the parser is left to report the
    // error.
    QTest::newRow("bad \\u escape")
        << QByteArray(R"({"\u00zz": 1, "\u00zz": 1})") << QString() << QString() << -1;
    // QJsonDocument reads an unknown escape as the escaped character.
    QTest::newRow("unknown escape") << QByteArray(R"({"\x": "\q", "x": 1})") << "x"
                                    << "x" << 13;
}

// The found fields are compared even when no repeat is found, so their defaults must be an empty
// path and key and an offset of -1.
void TestCtlBoxCore::duplicateJsonKeys()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, path);
    QFETCH(QString, key);
    QFETCH(int, offset);
    JsonDuplicateKey found;
    QCOMPARE(findDuplicateJsonKey(json, &found), !path.isEmpty());
    QCOMPARE(found.path, path);
    QCOMPARE(found.key, key);
    QCOMPARE(found.offset, offset);
}

// An empty problem means the settings must be accepted.
void TestCtlBoxCore::channelProblems_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("gain");
    QTest::addColumn<QString>("problem");
    QTest::newRow("fine") << "Vocal" << 6 << "";
    QTest::newRow("28 bytes") << QString(28, QLatin1Char('n')) << 18 << "";
    QTest::newRow("40 bytes") << QString(40, QLatin1Char('n')) << 0
                              << "is 40 bytes long; the box stores at most 28";
    // Fourteen two-byte characters fit exactly, fifteen do not (UTF-8 locale).
    QTest::newRow("15 x 2 bytes") << QString(15, QChar(0x00E9)) << 0 << "is 30 bytes long";
    // A zero character inside the name is refused, even though the name is only three characters
    // long.
    QTest::newRow("zero character") << QStringLiteral("a") + QChar(0) + QStringLiteral("b") << 0
                                    << "name contains a zero character";
    QTest::newRow("gain 7") << "x" << 7 << "gain 7 dB is not one of 0, 6, 12, 18";
    QTest::newRow("gain 24") << "x" << 24 << "gain 24 dB is not one of 0, 6, 12, 18";
}

// A match only has to contain the expected text, so the name that the message quotes does not need
// to be in the row.
void TestCtlBoxCore::channelProblems()
{
    QFETCH(QString, name);
    QFETCH(int, gain);
    QFETCH(QString, problem);
    const QString found = boxChannelProblem({name, gain, false, false});
    if (problem.isEmpty())
        QVERIFY2(found.isEmpty(), qPrintable(found));
    else
        QVERIFY2(found.contains(problem), qPrintable(found));
}

namespace
{

// Members are destroyed in reverse order, so the boxes, which hold a pointer to the engine and are
// connected to it, go before the engine does.
struct Rack {
    BoxApplyEngine engine;
    std::vector<std::unique_ptr<FakeBox>> boxes;
    explicit Rack(int count)
    {
        for (int i = 0; i < count; ++i)
            boxes.emplace_back(new FakeBox(QStringLiteral("Box-%1").arg(i + 1), &engine));
    }
    // One job per box, each with the same settings and mask; the default mask covers all four
    // channels.
    QVector<BoxApplyEngine::Job> jobs(const BoxChannels& channels,
                                      BoxChannelMask mask = kAllBoxChannels) const
    {
        QVector<BoxApplyEngine::Job> list;
        for (const auto& b : boxes)
            list.append({b->name, QStringLiteral("Brenmoor"), channels, mask});
        return list;
    }
    // If the run ended before this call, finished was sent before the spy existed and waiting
    // would only run into the time limit, so a stopped engine counts as done at once.
    bool waitDone()
    {
        QSignalSpy done(&engine, &BoxApplyEngine::finished);
        return engine.isRunning() ? done.wait(kLong) : true;
    }
};

} // namespace

void TestCtlBoxCore::applyConfirms()
{
    Rack rack(3);
    rack.engine.setTimeout(kLong);
    QSignalSpy progress(&rack.engine, &BoxApplyEngine::progress);
    QSignalSpy sent(&rack.engine, &BoxApplyEngine::sendControlMessage);
    auto jobs = rack.jobs(someChannels());
    // The extra job names the first box again in capitals; the engine counts it as the same box,
    // so only three jobs remain.
    jobs.append(jobs.first());
    jobs.last().deviceName = jobs.last().deviceName.toUpper(); // the same box once more
    QVERIFY(rack.engine.apply(jobs));
    QCOMPARE(rack.engine.count(), 3);
    // A second apply is refused while a run is going on.
    QVERIFY(!rack.engine.apply(rack.jobs(someChannels()))); // one run at a time
    // No frame is sent until the event loop runs.
    QCOMPARE(sent.count(), 0);                              // nothing leaves from within the call
    QVERIFY(rack.waitDone());
    QCOMPARE(rack.engine.countIn(BoxApplyEngine::State::Confirmed), 3);
    for (const auto& box : rack.boxes) {
        for (int c = 0; c < 4; ++c)
            QCOMPARE(box->channel(c), someChannels()[size_t(c)]);
        // With nothing lost, each channel takes exactly one CONFIG_INFO and one ASK_INFO.
        QCOMPARE(box->configs, 4);
        QCOMPARE(box->asks, 4);
    }
    const auto r = rack.engine.result(1);
    QCOMPARE(r.readMask, kAllBoxChannels);
    QCOMPARE(r.readBack[0], someChannels()[0]);
    QCOMPARE(BoxApplyEngine::resultText(r), QStringLiteral("confirmed"));
    // The last progress report gives 3 for both of its values, one for each distinct box.
    QCOMPARE(progress.last().at(0).toInt(), 3);
    QCOMPARE(progress.last().at(1).toInt(), 3);
}

void TestCtlBoxCore::lostRepliesAreAskedAgain()
{
    Rack rack(1);
    rack.engine.setTimeout(kLong);
    rack.engine.setResendInterval(20);
    // Three dropped replies plus the one that is answered make 4 asks; the 20 ms resend keeps the
    // wait short.
    rack.boxes[0]->dropReplies = 3;
    // Mask 0x02 selects only the second channel.
    QVERIFY(rack.engine.apply(rack.jobs(someChannels(), 0x02)));
    QVERIFY(rack.waitDone());
    QCOMPARE(rack.engine.result(0).state, BoxApplyEngine::State::Confirmed);
    QCOMPARE(rack.boxes[0]->asks, 4);
    QCOMPARE(rack.boxes[0]->configs, 1); // only the channel of the mask
    // The channel outside the mask keeps its default name.
    QCOMPARE(rack.boxes[0]->channel(0).name, QStringLiteral("Input 1"));
    QCOMPARE(rack.boxes[0]->channel(1), someChannels()[1]);
}

void TestCtlBoxCore::silentBoxFails()
{
    Rack rack(2);
    rack.engine.setTimeout(200);
    rack.boxes[1]->silent = true;
    // The answering box is handled alone first, so the short limit only meets the silent one.
    rack.engine.setMaxParallel(1);
    auto jobs = rack.jobs(someChannels());
    rack.engine.setTimeout(kLong);
    // The first run contains only the answering box with a long limit. The second run contains
    // only the silent box, so result(0) below refers to it.
    QVERIFY(rack.engine.apply({jobs[0]}));
    QVERIFY(rack.waitDone());
    rack.engine.setTimeout(200);
    QVERIFY(rack.engine.apply({jobs[1]}));
    QVERIFY(rack.waitDone());
    const auto r = rack.engine.result(0);
    QCOMPARE(r.state, BoxApplyEngine::State::Failed);
    QCOMPARE(r.failure, BoxApplyEngine::Failure::NoReply);
    QCOMPARE(r.detail, QStringLiteral("no answer for CH1, CH2, CH3, CH4 within 200 ms"));
    QCOMPARE(BoxApplyEngine::resultText(r),
             QStringLiteral("failed: no reply within the time limit: no answer for CH1, CH2, CH3, "
                            "CH4 within 200 ms"));
    // At least one ask per channel; resends before the limit can add more.
    QVERIFY(rack.boxes[1]->asks >= 4);
}

void TestCtlBoxCore::stubbornBoxDiffers()
{
    Rack rack(1);
    rack.engine.setTimeout(kLong);
    // With a box that never stores anything, the engine gives up after three writes, as configs
    // shows below.
    rack.engine.setMaxWrites(3);
    rack.boxes[0]->stubborn = true;
    QVERIFY(rack.engine.apply(rack.jobs(someChannels(), 0x01)));
    QVERIFY(rack.waitDone());
    const auto r = rack.engine.result(0);
    QCOMPARE(r.state, BoxApplyEngine::State::Failed);
    QCOMPARE(r.failure, BoxApplyEngine::Failure::ReadBackDiffers);
    // Only fields that differ are listed. Kick's phantom is off, the same as the default, so it is
    // left out.
    QCOMPARE(r.detail, QStringLiteral("CH1: gain 0 dB (expected 18 dB), mute off (expected on), "
                                      "name \"Input 1\" (expected \"Kick\")"));
    QCOMPARE(rack.boxes[0]->configs, 3);
}

void TestCtlBoxCore::lostWriteOnSlowBox()
{
    // The first CONFIG_INFO is lost and the box answers slowly, so several ASK_INFO frames are
    // out when the first reply shows the old values. Those replies say nothing about the
    // second write and must not use up the writes.
    Rack rack(1);
    rack.engine.setTimeout(kLong);
    rack.engine.setResendInterval(5);
    rack.engine.setMaxWrites(2);
    // One lost write and one stored write stay within the limit of two writes; many ASK_INFO
    // frames are sent during each 60 ms wait.
    rack.boxes[0]->loseConfigs = 1;
    rack.boxes[0]->replyDelayMs = 60;
    QVERIFY(rack.engine.apply(rack.jobs(someChannels(), 0x01)));
    QVERIFY(rack.waitDone());
    QCOMPARE(BoxApplyEngine::resultText(rack.engine.result(0)), QStringLiteral("confirmed"));
    QCOMPARE(rack.boxes[0]->configs, 2);
    QCOMPARE(rack.boxes[0]->channel(0), someChannels()[0]);
}

void TestCtlBoxCore::retryFailedRunsOnlyTheFailed()
{
    Rack rack(3);
    rack.engine.setTimeout(kLong);
    rack.boxes[2]->silent = true;
    QVERIFY(rack.engine.apply(rack.jobs(someChannels())));
    // The silent box goes away instead of timing out: the run ends without waiting.
    QTRY_COMPARE_WITH_TIMEOUT(rack.engine.countIn(BoxApplyEngine::State::Confirmed), 2, kLong);
    // The name is given in lower case and still matches Box-3.
    rack.engine.onBoxGone(QStringLiteral("box-3"));
    QVERIFY(rack.waitDone());
    QCOMPARE(rack.engine.result(2).failure, BoxApplyEngine::Failure::BoxGone);
    QCOMPARE(BoxApplyEngine::resultText(rack.engine.result(2)),
             QStringLiteral("failed: the box went away"));

    rack.boxes[2]->silent = false;
    // Only the one failed job is started again.
    QCOMPARE(rack.engine.retryFailed(), 1);
    QVERIFY(rack.waitDone());
    QCOMPARE(rack.engine.countIn(BoxApplyEngine::State::Confirmed), 3);
    // Box-1 still has only the four writes from the first run.
    QCOMPARE(rack.boxes[0]->configs, 4); // confirmed boxes are left alone
    QCOMPARE(rack.boxes[2]->channel(2), someChannels()[2]);
    // No job is left in a failed state, so nothing is restarted.
    QCOMPARE(rack.engine.retryFailed(), 0);
}

void TestCtlBoxCore::cancelAndGone()
{
    Rack rack(3);
    rack.engine.setTimeout(kLong);
    // With one box at a time and every box silent, only the first box has started when the server
    // is lost.
    rack.engine.setMaxParallel(1);
    for (auto& b : rack.boxes)
        b->silent = true;
    QSignalSpy started(&rack.engine, &BoxApplyEngine::boxStarted);
    QVERIFY(rack.engine.apply(rack.jobs(someChannels())));
    QVERIFY(started.wait(kLong));
    rack.engine.onServerLost();
    QVERIFY(rack.waitDone());
    for (int i = 0; i < 3; ++i)
        QCOMPARE(rack.engine.result(i).failure, BoxApplyEngine::Failure::NoServer);
    QCOMPARE(started.count(), 1); // the waiting boxes were never started

    QCOMPARE(rack.engine.retryFailed(), 3);
    QVERIFY(started.wait(kLong));
    // Cancelling also marks the boxes that are still waiting, so all three end as Cancelled.
    rack.engine.cancel();
    QVERIFY(rack.waitDone());
    QCOMPARE(rack.engine.countIn(BoxApplyEngine::State::Cancelled), 3);
}

void TestCtlBoxCore::readsWithoutWriting()
{
    Rack rack(1);
    rack.engine.setTimeout(kLong);
    rack.boxes[0]->store[3] = toChannelInfo(3, {QStringLiteral("Talkback"), 12, true, false});
    rack.boxes[0]->store[2].level = 9; // no box stores this: asked again, never taken
    // A read writes nothing, so the empty settings passed in are never sent; mask 0x08 selects the
    // fourth channel.
    QVERIFY(rack.engine.read(rack.jobs(BoxChannels(), 0x08)));
    QVERIFY(rack.waitDone());
    const auto r = rack.engine.result(0);
    QCOMPARE(r.state, BoxApplyEngine::State::Confirmed);
    QCOMPARE(r.readMask, BoxChannelMask(0x08));
    QCOMPARE(r.readBack[3], (BoxChannelSettings{QStringLiteral("Talkback"), 12, true, false}));
    QCOMPARE(rack.boxes[0]->configs, 0);
    QCOMPARE(BoxApplyEngine::resultText(r), QStringLiteral("read"));

    // The channel that only ever reports an impossible step is named at the time limit.
    rack.boxes[0]->immediate = true; // the reply is in before the time limit can pass
    // Every reply arrives within the 100 ms, but the only reply for the third channel carries step
    // 9. That channel is never accepted, so the limit passes and the detail gives the reason.
    rack.engine.setTimeout(100);
    QVERIFY(rack.engine.read(rack.jobs(BoxChannels(), 0x04)));
    QVERIFY(rack.waitDone());
    QCOMPARE(rack.engine.result(0).detail,
             QStringLiteral("no answer for CH3 within 100 ms (CH3 reports gain step 9)"));
}

void TestCtlBoxCore::parallelLimit()
{
    Rack rack(7);
    rack.engine.setTimeout(kLong);
    rack.engine.setMaxParallel(2);
    int running = 0;
    int most = 0;
    // running goes up on each start and down on each finish, and most keeps its highest value.
    connect(&rack.engine, &BoxApplyEngine::boxStarted, this, [&] { most = qMax(most, ++running); });
    connect(&rack.engine, &BoxApplyEngine::boxFinished, this, [&] { --running; });
    QVERIFY(rack.engine.apply(rack.jobs(someChannels())));
    QVERIFY(rack.waitDone());
    QCOMPARE(rack.engine.countIn(BoxApplyEngine::State::Confirmed), 7);
    // Exactly 2 proves the limit was reached and never passed.
    QCOMPARE(most, 2);
    QCOMPARE(running, 0);
}

QTEST_GUILESS_MAIN(TestCtlBoxCore)
#include "test_ctl_boxcore.moc"
