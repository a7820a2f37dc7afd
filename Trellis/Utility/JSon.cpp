#include "JSon.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

const QChar CR(0x0D);
const QChar LF(0x0A);
const QChar TAB(0x09);
const QChar QUOTE(0x22);
const QChar SLASH(0x2F);
const QChar BACKSLASH(0x5C);
const QChar EMPTY_TOKEN_CHARS[2] = {QUOTE, QUOTE};

// An in-memory text beyond this many characters is refused rather than left to fail allocation.
const int MaxTextSize = 1 << 29;

bool isEmptyToken(const QString& text)
{
    return text.size() == 2 && text.at(0) == QUOTE && text.at(1) == QUOTE;
}

// ------------------------------------------------------------------------------ local encoding

bool localIsUtf8()
{
    static const bool utf8 = [] {
        const QByteArray probe("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
        return QString::fromUtf8(probe).toLocal8Bit() == probe;
    }();
    return utf8;
}

// A surrogate half without its partner, which no encoding carries.
bool lonelySurrogate(QStringView text, int i)
{
    const QChar ch = text.at(i);
    if (ch.isHighSurrogate())
        return i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate();
    if (ch.isLowSurrogate())
        return i == 0 || !text.at(i - 1).isHighSurrogate();
    return false;
}

// Whether text survives the local 8-bit encoding and back.
bool encodable(QStringView text)
{
    for (int i = 0; i < text.size(); ++i)
        if (text.at(i).isSurrogate() && lonelySurrogate(text, i))
            return false;
    if (localIsUtf8())
        return true;
    const QString copy = text.toString();
    const QByteArray bytes = copy.toLocal8Bit();
    return QString::fromLocal8Bit(bytes.constData(), bytes.size()) == copy;
}

// Whether the character at i (with its surrogate partner) survives the local encoding.
bool encodableAt(QStringView text, int i)
{
    if (lonelySurrogate(text, i))
        return false;
    const QChar ch = text.at(i);
    if (ch.isHighSurrogate())
        return encodable(text.mid(i, 2));
    if (ch.isLowSurrogate())
        return encodable(text.mid(i - 1, 2));
    return encodable(text.mid(i, 1));
}

// ------------------------------------------------------------------------------------ escaping
//
// The file form has no escapes, so text it cannot carry (a double quote, a CR, "//", control
// characters, characters the local encoding lacks) is written as an escaped string instead: a
// backslash right before the opening quote, and inside it \" \\ \/ \r \n \t \uXXXX. Files of the
// plain form never hold a backslash directly before an opening quote, so they read as before.

enum CharClass : unsigned char {
    Plain = 0,
    EscapeAlways = 1, // a double quote, a control character other than LF and tab
    EscapeInName = 2, // a tab
    QuoteInName = 4,  // white space or a separator
    Slash = 8,        // "//" needs escaping
};

struct CharTable {
    unsigned char bits[128];
    CharTable()
    {
        for (int u = 0; u < 128; ++u) {
            unsigned char b = Plain;
            if (u == '"' || (u < 0x20 && u != 0x0A && u != 0x09))
                b |= EscapeAlways;
            if (u == 0x09)
                b |= EscapeInName;
            if (u <= 0x20 || u == ',' || u == ':' || u == '{' || u == '}')
                b |= QuoteInName;
            if (u == '/')
                b |= Slash;
            bits[u] = b;
        }
    }
};
const CharTable charTable;

enum Form { AsIs, Quoted, Escaped };

// How a value or a name has to be written; one pass over its characters.
Form formOf(QStringView text, bool isName)
{
    const QChar* p = text.data();
    const int n = int(text.size());
    const unsigned char escape = isName ? (EscapeAlways | EscapeInName) : EscapeAlways;
    bool quote = false;
    bool wide = false;
    for (int i = 0; i < n; ++i) {
        const ushort u = p[i].unicode();
        if (u >= 0x80) {
            wide = true;
            continue;
        }
        const unsigned char b = charTable.bits[u];
        if (!b)
            continue;
        if (b & escape)
            return Escaped;
        if ((b & Slash) && i > 0 && p[i - 1] == SLASH)
            return Escaped;
        if (b & QuoteInName)
            quote = true;
    }
    if (wide && !encodable(text))
        return Escaped;
    return isName && quote ? Quoted : AsIs;
}

void appendEscaped(QString& out, QStringView text)
{
    out += BACKSLASH;
    out += QUOTE;
    const bool allEncodable = encodable(text);
    for (int i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        const ushort u = ch.unicode();
        if (ch == BACKSLASH || ch == QUOTE || ch == SLASH) {
            out += BACKSLASH;
            out += ch;
        } else if (u == 0x0D) {
            out += QLatin1String("\\r");
        } else if (u == 0x0A) {
            out += QLatin1String("\\n");
        } else if (u == 0x09) {
            out += QLatin1String("\\t");
        } else if (u < 0x20 || (!allEncodable && u >= 0x80 && !encodableAt(text, i))) {
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        } else {
            out += ch;
        }
    }
    out += QUOTE;
}

void appendValue(QString& out, QStringView text)
{
    if (formOf(text, false) == Escaped) {
        appendEscaped(out, text);
        return;
    }
    out += QUOTE;
    out.append(text.data(), int(text.size()));
    out += QUOTE;
}

// An empty name at the outermost level is the subtree's own value.
bool nameWritten(QStringView name, int level)
{
    return !name.isEmpty() || level > 1;
}

void appendName(QString& out, QStringView name, int level, bool quoted)
{
    if (name.isEmpty()) {
        if (level > 1)
            appendEscaped(out, name);
        else if (quoted)
            out.append(EMPTY_TOKEN_CHARS, 2);
        return;
    }
    const Form form = formOf(name, true);
    if (form == Escaped) {
        appendEscaped(out, name);
    } else if (quoted || form == Quoted) {
        out += QUOTE;
        out.append(name.data(), int(name.size()));
        out += QUOTE;
    } else {
        out.append(name.data(), int(name.size()));
    }
}

// Paths in depth-first order: compared element by element, which is plain comparison with "/"
// ranked below every other character. Plain key order puts "dev-2/…" between "dev" and "dev/…".
bool depthFirstLess(QStringView a, QStringView b)
{
    const int n = int(std::min(a.size(), b.size()));
    for (int i = 0; i < n; ++i) {
        const QChar x = a.at(i);
        const QChar y = b.at(i);
        if (x == y)
            continue;
        if (x == SLASH)
            return true;
        if (y == SLASH)
            return false;
        return x < y;
    }
    return a.size() < b.size();
}

// Removes "//" comments with the white space before them and the line ends after them, each
// replaced by CR LF: the regular expression \s*//[^\n]*\n* applied left to right, in one pass.
QString stripComments(const QString& text)
{
    int from = text.indexOf(QLatin1String("//"));
    if (from < 0)
        return text;
    QString out;
    out.reserve(text.size());
    int copied = 0;
    while (from >= 0) {
        int start = from;
        while (start > copied && text.at(start - 1).isSpace())
            --start;
        int end = text.indexOf(LF, from + 2);
        if (end < 0)
            end = text.size();
        while (end < text.size() && text.at(end) == LF)
            ++end;
        out.append(text.constData() + copied, start - copied);
        out += CR;
        out += LF;
        copied = end;
        from = text.indexOf(QLatin1String("//"), end);
    }
    out.append(text.constData() + copied, text.size() - copied);
    return out;
}

// ----------------------------------------------------------------------------------- tokenizer

// Reads an escaped string whose opening quote is at p[i]; returns the index after it.
template <typename Handler> int escapedString(const QChar* p, int n, int i, Handler& h)
{
    QString value;
    ++i;
    while (i < n) {
        QChar ch = p[i++];
        if (ch == QUOTE)
            break;
        if (ch != BACKSLASH || i >= n) {
            value += ch;
            continue;
        }
        ch = p[i++];
        switch (ch.unicode()) {
        case 'r':
            value += CR;
            break;
        case 'n':
            value += LF;
            break;
        case 't':
            value += TAB;
            break;
        case 'u': {
            bool ok = false;
            const ushort code = QStringView(p + i, std::min(4, n - i)).toUShort(&ok, 16);
            if (ok && i + 4 <= n) {
                value += QChar(code);
                i += 4;
            } else {
                value += ch;
            }
            break;
        }
        default:
            value += ch;
        }
    }
    h.escaped(value);
    return i;
}

// What a character outside quotes does; every character from 0x80 on is token text.
enum Role : unsigned char { Text, Blank, Separator, Quote, Backslash, Open, Close, Colon };

struct RoleTable {
    unsigned char roles[128];
    RoleTable()
    {
        for (int u = 0; u < 128; ++u)
            roles[u] = u <= 0x20 ? Blank : Text;
        roles[int('\n')] = Separator;
        roles[int(',')] = Separator;
        roles[int('"')] = Quote;
        roles[int('\\')] = Backslash;
        roles[int('{')] = Open;
        roles[int('}')] = Close;
        roles[int(':')] = Colon;
    }
};
const RoleTable roleTable;

inline Role roleOf(QChar ch)
{
    const ushort u = ch.unicode();
    return u < 128 ? Role(roleTable.roles[u]) : Text;
}

inline bool isFourSpaces(const QChar* p)
{
    quint64 four;
    std::memcpy(&four, p, sizeof four);
    return four == Q_UINT64_C(0x0020002000200020);
}

// Walks the text once and reports what it finds: runs of token text, escaped strings, ":" and
// separators, braces. Outside quotes a LF or "," ends a token, other white space and controls are
// dropped; inside quotes everything but a CR is text. "" alone is the empty token.
template <typename Handler> void scan(const QString& text, Handler& h)
{
    static const QChar quotes[2] = {QUOTE, QUOTE};
    const QChar* p = text.constData();
    const int n = text.size();
    int i = 0;
    while (i < n) {
        int j = i + 1;
        switch (roleOf(p[i])) {
        case Text:
            while (j < n && roleOf(p[j]) == Text)
                ++j;
            h.chars(p + i, j - i);
            break;
        case Blank:
            // Indentation comes four spaces at a time.
            while (j + 4 <= n && isFourSpaces(p + j))
                j += 4;
            while (j < n && roleOf(p[j]) == Blank)
                ++j;
            break;
        case Separator:
            h.separate();
            break;
        case Open:
        case Close:
            h.brace(p[i] == QLatin1Char('{'));
            break;
        case Colon:
            h.colon();
            break;
        case Backslash:
            if (j < n && p[j] == QUOTE)
                j = escapedString(p, n, j, h);
            else
                h.chars(p + i, 1);
            break;
        case Quote:
            if (j < n && p[j] == QUOTE) {
                h.chars(quotes, 2);
                ++j;
                break;
            }
            // Quoted text up to the closing quote; a CR ends the token and the quote stays open.
            for (;;) {
                int k = j;
                while (k < n && p[k] != QUOTE && p[k] != CR)
                    ++k;
                if (k > j)
                    h.chars(p + j, k - j);
                if (k >= n) {
                    j = n;
                    break;
                }
                j = k + 1;
                if (p[k] == QUOTE)
                    break;
                h.separate();
            }
            break;
        }
        if (h.stopped)
            return;
        i = j;
    }
    h.finish();
}

// Builds the token string of the dialect: CR between tokens, TAB for ":".
struct RawHandler {
    QString raw;
    bool stopped = false;
    void chars(const QChar* p, int n) { raw.append(p, n); }
    void escaped(const QString& value) { raw += value; }
    void colon() { raw += TAB; }
    void separate() { raw += CR; }
    void brace(bool open)
    {
        raw += CR;
        raw += open ? QLatin1Char('{') : QLatin1Char('}');
        raw += CR;
    }
    void finish() {}
};

// Turns the tokens straight into (full path, value) entries. A member is its name d and its text
// c (all after the first ":", further ":" kept as tabs); both stay set after the member, so that
// a following "{" opens an object of that name with c as its own value (the file form).
struct ParseHandler {
    ParseHandler(JSon::Entries& into, const QString& prefix, const QString& node)
        : out(into), path(prefix), base(prefix.size()), nodeKey(node)
    {
    }

    JSon::Entries& out;
    QString path; // the prefix, then the path of the open object
    const int base;
    const QString nodeKey;
    int depth = 0;
    bool stopped = false;
    QString error;

    // The name, while it is one run of the text, is only pointed at; it is copied once it grows
    // from several pieces.
    const QChar* name = nullptr;
    int nameSize = 0;
    QString nameCopy;
    QString c;       // the text being read
    int pending = -1; // where the text of the last member went in out, while it stays set
    bool dEscaped = false;
    bool cEscaped = false;
    int part = 0;
    bool content = false; // a member is being read

    QStringView d() const { return QStringView(name, nameSize); }
    void clearName()
    {
        name = nullptr;
        nameSize = 0;
        dEscaped = false;
    }
    void appendName(const QChar* p, int n)
    {
        if (nameSize == 0 && !dEscaped) {
            name = p;
            nameSize = n;
            return;
        }
        if (name != nameCopy.constData()) {
            nameCopy = QString(name, nameSize);
        }
        nameCopy.append(p, n);
        name = nameCopy.constData();
        nameSize = nameCopy.size();
    }

    void start()
    {
        if (content)
            return;
        content = true;
        part = 0;
        clearName();
        c = QString();
        cEscaped = false;
        pending = -1;
    }

    void chars(const QChar* p, int n)
    {
        start();
        if (part == 0)
            appendName(p, n);
        else if (c.isEmpty())
            c = QString(p, n);
        else
            c.append(p, n);
    }
    void escaped(const QString& value)
    {
        start();
        if (part == 0) {
            // Owned from here on: the escaped text exists only in this string.
            nameCopy = d().toString() + value;
            name = nameCopy.constData();
            nameSize = nameCopy.size();
            dEscaped = true;
        } else {
            c += value;
            cEscaped = true;
        }
    }
    void colon()
    {
        start();
        if (++part > 1)
            c += TAB;
    }
    void separate()
    {
        if (content)
            member();
    }
    void finish() { separate(); }

    bool atBase() const { return path.size() == base; }

    // An empty first element ("{{" nested at the top, a nameless "{" there) cannot be written:
    // an empty name at the outermost level is the subtree's own value, so saving would give a
    // different store. Such text is refused whole. Empty names further down are written escaped.
    bool emptyFirstElement(const QString& key) const
    {
        if (key.size() == nodeKey.size() && key == nodeKey)
            return false;
        return key.size() == base || key.at(base) == SLASH;
    }

    void add(QString key, QString value)
    {
        if (key.size() - base > JSon::MaxPathLength) {
            fail(QStringLiteral("a path is longer than %1 characters").arg(JSon::MaxPathLength));
            return;
        }
        if (emptyFirstElement(key)) {
            fail(QStringLiteral("a path begins with an empty element: \"%1\"").arg(key.mid(base)));
            return;
        }
        out.append(qMakePair(std::move(key), std::move(value)));
    }
    // The member's text goes to out, where it is found again if an object of its name follows.
    void addText(QString key)
    {
        add(std::move(key), std::move(c));
        c = QString();
        pending = out.size() - 1;
    }

    void fail(const QString& why)
    {
        error = why;
        stopped = true;
    }

    static bool isEmptyTokenView(QStringView text)
    {
        return text.size() == 2 && text.at(0) == QUOTE && text.at(1) == QUOTE;
    }

    void member()
    {
        content = false;
        if (!dEscaped && isEmptyTokenView(d()))
            clearName();
        if (!cEscaped && isEmptyToken(c))
            c = QString();
        if (c.isEmpty()) {
            cEscaped = false;
            pending = -1;
            return; // empty members are dropped
        }
        if (!dEscaped && (nameSize == 0 || (nameSize == 1 && name[0] == SLASH))) {
            addText(atBase() ? nodeKey : path); // the value of the open object
            clearName();
            return;
        }
        if (atBase() && nameSize == 0) {
            addText(nodeKey);
            return;
        }
        // One allocation of the exact size.
        const int slash = atBase() ? 0 : 1;
        QString key(path.size() + slash + nameSize, Qt::Uninitialized);
        QChar* k = key.data();
        std::memcpy(k, path.constData(), sizeof(QChar) * size_t(path.size()));
        if (slash)
            k[path.size()] = SLASH;
        std::memcpy(k + path.size() + slash, name, sizeof(QChar) * size_t(nameSize));
        addText(std::move(key));
    }

    void brace(bool open)
    {
        if (content)
            member();
        if (stopped)
            return;
        if (!open) {
            if (depth > 0) {
                --depth;
                int at = path.size() - 1;
                while (at >= base && path.at(at) != SLASH)
                    --at;
                path.truncate(at >= base ? at : base);
            }
            return;
        }
        if (!atBase() || depth > 1)
            path += SLASH;
        if (dEscaped || nameSize > 0) {
            path.append(name, nameSize);
            if (pending >= 0)
                add(atBase() ? nodeKey : path, out.at(pending).second);
        }
        if (++depth > JSon::MaxDepth)
            fail(QStringLiteral("objects are nested deeper than %1 levels").arg(JSon::MaxDepth));
        else if (path.size() - base > JSon::MaxPathLength)
            fail(QStringLiteral("a path is longer than %1 characters").arg(JSon::MaxPathLength));
        clearName();
        c = QString();
        cEscaped = false;
        pending = -1;
    }
};

// ------------------------------------------------------------------------------------- sources

// The entries of one subtree in key order: the node's own value first (relative path empty), then
// every entry below it.
struct MapSource {
    const QString* own = nullptr;
    PaMapRef::Map::const_iterator it;
    PaMapRef::Map::const_iterator end;
    int cut = 0;

    MapSource(const PaMapRef::Map& map, const QString& prefix, const QString& nodeKey)
    {
        if (prefix.isEmpty()) {
            it = map.cbegin();
            end = map.cend();
            return;
        }
        auto found = map.constFind(nodeKey);
        if (found != map.cend())
            own = &found.value();
        // Everything below "a/" lies in ["a/", "a0"): "0" follows "/".
        it = map.lowerBound(prefix);
        end = map.lowerBound(nodeKey + QLatin1Char('0'));
        cut = prefix.size();
    }
    bool empty() const { return !own && it == end; }
    bool next(QStringView& key, const QString*& value)
    {
        if (own) {
            key = QStringView();
            value = own;
            own = nullptr;
            return true;
        }
        if (it == end)
            return false;
        key = QStringView(it.key()).mid(cut);
        value = &it.value();
        ++it;
        return true;
    }
};

struct Item {
    QStringView key;
    const QString* value;
};

struct VectorSource {
    const QVector<Item>& items;
    int at = 0;
    bool next(QStringView& key, const QString*& value)
    {
        if (at >= items.size())
            return false;
        key = items.at(at).key;
        value = items.at(at).value;
        ++at;
        return true;
    }
};

enum WalkResult { Walked, OutOfOrder, TooDeep, TooLong, TooBig };

} // namespace

// ------------------------------------------------------------------------------------- writing

// Writes the members and braces of one text, in any of the styles, into one growing buffer.
class JSon::Sink
{
  public:
    Sink(QString& into, int form) : out(into), start(into.size()), style(form) {}

    void begin()
    {
        out += QLatin1Char('{');
        if (style != 3)
            out += QLatin1String("\r\n");
    }

    // One entry of the subtree: a node (an object follows) or a field, with its own text.
    void entry(int i, bool node, QStringView text, QStringView name)
    {
        if (style == 3) {
            for (int j = 0; j < prev - i; ++j)
                out += QLatin1Char('}');
            if (!node) {
                appendName(out, name, i, false);
                out += QLatin1Char(':');
                appendValue(out, text);
                out += QLatin1Char(',');
            } else if (text.isEmpty()) {
                if (nameWritten(name, i)) {
                    appendName(out, name, i, false);
                    out += QLatin1Char(':');
                }
                out += QLatin1Char('{');
                ++i;
            } else {
                appendName(out, name, i, false);
                out += QLatin1Char(':');
                appendValue(out, text);
                out += QLatin1String(",{");
                ++i;
            }
            prev = i;
            return;
        }
        const bool quoted = style == 0;
        for (int j = 0; j < prev - i; ++j) {
            indent(prev - j - 1);
            out += QLatin1String("},\r\n");
        }
        indent(i);
        if (!node) {
            appendName(out, name, i, quoted);
            out += QLatin1String(" : ");
            appendValue(out, text);
            out += QLatin1Char(',');
        } else if (text.isEmpty()) {
            if (nameWritten(name, i)) {
                appendName(out, name, i, quoted);
                out += QLatin1String(" :\r\n");
                indent(i);
            }
            out += QLatin1Char('{');
            ++i;
        } else if (style == 2) {
            appendName(out, name, i, quoted);
            out += QLatin1String(" : ");
            appendValue(out, text);
            out += QLatin1String(",\r\n");
            indent(i);
            out += QLatin1Char('{');
            ++i;
        } else {
            appendName(out, name, i, quoted);
            out += QLatin1String(" :\r\n");
            indent(i);
            out += QLatin1String("{\r\n");
            ++i;
            indent(i);
            out += quoted ? QLatin1String("\"/\" : ") : QLatin1String("/ : ");
            appendValue(out, text);
            out += QLatin1Char(',');
        }
        out += QLatin1String("\r\n");
        prev = i;
    }

    void end()
    {
        if (style == 3) {
            for (int k = 1; k < prev; ++k)
                out += QLatin1Char('}');
            out += QLatin1Char('}');
            return;
        }
        if (prev > 0) {
            --prev;
            for (int k = 0; k < prev; ++k) {
                indent(prev - k);
                out += QLatin1String("},\r\n");
            }
        }
        out += QLatin1String("}\r\n");
    }

    bool tooBig() const { return out.size() > MaxTextSize; }
    // Drops what was written; the next begin() starts afresh.
    void rollback()
    {
        out.truncate(start);
        prev = 0;
    }

  private:
    void indent(int n)
    {
        static const QString spaces(4 * (JSon::MaxDepth + 1), QLatin1Char(' '));
        out.append(spaces.constData(), 4 * std::max(n, 0));
    }

    QString& out;
    const int start;
    const int style;
    int prev = 0;
};

// Writes the entries of a source in one pass. The work map of nested levels is never built: each
// entry's ancestors that the previous entry did not share are written as nodes right before it,
// and whether an entry is a node (has entries below it) is seen from the entry after it. Entries
// must come in depth-first order; key order is that order unless siblings like "dev" and "dev-2"
// exist, which is noticed on the way (OutOfOrder) so that the caller can sort and walk again.
template <typename Source> bool JSon::walk(Source& entries, Sink& sink)
{
    QStringView prevKey;
    const QString* prevValue = nullptr;
    std::vector<int> prevSlashes; // positions of "/" in prevKey
    std::vector<int> slashes;
    bool have = false;
    QStringView key;
    const QString* value = nullptr;
    for (;;) {
        const bool more = entries.next(key, value);
        int common = 0; // leading path elements shared by both
        int i = 0;      // where the two keys first differ
        if (have) {
            if (more) {
                const int n = int(std::min(prevKey.size(), key.size()));
                const QChar* a = prevKey.data();
                const QChar* b = key.data();
                while (i < n && a[i] == b[i])
                    ++i;
            }
            const bool below = more && i == prevKey.size() && i < key.size() && key.at(i) == SLASH;
            const int depth = int(prevSlashes.size());
            const int from = depth == 0 ? 0 : prevSlashes.back() + 1;
            sink.entry(depth + 1, below, *prevValue, prevKey.mid(from));
            if (sink.tooBig()) {
                error = QStringLiteral("the text would be longer than %1 characters").arg(MaxTextSize);
                walkResult = TooBig;
                return false;
            }
            if (!more)
                return true;
            if (!below && i < prevKey.size() && i < key.size() && key.at(i) == SLASH) {
                walkResult = OutOfOrder;
                return false;
            }
            if (below) {
                common = depth + 1;
            } else {
                while (common < depth && prevSlashes[common] < i)
                    ++common;
            }
        } else if (!more) {
            return true;
        }
        // The shared slashes are the previous key's before i; the rest are found from i on.
        slashes.clear();
        for (size_t k = 0; k < prevSlashes.size() && prevSlashes[k] < i; ++k)
            slashes.push_back(prevSlashes[k]);
        const QChar* b = key.data();
        for (int k = i; k < key.size(); ++k)
            if (b[k] == SLASH)
                slashes.push_back(k);
        const int levels = int(slashes.size());
        if (levels + 1 > MaxDepth) {
            error = QStringLiteral("the subtree is nested deeper than %1 levels").arg(MaxDepth);
            walkResult = TooDeep;
            return false;
        }
        if (key.size() > MaxPathLength) {
            error = QStringLiteral("a path is longer than %1 characters").arg(MaxPathLength);
            walkResult = TooLong;
            return false;
        }
        for (int level = common + 1; level <= levels; ++level) {
            const int from = level == 1 ? 0 : slashes[level - 2] + 1;
            sink.entry(level, true, QStringView(), key.mid(from, slashes[level - 1] - from));
        }
        prevSlashes.swap(slashes);
        prevKey = key;
        prevValue = value;
        have = true;
    }
}

signed char JSon::produce(Sink& sink)
{
    error.clear();
    if (!hasSource) {
        if (parsed.isEmpty())
            return 0;
        // Text that was parsed is written back from its entries.
        PaMapRef::Map map;
        for (const auto& entry : qAsConst(parsed))
            map.insert(entry.first, entry.second);
        source = map;
        sourcePrefix.clear();
        sourceNode.clear();
        hasSource = true;
    }
    MapSource entries(source, sourcePrefix, sourceNode);
    if (entries.empty())
        return 0;
    walkResult = Walked;
    sink.begin();
    bool done = walk(entries, sink);
    if (!done && walkResult == OutOfOrder) {
        sink.rollback();
        QVector<Item> items;
        MapSource again(source, sourcePrefix, sourceNode);
        Item item;
        while (again.next(item.key, item.value))
            items.append(item);
        std::sort(items.begin(), items.end(),
                  [](const Item& a, const Item& b) { return depthFirstLess(a.key, b.key); });
        VectorSource sorted{items};
        walkResult = Walked;
        sink.begin();
        done = walk(sorted, sink);
    }
    if (!done) {
        sink.rollback();
        return 0;
    }
    sink.end();
    return 1;
}

// --------------------------------------------------------------------------------------- JValue

JValue::JValue(int level, char kind, const QString& text) : m_kind(kind), m_text(text)
{
    setLevel(level);
}

JValue::JValue(const QString& encoded)
{
    // Level character, "/", kind, "/", text. Anything else leaves the value as it was.
    if (encoded.size() >= 4 && encoded.at(1) == SLASH && encoded.at(3) == SLASH &&
        encoded.at(2).unicode() < 0x80) {
        m_level = encoded.at(0);
        m_kind = char(encoded.at(2).unicode());
        m_text = encoded.mid(4);
    }
}

JValue::~JValue() = default;

QString JValue::encode() const
{
    QString out;
    out.reserve(m_text.size() + 4);
    out += m_level;
    out += SLASH;
    out += QLatin1Char(m_kind);
    out += SLASH;
    out += m_text;
    return out;
}

// ----------------------------------------------------------------------------------------- JMap

JMap::JMap(const QString& name) : PaMap(name) {}

JMap::~JMap() = default;

// ----------------------------------------------------------------------------------------- JSon

JSon::JSon() = default;

JSon::~JSon() = default;

namespace
{

// Where the entries read below a reference go: their paths start with prefix, and the subtree's
// own value goes to the node itself.
QString nodeKeyOf(const QString& prefix)
{
    return prefix.isEmpty() ? prefix : prefix.left(prefix.size() - 1);
}

QString readText(const QString& fileName, QString* error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return QString();
    }
    const QByteArray bytes = file.readAll();
    file.close();
    // With the size, so that a NUL byte does not end the text.
    return QString::fromLocal8Bit(bytes.constData(), bytes.size());
}

} // namespace

signed char JSon::loadFile(PaMapRef ref, const QString& fileName, QString* error)
{
    QString why;
    const QString text = readText(fileName, &why);
    if (text.isEmpty()) {
        if (error)
            *error = why;
        return 0;
    }
    JSon json;
    const QString prefix = ref.prePath();
    if (!json.parseEntries(stripComments(text), prefix, nodeKeyOf(prefix))) {
        if (error)
            *error = json.error;
        return 0;
    }
    ref.setEntries(std::move(json.parsed));
    if (error)
        error->clear();
    return 1;
}

signed char JSon::saveFile(const QString& fileName, PaMapRef ref, QString* error)
{
    JSon json;
    json.fromPaMapRef(ref, QString());
    const signed char written = json.writeFile(fileName, 2);
    // An empty subtree leaves an empty file: written, with nothing in it.
    const bool ok = written || json.error.isEmpty();
    if (error)
        *error = json.error;
    return ok ? 1 : 0;
}

QString JSon::toString(PaMapRef ref)
{
    JSon json;
    json.fromPaMapRef(ref, QString());
    QString text;
    json.print(text, 0);
    return text;
}

QString JSon::toCompactString(PaMapRef ref)
{
    JSon json;
    json.fromPaMapRef(ref, QString());
    QString text;
    json.printCompact(text);
    return text;
}

PaMap JSon::toPaMap(const QString& text)
{
    PaMap store{QString("")};
    JSon json;
    if (json.parseEntries(text, QString(), QString()))
        PaMapRef(&store).setEntries(std::move(json.parsed));
    return store;
}

void JSon::fromString(PaMapRef ref, const QString& text)
{
    JSon json;
    const QString prefix = ref.prePath();
    if (json.parseEntries(text, prefix, nodeKeyOf(prefix)))
        ref.setEntries(std::move(json.parsed));
}

signed char JSon::readFile(const QString& fileName)
{
    error.clear();
    const QString text = readText(fileName, &error);
    if (text.isEmpty())
        return 0;
    return parse(stripComments(text));
}

signed char JSon::writeFile(const QString& fileName, int style)
{
    QString text;
    const signed char produced = style == 3 ? printCompact(text) : print(text, style);
    if (!produced && !error.isEmpty())
        return 0; // refused: the file stays as it was
    // Written beside the file and renamed over it, so that a failed write leaves the old file.
    QSaveFile file(fileName);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly)) {
        if (!QDir().mkpath(QFileInfo(fileName).absolutePath()) ||
            !file.open(QIODevice::WriteOnly)) {
            error = file.errorString();
            return 0;
        }
    }
    const QByteArray bytes = text.toLocal8Bit();
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        error = file.errorString();
        return 0;
    }
    return produced;
}

QString JSon::tokenize(const QString& text)
{
    RawHandler raw;
    scan(text, raw);
    return raw.raw;
}

bool JSon::parseEntries(const QString& text, const QString& prefix, const QString& nodeKey)
{
    error.clear();
    hasSource = false;
    source = PaMapRef::Map();
    parsed.clear();
    parsed.reserve(text.size() / 32);
    ParseHandler handler(parsed, prefix, nodeKey);
    scan(text, handler);
    if (handler.stopped) {
        parsed.clear();
        error = handler.error;
        return false;
    }
    return true;
}

signed char JSon::parse(const QString& text)
{
    if (text.isEmpty())
        return 0;
    return parseEntries(text, QString(), QString()) ? 1 : 0;
}

signed char JSon::print(QString& out, int style)
{
    Sink sink(out, style == 3 ? 1 : style); // 3 is compact only through writeFile
    return produce(sink);
}

signed char JSon::printCompact(QString& out)
{
    Sink sink(out, 3);
    return produce(sink);
}

void JSon::fromPaMapRef(PaMapRef ref, const QString& key)
{
    parsed.clear();
    source = ref.snapshot();
    sourcePrefix = ref.prePath(key);
    sourceNode = nodeKeyOf(sourcePrefix);
    hasSource = true;
}

void JSon::toPaMapRef(PaMapRef ref, const QString& prefix)
{
    QString base = ref.prePath(prefix);
    const QString node = nodeKeyOf(base);
    Entries entries;
    if (hasSource) {
        MapSource walk(source, sourcePrefix, sourceNode);
        QStringView key;
        const QString* value = nullptr;
        while (walk.next(key, value))
            entries.append(qMakePair(key.isEmpty() ? node : base + key.toString(), *value));
    } else {
        entries.reserve(parsed.size());
        for (const auto& entry : qAsConst(parsed))
            entries.append(qMakePair(entry.first.isEmpty() ? node : base + entry.first, entry.second));
    }
    ref.setEntries(std::move(entries));
}
