/*
 * Tests the JSon codec, which turns a PaMap store of slash-separated keys into brace-delimited
 * text and reads such text back, as three QtTest classes run one after another from main. TestJSon
 * pins the exact bytes of each output style and checks how loading reads comments, bad braces and
 * loose text, and how it merges into a store; it also covers tokenize and the encoded JValue form.
 * TestJSonEscapes sends names and values that need the backslash-escaped form through the file,
 * both string forms and style 1, and expects the same entries back. TestJSonLimits checks that
 * text or stores that are too deep or too long are refused with a reason, leaving both the store
 * and any existing file unchanged.
 */
#include "JSon.h"

#include <QtTest>

// A QMap keeps its keys sorted, so comparing two Maps checks every key and value no matter in what
// order the entries were inserted.
typedef QMap<QString, QString> Map;

// The exact bytes saveFile must write for EXAMPLE: CRLF line ends, bare names, a comma after every
// member including the last. A node with both a value and children ("b") is written as name :
// value, followed by a nameless brace block that holds its children.
static const char FILE_FORM[] = "{\r\n"
                                "    a : \"1\",\r\n"
                                "    b : \"v\",\r\n"
                                "    {\r\n"
                                "        c : \"2\",\r\n"
                                "    },\r\n"
                                "}\r\n";

// What toString gives for EXAMPLE: names are quoted, and a node with children becomes an object
// whose "/" member holds the node's own value.
static const char STYLE0[] = "{\r\n"
                             "    \"a\" : \"1\",\r\n"
                             "    \"b\" :\r\n"
                             "    {\r\n"
                             "        \"/\" : \"v\",\r\n"
                             "        \"c\" : \"2\",\r\n"
                             "    },\r\n"
                             "}\r\n";

// Key "b" has both its own value and the child "b/c". This is the case where the output styles
// differ.
static const Map EXAMPLE({{"a", "1"}, {"b", "v"}, {"b/c", "2"}});

// The reference wraps the local copy, which lives until toMap has built the flat key-to-value map.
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

    // An unopenable file gives a marker text, so the QCOMPARE that follows fails and shows the
    // marker instead of an empty array.
    QByteArray readBytes(const QString& name) const
    {
        QFile file(path(name));
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray("<cannot open>");
        return file.readAll();
    }

    // QVERIFY and QCOMPARE return only from this helper on failure. The failure is still recorded,
    // but the calling test goes on.
    void writeBytes(const QString& name, const QByteArray& bytes) const
    {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), qint64(bytes.size()));
    }

    // Loads text as a file into a fresh store and returns the store's entries.
    Map loadText(const QByteArray& text, signed char expectedFlag = 1)
    {
        // Every call reuses the same file name, so each text overwrites the one before.
        writeBytes("load.json", text);
        PaMap map("load");
        PaMapRef ref(&map);
        const signed char flag = JSon::loadFile(ref, path("load.json"));
        // A wrong flag only logs a warning. The caller's comparison of the returned entries is
        // what passes or fails the test.
        if (flag != expectedFlag)
            qWarning("loadFile returned %d", flag);
        return ref.toMap();
    }

  private slots:
    // Every file test writes inside this directory, so the class stops here if it could not be
    // made.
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
        // toString produces style 0, the quoted form with "/" members.
        QCOMPARE(JSon::toString(ref), QString(STYLE0));
    }

    void otherStyles()
    {
        PaMap map("m");
        PaMapRef ref(&map);
        fill(ref, EXAMPLE);
        // fromPaMapRef with an empty key takes the whole store below ref into the JSon object.
        JSon json;
        json.fromPaMapRef(ref, "");
        QString style1;
        QCOMPARE(json.print(style1, 1), (signed char)1);
        // Style 1 is style 0 without quotes, so the node's own value appears under a bare / name.
        QCOMPARE(style1, QString("{\r\n    a : \"1\",\r\n    b :\r\n    {\r\n        / : \"v\",\r\n"
                                 "        c : \"2\",\r\n    },\r\n}\r\n"));
        // Style 3 has no blanks or line breaks, but it keeps the trailing commas and the nameless
        // block of the file form.
        QCOMPARE(JSon::toCompactString(ref), QString("{a:\"1\",b:\"v\",{c:\"2\",}}"));
        QVERIFY(json.writeFile(path("compact.json"), 3));
        QCOMPARE(readBytes("compact.json"), QByteArray("{a:\"1\",b:\"v\",{c:\"2\",}}"));
        // The loader must read both style 1 and the compact form back into the same entries.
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
        // ref points at a node below the root that has its own value and one child. That value
        // must then be written as the top-level member of the text.
        PaMapRef ref = PaMapRef(&map)["node"];
        ref = "root value";
        ref["x"] = "1";
        JSon::saveFile(path("root.json"), ref);
        // The file form writes the nameless top member with an empty name, hence the blank before
        // the colon.
        QCOMPARE(readBytes("root.json"),
                 QByteArray("{\r\n     : \"root value\",\r\n    x : \"1\",\r\n}\r\n"));
        QCOMPARE(JSon::toString(ref),
                 QString("{\r\n    \"\" : \"root value\",\r\n    \"x\" : \"1\",\r\n}\r\n"));
        PaMap back("b");
        // Loading below another key puts the nameless top member's value on the target node
        // itself.
        QCOMPARE(JSon::loadFile(PaMapRef(&back)["elsewhere"], path("root.json")), (signed char)1);
        QCOMPARE(PaMapRef(&back).toMap(), Map({{"elsewhere", "root value"}, {"elsewhere/x", "1"}}));
        PaMap back0("b0");
        // Read in at the root, the same member lands on the empty key.
        JSon::fromString(PaMapRef(&back0), JSon::toString(ref));
        QCOMPARE(PaMapRef(&back0).toMap(), Map({{"", "root value"}, {"x", "1"}}));
    }

    void devBesideDev2()
    {
        PaMap map("m");
        PaMapRef ref(&map);
        // In flat key order, "dev 4", "dev-2" and "dev.3" sort between "dev" and "dev/Name",
        // because blank, '-' and '.' all come before '/'. The expected text shows that dev's own
        // value and all its children are still written together, and only then "dev 4", which is
        // quoted because of its blank.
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
        // A subtree with no entries gives a null string in both string forms.
        QCOMPARE(JSon::toString(ref["none"]), QString());
        QCOMPARE(JSon::toCompactString(ref["none"]), QString());
        writeBytes("old.json", "{ a : \"1\", }");
        // Saving an empty subtree truncates the existing file to zero bytes instead of leaving the
        // old content.
        JSon::saveFile(path("old.json"), ref["none"]);
        QCOMPARE(QFileInfo(path("old.json")).size(), qint64(0));
        JSon json;
        // An empty JSon object still creates the file, but writeFile reports 0. This differs from
        // saveFile, which reports 1 for an empty subtree in unwritableFile.
        QCOMPARE(json.writeFile(path("empty.json"), 2), (signed char)0);
        QVERIFY(QFileInfo::exists(path("empty.json")));
        QString out("kept");
        // Printing nothing returns 0 and leaves the output string untouched, not cleared.
        QCOMPARE(json.print(out, 0), (signed char)0);
        QCOMPARE(json.printCompact(out), (signed char)0);
        QCOMPARE(out, QString("kept"));
    }

    void loadResults_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("flag");
        QTest::addColumn<Map>("entries");
        // Text made only of comments is read successfully and adds nothing. An empty file, by
        // contrast, reports 0.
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
        // Unquoted values are read as text up to the next separator.
        QTest::newRow("unquoted text")
            << QByteArray("{ n : 12, w : word }") << 1 << Map({{"n", "12"}, {"w", "word"}});
        QTest::newRow("separators inside quotes")
            << QByteArray("{ v : \"a,b:c{d}e\", }") << 1 << Map({{"v", "a,b:c{d}e"}});
        // A member whose value is empty adds no entry.
        QTest::newRow("empty member dropped")
            << QByteArray("{ e : \"\", f : \"1\" }") << 1 << Map({{"f", "1"}});
        // Closing braces with no matching open brace are skipped, and the members in between are
        // still read.
        QTest::newRow("stray closing braces")
            << QByteArray("}} { a : \"1\" } }") << 1 << Map({{"a", "1"}});
        // Text that ends inside open objects keeps the members read so far, as if the braces had
        // been closed.
        QTest::newRow("missing closing brace")
            << QByteArray("{ a : { b : \"1\"") << 1 << Map({{"a/b", "1"}});
        QTest::newRow("brackets are letters")
            << QByteArray("{ [a] : \"[1]\" }") << 1 << Map({{"[a]", "[1]"}});
        // In the plain quoted form a backslash is ordinary text, even right before the closing
        // quote ("C:\dir\"). The same holds in a name outside quotes (\n).
        QTest::newRow("backslashes are plain text")
            << QByteArray("{ path : \"C:\\dir\\\", share : \"\\\\srv\\x\", \\n : \"1\" }") << 1
            << Map({{"path", "C:\\dir\\"}, {"share", "\\\\srv\\x"}, {"\\n", "1"}});
        QTest::newRow("tab and colon after the name")
            << QByteArray("{ t : \"a\tb\" }") << 1 << Map({{"t", "a\tb"}});
        // Inside an object, a member named / sets the value of the node that the object opens.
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
        // The flag is compared as int so the test data column can be a plain int.
        QCOMPARE(int(JSon::loadFile(ref, path("case.json"))), flag);
        QCOMPARE(ref.toMap(), entries);
    }

    void missingFile()
    {
        PaMap map("m");
        // Both a path that does not exist and a directory give 0, and neither adds any entry.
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
        // Loading merges: keys present in the file overwrite their old values ("a"), and keys not
        // in the file stay ("keep").
        QCOMPARE(ref.toMap(), Map({{"a", "1"}, {"b", "v"}, {"b/c", "2"}, {"keep", "k"}}));
        // Replacing is the caller's removeAll first.
        ref.removeAll();
        JSon::loadFile(ref, path("merge.json"));
        QCOMPARE(ref.toMap(), EXAMPLE);
    }

    void tokenize()
    {
        JSon json;
        // Tokens are separated by CR and a name is joined to its value by a tab. The quotes around
        // "1" and "a b" are dropped, along with blanks outside quotes.
        QCOMPARE(json.tokenize("{\n a : \"1\",\n}"), QString("\r{\r\ra\t1\r\r\r}\r"));
        // An empty quoted value keeps its two quote marks in the token, while non-empty values
        // lose them.
        QCOMPARE(json.tokenize("x:\"\"  ,y:\"a b\""), QString("x\t\"\"\ry\ta b"));
    }

    void writeFileMakesDirectories()
    {
        PaMap map("m");
        PaMapRef ref(&map);
        fill(ref, EXAMPLE);
        JSon json;
        json.fromPaMapRef(ref, "");
        // writeFile creates the missing parent directories deep and er before writing.
        QCOMPARE(json.writeFile(path("deep/er/file.json"), 2), (signed char)1);
        QCOMPARE(readBytes("deep/er/file.json"), QByteArray(FILE_FORM));
        // A directory that cannot be made: a plain file stands in its place.
        writeBytes("plain", "x");
        QCOMPARE(json.writeFile(path("plain/file.json"), 2), (signed char)0);
        // The file itself cannot be opened for writing.
        QCOMPARE(json.writeFile(dir.path(), 2), (signed char)0);
    }

    // fromPaMapRef with key "x" takes only x's subtree, so "y" is left out. toPaMapRef with
    // "into/" puts each read key below that prefix.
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
        // The encoded form is level, kind and text joined by slashes. Only the first two slashes
        // separate, so the text may itself contain slashes.
        QTest::newRow("field") << "2/F/x" << 2 << 'F' << "x";
        QTest::newRow("node without text") << "1/D/" << 1 << 'D' << "";
        QTest::newRow("text with slashes") << "3/F/a/b/c" << 3 << 'F' << "a/b/c";
        // Text that is not in the encoded form gives level 0, kind 0 and empty text.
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
        // A three-digit level survives encode and decode.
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
        // The line column is matched against the saved file as one whole member line, four-space
        // indented, with CRLF around it.
        QTest::addColumn<QString>("line"); // the member as the file form writes it
        // A value containing a quote switches to the escaped form: a backslash goes before the
        // opening quote, and the inner quotes are escaped.
        QTest::newRow("quote in value") << "q"
                                        << "say \"hi\""
                                        << "q : \\\"say \\\"hi\\\"\",";
        // Slashes are escaped as \/ here because an unescaped // would start a comment and cut off
        // the line (see loadResults).
        QTest::newRow("comment marks in value") << "url"
                                                << "http://host/a"
                                                << "url : \\\"http:\\/\\/host\\/a\",";
        QTest::newRow("CR in value") << "cr"
                                     << "a\rb\r\n"
                                     << "cr : \\\"a\\rb\\r\\n\",";
        // A lone LF stays raw in the plain form, while any CR forces the escaped form.
        QTest::newRow("LF in value") << "lf"
                                     << "a\nb"
                                     << "lf : \"a\nb\",";
        // In the escaped form both the backslash and the quote after it get their own backslash.
        QTest::newRow("backslash before quote") << "b"
                                                << "x\\\"y"
                                                << "b : \\\"x\\\\\\\"y\",";
        // A trailing backslash stays plain, because the plain form reads a backslash before the
        // closing quote as text.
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
        // Non-ASCII names and values are written unquoted and unescaped.
        QTest::newRow("unicode") << "名字"
                                 << "标准 ✓ 😀"
                                 << "名字 : \"标准 ✓ 😀\",";
        // Blanks, colons, commas and braces in a name only need plain quotes.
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
        // A tab needs the escaped form in a name, although a tab in a value stays plain.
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
        // A lone backslash is a valid bare name, because it is not before a quote.
        QTest::newRow("backslash name") << "\\"
                                        << "1"
                                        << "\\ : \"1\",";
        QTest::newRow("space only name") << " "
                                         << "1"
                                         << "\" \" : \"1\",";
    }

    // Each row's value is stored both as a leaf and as the own value of a node with a child, so
    // both ways of writing a value are checked.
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
        const QByteArray bytes = f.readAll();
        const QString text = QString::fromLocal8Bit(bytes.constData(), bytes.size());
        QVERIFY2(text.contains("\r\n    " + line + "\r\n"), qPrintable(text));

        PaMap back("b");
        QCOMPARE(JSon::loadFile(PaMapRef(&back), file), (signed char)1);
        // The file must load back into exactly the entries of the saved subtree, which sit
        // directly under the root of the new store.
        QCOMPARE(PaMapRef(&back).toMap(), ref.toMap());
        // The other forms carry the same text.
        QCOMPARE(entriesOf(JSon::toPaMap(JSon::toString(ref))), ref.toMap());
        QCOMPARE(entriesOf(JSon::toPaMap(JSon::toCompactString(ref))), ref.toMap());
        JSon json;
        json.fromPaMapRef(ref, "");
        QString style1;
        json.print(style1, 1);
        // Style 1 has to carry the same escaped text as the other forms.
        QCOMPARE(entriesOf(JSon::toPaMap(style1)), ref.toMap());
    }

    // Empty names are accepted below the top level. The limits tests show that only an empty first
    // element is refused.
    void emptyNamesBelowTheTop()
    {
        PaMap map("m");
        PaMapRef root(&map);
        // "a/" is an empty-named child of a, and "a//b" is a child of that.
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
        // The path grows to d plus 150 numbered elements, which is 151 levels and within the depth
        // limit. Every tenth level, 15 in all, also gets its own value.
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


// Input and stores beyond the codec's limits: refused with a reason, nothing changed.
class TestJSonLimits : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Returns an empty string when the file cannot be written, so callers can check with isEmpty.
    QString write(const QString& name, const QByteArray& bytes)
    {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            return QString();
        return file.fileName();
    }

    // For example, nested(2, "a:{", "v:\"1\",") gives a:{a:{v:"1",}}, with one closing brace for
    // each opening.
    static QByteArray nested(int levels, const QByteArray& open, const QByteArray& inner)
    {
        return open.repeated(levels) + inner + QByteArray("}").repeated(levels);
    }

    // For example, chain(3, "d") gives "d0/d1/d2". With an empty name it gives "0/1/2".
    static QString chain(int levels, const QString& name)
    {
        QStringList path;
        for (int i = 0; i < levels; ++i)
            path << name + QString::number(i);
        return path.join('/');
    }

  private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void readingRefused_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("reason");
        // 12,001 nested braces: each one opens an object below the last.
        QTest::newRow("12001 braces") << nested(12001, "{", "") << "nested deeper than 256";
        // The member form, 64 KB of it.
        QTest::newRow("a:{ 64 KB") << nested(65536 / 4, "a:{", "") << "nested deeper than 256";
        // The member v sits one level below the limit, so the whole text must be refused.
        QTest::newRow("one level too deep")
            << nested(JSon::MaxDepth + 1, "n:{", "v:\"1\",") << "nested deeper than 256";
        // The members read before the depth is exceeded, "keep" included, must also be discarded,
        // not kept in part.
        QTest::newRow("values on the way down")
            << QByteArray("{ keep : \"1\", ") + nested(300, "a:\"x\",{", "") + "}"
            << "nested deeper than 256";
        // A single name one character past the path limit.
        const QByteArray longName(JSon::MaxPathLength + 1, 'n');
        QTest::newRow("long name") << QByteArray("{ ") + longName + " : \"1\" }"
                                   << "longer than 4096";
        // Nine names of 500 characters each already make 4500 characters before the slashes, which
        // is past 4096.
        QTest::newRow("long path")
            << nested(9, QByteArray(500, 'p') + ":{", "x:\"1\",") << "longer than 4096";
        // An empty first element has no written form: it would save as a different store.
        QTest::newRow("nameless object nested at the top")
            << QByteArray("{{8{\"\":\"x\",}}}") << "begins with an empty element: \"/8\"";
        // Here the empty-named object is itself named with "", not just a nameless block.
        QTest::newRow("empty-named object at the top")
            << QByteArray("{ k:\"1\", \"\":{ { b:\"1\" } } }") << "begins with an empty element";
    }

    // A refused text changes nothing, whichever entry point reads it.
    void readingRefused()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, reason);
        // Every row overwrites the same file.
        const QString file = write("refused.json", text);
        QVERIFY(!file.isEmpty());
        PaMap store("m");
        PaMapRef root(&store);
        root["a"] = "before";
        root["keep/x"] = "1";
        const Map before = root.toMap();

        QString error;
        // loadFile fails, fills the error text and leaves the store as it was.
        QCOMPARE(JSon::loadFile(root, file, &error), (signed char)0);
        QVERIFY2(error.contains(reason), qPrintable(error));
        QCOMPARE(root.toMap(), before);

        // fromString reads the same text below "keep", which must not gain entries either.
        JSon::fromString(root["keep"], QString::fromLatin1(text));
        QCOMPARE(root.toMap(), before);
        QCOMPARE(entriesOf(JSon::toPaMap(QString::fromLatin1(text))), Map());

        // On a JSon object, a failed readFile leaves nothing for toPaMapRef to add afterwards.
        JSon json;
        QCOMPARE(json.readFile(file), (signed char)0);
        QVERIFY(json.errorString().contains(reason));
        json.toPaMapRef(root, QString());
        QCOMPARE(root.toMap(), before);
    }

    // Exactly at the limits everything is read, written and read back.
    void atTheLimits()
    {
        PaMap store("m");
        PaMapRef root(&store);
        // chain(MaxDepth, "d") has exactly MaxDepth elements, the deepest path that is still
        // accepted.
        const QString deep = chain(JSon::MaxDepth, "d");
        root[deep] = "bottom";
        // The halfway value gives a node on the deep path both its own value and children.
        root[chain(JSon::MaxDepth / 2, "d")] = "half way";
        // The five characters of "long/" plus MaxPathLength - 5 x's make a path of exactly
        // MaxPathLength.
        root["long/" + QString(JSon::MaxPathLength - 5, 'x')] = "long";
        const QString file = dir.filePath("limits.json");
        QString error;
        QCOMPARE(JSon::saveFile(file, root, &error), (signed char)1);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        PaMap back("b");
        QCOMPARE(JSon::loadFile(PaMapRef(&back), file, &error), (signed char)1);
        QCOMPARE(PaMapRef(&back).toMap(), root.toMap());
        QCOMPARE(entriesOf(JSon::toPaMap(JSon::toString(root))), root.toMap());
        QCOMPARE(entriesOf(JSon::toPaMap(JSon::toCompactString(root))), root.toMap());
    }

    void writingRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
        // What the 12,001 braces would have made: saving it built about 6 n^2 characters.
        QTest::newRow("12001 levels") << chain(12001, "") << "nested deeper than 256";
        QTest::newRow("one level too deep") << chain(JSon::MaxDepth + 1, "n")
                                            << "nested deeper than 256";
        // Two characters over the limit: "a/" plus MaxPathLength x's.
        QTest::newRow("long path") << "a/" + QString(JSon::MaxPathLength, 'x')
                                   << "longer than 4096";
    }

    // A store that cannot be written is reported, and the file already there stays as it was.
    void writingRefused()
    {
        QFETCH(QString, path);
        QFETCH(QString, reason);
        PaMap store("m");
        PaMapRef root(&store);
        root["a"] = "1";
        root[path] = "too far";
        root["z"] = "2";
        const QString file = write("kept.json", "{ old : \"file\", }");
        QString error;
        // saveFile refuses the whole store, not just the bad path, and does not touch the existing
        // file.
        QCOMPARE(JSon::saveFile(file, root, &error), (signed char)0);
        QVERIFY2(error.contains(reason), qPrintable(error));
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("{ old : \"file\", }"));
        // toString returns a null string, and print and printCompact return 0 and leave the output
        // as it was.
        QCOMPARE(JSon::toString(root), QString());
        QString out = "kept";
        JSon json;
        json.fromPaMapRef(root, QString());
        QCOMPARE(json.print(out, 2), (signed char)0);
        QCOMPARE(json.printCompact(out), (signed char)0);
        QCOMPARE(out, QString("kept"));
        QVERIFY(json.errorString().contains(reason));
        // The rest of the store is still written when the subtree is within the limits.
        QVERIFY(JSon::saveFile(file, root["z"]) == 1);
    }

    // A file that cannot be written is reported too.
    void unwritableFile()
    {
        PaMap store("m");
        PaMapRef root(&store);
        root["a"] = "1";
        // "plain" is a regular file, so the directory "plain/" cannot be made below it.
        write("plain", "x");
        QString error;
        QCOMPARE(JSon::saveFile(dir.filePath("plain/file.json"), root, &error), (signed char)0);
        QVERIFY(!error.isEmpty());
        QCOMPARE(JSon::loadFile(root, dir.filePath("no/such.json"), &error), (signed char)0);
        QVERIFY(!error.isEmpty());
        // Empty is not a failure to write: the file is made, and empty.
        QCOMPARE(JSon::saveFile(dir.filePath("empty.json"), root["none"], &error), (signed char)1);
        QVERIFY(error.isEmpty());
        QCOMPARE(QFileInfo(dir.filePath("empty.json")).size(), qint64(0));
    }

    // Many objects side by side, each 200 deep: read in full, entry for entry.
    void wideAndDeepText()
    {
        QByteArray text = "{";
        Map expected;
        // Each of the 40 members t0 to t39 holds 199 nested "a" objects ending in v, so every
        // entry is tk, then 199 a's, then v, with the member's name as its value.
        for (int k = 0; k < 40; ++k) {
            const QByteArray name = "t" + QByteArray::number(k);
            text += name + ":{" + nested(199, "a:{", "v:\"" + name + "\",") + "},";
            QStringList path;
            for (int i = 0; i < 199; ++i)
                path << "a";
            path.prepend(QString::fromLatin1(name));
            path.append("v");
            expected.insert(path.join('/'), QString::fromLatin1(name));
        }
        text += "}";
        QCOMPARE(entriesOf(JSon::toPaMap(QString::fromLatin1(text))), expected);
    }
};

// Runs the three classes in turn with the same arguments and ORs their exit codes, so any failure
// makes the status nonzero. Each object lives in its own block, so its temporary directory is
// removed before the next class runs.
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
    {
        TestJSonLimits test;
        status |= QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "test_json.moc"
