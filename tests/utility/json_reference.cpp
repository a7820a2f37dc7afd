// The first form of the codec, kept to check the current one against: it builds the work map of
// encoded levels and kinds and writes and reads through it, slowly but plainly.
#include "json_reference.h"

#include <QVector>

#include <algorithm>

namespace
{

// Named characters for the scanner and the writers. CRLF ends each line print writes and replaces
// each comment stripComments removes. EMPTY_TOKEN is two double quotes, a quoted empty name.
const QChar CR(0x0D);
const QChar LF(0x0A);
const QChar TAB(0x09);
const QChar QUOTE(0x22);
const QChar SLASH(0x2F);
const QChar BACKSLASH(0x5C);
const QString CRLF = QStringLiteral("\r\n");
const QString EMPTY_TOKEN = QStringLiteral("\"\"");

// ------------------------------------------------------------------------------------ escaping
//
// The file form has no escapes, so text it cannot carry (a double quote, a CR, "//", control
// characters, characters the local encoding lacks) is written as an escaped string instead: a
// backslash right before the opening quote, and inside it \" \\ \/ \r \n \t \uXXXX. Files of the
// plain form never hold a backslash directly before an opening quote, so they read as before.

// A surrogate half without its partner, which no encoding carries.
bool lonelySurrogate(const QString& text, int i)
{
    // A high half at the end of the text, or followed by something else such as "A", is lonely. A
    // low half counts as paired only when a high half stands directly before it.
    const QChar ch = text.at(i);
    if (ch.isHighSurrogate())
        return i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate();
    if (ch.isLowSurrogate())
        return i == 0 || !text.at(i - 1).isHighSurrogate();
    return false;
}

struct LocalCodec {
    // Text counts as encodable when converting it to the local 8-bit encoding and back gives the
    // same text.
    bool canEncode(const QString& text) const
    {
        const QByteArray bytes = text.toLocal8Bit();
        return QString::fromLocal8Bit(bytes.constData(), bytes.size()) == text;
    }
    bool canEncode(QChar ch) const { return canEncode(QString(ch)); }
};
typedef LocalCodec LocalCodecRef;

// Pure ASCII text is accepted without asking the codec. Other text fails at its first lonely
// surrogate and is otherwise round-tripped as a whole.
bool encodable(const QString& text, const LocalCodecRef* codec)
{
    bool ascii = true;
    for (int i = 0; i < text.size(); ++i) {
        if (text.at(i).unicode() < 0x80)
            continue;
        ascii = false;
        if (lonelySurrogate(text, i))
            return false;
    }
    return ascii || codec->canEncode(text);
}

// Whether the character at i (with its surrogate partner) survives the local encoding.
bool encodableAt(const QString& text, int i, const LocalCodecRef* codec)
{
    if (lonelySurrogate(text, i))
        return false;
    const QChar ch = text.at(i);
    // A surrogate is tested together with its partner as one character. For a high half at i the
    // pair starts at i; for a low half it starts at i - 1.
    if (ch.isHighSurrogate())
        return codec->canEncode(text.mid(i, 2));
    if (ch.isLowSurrogate())
        return codec->canEncode(text.mid(i - 1, 2));
    return codec->canEncode(ch);
}

bool needsEscape(const QString& text, const LocalCodecRef* codec, bool isName)
{
    for (QChar ch : text) {
        const ushort u = ch.unicode();
        // A double quote, a control character other than LF and TAB, or a TAB in a name forces the
        // escaped form.
        if (ch == QUOTE || (u < 0x20 && u != 0x0A && u != 0x09) || (isName && u == 0x09))
            return true;
    }
    // "//" has to be escaped because stripComments would cut the text there.
    return text.contains(QLatin1String("//")) || !encodable(text, codec);
}

// Quotes are needed for any character the tokenizer treats specially outside quotes. These are
// space and control characters, which it skips or splits at, plus the comma, colon and braces.
bool needsQuotes(const QString& name)
{
    for (QChar ch : name) {
        if (ch.unicode() <= 0x20 || ch == QLatin1Char(',') || ch == QLatin1Char(':') ||
            ch == QLatin1Char('{') || ch == QLatin1Char('}'))
            return true;
    }
    return false;
}

// Every slash becomes "\/", so no "//" is left for stripComments to take as a comment.
QString escaped(const QString& text, const LocalCodecRef* codec)
{
    QString out;
    out.reserve(text.size() + 8);
    out += BACKSLASH;
    out += QUOTE;
    const bool allEncodable = encodable(text, codec);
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
        } else if (u < 0x20 || (!allEncodable && u >= 0x80 && !encodableAt(text, i, codec))) {
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        } else {
            out += ch;
        }
    }
    out += QUOTE;
    return out;
}

QString valueText(const QString& text, const LocalCodecRef* codec)
{
    if (needsEscape(text, codec, false))
        return escaped(text, codec);
    return QUOTE + text + QUOTE;
}

// How a member name is written. An empty name at the outermost level is the subtree's own value.
QString nameText(const QString& name, int level, bool quoted, const LocalCodecRef* codec)
{
    if (name.isEmpty()) {
        if (level <= 1)
            return quoted ? EMPTY_TOKEN : QString();
        // A deeper empty name is written as the escaped empty string, a backslash and two quotes.
        // The tokenizer marks that text escaped, so isEmptyPart does not take it for the object's
        // own value.
        return escaped(name, codec);
    }
    if (needsEscape(name, codec, true))
        return escaped(name, codec);
    if (quoted || needsQuotes(name))
        return QUOTE + name + QUOTE;
    return name;
}

// Mirrors nameText: an empty name at level 0 or 1 is the only one left out.
bool nameWritten(const QString& name, int level)
{
    return !name.isEmpty() || level > 1;
}

// "a/b/c" gives "c". A key without a slash is returned whole, since lastIndexOf gives -1.
QString lastElement(const QString& key)
{
    return key.mid(key.lastIndexOf(SLASH) + 1);
}

// Paths in depth-first order: compared element by element, which is plain comparison with "/"
// ranked below every other character. Plain key order puts "dev-2/…" between "dev" and "dev/…".
bool depthFirstLess(const QString& a, const QString& b)
{
    // Example: "dev/x" and "dev-2" first differ at index 3, where the slash wins, so "dev/x" sorts
    // first. When one is a prefix of the other the shorter sorts first, so "dev" precedes "dev/x".
    const int n = std::min(a.size(), b.size());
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
    // Example: "a  // x\n\nb" becomes "a\r\nb"; the two spaces before the comment and both line
    // ends after it are dropped. The walk back over white space stops at text already copied. A
    // "//" inside quotes is removed too, which is why the writer escapes it.
    QString out;
    out.reserve(text.size());
    int copied = 0;
    int from = 0;
    for (;;) {
        const int at = text.indexOf(QLatin1String("//"), from);
        if (at < 0)
            break;
        int start = at;
        while (start > copied && text.at(start - 1).isSpace())
            --start;
        // A comment without a following LF runs to the end of the text.
        int end = text.indexOf(LF, at + 2);
        if (end < 0)
            end = text.size();
        while (end < text.size() && text.at(end) == LF)
            ++end;
        out += text.mid(copied, start - copied);
        out += CRLF;
        copied = end;
        from = end;
    }
    out += text.mid(copied);
    return out;
}

// ----------------------------------------------------------------------------------- tokenizer

struct Part {
    QString text;
    bool escaped = false; // holds text of an escaped string: never the empty token or "/"
};

struct Token {
    enum Type { Open, Close, Member } type;
    QVector<Part> parts; // Member: the texts between ":" separators
};

// One walk over the text gives both the token string of the dialect (CR between tokens, TAB for
// ":") and the tokens themselves, which keep escaped text apart from separators.
class Tokenizer
{
  public:
    // Starts with one empty part for the first member and flushes at the end, so a last member
    // without a trailing separator is kept.
    explicit Tokenizer(const QString& text)
    {
        parts.append(Part());
        run(text);
        flush();
    }

    QVector<Token> tokens;
    // The token string of the dialect, which tokenize returns.
    QString raw;

  private:
    // Parts of the member being read; each colon starts a new one.
    QVector<Part> parts;
    // Whether anything, even a bare colon, was read since the last separator. A separator with
    // nothing before it adds no token.
    bool content = false;

    void flush()
    {
        if (content)
            tokens.append(Token{Token::Member, parts});
        parts.clear();
        parts.append(Part());
        content = false;
    }
    void separate()
    {
        raw += CR;
        flush();
    }
    void add(QChar ch)
    {
        parts.last().text += ch;
        raw += ch;
        content = true;
    }
    void colon()
    {
        parts.append(Part());
        raw += TAB;
        content = true;
    }
    // The pending member is flushed before the brace. In "x : {" the member x therefore precedes
    // the Open token, and parse takes it as the object's name.
    void brace(Token::Type type, QChar ch)
    {
        raw += CR;
        raw += ch;
        raw += CR;
        flush();
        tokens.append(Token{type, {}});
    }

    // Reads an escaped string whose opening quote is at text[i]; returns the index after it.
    int escapedString(const QString& text, int i)
    {
        QString value;
        ++i;
        while (i < text.size()) {
            QChar ch = text.at(i++);
            if (ch == QUOTE)
                break;
            if (ch != BACKSLASH || i >= text.size()) {
                value += ch;
                continue;
            }
            ch = text.at(i++);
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
                const ushort code = text.mid(i, 4).toUShort(&ok, 16);
                if (ok && i + 4 <= text.size()) {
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
        // The decoded text joins the current part, which is then marked escaped, so parse never
        // takes it for the empty token or "/".
        parts.last().text += value;
        parts.last().escaped = true;
        raw += value;
        content = true;
        return i;
    }

    void run(const QString& text)
    {
        bool inQuotes = false;
        const int n = text.size();
        for (int i = 0; i < n; ++i) {
            const QChar ch = text.at(i);
            if (ch == QUOTE) {
                inQuotes = !inQuotes;
                // Apart from this case the quote characters themselves are never added. A quote
                // directly after an opening quote keeps both as the two characters of EMPTY_TOKEN
                // and ends the quoting, so isEmptyPart later treats them as empty.
                if (inQuotes && i + 1 < n && text.at(i + 1) == QUOTE) {
                    ++i;
                    inQuotes = false;
                    add(QUOTE);
                    add(QUOTE);
                }
                continue;
            }
            if (inQuotes) {
                if (ch == CR)
                    separate(); // a CR ends a token even inside quotes
                else
                    add(ch);
                continue;
            }
            // i is set one before the index after the closing quote, because the loop increments
            // it.
            if (ch == BACKSLASH && i + 1 < n && text.at(i + 1) == QUOTE) {
                i = escapedString(text, i + 1) - 1;
                continue;
            }
            // LF and comma end a member. Outside quotes, all other characters up to space, CR and
            // TAB among them, are ignored.
            if (ch == LF || ch == QLatin1Char(','))
                separate();
            else if (ch.unicode() <= 0x20)
                continue;
            else if (ch == QLatin1Char('{'))
                brace(Token::Open, ch);
            else if (ch == QLatin1Char('}'))
                brace(Token::Close, ch);
            else if (ch == QLatin1Char(':'))
                colon();
            else
                add(ch);
        }
    }
};

// Unescaped empty text or the two-quote token count as empty; escaped text never does.
bool isEmptyPart(const Part& part)
{
    return !part.escaped && (part.text.isEmpty() || part.text == EMPTY_TOKEN);
}

} // namespace

// ----------------------------------------------------------------------------------------- JSon

QString referenceStripComments(const QString& text) { return stripComments(text); }

QString ReferenceJSon::tokenize(const QString& text)
{
    return Tokenizer(text).raw;
}

// Empty text returns 0 and leaves work untouched; any other text clears work and returns 1.
// Example: "{ a : { b : "1" } }" gives Open, Member a, Open, Member b:1, Close, Close. The empty
// value drops member a but d keeps "a", so the second Open records "a" as a level-1 object without
// a value. b then becomes "a/b" at level 2 with "1".
signed char ReferenceJSon::parse(const QString& text)
{
    if (text.isEmpty())
        return 0;
    PaMapRef workRef(&work);
    workRef.removeAll();

    const Tokenizer tokenizer(text);
    PaMapRef::Map out;
    // e is the path of the current object and depth the number of open braces. d and c are the
    // last member's name and value, which a following Open uses.
    QString e;
    int depth = 0;
    Part d;
    Part c;
    for (const Token& token : tokenizer.tokens) {
        switch (token.type) {
        case Token::Open:
            // The outermost object adds no slash, so top-level paths start without one.
            if (!e.isEmpty() || depth > 1)
                e += SLASH;
            if (!isEmptyPart(d)) {
                e += d.text;
                // An object without a value of its own no longer drops an earlier value there.
                if (!c.text.isEmpty() || !out.contains(e))
                    out.insert(e, JValue(depth, 'D', c.text).encode());
            }
            ++depth;
            d = Part();
            c = Part();
            break;
        case Token::Close:
            if (depth > 0) {
                --depth;
                const int slash = e.lastIndexOf(SLASH);
                // A stray Close at depth 0 is ignored.
                e = slash < 0 ? QString() : e.left(slash);
            }
            break;
        case Token::Member: {
            d = token.parts.first();
            c = Part();
            // Further colons survive as TABs in the value: "a : b : c" gives name "a" and value
            // "b", TAB, "c".
            for (int i = 1; i < token.parts.size(); ++i) {
                if (i > 1)
                    c.text += TAB;
                c.text += token.parts.at(i).text;
                c.escaped = c.escaped || token.parts.at(i).escaped;
            }
            if (isEmptyPart(d))
                d = Part();
            if (isEmptyPart(c))
                c = Part();
            if (c.text.isEmpty())
                break; // empty members are dropped
            // A member with an empty name or an unescaped "/" holds the enclosing object's own
            // value. It is stored at the object's path as kind D, the form print writes for such
            // values.
            if (isEmptyPart(d) || (!d.escaped && d.text == QLatin1String("/"))) {
                out.insert(e, JValue(depth, 'D', c.text).encode());
                d = Part();
            } else {
                // At top level the key is the name alone.
                const QString key = e.isEmpty() ? d.text : e + SLASH + d.text;
                out.insert(key, JValue(depth, 'F', c.text).encode());
            }
            break;
        }
        }
    }
    workRef.setMap(out);
    return 1;
}

// Four spaces per level, none for negative levels. The result refers to one shared buffer that
// every call overwrites, so it must be appended before the next call.
const QString& ReferenceJSon::indent(int n)
{
    indentBuffer.fill(QLatin1Char(' '), 4 * std::max(n, 0));
    return indentBuffer;
}

// Returns 0 and writes nothing for an empty work map. Style 0 quotes every name. Style 2 writes an
// object's own value in front of its brace; other styles write it as a "/" member inside the
// object.
signed char ReferenceJSon::print(QString& out, int style)
{
    const PaMapRef::Map entries = PaMapRef(&work).toMap();
    if (entries.isEmpty())
        return 0;
    QStringList keys = entries.keys();
    // Map keys come in plain order; sorting them depth-first makes every child follow its parent
    // directly.
    if (!std::is_sorted(keys.cbegin(), keys.cend(), depthFirstLess))
        std::sort(keys.begin(), keys.end(), depthFirstLess);
    const LocalCodec localCodec;
    const LocalCodecRef* codec = &localCodec;
    const bool quoted = style == 0;

    QString text = QStringLiteral("{") + CRLF;
    int prev = 0;
    for (const QString& key : qAsConst(keys)) {
        const JValue value(entries.value(key));
        int i = value.level();
        // One "}," line per level left: going from level 3 to level 1 writes them at indents 2 and
        // 1.
        for (int j = 0; j < prev - i; ++j)
            text += indent(prev - j - 1) + QStringLiteral("},") + CRLF;
        text += indent(i);
        const QString raw = lastElement(key);
        const QString name = nameText(raw, i, quoted, codec);
        if (value.kind() == 'F') {
            text +=
                name + QStringLiteral(" : ") + valueText(value.text(), codec) + QLatin1Char(',');
        } else if (value.kind() == 'D' && value.text().isEmpty()) {
            // The outermost node of an unnamed subtree opens its brace without a name.
            if (nameWritten(raw, i))
                text += name + QStringLiteral(" :") + CRLF + indent(i);
            text += QLatin1Char('{');
            ++i;
        } else if (value.kind() == 'D' && style == 2) {
            text += name + QStringLiteral(" : ") + valueText(value.text(), codec) +
                    QLatin1Char(',') + CRLF + indent(i) + QLatin1Char('{');
            ++i;
        } else if (value.kind() == 'D') {
            text += name + QStringLiteral(" :") + CRLF + indent(i) + QLatin1Char('{') + CRLF;
            ++i;
            text += indent(i);
            text += quoted ? QStringLiteral("\"/\" : ") : QStringLiteral("/ : ");
            text += valueText(value.text(), codec) + QLatin1Char(',');
        } else {
            text += QLatin1Char(',');
        }
        text += CRLF;
        prev = i;
    }
    // Closes every open level except the outermost, which the final "}" closes. With prev 3, lines
    // at indents 2 and 1 follow.
    if (prev > 0) {
        --prev;
        for (int k = 0; k < prev; ++k)
            text += indent(prev - k) + QStringLiteral("},") + CRLF;
    }
    text += QStringLiteral("}") + CRLF;
    out += text;
    return 1;
}

// The same walk as print, on one line with names quoted only where needed. An object's own value
// is written in front of its brace, as in style 2.
signed char ReferenceJSon::printCompact(QString& out)
{
    const PaMapRef::Map entries = PaMapRef(&work).toMap();
    if (entries.isEmpty())
        return 0;
    QStringList keys = entries.keys();
    if (!std::is_sorted(keys.cbegin(), keys.cend(), depthFirstLess))
        std::sort(keys.begin(), keys.end(), depthFirstLess);
    const LocalCodec localCodec;
    const LocalCodecRef* codec = &localCodec;

    QString text = QStringLiteral("{");
    int prev = 0;
    for (const QString& key : qAsConst(keys)) {
        const JValue value(entries.value(key));
        int i = value.level();
        for (int j = 0; j < prev - i; ++j)
            text += QLatin1Char('}');
        const QString raw = lastElement(key);
        const QString name = nameText(raw, i, false, codec);
        if (value.kind() == 'F') {
            text += name + QLatin1Char(':') + valueText(value.text(), codec) + QLatin1Char(',');
        } else if (value.kind() == 'D' && value.text().isEmpty()) {
            if (nameWritten(raw, i))
                text += name + QLatin1Char(':');
            text += QLatin1Char('{');
            ++i;
        } else if (value.kind() == 'D') {
            text += name + QLatin1Char(':') + valueText(value.text(), codec) + QStringLiteral(",{");
            ++i;
        } else {
            text += QLatin1Char(',');
        }
        prev = i;
    }
    // prev - 1 braces here and the last one below, so level 3 gives "}}" and then "}".
    for (int k = 1; k < prev; ++k)
        text += QLatin1Char('}');
    text += QLatin1Char('}');
    out += text;
    return 1;
}

// Copies the subtree under key into work as values numbered by level, "a/b" being level 2. If the
// subtree is empty, work keeps its earlier contents.
void ReferenceJSon::fromPaMapRef(PaMapRef ref, const QString& key)
{
    PaMap subtree{QString("")};
    ref.getMap(key, subtree);
    const PaMapRef::Map values = PaMapRef(&subtree).toMap();
    PaMapRef workRef(&work);
    if (values.isEmpty())
        return;

    PaMapRef::Map out;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        QString k = it.key();
        int level = k.count(SLASH) + 1;
        out.insert(k, JValue(level, 'F', it.value()).encode());
        // Every ancestor becomes a node; one with a value of its own keeps it.
        while (level > 1) {
            --level;
            // Example: "a/b/c" adds "a/b" at level 2 and "a" at level 1 as objects without values.
            // An ancestor already stored as a value, such as "a" coming before "a/b" in key order,
            // becomes an object and keeps its text.
            k.truncate(k.lastIndexOf(SLASH));
            auto found = out.find(k);
            if (found == out.end()) {
                out.insert(k, JValue(level, 'D', QString()).encode());
            } else {
                JValue ancestor(found.value());
                if (ancestor.kind() == 'F') {
                    ancestor.setKind('D');
                    found.value() = ancestor.encode();
                }
            }
        }
    }
    workRef.setMap(out);
}

// Writes every entry that has text under prefix; objects without a value of their own are skipped.
// With prefix "cfg", "a/b" goes to "cfg/a/b" and the empty key to "cfg".
void ReferenceJSon::toPaMapRef(PaMapRef ref, const QString& prefix)
{
    QString base = prefix;
    // A trailing slash is added only when missing, and an empty prefix writes keys as they are.
    if (!base.isEmpty() && !base.endsWith(SLASH))
        base += SLASH;
    const PaMapRef::Map entries = PaMapRef(&work).toMap();
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        const JValue value(it.value());
        if (value.text().isEmpty())
            continue;
        // The subtree's own value goes to the prefix node itself, not to "prefix/".
        const QString key =
            it.key().isEmpty() && !base.isEmpty() ? base.left(base.size() - 1) : base + it.key();
        ref.set(key, value.text());
    }
}
