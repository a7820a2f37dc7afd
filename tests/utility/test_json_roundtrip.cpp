// Property: any subtree saved and loaded back is the same subtree, in every style; and the codec
// writes the same text and reads the same entries as the plain work-map codec, also from damaged
// text.
//   KORVEL_SEED            seed of the generator (printed on every run)
//   KORVEL_ROUNDTRIP_ITER  number of random subtrees (default 300)
#include "JSon.h"
#include "json_reference.h"

#include <QtTest>

#include <random>

// Flat form of a subtree: each key is a path relative to the node, with elements joined by "/",
// and the empty key holds the node's own value.
typedef QMap<QString, QString> Map;

// Draws random subtrees from a seeded Mersenne Twister, so a printed seed draws the same run again
// on the same standard library. The test also uses it, through below, for the edits that damage
// text.
class Generator
{
  public:
    explicit Generator(quint32 seed) : rng(seed) {}

    // One draw in ten (shape 0) is a single chain with maxDepth 40 and width 1, giving a path of
    // 39 elements. The rest are bushes with a maxDepth of 2 to 7, so their paths have up to 6
    // elements and each node has 1 to 4 children. A quarter of the subtrees also get an own value
    // under the empty key.
    Map subtree()
    {
        Map out;
        const int shape = below(10);
        const int maxDepth = shape == 0 ? 40 : 2 + below(6); // now and then a deep chain
        grow(out, QString(), 1, maxDepth, shape == 0 ? 1 : 4);
        if (below(4) == 0)
            out.insert(QString(""), text()); // the subtree's own value
        return out;
    }

    // A uniform draw from 0 to n - 1; n must be at least 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    QString text()
    {
        // The pieces are chosen for what they mean to the JSON dialect and its comments: brackets,
        // quotes, escapes, slashes, line endings, multi-byte and astral characters, a NUL and
        // unpaired surrogate halves.
        static const QStringList pieces = {"a",
                                           "b",
                                           "Z",
                                           "0",
                                           "7",
                                           " ",
                                           "  ",
                                           ":",
                                           ",",
                                           "{",
                                           "}",
                                           "[",
                                           "]",
                                           "\"",
                                           "\"\"",
                                           "//",
                                           "/",
                                           "\\",
                                           "\\\"",
                                           "\t",
                                           "\r",
                                           "\n",
                                           "\r\n",
                                           "-",
                                           ".",
                                           "#",
                                           "'",
                                           "é",
                                           "中",
                                           "标准",
                                           "😀",
                                           QString(QChar(0)),
                                           QString(QChar(0xD800)),
                                           QString(QChar(0xDC00)),
                                           "\\u0041",
                                           "\\\\"};
        QString out;
        // Text is one to eight non-empty pieces, so a value is never empty; an empty value would
        // remove its entry instead of storing it.
        const int n = 1 + below(8);
        for (int i = 0; i < n; ++i)
            out += pieces.at(below(pieces.size()));
        return out;
    }

    QString name(int level, const QString& sibling)
    {
        // At the outermost level an empty name would give the key "", which is the subtree's own
        // value.
        if (level > 1 && below(40) == 0)
            return QString(""); // an empty name is possible below the outermost level
        if (!sibling.isEmpty() && below(3) == 0) {
            // A sibling that is the other followed by a character ordered below "/".
            static const QStringList tails = {"-2", ".1", " x", "!", "\"", "\t", "+", "-"};
            // The suffixed name sorts between the plain one and its children, as in "a", "a-2",
            // "a/b". This catches code that finds a node's entries by scanning forward from its
            // name.
            return sibling + tails.at(below(tails.size()));
        }
        QString out = text();
        // A "/" would split the name into two path elements; a name left empty becomes "n".
        out.remove(QLatin1Char('/'));
        return out.isEmpty() ? QString("n") : out;
    }

  private:
    std::mt19937 rng;

    // Adds entries below path recursively. level counts from 1 at the subtree's top, and no
    // children are drawn once it reaches maxDepth.
    void grow(Map& out, const QString& path, int level, int maxDepth, int width)
    {
        const int children = level >= maxDepth ? 0 : 1 + below(width);
        QString last;
        QStringList used;
        for (int i = 0; i < children; ++i) {
            const QString child = name(level, last);
            // A repeated name is skipped rather than drawn again, so a node may get fewer children
            // than counted.
            if (used.contains(child))
                continue;
            used.append(child);
            last = child;
            // The top level passes a null path, so first-level keys carry no leading "/".
            const QString childPath = path.isNull() ? child : path + "/" + child;
            const bool chain = width == 1;
            // In a chain every node above the last level is inner; otherwise two in three are.
            const bool inner = level + 1 < maxDepth && (chain || below(3) != 0);
            if (inner) {
                if (below(2) == 0)
                    out.insert(childPath, text()); // own value on an inner node
                grow(out, childPath, level + 1, maxDepth, width);
            }
            // A leaf always gets a value. An inner node gets one when nothing was stored below it,
            // so every drawn name leaves at least one entry.
            if (!inner || !hasBelow(out, childPath))
                out.insert(childPath, text());
        }
    }

    static bool hasBelow(const Map& map, const QString& path)
    {
        // Entries below path start with path + "/" and sit together from the first key not less
        // than that. Keys like "a-2" sort before "a/" and are passed over.
        auto it = map.lowerBound(path + "/");
        return it != map.cend() && it.key().startsWith(path + "/");
    }
};

// Takes a copy of the store and lists all its entries from the root.
static Map entriesOf(PaMap map)
{
    return PaMapRef(&map).toMap();
}

static QString show(const Map& map)
{
    QString out;
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        out += QString("  [%1] = [%2]\n").arg(it.key().toHtmlEscaped(), it.value().toHtmlEscaped());
    return out;
}

// Text with a few random edits made of the dialect's own characters.
static QString damaged(const QString& text, Generator& gen)
{
    static const QStringList bits = {"{", "}", ",", ":", "\"", "\"\"", "\\\"", "//", "\r",
                                     "\n", "\t", " ", "/", "a", "\\", "\r\n", "x : "};
    QString out = text;
    const int edits = 1 + gen.below(4);
    for (int k = 0; k < edits; ++k) {
        // at ranges over 0 to size, so an insert may land at the end. A removal is clamped to the
        // last character and may run past the end, cutting only what is left; an empty text only
        // receives inserts.
        const int at = gen.below(out.size() + 1);
        if (gen.below(2) == 0 && !out.isEmpty())
            out.remove(std::min(at, out.size() - 1), 1 + gen.below(3));
        else
            out.insert(at, bits.at(gen.below(bits.size())));
    }
    return out;
}

// Saving waits for the disk to take the file; on a RAM disk that costs nothing, and the codec does
// the same work either way.
static QString scratchTemplate()
{
    // Without a writable /dev/shm the system temporary directory is used; QTemporaryDir replaces
    // the XXXXXX with random characters.
    const QFileInfo shm(QStringLiteral("/dev/shm"));
    return (shm.isDir() && shm.isWritable() ? QStringLiteral("/dev/shm") : QDir::tempPath()) +
           QStringLiteral("/korvel-json-XXXXXX");
}

static quint32 seedOf()
{
    // Without KORVEL_SEED a fixed seed is used, so unconfigured runs draw the same subtrees; a
    // value that does not parse as a number reads as 0.
    return qEnvironmentVariableIsSet("KORVEL_SEED")
               ? quint32(qEnvironmentVariableIntValue("KORVEL_SEED"))
               : 20261213u;
}

static int iterationsOf()
{
    // A value of 0 or less gives the round trip no subtrees; the comparison test still runs at
    // least one.
    return qEnvironmentVariableIsSet("KORVEL_ROUNDTRIP_ITER")
               ? qEnvironmentVariableIntValue("KORVEL_ROUNDTRIP_ITER")
               : 300;
}

// What the plain codec reads from text, below a node of a store that already holds things.
static Map referenceRead(const QString& text, bool stripped)
{
    // Builds the same surroundings the test uses: a neighbour "keep" and an own value at "into".
    PaMap store("reference");
    PaMapRef root(&store);
    root["keep"] = "k";
    root["into"] = "old own";
    ReferenceJSon json;
    // Text the plain codec cannot parse leaves the store as it was, so the codec under test must
    // also write nothing for such text.
    if (!json.parse(stripped ? referenceStripComments(text) : text))
        return root.toMap();
    // Text that makes a path begin with an empty element is refused whole: it could not be saved
    // as it was read.
    PaMap scratch("scratch");
    // The text is read first into a scratch store at its root with no key, so a path whose first
    // element is empty shows up as a key starting with "/".
    json.toPaMapRef(PaMapRef(&scratch), QString());
    const Map read = PaMapRef(&scratch).toMap();
    for (auto it = read.cbegin(); it != read.cend(); ++it)
        if (it.key().startsWith(QLatin1Char('/')))
            return root.toMap();
    // Only text that passes both checks is read below "into".
    json.toPaMapRef(root["into"], QString());
    return root.toMap();
}

class TestJSonRoundTrip : public QObject
{
    Q_OBJECT

  private slots:
    void sameAsTheWorkMapCodec()
    {
        // One more than the round trip's seed, so the two tests draw different subtrees from the
        // same KORVEL_SEED.
        const quint32 seed = seedOf() + 1;
        const int iterations = std::max(1, iterationsOf() / 3); // the plain codec is slow
        qInfo("against the work-map codec: seed %u, %d subtrees", seed, iterations);
        Generator gen(seed);
        QTemporaryDir dir(scratchTemplate());
        QVERIFY(dir.isValid());
        const QString file = dir.filePath("damaged.json");
        int damagedTexts = 0;
        for (int n = 0; n < iterations; ++n) {
            const Map subtree = gen.subtree();
            PaMap store("source");
            PaMapRef root(&store);
            // "Base/x-1/near" sorts between "Base/x" and its children, and "Base" has its own
            // value; neither may appear in the printed subtree.
            root["Base/x-1/near"] = "neighbour";
            root["Base"] = "parent's own";
            root["Base"]["x"].setMap(subtree);
            const QString context =
                QString("seed %1, subtree %2:\n%3").arg(seed).arg(n).arg(show(subtree));

            QStringList texts;
            for (int style = 0; style <= 3; ++style) {
                JSon json;
                ReferenceJSon reference;
                json.fromPaMapRef(root, "Base/x");
                reference.fromPaMapRef(root, "Base/x");
                // Both outputs start with "kept " to check that printing appends to the string
                // rather than replacing it; mid(5) drops the prefix again.
                QString ours = "kept ";
                QString theirs = "kept ";
                const bool compact = style == 3;
                // Styles 0 to 2 go to print, and style 3 stands for printCompact. The return
                // values must match first, then the texts.
                QCOMPARE(compact ? json.printCompact(ours) : json.print(ours, style),
                         compact ? reference.printCompact(theirs) : reference.print(theirs, style));
                QVERIFY2(ours == theirs, qPrintable(QString("%1style %2:\n%3\n---\n%4")
                                                        .arg(context)
                                                        .arg(style)
                                                        .arg(ours, theirs)));
                texts << ours.mid(5);
            }
            for (const QString& text : qAsConst(texts)) {
                for (int k = 0; k < 3; ++k) {
                    // Each printed text is read once as it is and twice with random damage, so the
                    // two readers must also agree on broken input.
                    const QString input = k == 0 ? text : damaged(text, gen);
                    damagedTexts += k > 0;
                    const QString where = context + "text:\n" + input;
                    QVERIFY2(JSon().tokenize(input) == ReferenceJSon().tokenize(input),
                             qPrintable(where));
                    PaMap store2("ours");
                    PaMapRef ours(&store2);
                    ours["keep"] = "k";
                    ours["into"] = "old own";
                    // Read below a node that has a neighbour and an own value, then compared with
                    // referenceRead's result for the same text.
                    JSon::fromString(ours["into"], input);
                    QVERIFY2(ours.toMap() == referenceRead(input, false), qPrintable(where));

                    QFile f(file);
                    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
                    f.write(input.toLocal8Bit());
                    f.close();
                    PaMap store3("loaded");
                    PaMapRef loaded(&store3);
                    loaded["keep"] = "k";
                    loaded["into"] = "old own";
                    JSon::loadFile(loaded["into"], file);
                    // The file holds the text in the local 8-bit encoding, so the reference reads
                    // the text as it comes back from that encoding. It also reads that text with
                    // comments stripped.
                    const QString read = QString::fromLocal8Bit(input.toLocal8Bit());
                    QVERIFY2(loaded.toMap() == referenceRead(read, true), qPrintable(where));
                }
            }
        }
        qInfo("%d damaged texts read alike", damagedTexts);
    }

    void savedAndLoadedBackIdentical()
    {
        const quint32 seed = seedOf();
        const int iterations = iterationsOf();
        qInfo("round trip: seed %u, %d subtrees (KORVEL_SEED / KORVEL_ROUNDTRIP_ITER to change)",
              seed, iterations);
        Generator gen(seed);
        QTemporaryDir dir(scratchTemplate());
        QVERIFY(dir.isValid());
        const QString file = dir.filePath("subtree.json");
        int entries = 0;
        int deepest = 0;

        for (int n = 0; n < iterations; ++n) {
            const Map subtree = gen.subtree();
            entries += subtree.size();
            for (const QString& k : subtree.keys())
                deepest = std::max(deepest, int(k.count('/')) + 1);

            // The subtree sits at a node with neighbours that must stay out of the file.
            PaMap store("source");
            PaMapRef root(&store);
            root["Base/x-1/near"] = "neighbour";
            root["Base"] = "parent's own";
            PaMapRef node = root["Base"]["x"];
            node.setMap(subtree);
            const QString context =
                QString("seed %1, subtree %2:\n%3").arg(seed).arg(n).arg(show(subtree));
            // The subtree written with setMap reads back exactly, without the neighbour or the
            // parent's own value.
            QVERIFY2(node.toMap() == subtree, qPrintable(context));

            // Only the node is saved; the file is read back into an empty store, where loadFile
            // must return 1.
            JSon::saveFile(file, node);
            PaMap loaded("loaded");
            QVERIFY2(JSon::loadFile(PaMapRef(&loaded), file) == 1, qPrintable(context));
            // On a mismatch the failure message shows what was loaded and the file's text.
            if (PaMapRef(&loaded).toMap() != subtree) {
                QFile f(file);
                f.open(QIODevice::ReadOnly);
                QFAIL(qPrintable(context + "file form gave back:\n" +
                                 show(PaMapRef(&loaded).toMap()) + "file:\n" +
                                 QString::fromUtf8(f.readAll())));
            }

            // Loaded below another node of a store that already holds things.
            PaMap other("other");
            PaMapRef otherRoot(&other);
            otherRoot["keep"] = "k";
            JSon::loadFile(otherRoot["into"]["here"], file);
            Map expected;
            // The expected store prefixes each key with "into/here", and the empty key becomes
            // that node itself.
            for (auto it = subtree.cbegin(); it != subtree.cend(); ++it)
                expected.insert(it.key().isEmpty() ? "into/here" : "into/here/" + it.key(),
                                it.value());
            expected.insert("keep", "k");
            QVERIFY2(otherRoot.toMap() == expected, qPrintable(context));

            // The same subtree must also survive the string forms: style 0, compact, and style 1
            // printed from the store root and path.
            QVERIFY2(entriesOf(JSon::toPaMap(JSon::toString(node))) == subtree,
                     qPrintable(context + "style 0"));
            QVERIFY2(entriesOf(JSon::toPaMap(JSon::toCompactString(node))) == subtree,
                     qPrintable(context + "compact"));
            JSon json;
            json.fromPaMapRef(root, "Base/x");
            QString style1;
            json.print(style1, 1);
            QVERIFY2(entriesOf(JSon::toPaMap(style1)) == subtree, qPrintable(context + "style 1"));
        }
        qInfo("%d entries in all, deepest path %d elements", entries, deepest);
        // Only a chain subtree reaches 20 elements, so this needs at least one chain among the
        // draws; with the default 300 draws that is near certain.
        QVERIFY(deepest >= 20);
    }
};

QTEST_APPLESS_MAIN(TestJSonRoundTrip)
#include "test_json_roundtrip.moc"
