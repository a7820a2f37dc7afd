#include "JSon.h"

#include <QTextCodec>
#include <QtTest>

typedef QMap<QString, QString> Map;

static const char FILE_FORM[] = "{\r\n"
                                "    a : \"1\",\r\n"
                                "    b : \"v\",\r\n"
                                "    {\r\n"
                                "        c : \"2\",\r\n"
                                "    },\r\n"
                                "}\r\n";

static const char STYLE0[] = "{\r\n"
                             "    \"a\" : \"1\",\r\n"
                             "    \"b\" :\r\n"
                             "    {\r\n"
                             "        \"/\" : \"v\",\r\n"
                             "        \"c\" : \"2\",\r\n"
                             "    },\r\n"
                             "}\r\n";

static const Map EXAMPLE({{"a", "1"}, {"b", "v"}, {"b/c", "2"}});

static Map entriesOf(PaMap map)
{
    return PaMapRef(&map).toMap();
}

static void fill(PaMapRef ref, const Map& map)
{
    ref.setMap(map);
}

class TestJSon : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    QString path(const QString& name) const { return dir.filePath(name); }

    QByteArray readBytes(const QString& name) const
    {
        QFile file(path(name));
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray("<cannot open>");
        return file.readAll();
    }

    void writeBytes(const QString& name, const QByteArray& bytes) const
    {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }

    // Loads text as a file into a fresh store and returns the store's entries.
    Map loadText(const QByteArray& text, signed char expectedFlag = 1)
    {
        writeBytes("load.json", text);
        PaMap map("load");
        PaMapRef ref(&map);
        const signed char flag = JSon::loadFile(ref, path("load.json"));
        if (flag != expectedFlag)
            qWarning("loadFile returned %d", flag);
        return ref.toMap();
    }

  private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void fileFormByteForByte()
    {
        PaMap map("m");
        PaMapRef ref(&map);
        fill(ref, EXAMPLE);
        JSon::saveFile(path("form.json"), ref);
        QCOMPARE(readBytes("form.json"), QByteArray(FILE_FORM));
    }

    void style0ByteForByte()
    {
        PaMap map("m");
        PaMapRef ref(&map);
        fill(ref, EXAMPLE);
        QCOMPARE(JSon::toString(ref), QString(STYLE0));
    }

    void otherStyles()
    {
        PaMap map("m");
        PaMapRef ref(&map);
        fill(ref, EXAMPLE);
        JSon json;
        json.fromPaMapRef(ref, "");
        QString style1;
        QCOMPARE(json.print(style1, 1), (signed char)1);
        QCOMPARE(style1, QString("{\r\n    a : \"1\",\r\n    b :\r\n    {\r\n        / : \"v\",\r\n"
                                 "        c : \"2\",\r\n    },\r\n}\r\n"));
        QCOMPARE(JSon::toCompactString(ref), QString("{a:\"1\",b:\"v\",{c:\"2\",}}"));
        QVERIFY(json.writeFile(path("compact.json"), 3));
        QCOMPARE(readBytes("compact.json"), QByteArray("{a:\"1\",b:\"v\",{c:\"2\",}}"));
        QCOMPARE(loadText(style1.toUtf8()), EXAMPLE);
        QCOMPARE(loadText(readBytes("compact.json")), EXAMPLE);
    }

    void bothFormsReadBack()
    {
        QCOMPARE(loadText(FILE_FORM), EXAMPLE);
        QCOMPARE(loadText(STYLE0), EXAMPLE);
        QCOMPARE(entriesOf(JSon::toPaMap(STYLE0)), EXAMPLE);
    }

    void rootOwnValue()
    {
        PaMap map("m");
        PaMapRef ref = PaMapRef(&map)["node"];
        ref = "root value";
        ref["x"] = "1";
        JSon::saveFile(path("root.json"), ref);
        QCOMPARE(readBytes("root.json"),
                 QByteArray("{\r\n     : \"root value\",\r\n    x : \"1\",\r\n}\r\n"));
        QCOMPARE(JSon::toString(ref),
                 QString("{\r\n    \"\" : \"root value\",\r\n    \"x\" : \"1\",\r\n}\r\n"));
        PaMap back("b");
        QCOMPARE(JSon::loadFile(PaMapRef(&back)["elsewhere"], path("root.json")), (signed char)1);
        QCOMPARE(PaMapRef(&back).toMap(), Map({{"elsewhere", "root value"}, {"elsewhere/x", "1"}}));
        PaMap back0("b0");
        JSon::fromString(PaMapRef(&back0), JSon::toString(ref));
        QCOMPARE(PaMapRef(&back0).toMap(), Map({{"", "root value"}, {"x", "1"}}));
    }

    void devBesideDev2()
    {
        PaMap map("m");
        PaMapRef ref(&map);
        const Map devices({{"dev", "own"},
                           {"dev/Name", "first"},
                           {"dev/sub/x", "1"},
                           {"dev-2/Name", "second"},
                           {"dev.3/Name", "third"},
                           {"dev 4/Name", "fourth"},
                           {"devz/Name", "fifth"}});
        fill(ref, devices);
        JSon::saveFile(path("dev.json"), ref);
        const QByteArray text = readBytes("dev.json");
        QVERIFY2(
            text.startsWith("{\r\n    dev : \"own\",\r\n    {\r\n        Name : \"first\",\r\n"
                            "        sub :\r\n        {\r\n            x : \"1\",\r\n        },\r\n"
                            "    },\r\n    \"dev 4\" :\r\n"),
            text.constData());
        QCOMPARE(loadText(text), devices);
        QCOMPARE(entriesOf(JSon::toPaMap(JSon::toString(ref))), devices);
        QCOMPARE(entriesOf(JSon::toPaMap(JSon::toCompactString(ref))), devices);
    }

    void emptySubtree()
    {
        PaMap map("m");
        PaMapRef ref(&map);
        ref["elsewhere"] = "x";
        QCOMPARE(JSon::toString(ref["none"]), QString());
        QCOMPARE(JSon::toCompactString(ref["none"]), QString());
        writeBytes("old.json", "{ a : \"1\", }");
        JSon::saveFile(path("old.json"), ref["none"]);
        QCOMPARE(QFileInfo(path("old.json")).size(), qint64(0));
        JSon json;
        QCOMPARE(json.writeFile(path("empty.json"), 2), (signed char)0);
        QVERIFY(QFileInfo::exists(path("empty.json")));
        QString out("kept");
        QCOMPARE(json.print(out, 0), (signed char)0);
        QCOMPARE(json.printCompact(out), (signed char)0);
        QCOMPARE(out, QString("kept"));
    }

    void loadResults_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("flag");
        QTest::addColumn<Map>("entries");
        QTest::newRow("comments only") << QByteArray("// one\r\n  // two\n//three") << 1 << Map();
        QTest::newRow("empty braces") << QByteArray("{\r\n}\r\n") << 1 << Map();
        QTest::newRow("empty file") << QByteArray() << 0 << Map();
        QTest::newRow("comments around members")
            << QByteArray(
                   "// head\n{\n  a : \"1\", // trailing\n  // whole line\n  b : \"2\",\n}\n")
            << 1 << Map({{"a", "1"}, {"b", "2"}});
        // The rest of the line goes, and the quote left open swallows what follows.
        QTest::newRow("slashes in a value are a comment")
            << QByteArray("{\n a : \"x//y\",\n b : \"2\",\n}") << 1 << Map({{"a", "x"}});
        QTest::newRow("unquoted text")
            << QByteArray("{ n : 12, w : word }") << 1 << Map({{"n", "12"}, {"w", "word"}});
        QTest::newRow("separators inside quotes")
            << QByteArray("{ v : \"a,b:c{d}e\", }") << 1 << Map({{"v", "a,b:c{d}e"}});
        QTest::newRow("empty member dropped")
            << QByteArray("{ e : \"\", f : \"1\" }") << 1 << Map({{"f", "1"}});
        QTest::newRow("stray closing braces")
            << QByteArray("}} { a : \"1\" } }") << 1 << Map({{"a", "1"}});
        QTest::newRow("missing closing brace")
            << QByteArray("{ a : { b : \"1\"") << 1 << Map({{"a/b", "1"}});
        QTest::newRow("brackets are letters")
            << QByteArray("{ [a] : \"[1]\" }") << 1 << Map({{"[a]", "[1]"}});
        QTest::newRow("backslashes are plain text")
            << QByteArray("{ path : \"C:\\dir\\\", share : \"\\\\srv\\x\", \\n : \"1\" }") << 1
            << Map({{"path", "C:\\dir\\"}, {"share", "\\\\srv\\x"}, {"\\n", "1"}});
        QTest::newRow("tab and colon after the name")
            << QByteArray("{ t : \"a\tb\" }") << 1 << Map({{"t", "a\tb"}});
        QTest::newRow("value of the open node by slash")
            << QByteArray("{ n : { / : \"own\", c : \"1\" } }") << 1
            << Map({{"n", "own"}, {"n/c", "1"}});
    }

    void loadResults()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, flag);
        QFETCH(Map, entries);
        writeBytes("case.json", text);
        PaMap map("m");
        PaMapRef ref(&map);
        QCOMPARE(int(JSon::loadFile(ref, path("case.json"))), flag);
        QCOMPARE(ref.toMap(), entries);
    }

    void missingFile()
    {
        PaMap map("m");
        QCOMPARE(JSon::loadFile(PaMapRef(&map), path("no/such/file.json")), (signed char)0);
        QCOMPARE(JSon::loadFile(PaMapRef(&map), dir.path()), (signed char)0);
        QCOMPARE(PaMapRef(&map).count(), 0);
    }

    void loadMergesIntoTheStore()
    {
        PaMap map("m");
        PaMapRef ref(&map);
        ref["a"] = "old";
        ref["keep"] = "k";
        writeBytes("merge.json", FILE_FORM);
        QCOMPARE(JSon::loadFile(ref, path("merge.json")), (signed char)1);
        QCOMPARE(ref.toMap(), Map({{"a", "1"}, {"b", "v"}, {"b/c", "2"}, {"keep", "k"}}));
        // Replacing is the caller's removeAll first.
        ref.removeAll();
        JSon::loadFile(ref, path("merge.json"));
        QCOMPARE(ref.toMap(), EXAMPLE);
    }

    void tokenize()
    {
        JSon json;
        QCOMPARE(json.tokenize("{\n a : \"1\",\n}"), QString("\r{\r\ra\t1\r\r\r}\r"));
        QCOMPARE(json.tokenize("x:\"\"  ,y:\"a b\""), QString("x\t\"\"\ry\ta b"));
    }

    void writeFileMakesDirectories()
    {
        PaMap map("m");
        PaMapRef ref(&map);
        fill(ref, EXAMPLE);
        JSon json;
        json.fromPaMapRef(ref, "");
        QCOMPARE(json.writeFile(path("deep/er/file.json"), 2), (signed char)1);
        QCOMPARE(readBytes("deep/er/file.json"), QByteArray(FILE_FORM));
        // A directory that cannot be made: a plain file stands in its place.
        writeBytes("plain", "x");
        QCOMPARE(json.writeFile(path("plain/file.json"), 2), (signed char)0);
        // The file itself cannot be opened for writing.
        QCOMPARE(json.writeFile(dir.path(), 2), (signed char)0);
    }

    void subtreeAtKey()
    {
        PaMap map("m");
        PaMapRef ref(&map);
        ref["x"] = "own";
        ref["x/a"] = "1";
        ref["x/b/c"] = "2";
        ref["y"] = "3";
        JSon json;
        json.fromPaMapRef(ref, "x");
        QString text;
        json.print(text, 2);
        PaMap back("b");
        JSon reader;
        reader.parse(text);
        reader.toPaMapRef(PaMapRef(&back), "into/");
        // The subtree's own value lands on the prefix node itself.
        QCOMPARE(PaMapRef(&back).toMap(),
                 Map({{"into", "own"}, {"into/a", "1"}, {"into/b/c", "2"}}));
    }

    void jvalue_data()
    {
        QTest::addColumn<QString>("encoded");
        QTest::addColumn<int>("level");
        QTest::addColumn<char>("kind");
        QTest::addColumn<QString>("text");
        QTest::newRow("field") << "2/F/x" << 2 << 'F' << "x";
        QTest::newRow("node without text") << "1/D/" << 1 << 'D' << "";
        QTest::newRow("text with slashes") << "3/F/a/b/c" << 3 << 'F' << "a/b/c";
        QTest::newRow("not encoded") << "2F/x" << 0 << char(0) << "";
        QTest::newRow("empty") << "" << 0 << char(0) << "";
    }

    void jvalue()
    {
        QFETCH(QString, encoded);
        const JValue value(encoded);
        QTEST(value.level(), "level");
        QTEST(value.kind(), "kind");
        QTEST(value.text(), "text");
        JValue built(120, 'D', "deep");
        QCOMPARE(JValue(built.encode()).level(), 120);
        QCOMPARE(JValue(2, 'F', "x").encode(), QString("2/F/x"));
    }
};

// The escaped form and text that the plain form could not carry.
class TestJSonEscapes : public QObject
{
    Q_OBJECT

  private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("line"); // the member as the file form writes it
        QTest::newRow("quote in value") << "q"
                                        << "say \"hi\""
                                        << "q : \\\"say \\\"hi\\\"\",";
        QTest::newRow("comment marks in value") << "url"
                                                << "http://host/a"
                                                << "url : \\\"http:\\/\\/host\\/a\",";
        QTest::newRow("CR in value") << "cr"
                                     << "a\rb\r\n"
                                     << "cr : \\\"a\\rb\\r\\n\",";
        QTest::newRow("LF in value") << "lf"
                                     << "a\nb"
                                     << "lf : \"a\nb\",";
        QTest::newRow("backslash before quote") << "b"
                                                << "x\\\"y"
                                                << "b : \\\"x\\\\\\\"y\",";
        QTest::newRow("trailing backslash") << "t"
                                            << "dir\\"
                                            << "t : \"dir\\\",";
        QTest::newRow("lone quote") << "l"
                                    << "\""
                                    << "l : \\\"\\\"\",";
        QTest::newRow("two quotes") << "two"
                                    << "\"\""
                                    << "two : \\\"\\\"\\\"\",";
        QTest::newRow("spaces around") << "s"
                                       << "  padded  "
                                       << "s : \"  padded  \",";
        QTest::newRow("separators") << "sep"
                                    << "{a:b,c}"
                                    << "sep : \"{a:b,c}\",";
        QTest::newRow("tab in value") << "tab"
                                      << "a\tb"
                                      << "tab : \"a\tb\",";
        QTest::newRow("control character") << "c" << QString("a") + QChar(1) + "b"
                                           << "c : \\\"a\\u0001b\",";
        QTest::newRow("NUL") << "nul" << QString("a") + QChar(0) + "b"
                             << "nul : \\\"a\\u0000b\",";
        QTest::newRow("lone surrogate")
            << "sur" << QString("a") + QChar(0xD800) << "sur : \\\"a\\ud800\",";
        QTest::newRow("unicode") << "名字"
                                 << "标准 ✓ 😀"
                                 << "名字 : \"标准 ✓ 😀\",";
        QTest::newRow("blank in name") << "my name"
                                       << "1"
                                       << "\"my name\" : \"1\",";
        QTest::newRow("colon in name") << "a:b"
                                       << "1"
                                       << "\"a:b\" : \"1\",";
        QTest::newRow("comma in name") << "a,b"
                                       << "1"
                                       << "\"a,b\" : \"1\",";
        QTest::newRow("braces in name") << "{x}"
                                        << "1"
                                        << "\"{x}\" : \"1\",";
        QTest::newRow("brace alone as name") << "{"
                                             << "1"
                                             << "\"{\" : \"1\",";
        QTest::newRow("tab in name") << "a\tb"
                                     << "1"
                                     << "\\\"a\\tb\" : \"1\",";
        QTest::newRow("quote in name") << "a\"b"
                                       << "1"
                                       << "\\\"a\\\"b\" : \"1\",";
        QTest::newRow("two quotes as name") << "\"\""
                                            << "1"
                                            << "\\\"\\\"\\\"\" : \"1\",";
        QTest::newRow("CR LF in name") << "a\r\nb"
                                       << "1"
                                       << "\\\"a\\r\\nb\" : \"1\",";
        QTest::newRow("backslash name") << "\\"
                                        << "1"
                                        << "\\ : \"1\",";
        QTest::newRow("space only name") << " "
                                         << "1"
                                         << "\" \" : \"1\",";
    }

    void roundTrip()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, line);
        QTemporaryDir dir;
        PaMap map("m");
        PaMapRef ref = PaMapRef(&map)["n"];
        ref[name] = value;
        ref[name]["child"] = value; // the same text as a node's own value
        ref["other"] = "o";
        const QString file = dir.filePath("e.json");
        JSon::saveFile(file, ref);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QTextCodec::codecForLocale()->toUnicode(f.readAll());
        QVERIFY2(text.contains("\r\n    " + line + "\r\n"), qPrintable(text));

        PaMap back("b");
        QCOMPARE(JSon::loadFile(PaMapRef(&back), file), (signed char)1);
        QCOMPARE(PaMapRef(&back).toMap(), ref.toMap());
        // The other forms carry the same text.
        QCOMPARE(entriesOf(JSon::toPaMap(JSon::toString(ref))), ref.toMap());
        QCOMPARE(entriesOf(JSon::toPaMap(JSon::toCompactString(ref))), ref.toMap());
        JSon json;
        json.fromPaMapRef(ref, "");
        QString style1;
        json.print(style1, 1);
        QCOMPARE(entriesOf(JSon::toPaMap(style1)), ref.toMap());
    }

    void emptyNamesBelowTheTop()
    {
        PaMap map("m");
        PaMapRef root(&map);
        root["a/"] = "empty-named child";
        root["a//b"] = "below it";
        root["a"] = "own";
        const QString text = JSon::toString(root);
        QCOMPARE(entriesOf(JSon::toPaMap(text)), root.toMap());
        QTemporaryDir dir;
        JSon::saveFile(dir.filePath("x.json"), root);
        PaMap back("b");
        JSon::loadFile(PaMapRef(&back), dir.filePath("x.json"));
        QCOMPARE(PaMapRef(&back).toMap(), root.toMap());
    }

    void deepNesting()
    {
        PaMap map("m");
        PaMapRef root(&map);
        QString path = "d";
        for (int i = 0; i < 150; ++i) {
            path += "/" + QString::number(i);
            if (i % 10 == 0)
                root[path] = QString("own %1").arg(i);
        }
        root[path] = "leaf";
        QTemporaryDir dir;
        JSon::saveFile(dir.filePath("deep.json"), root);
        PaMap back("b");
        JSon::loadFile(PaMapRef(&back), dir.filePath("deep.json"));
        QCOMPARE(PaMapRef(&back).toMap(), root.toMap());
    }

    void escapedFormIsOnlyReadBeforeAQuote()
    {
        // A backslash right before an opening quote starts an escaped string; elsewhere it is text.
        PaMap map = JSon::toPaMap("{ a : \\\"x\\/y\\u00e9\\q\", b\\ : \"\\u0041\\\" }");
        QCOMPARE(PaMapRef(&map).toMap(), Map({{"a", "x/y\u00e9q"}, {"b\\", "\\u0041\\"}}));
    }
};

int main(int argc, char** argv)
{
    int status = 0;
    {
        TestJSon test;
        status |= QTest::qExec(&test, argc, argv);
    }
    {
        TestJSonEscapes test;
        status |= QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "test_json.moc"
