// JSon.h offers: JSon (the store's JSON dialect: loadFile/saveFile, toString/toCompactString,
// toPaMap/fromString), JValue and JMap (a work map of encoded levels and kinds; the codec itself
// writes and reads without one). Includes PaMap.h.
#ifndef TRELLIS_JSON_H
#define TRELLIS_JSON_H

#include "PaMap.h"

#include <QPair>
#include <QString>
#include <QVector>

// One work-map entry: nesting level, kind ('F' a field, 'D' a node) and text, encoded as
// level character, "/", kind, "/", text.
class JValue
{
  public:
    JValue(int level, char kind, const QString& text);
    explicit JValue(const QString& encoded = QString());
    virtual ~JValue();

    QString encode() const;
    char kind() const { return m_kind; }
    int level() const { return m_level.unicode() - '0'; }
    QString text() const { return m_text; }
    void setKind(char kind) { m_kind = kind; }
    void setLevel(int level) { m_level = QChar(ushort('0' + level)); }

  private:
    char m_kind = 0;
    QString m_text;
    QChar m_level = QLatin1Char('0');
};

// The codec's private store: relative path -> encoded JValue.
class JMap : public PaMap
{
  public:
    explicit JMap(const QString& name = QString());
    virtual ~JMap();
};

// Converts a store subtree to text and back. An instance serves one conversion.
//
// Both directions are bounded: text nested deeper than MaxDepth objects, or naming a path longer
// than MaxPathLength characters, is refused with an error and the store is left untouched; a
// subtree beyond either limit is refused the same way when written, so that whatever is written
// can be read back. This keeps reading and writing linear in the size of the text.
class JSon
{
  public:
    enum { MaxDepth = 256, MaxPathLength = 4096 };

    JSon();
    virtual ~JSon();
    JSon(const JSon&) = delete;
    JSon& operator=(const JSon&) = delete;

    // 1 if the file was read; 0 if it cannot be opened, is empty or is refused (error tells
    // which, except for an empty file). Merges into the subtree; on 0 the store is untouched.
    static signed char loadFile(PaMapRef ref, const QString& fileName, QString* error = nullptr);
    // Writes the subtree in the file form (style 2); an empty subtree leaves an empty file.
    // 1 if the file was written; 0 (with the reason in error) if not, the old file then intact.
    static signed char saveFile(const QString& fileName, PaMapRef ref, QString* error = nullptr);
    static QString toString(PaMapRef ref);        // style 0; empty also when refused
    static QString toCompactString(PaMapRef ref); // style 3, one line
    static PaMap toPaMap(const QString& text);
    static void fromString(PaMapRef ref, const QString& text);

    signed char readFile(const QString& fileName);
    // Style 3 is the compact form; 0, 1 and 2 are indented. 0 when nothing was written.
    signed char writeFile(const QString& fileName, int style);
    // 0 for empty text and for text that is refused.
    signed char parse(const QString& text);
    QString tokenize(const QString& text);
    signed char print(QString& out, int style);
    signed char printCompact(QString& out);
    void fromPaMapRef(PaMapRef ref, const QString& key);
    void toPaMapRef(PaMapRef ref, const QString& prefix);

    // Why the last readFile, writeFile, parse, print or printCompact failed; empty if it did not
    // fail or there was merely nothing to do.
    QString errorString() const { return error; }

    typedef QVector<QPair<QString, QString>> Entries;

  private:
    class Sink;
    template <typename Source> bool walk(Source& entries, Sink& sink);
    signed char produce(Sink& sink);
    bool parseEntries(const QString& text, const QString& prefix, const QString& nodeKey);

    // Text to write: the subtree below prefix in a snapshot of the store (the node's own value
    // under nodeKey), or, after parse, the entries read.
    PaMapRef::Map source;
    QString sourcePrefix;
    QString sourceNode;
    bool hasSource = false;
    // Read entries in text order: full path -> value (relative paths after parse()).
    Entries parsed;
    QString error;
    int walkResult = 0;
};

#endif
