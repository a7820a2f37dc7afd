/*
 * Unit tests of the PaMap store and its PaMapRef references, which keep values under "/"-joined
 * paths in key order. Each slot builds a small store, writes through chained operator[] and the
 * set/setMap family, then checks the flat map, the key lists or a signed-char status. An empty
 * value removes an entry throughout, and the empty key names a node's own value. MessageCatcher
 * records the debug messages that readers log for missing values. init empties that record before
 * each slot, and slots that check messages install a catcher just before the calls they watch.
 */
#include "PaMap.h"

#include <QtTest>

// Flat view of a node: each key is a path relative to it, and the empty key is the node's own
// value.
typedef QMap<QString, QString> Map;

// Collects the debug messages written while it lives.
class MessageCatcher
{
  public:
    // Keeps the handler it replaces so the destructor can put it back. messages is static because
    // a Qt message handler is a plain function with no object.
    MessageCatcher() { previous = qInstallMessageHandler(&MessageCatcher::handler); }
    ~MessageCatcher() { qInstallMessageHandler(previous); }
    static QStringList messages;

  private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        // Only debug messages are kept; others are dropped, not passed on, while a catcher lives.
        if (type == QtDebugMsg)
            messages.append(text);
    }
    QtMessageHandler previous;
};
QStringList MessageCatcher::messages;

// A static object of another file may use the global store while it is constructed.
static struct EarlyWriter {
    // Runs during static initialisation, before main. globalStore reads the value back, so the
    // global store must already work at that point.
    EarlyWriter() { globalPaMapRef["TestPaMapEarly"] = "written before main"; }
} earlyWriter;

static Map entriesOf(const PaMapRef& ref)
{
    // Returns the whole store's entries, from its root, whatever node ref names.
    return PaMapRef(ref.paMap()).toMap();
}

class TestPaMap : public QObject
{
    Q_OBJECT

  private slots:
    void init() { MessageCatcher::messages.clear(); }

    void globalStore()
    {
        // The global store has a fixed name, and its root reference has a null path, not merely an
        // empty one.
        QCOMPARE(globalPaMap.storeName(), QString::fromUtf8("标准MAP表"));
        QCOMPARE(globalPaMapRef.paMap(), &globalPaMap);
        QVERIFY(globalPaMapRef.path().isNull());
        // A copy of the reference writes into the same store, so globalPaMapRef sees the entry.
        // removeAll then leaves the global store without it for later tests.
        PaMapRef root = globalPaMapRef;
        root["TestPaMap"]["x"] = "1";
        QCOMPARE(globalPaMapRef["TestPaMap/x"].value(), QString("1"));
        root.removeAll("TestPaMap");
        QCOMPARE(root.exists("TestPaMap", 1), (signed char)0);
        QCOMPARE(root["TestPaMapEarly"].value(), QString("written before main"));
    }

    void keys()
    {
        PaKey empty(QString(""));
        // A PaKey built from an empty string has a null path. append adds elements, with numbers
        // as decimal text, and setPath replaces the whole path.
        QVERIFY(empty.path().isNull());
        PaKey key("Interface");
        key.append(0);
        key.append(QString("Name"));
        QCOMPARE(key.path(), QString("Interface/0/Name"));
        key.setPath("x");
        QCOMPARE(key.path(), QString("x"));
    }

    void navigation()
    {
        PaMap map("n");
        PaMapRef root(&map);
        // Chained indexing joins elements with "/", and an empty key leaves the path unchanged.
        // Numbers become decimal elements, and a const reference can be indexed too. References
        // into one store share one data() pointer.
        QCOMPARE(root["a"]["b"].path(), QString("a/b"));
        QCOMPARE(root["a"][""].path(), QString("a"));
        QCOMPARE(root["x"][3].path(), QString("x/3"));
        QCOMPARE(root["Interface"][0]["Name"].path(), QString("Interface/0/Name"));
        const PaMapRef constRef = root["c"];
        QCOMPARE(constRef["d"][7u].path(), QString("c/d/7"));
        QCOMPARE(root[""].path(), root.path());
        QVERIFY(root["a"].data() == root.data());
        PaMap other("o");
        QVERIFY(PaMapRef(&other).data() != root.data());
    }

    void prePathAndFullPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("prePath");
        QTest::addColumn<QString>("fullPath");
        // prePath is the full path plus a trailing "/", except for the root with no key, where
        // both are empty. A key already ending in "/" gets no second slash: "x" with "a/" gives
        // "x/a/" for both.
        QTest::newRow("root, no key") << ""
                                      << ""
                                      << ""
                                      << "";
        QTest::newRow("root, key") << ""
                                   << "a"
                                   << "a/"
                                   << "a";
        QTest::newRow("node, no key") << "x"
                                      << ""
                                      << "x/"
                                      << "x";
        QTest::newRow("node, key") << "x"
                                   << "a"
                                   << "x/a/"
                                   << "x/a";
        QTest::newRow("key ends in slash") << "x"
                                           << "a/"
                                           << "x/a/"
                                           << "x/a/";
        QTest::newRow("deep key") << "x/y"
                                  << "Interface/0"
                                  << "x/y/Interface/0/"
                                  << "x/y/Interface/0";
    }

    void prePathAndFullPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, key);
        QFETCH(QString, prePath);
        QFETCH(QString, fullPath);
        PaMap map("p");
        // Rows with an empty path stand for the store's root reference, so it is built directly.
        PaMapRef ref = path.isEmpty() ? PaMapRef(&map) : PaMapRef(&map)[path];
        QCOMPARE(ref.prePath(key), prePath);
        QCOMPARE(ref.fullPath(key), fullPath);
    }

    void emptyWriteRemoves()
    {
        PaMap map("e");
        PaMapRef ref = PaMapRef(&map)["a"];
        // Writing "" deletes the node's own value rather than storing an empty string;
        // contains("") checks only that own value.
        ref = "x";
        QCOMPARE(ref.contains(""), (signed char)1);
        ref = "";
        QCOMPARE(ref.contains(""), (signed char)0);
        QCOMPARE(map.storeName(), QString("e"));
        // The catcher starts after the writes, so only the failed read is logged; the message
        // names the reader and quotes the path.
        MessageCatcher catcher;
        QVERIFY(ref.value().isNull());
        QCOMPARE(MessageCatcher::messages, QStringList() << "PaMapRef::value :  \"a\" is no find.");
    }

    void missingValueDiagnostics_data()
    {
        QTest::addColumn<QString>("member");
        // One row per reader; "operator" stands for the implicit conversion to QString.
        for (const char* m : {"value", "operator", "toInt", "toUInt", "toDouble", "toList", "get"})
            QTest::newRow(m) << m;
    }

    void missingValueDiagnostics()
    {
        QFETCH(QString, member);
        PaMap map("d");
        PaMapRef node = PaMapRef(&map)["Box"];
        MessageCatcher catcher;
        // Each reader on a missing node logs one debug message that names itself and the path it
        // looked for.
        QString expected = "PaMapRef::" + member + " :  \"Box\" is no find.";
        if (member == "value") {
            QVERIFY(node.value().isNull());
        } else if (member == "operator") {
            QString text = node;
            QVERIFY(text.isNull());
            // The implicit conversion logs under the name value.
            expected = "PaMapRef::value :  \"Box\" is no find.";
        } else if (member == "toInt") {
            QCOMPARE(node.toInt(), 0);
        } else if (member == "toUInt") {
            QCOMPARE(node.toUInt(), 0u);
        } else if (member == "toDouble") {
            QCOMPARE(node.toDouble(), 0.0);
        } else if (member == "toList") {
            QVERIFY(node.toList().isEmpty());
        } else {
            QString out("kept");
            QCOMPARE(node.get("Gain", out), (signed char)0);
            QCOMPARE(out, QString("kept"));
            // get logs the joined path "Box/Gain", returns 0 and leaves out untouched.
            expected = "PaMapRef::get :  \"Box/Gain\" is no find.";
        }
        QCOMPARE(MessageCatcher::messages, QStringList() << expected);
    }

    void conversions()
    {
        PaMap map("c");
        PaMapRef ref(&map);
        ref["n"] = 42;
        ref["neg"] = -7;
        ref["f"] = "2.5";
        ref["word"] = "abc";
        // Empty items of a comma list are dropped, so ",a,,b," gives "a" and "b".
        ref["list"] = ",a,,b,";
        MessageCatcher catcher;
        QCOMPARE(ref["n"].toInt(), 42);
        QCOMPARE(ref["n"].toUInt(), 42u);
        QCOMPARE(ref["neg"].toInt(), -7);
        QCOMPARE(ref["f"].toDouble(), 2.5);
        // A value that is not a number reads as 0.
        QCOMPARE(ref["word"].toInt(), 0);
        QCOMPARE(ref["word"].toDouble(), 0.0);
        QCOMPARE(ref["list"].toList(), QStringList({"a", "b"}));
        QVERIFY(MessageCatcher::messages.isEmpty()); // a failed conversion is silent
        QString got;
        // get returns 1 and copies the stored text.
        QCOMPARE(ref.get("n", got), (signed char)1);
        QCOMPARE(got, QString("42"));
    }

    void writers()
    {
        PaMap map("w");
        PaMapRef ref = PaMapRef(&map)["k"];
        // A list is stored joined with commas; an empty list joins to "" and so removes the entry.
        ref.setValue(QStringList({"a", "b", "c"}));
        QCOMPARE(ref.value(), QString("a,b,c"));
        ref = QStringList();
        QCOMPARE(ref.contains(""), (signed char)0);
        ref.setValue(0);
        QCOMPARE(ref.value(), QString("0"));
        // setDefault writes only when the node has no own value, so "other" and 5 leave "0" in
        // place.
        ref.setDefault("other");
        ref.setDefault(5);
        QCOMPARE(ref.value(), QString("0"));
        ref.remove("");
        // An empty default writes nothing, so the following 5 finds the own value free and is
        // stored.
        ref.setDefault(QString(""));
        QCOMPARE(ref.contains(""), (signed char)0);
        ref.setDefault(5);
        QCOMPARE(ref.value(), QString("5"));
        // set writes a child relative to the reference; writing "" removes it again.
        QCOMPARE(ref.set("child", "v"), (signed char)1);
        QCOMPARE(map.storeName(), QString("w"));
        QCOMPARE(entriesOf(ref), Map({{"k", "5"}, {"k/child", "v"}}));
        ref.set("child", "");
        QCOMPARE(entriesOf(ref), Map({{"k", "5"}}));
    }

    void assignmentCopiesValueNeverRetargets()
    {
        PaMap a("a");
        PaMap b("b");
        PaMapRef target = PaMapRef(&a)["t"];
        PaMapRef source = PaMapRef(&b)["s"];
        source = "hello";
        // Assigning one reference to another copies the value; the target keeps its own store and
        // path.
        target = source;
        QCOMPARE(target.paMap(), &a);
        QCOMPARE(target.path(), QString("t"));
        QCOMPARE(target.value(), QString("hello"));
        source = "";
        MessageCatcher catcher;
        target = source; // a missing source value removes the target entry
        QCOMPARE(target.contains(""), (signed char)0);
        QCOMPARE(MessageCatcher::messages, QStringList() << "PaMapRef::value :  \"s\" is no find.");
    }

    void rootReference()
    {
        PaMap map("r");
        PaMapRef root(&map);
        root = "own";
        root["a"] = "1";
        root["b/c"] = "2";
        // The root's own value lives under the empty key, and count includes it: "own", "a" and
        // "b/c" make 3. childKeys gives first elements, so "b/c" yields "b".
        QCOMPARE(root.value(), QString("own"));
        QCOMPARE(PaMapRef(&map).toMap(), Map({{"", "own"}, {"a", "1"}, {"b/c", "2"}}));
        QCOMPARE(root.count(), 3);
        QCOMPARE(root.childKeys(), QStringList({"a", "b"}));
        // clear removes everything below the node and keeps its own value; removeAll removes that
        // as well.
        root.clear();
        QCOMPARE(root.toMap(), Map({{"", "own"}}));
        root["a"] = "1";
        root.removeAll();
        QCOMPARE(root.count(), 0);
    }

    void count()
    {
        PaMap map("c");
        PaMapRef root(&map);
        for (const char* k : {"a", "a/b", "a/c/d", "ab", "a-b/x"})
            root[k] = "v";
        // count covers the node's own value and every entry below it. "ab" and "a-b/x" only share
        // the leading letter and are not counted, which gives 3 here and 2 once the own value
        // goes.
        QCOMPARE(root["a"].count(), 3);
        root["a"] = "";
        QCOMPARE(root["a"].count(), 2);
        QCOMPARE(root["zzz"].count(), 0);
    }

    void enumeration_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("node");
        QTest::addColumn<QStringList>("childKeys");
        QTest::addColumn<QStringList>("nodeKeys");
        QTest::addColumn<QStringList>("leafKeys");
        QTest::addColumn<QString>("firstNodeKey");
        QTest::addColumn<QStringList>("allKeys");
        QTest::newRow("children") << QStringList({"a/b", "a/b/c", "a/d"}) << "a"
                                  << QStringList({"b", "d"}) << QStringList({"b"})
                                  << QStringList({"b", "d"}) << "b"
                                  << QStringList({"b", "b/c", "d"});
        QTest::newRow("no nodes") << QStringList({"x", "x/p", "x/q"}) << "x"
                                  << QStringList({"p", "q"}) << QStringList()
                                  << QStringList({"p", "q"}) << QString()
                                  << QStringList({"p", "q"});
        // Keys that only begin with the node's name are left out of every list, and so is the
        // node's own value.
        QTest::newRow("outside ignored")
            << QStringList({"a/b", "ab/c", "a-b/d", "a"}) << "a" << QStringList({"b"})
            << QStringList() << QStringList({"b"}) << QString() << QStringList({"b"});
        // Keys sort with "-" and "." below "/", so the entries run "dev", "dev-2", "dev-2/y",
        // "dev.1/z", "dev/x". childKeys keeps each name's first appearance in that order. nodeKeys
        // and firstNodeKey follow where each name's children start, so "dev" comes last. leafKeys
        // lists the names that hold their own value.
        QTest::newRow("dev beside dev-2")
            << QStringList({"d/dev", "d/dev/x", "d/dev-2", "d/dev-2/y", "d/dev.1/z"}) << "d"
            << QStringList({"dev", "dev-2", "dev.1"}) << QStringList({"dev-2", "dev.1", "dev"})
            << QStringList({"dev", "dev-2"}) << "dev-2"
            << QStringList({"dev", "dev-2", "dev-2/y", "dev.1/z", "dev/x"});
    }

    void enumeration()
    {
        QFETCH(QStringList, keys);
        QFETCH(QString, node);
        PaMap map("e");
        PaMapRef root(&map);
        for (const QString& k : keys)
            root[k] = "v";
        QTEST(root.childKeys(node), "childKeys");
        QTEST(root.nodeKeys(node), "nodeKeys");
        QTEST(root.leafKeys(node), "leafKeys");
        QTEST(root.firstNodeKey(node), "firstNodeKey");
        QTEST(root.allKeys(node), "allKeys");
        // An indexed reference lists the same children as naming the node by key.
        QCOMPARE(root[node].childKeys(), root.childKeys(node));
    }

    void indexCount_data()
    {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<int>("count");
        // indexCount counts distinct numeric child names, whether leaf or node: "0", "1" and "12"
        // count, while "#Num" and "a1" do not.
        QTest::newRow("interfaces") << QStringList({"Interface/#Num", "Interface/0/Name",
                                                    "Interface/0/Type", "Interface/1/Name"})
                                    << 2;
        QTest::newRow("leaves and nodes")
            << QStringList({"Interface/0", "Interface/1/x", "Interface/12", "Interface/a1"}) << 3;
        QTest::newRow("empty") << QStringList() << 0;
        // A node with only its own value has no indexed children.
        QTest::newRow("own value only") << QStringList({"Interface"}) << 0;
    }

    void indexCount()
    {
        QFETCH(QStringList, keys);
        PaMap map("i");
        PaMapRef root(&map);
        for (const QString& k : keys)
            root[k] = "v";
        QTEST(root.indexCount("Interface"), "count");
        QTEST(root["Interface"].indexCount(""), "count");
    }

    void find()
    {
        PaMap map("f");
        PaMapRef root(&map);
        root["KorvelEx/Device/0/Name"] = "alpha";
        root["KorvelEx/Device/3/Name"] = "box";
        root["KorvelEx/Device/5/CanonicalName"] = "canon";
        root["KorvelEx/Other/Name"] = "box";
        PaMapRef devices = root["KorvelEx"]["Device"];
        // find looks below the node for an entry whose key ends with the name and whose value
        // matches exactly. It returns that entry's path relative to the node, with "/Name" cut
        // off.
        QCOMPARE(devices.find("Name", "box"), QString("3"));
        QCOMPARE(devices.find("Name", "alpha"), QString("0"));
        // A plain suffix: "Name" also matches "CanonicalName"; that element stays.
        QCOMPARE(devices.find("Name", "canon"), QString("5/CanonicalName"));
        // No match gives an empty but non-null string, and matching is case-sensitive.
        const QString none = devices.find("Name", "nobody");
        QVERIFY(none.isEmpty() && !none.isNull());
        QCOMPARE(devices.find("Name", "Box"), QString(""));
        // From the root both "KorvelEx/Device/3/Name" and "KorvelEx/Other/Name" hold "box"; the
        // first in key order is returned.
        QCOMPARE(root.find("Name", "box"), QString("KorvelEx/Device/3"));
        // A prefix that recurs inside the path is cut from the front only.
        root["d/d/x/Name"] = "rec";
        QCOMPARE(root["d"].find("Name", "rec"), QString("d/x"));
    }

    void nodePaths()
    {
        PaMap map("n");
        PaMapRef root(&map);
        for (const char* k :
             {"t/a/b/c", "t/a/b/d", "t/a/e", "t/f/g/h", "t/i", "t/dev-2/j", "t/dev/k"})
            root[k] = "v";
        // With 1, "f" is left out because its only child "g" is itself a node; with 0 every node
        // here that has children is listed. A node comes before its parent ("a/b" before "a",
        // "f/g" before "f"), and "dev-2" comes before "dev" since "-" sorts below "/". The
        // childless "i" is never listed.
        QCOMPARE(root.nodePaths("t", 1), QStringList({"a/b", "a", "dev-2", "dev", "f/g"}));
        QCOMPARE(root.nodePaths("t", 0), QStringList({"a/b", "a", "dev-2", "dev", "f/g", "f"}));
        QCOMPARE(root["t"].nodePaths("", 0), root.nodePaths("t", 0));
        QVERIFY(root.nodePaths("nothing", 0).isEmpty());
    }

    void exists()
    {
        PaMap map("x");
        PaMapRef root(&map);
        root["a"] = "own";
        root["b/c"] = "1";
        // exists with 0 asks for entries below the key, and with 1 an own value also counts. ""
        // with 0 is the root, which has entries, and contains looks only at the key's own value.
        QCOMPARE(root.exists("a", 0), (signed char)0);
        QCOMPARE(root.exists("a", 1), (signed char)1);
        QCOMPARE(root.exists(QString("b"), 0), (signed char)1);
        QCOMPARE(root.exists("b/c", 0), (signed char)0);
        QCOMPARE(root.exists("ab", 1), (signed char)0);
        QCOMPARE(root.exists("", 0), (signed char)1);
        QCOMPARE(root.contains("a"), (signed char)1);
        QCOMPARE(root.contains("b"), (signed char)0);
    }

    void getMapAddsWithoutClearing()
    {
        PaMap map("g");
        PaMapRef root(&map);
        root["n"] = "own";
        root["n/a"] = "1";
        root["n/b/c"] = "2";
        root["nx"] = "outside";
        Map out({{"keep", "k"}, {"a", "old"}});
        // getMap adds the node's entries to out without clearing it: "keep" stays, "a" is
        // overwritten, and the own value arrives under "". "nx" is outside the node.
        QCOMPARE(root.getMap("n", out), (signed char)1);
        QCOMPARE(out, Map({{"keep", "k"}, {"a", "1"}, {"b/c", "2"}, {"", "own"}}));
        QCOMPARE(root["n"].toMap(), Map({{"a", "1"}, {"b/c", "2"}, {"", "own"}}));
        // toChildMap keeps only direct children with values, dropping "b/c" and the own value; a
        // missing node gives an empty map.
        QCOMPARE(root.toChildMap("n"), Map({{"a", "1"}}));
        QCOMPARE(root.toMap("missing"), Map());
    }

    void setMapMergesAndDeletes()
    {
        PaMap map("s");
        PaMapRef root(&map);
        root["n"] = "own";
        root["n/a"] = "1";
        root["n/b"] = "2";
        root["n/c"] = "3";
        // setMap merges: an empty value deletes an entry ("a"), others overwrite or add, and
        // entries it does not name ("c" and the own value) stay.
        QCOMPARE(root.setMap("n", Map({{"a", ""}, {"b", "20"}, {"d/e", "4"}})), (signed char)1);
        QCOMPARE(root.toMap("n"), Map({{"", "own"}, {"b", "20"}, {"c", "3"}, {"d/e", "4"}}));
        // {"": ""} deletes only the own value; the children of "n" remain, but contains reports
        // the own value gone.
        root["n"].setMap(Map({{"", ""}}));
        QCOMPARE(root.contains("n"), (signed char)0);
        root["n"].setMap(Map({{"", "again"}}));
        QCOMPARE(root["n"].value(), QString("again"));
    }

    void replaceIsRemoveAllThenSetMap()
    {
        PaMap map("r");
        PaMapRef root(&map);
        root["n"] = "own";
        root["n/old"] = "1";
        root["n-2/keep"] = "k";
        root["n/x/y"] = "2";
        // removeAll followed by setMap replaces the node. "n-2/keep" survives although it sorts
        // right beside "n/".
        root.removeAll("n");
        root.setMap("n", Map({{"new", "3"}}));
        QCOMPARE(PaMapRef(&map).toMap(), Map({{"n-2/keep", "k"}, {"n/new", "3"}}));
        root["n"] = "own";
        // clear("n") removes what lies below and keeps the own value.
        root.clear("n");
        QCOMPARE(PaMapRef(&map).toMap(), Map({{"n", "own"}, {"n-2/keep", "k"}}));
    }

    void copiesBetweenStores()
    {
        PaMap source("src");
        PaMap target("dst");
        PaMapRef s(&source);
        PaMapRef t(&target);
        s["Device/#Num"] = "1";
        s["Device/0/Name"] = "box";
        s["Device"] = "own";
        t["Copy/stay"] = "s";
        // set with a reference into another store copies that node's own value and everything
        // below it, merged with what "Copy" already held.
        QCOMPARE(t.set("Copy", s["Device"]), (signed char)1);
        QCOMPARE(t.toMap("Copy"),
                 Map({{"", "own"}, {"#Num", "1"}, {"0/Name", "box"}, {"stay", "s"}}));

        PaMap third("third");
        // copyTo puts the source below the target, so the source's "Device" becomes "x/Device".
        // With a key, only that node's entries move, so "Device/0/Name" becomes "y/Name".
        QCOMPARE(s.copyTo(PaMapRef(&third)["x"]), (signed char)1);
        QCOMPARE(PaMapRef(&third).toMap(),
                 Map({{"x/Device", "own"}, {"x/Device/#Num", "1"}, {"x/Device/0/Name", "box"}}));
        PaMap fourth("fourth");
        s.copyTo("Device/0", PaMapRef(&fourth)["y"]);
        QCOMPARE(PaMapRef(&fourth).toMap(), Map({{"y/Name", "box"}}));

        PaMap fifth("fifth");
        // getMap fills a store with the node, whose own value goes to the new root.
        QCOMPARE(s.getMap("Device", fifth), (signed char)1);
        QCOMPARE(PaMapRef(&fifth).toMap(), Map({{"", "own"}, {"#Num", "1"}, {"0/Name", "box"}}));
        // Copies between two stores keep one direction (source first, then target).
        PaMap sixth("sixth");
        // setMap also takes a whole PaMap as its source.
        PaMapRef(&sixth).setMap("z", source);
        QCOMPARE(PaMapRef(&sixth)["z"].toMap(), s.toMap());

        // toPaMap gives an unnamed store that holds the node's entries relative to it.
        PaMap extracted = s.toPaMap("Device/0");
        QCOMPARE(extracted.storeName(), QString(""));
        QCOMPARE(PaMapRef(&extracted).toMap(), Map({{"Name", "box"}}));
    }

    void copyOntoItself()
    {
        PaMap map("m");
        PaMapRef root(&map);
        root["a/b"] = "1";
        root["a/c"] = "2";
        // Copying a node onto itself leaves both entries as they were.
        QCOMPARE(root["a"].set("", root["a"]), (signed char)1); // same store, same node
        QCOMPARE(root.count(), 2);
        // The destination lies inside the source: copied from what the source held before.
        root["a"].set("sub", root["a"]);
        QCOMPARE(root.toMap(),
                 Map({{"a/b", "1"}, {"a/c", "2"}, {"a/sub/b", "1"}, {"a/sub/c", "2"}}));
        // The whole store is copied below one of its own nodes, again from how it stood before the
        // copy began.
        root["a/sub"].setMap("deeper", map);
        QCOMPARE(root.toMap("a/sub/deeper"),
                 Map({{"a/b", "1"}, {"a/c", "2"}, {"a/sub/b", "1"}, {"a/sub/c", "2"}}));
        // "a/b" holds only its own value, which lands under the empty key and so becomes the
        // root's own value.
        root.getMap("a/b", map); // into its own store, from a snapshot
        QCOMPARE(root[""].value(), QString("1"));
    }

    void storeCopies()
    {
        PaMap a("first");
        PaMapRef ra(&a);
        ra["k"] = "v";
        // The copy constructor takes a name, and a copy made without one is unnamed. Copies are
        // independent, so changing b leaves a untouched.
        PaMap b(a, "second");
        QCOMPARE(b.storeName(), QString("second"));
        PaMap c(a);
        QCOMPARE(c.storeName(), QString(""));
        PaMapRef rb(&b);
        rb["k"] = "changed";
        QCOMPARE(PaMapRef(&a)["k"].value(), QString("v"));
        // Assignment copies the entries but keeps the target's name.
        c = b;
        QCOMPARE(c.storeName(), QString(""));
        QCOMPARE(PaMapRef(&c)["k"].value(), QString("changed"));
    }

    // Many entries at once: in order, the last of equal paths wins, an empty value removes, and
    // entries in any order land where they belong, in an empty store and in a full one.
    void setEntries_data()
    {
        QTest::addColumn<bool>("filled");
        QTest::newRow("empty store") << false;
        QTest::newRow("store with entries") << true;
    }

    void setEntries()
    {
        QFETCH(bool, filled);
        PaMap map("m");
        PaMapRef root(&map);
        Map expected;
        if (filled) {
            for (const char* k : {"a", "b/x", "c", "m/1", "z"}) {
                root[k] = "old";
                expected.insert(k, "old");
            }
        }
        QVector<QPair<QString, QString>> entries;
        for (int i = 0; i < 50; ++i) {
            // 37 and 50 share no factor, so (i * 37) % 50 visits each of 0 to 49 once, out of
            // order (1 gives 37, 2 gives 24). Width 2 with '0' padding makes the keys "k/00" to
            // "k/49".
            const QString key = QString("k/%1").arg((i * 37) % 50, 2, 10, QChar('0'));
            entries.append(qMakePair(key, QString::number(i)));
            expected.insert(key, QString::number(i));
        }
        entries.append(qMakePair(QString("b/x"), QString("new")));
        expected.insert("b/x", "new");
        // "k/07" appears again later in the list, and the later value wins.
        entries.append(qMakePair(QString("k/07"), QString("again")));
        expected.insert("k/07", "again");
        // A null value removes "k/08", and the following entry likewise removes the old "a" in the
        // filled store.
        entries.append(qMakePair(QString("k/08"), QString()));
        expected.remove("k/08");
        entries.append(qMakePair(QString("a"), QString()));
        expected.remove("a");
        // "0" sorts before every other key, so the last entry lands at the front.
        entries.append(qMakePair(QString("0"), QString("first")));
        expected.insert("0", "first");
        QCOMPARE(root.setEntries(entries), (signed char)1);
        QCOMPARE(root.toMap(), expected);
    }

    // A snapshot is the store as it was: later writes do not reach it, nor it the store.
    void snapshotIsACopy()
    {
        PaMap map("m");
        PaMapRef root(&map);
        root["a"] = "1";
        root["b/c"] = "2";
        Map taken = root.snapshot();
        root["a"] = "changed";
        root["d"] = "3";
        QCOMPARE(taken, Map({{"a", "1"}, {"b/c", "2"}}));
        taken.insert("x", "y");
        QVERIFY(!root.contains("x"));
        QCOMPARE(root.toMap(), Map({{"a", "changed"}, {"b/c", "2"}, {"d", "3"}}));
    }

    void debugOutput()
    {
        PaMap map("d");
        PaMapRef root(&map);
        root["a"] = "1";
        root["b/c"] = "2";
        QString text;
        // QDebug prints the node's entries relative to it in braces, with a comma after each
        // entry, and separates streamed items with a space. "a" lies outside "b" and is left out.
        QDebug(&text) << root["b"] << "after";
        QCOMPARE(text, QString("{\n  \"c\" : \"2\",\n}\n after "));
    }
};

QTEST_APPLESS_MAIN(TestPaMap)
#include "test_pamap.moc"
