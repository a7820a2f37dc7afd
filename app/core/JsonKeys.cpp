#include "JsonKeys.h"

#include <QSet>
#include <QVector>

namespace
{

struct Frame {
    bool object = false;
    bool expectKey = false; // in an object: the next string is a key
    int index = 0;          // in an array: the element now being read
    QString key;            // in an object: the key whose value is being read
    QSet<QString> keys;
};

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes the string whose opening quote is at *pos and leaves *pos on its closing quote.
// False when the text ends first or holds a malformed \u escape.
bool readString(const QByteArray& text, int* pos, QString* out)
{
    out->clear();
    int run = *pos + 1; // start of the bytes not yet decoded
    for (int i = run; i < text.size(); ++i) {
        const char c = text.at(i);
        if (c == '"') {
            out->append(QString::fromUtf8(text.constData() + run, i - run));
            *pos = i;
            return true;
        }
        if (c != '\\')
            continue;
        out->append(QString::fromUtf8(text.constData() + run, i - run));
        if (++i >= text.size())
            return false;
        switch (text.at(i)) {
        case '"':
        case '\\':
        case '/':
            out->append(QLatin1Char(text.at(i)));
            break;
        case 'b':
            out->append(QLatin1Char('\b'));
            break;
        case 'f':
            out->append(QLatin1Char('\f'));
            break;
        case 'n':
            out->append(QLatin1Char('\n'));
            break;
        case 'r':
            out->append(QLatin1Char('\r'));
            break;
        case 't':
            out->append(QLatin1Char('\t'));
            break;
        case 'u': {
            if (i + 4 >= text.size())
                return false;
            int unit = 0;
            for (int k = 1; k <= 4; ++k) {
                const int h = hexValue(text.at(i + k));
                if (h < 0)
                    return false;
                unit = unit * 16 + h;
            }
            // UTF-16 units, as the parser keeps them: a pair written as two escapes equals the
            // same character written plainly.
            out->append(QChar(ushort(unit)));
            i += 4;
            break;
        }
        default:
            // QJsonDocument takes any other escaped byte as itself, so the scan must go on
            // here too, or a repeat after it would pass unseen.
            run = i;
            continue;
        }
        run = i + 1;
    }
    return false;
}

QString pathOf(const QVector<Frame>& frames)
{
    QString path;
    for (const Frame& f : frames) {
        if (f.object) {
            if (!path.isEmpty())
                path += QLatin1Char('.');
            path += f.key;
        } else {
            path += QStringLiteral("[%1]").arg(f.index);
        }
    }
    return path;
}

} // namespace

bool findDuplicateJsonKey(const QByteArray& json, JsonDuplicateKey* found)
{
    QVector<Frame> frames;
    QString text;
    for (int pos = 0; pos < json.size(); ++pos) {
        switch (json.at(pos)) {
        case '{':
        case '[': {
            Frame f;
            f.object = json.at(pos) == '{';
            f.expectKey = f.object;
            frames.append(f);
            break;
        }
        case '}':
        case ']':
            if (frames.isEmpty())
                return false;
            frames.removeLast();
            break;
        case ',':
            if (!frames.isEmpty()) {
                Frame& f = frames.last();
                if (f.object)
                    f.expectKey = true;
                else
                    ++f.index;
            }
            break;
        case ':':
            if (!frames.isEmpty())
                frames.last().expectKey = false;
            break;
        case '"': {
            const int start = pos;
            if (!readString(json, &pos, &text))
                return false;
            if (frames.isEmpty() || !frames.last().expectKey)
                break;
            Frame& f = frames.last();
            f.expectKey = false;
            f.key = text;
            if (f.keys.contains(text)) {
                if (found)
                    *found = {text, pathOf(frames), start};
                return true;
            }
            f.keys.insert(text);
            break;
        }
        default:
            break;
        }
    }
    return false;
}
