// JSon.h offers: JSon (the store's JSON dialect: loadFile/saveFile, toString/toCompactString,
// toPaMap/fromString), JValue and JMap (its work map). Includes PaMap.h.
#ifndef TRELLIS_JSON_H
#define TRELLIS_JSON_H

#include "PaMap.h"

#include <QString>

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
class JSon
{
  public:
    JSon();
    virtual ~JSon();
    JSon(const JSon&) = delete;
    JSon& operator=(const JSon&) = delete;

    // 1 if the file was read; 0 if it cannot be opened or is empty. Merges into the subtree.
    static signed char loadFile(PaMapRef ref, const QString& fileName);
    // Writes the subtree in the file form (style 2).
    static void saveFile(const QString& fileName, PaMapRef ref);
    static QString toString(PaMapRef ref);        // style 0
    static QString toCompactString(PaMapRef ref); // style 3, one line
    static PaMap toPaMap(const QString& text);
    static void fromString(PaMapRef ref, const QString& text);

    signed char readFile(const QString& fileName);
    // Style 3 is the compact form; 0, 1 and 2 are indented. 0 when nothing was written.
    signed char writeFile(const QString& fileName, int style);
    signed char parse(const QString& text);
    QString tokenize(const QString& text);
    signed char print(QString& out, int style);
    signed char printCompact(QString& out);
    void fromPaMapRef(PaMapRef ref, const QString& key);
    void toPaMapRef(PaMapRef ref, const QString& prefix);

  private:
    const QString& indent(int n);

    JMap work;
    QString indentBuffer;
};

#endif
