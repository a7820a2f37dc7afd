/*
 * Reads, checks and writes box preset files as JSON. parse runs its checks in a fixed order and
 * stops at the first failure with a one-line message naming the field. The cheap byte-level tests
 * (size, binary data, repeated keys) come first, then the checks field by field. read bounds how
 * many bytes it takes from disk and hands them to parse. serialize builds the JSON from a preset,
 * and problem and write run parse on that output, so write refuses any preset that parse would
 * refuse. Channel values meet the same gain and name rules that apply before sending to a box.
 */
#include "BoxPreset.h"

#include "JsonKeys.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>
#include <QSet>
#include <QStringList>
#include <QTextCodec>

#include <cmath>

namespace BoxPresetFile
{
namespace
{

// These are the only keys allowed at the top and in each channel entry; checkKeys refuses both
// extra and absent ones.
const QStringList kTopKeys = {QStringLiteral("format"), QStringLiteral("version"),
                              QStringLiteral("model"), QStringLiteral("channels")};
const QStringList kChannelKeys = {QStringLiteral("channel"), QStringLiteral("name"),
                                  QStringLiteral("gain"), QStringLiteral("phantom"),
                                  QStringLiteral("mute")};

// Names a JSON value's type for error texts, e.g. "found a string" where a number was wanted.
// Undefined, which a lookup of an absent key returns, falls through to "nothing".
QString typeName(const QJsonValue& v)
{
    switch (v.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Array:
        return QStringLiteral("an array");
    case QJsonValue::Object:
        return QStringLiteral("an object");
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("nothing");
}

// Returns false so that each check can end with return fail(...). error may be null when a caller
// wants only the verdict.
bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

// The object's keys must be exactly `expected`; names the first stray or missing one.
bool checkKeys(const QJsonObject& object, const QStringList& expected, const QString& where,
               QString* error)
{
    // Stray keys are looked for before missing ones, so an object with both reports the stray one.
    // where is the prefix: empty at the top ("colour: unknown field") and "channels[0]." in an
    // entry.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!expected.contains(it.key()))
            return fail(error, QStringLiteral("%1%2: unknown field").arg(where, it.key()));
    }
    for (const QString& key : expected) {
        if (!object.contains(key))
            return fail(error, QStringLiteral("%1%2: missing").arg(where, key));
    }
    return true;
}

bool readInteger(const QJsonValue& v, const QString& field, int* out, QString* error)
{
    const double d = v.toDouble();
    // Only a JSON number with no fraction and a magnitude of at most 1e9 passes, which keeps the
    // int conversion in range. 12 gives 12, 12.5 is refused as "found 12.5", and "12" in quotes is
    // refused as "found a string".
    if (!v.isDouble() || std::floor(d) != d || std::fabs(d) > 1e9)
        return fail(error, QStringLiteral("%1: expected an integer, found %2")
                               .arg(field, v.isDouble() ? QString::number(d) : typeName(v)));
    *out = int(d);
    return true;
}

bool readBool(const QJsonValue& v, const QString& field, bool* out, QString* error)
{
    if (!v.isBool())
        return fail(error,
                    QStringLiteral("%1: expected true or false, found %2").arg(field, typeName(v)));
    *out = v.toBool();
    return true;
}

bool readString(const QJsonValue& v, const QString& field, QString* out, QString* error)
{
    if (!v.isString())
        return fail(error,
                    QStringLiteral("%1: expected a string, found %2").arg(field, typeName(v)));
    *out = v.toString();
    return true;
}

// Where the data stops being text: a zero byte, a control character other than white space,
// or a byte sequence that is not UTF-8. -1 when it is text.
int binaryOffset(const QByteArray& data)
{
    // Tab, LF and CR are the only bytes below 0x20 allowed. The first other one, e.g. a zero byte
    // at index 5, is reported by its offset.
    for (int i = 0; i < data.size(); ++i) {
        const auto c = uint8_t(data.at(i));
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return i;
    }
    QTextCodec::ConverterState state;
    QTextCodec* utf8 = QTextCodec::codecForName("UTF-8");
    // The decoded text is not kept; only the converter state matters. invalidChars counts
    // malformed sequences, and remainingChars counts a multi-byte sequence cut off at the end.
    utf8->toUnicode(data.constData(), data.size(), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0)
        return 0;
    return -1;
}

// index is the 0-based position in the array. It is used in the path ("channels[2]"), while the
// channel field must hold index + 1.
bool parseChannel(const QJsonValue& value, int index, BoxChannelSettings* out, QString* error)
{
    const QString where = QStringLiteral("channels[%1]").arg(index);
    if (!value.isObject())
        return fail(error,
                    QStringLiteral("%1: expected an object, found %2").arg(where, typeName(value)));
    const QJsonObject o = value.toObject();
    if (!checkKeys(o, kChannelKeys, where + QLatin1Char('.'), error))
        return false;
    int channel = 0;
    if (!readInteger(o.value(QStringLiteral("channel")), where + QStringLiteral(".channel"),
                     &channel, error))
        return false;
    // The channel number carries no data of its own and must match the position. An entry at
    // position 0 that says 2 is refused, not reordered.
    if (channel != index + 1)
        return fail(
            error, QStringLiteral("%1.channel: %2 where %3 was expected (channels 1 to 4 in order)")
                       .arg(where)
                       .arg(channel)
                       .arg(index + 1));
    BoxChannelSettings s;
    if (!readString(o.value(QStringLiteral("name")), where + QStringLiteral(".name"), &s.name,
                    error) ||
        !readInteger(o.value(QStringLiteral("gain")), where + QStringLiteral(".gain"), &s.gainDb,
                     error) ||
        !readBool(o.value(QStringLiteral("phantom")), where + QStringLiteral(".phantom"),
                  &s.phantom, error) ||
        !readBool(o.value(QStringLiteral("mute")), where + QStringLiteral(".mute"), &s.mute, error))
        return false;
    // Gain is checked here, before boxChannelProblem, which also checks gain first. So only name
    // problems reach the ".name" message below.
    if (!gainDbToLevel(s.gainDb, nullptr))
        return fail(
            error,
            QStringLiteral("%1.gain: %2 is not one of 0, 6, 12, 18").arg(where).arg(s.gainDb));
    const QString nameProblem = boxChannelProblem(s);
    if (!nameProblem.isEmpty())
        return fail(error, QStringLiteral("%1.name: %2").arg(where, nameProblem));
    *out = s;
    return true;
}

} // namespace

bool parse(const QByteArray& data, BoxPreset* preset, QString* error)
{
    // Data holding only white space counts as empty.
    if (data.trimmed().isEmpty())
        return fail(error, QStringLiteral("the file is empty"));
    if (data.size() > kMaxFileSize)
        return fail(error,
                    QStringLiteral("the file is too large (%1 bytes; a preset is at most %2)")
                        .arg(data.size())
                        .arg(kMaxFileSize));
    // This runs before the duplicate scan, which needs raw control characters refused before it
    // sees the text.
    const int binary = binaryOffset(data);
    if (binary >= 0)
        return fail(error, QStringLiteral("not a text file (binary data at byte %1)").arg(binary));
    // QJsonDocument would keep only the last of a repeated key, so a file saying two things
    // would silently mean one of them.
    JsonDuplicateKey duplicate;
    if (findDuplicateJsonKey(data, &duplicate))
        return fail(error, QStringLiteral("%1: duplicate field").arg(duplicate.path));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(error, QStringLiteral("not valid JSON: %1 at byte %2")
                               .arg(parseError.errorString())
                               .arg(parseError.offset));
    if (!doc.isObject())
        return fail(error, QStringLiteral("expected a JSON object at the top"));
    const QJsonObject top = doc.object();
    // Once checkKeys has proven every key present, none of the lookups below meets an absent key.
    if (!checkKeys(top, kTopKeys, QString(), error))
        return false;

    QString format;
    if (!readString(top.value(QStringLiteral("format")), QStringLiteral("format"), &format, error))
        return false;
    // The format name must match exactly, letter case included.
    if (format != QLatin1String(kFormatName))
        return fail(error, QStringLiteral("format: \"%1\" where \"%2\" was expected")
                               .arg(format, QLatin1String(kFormatName)));
    BoxPreset result;
    if (!readInteger(top.value(QStringLiteral("version")), QStringLiteral("version"),
                     &result.version, error))
        return false;
    // Only the one known version is read. A preset carrying any other version also fails problem
    // and so cannot be written.
    if (result.version != BoxPreset::kFormatVersion)
        return fail(error,
                    QStringLiteral("version: %1 is not supported (this program reads version %2)")
                        .arg(result.version)
                        .arg(BoxPreset::kFormatVersion));
    if (!readString(top.value(QStringLiteral("model")), QStringLiteral("model"), &result.modelId,
                    error))
        return false;
    // An empty string passes readString, so it is refused here on its own.
    if (result.modelId.isEmpty())
        return fail(error, QStringLiteral("model: empty"));

    const QJsonValue channels = top.value(QStringLiteral("channels"));
    if (!channels.isArray())
        return fail(
            error, QStringLiteral("channels: expected an array, found %1").arg(typeName(channels)));
    const QJsonArray list = channels.toArray();
    // The count is checked before the loop, so list.at(i) below is in range for each i.
    if (list.size() != kBoxChannelCount)
        return fail(error, QStringLiteral("channels: %1 entries where %2 were expected")
                               .arg(list.size())
                               .arg(kBoxChannelCount));
    for (int i = 0; i < kBoxChannelCount; ++i) {
        if (!parseChannel(list.at(i), i, &result.channels[size_t(i)], error))
            return false;
    }
    // The preset is assigned only after every channel has parsed. With a null preset, parse only
    // validates, which problem relies on.
    if (preset)
        *preset = result;
    return true;
}

bool read(const QString& path, BoxPreset* preset, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("cannot open: %1").arg(file.errorString()));
    // One byte more than allowed tells "too large" without reading a huge file whole.
    const QByteArray data = file.read(kMaxFileSize + 1);
    if (file.error() != QFileDevice::NoError)
        return fail(error, QStringLiteral("cannot read: %1").arg(file.errorString()));
    // With 65536 bytes allowed, a read that returns 65537 means the file is larger. The message
    // prefers file.size(), the whole length, and falls back to the bytes read when that is
    // smaller.
    if (data.size() > kMaxFileSize)
        return fail(error,
                    QStringLiteral("the file is too large (%1 bytes; a preset is at most %2)")
                        .arg(qMax(file.size(), qint64(data.size())))
                        .arg(kMaxFileSize));
    return parse(data, preset, error);
}

QByteArray serialize(const BoxPreset& preset)
{
    QJsonArray channels;
    // Channel numbers are written from the position, i + 1, so serialized output always passes
    // parse's order check.
    for (int i = 0; i < kBoxChannelCount; ++i) {
        const BoxChannelSettings& s = preset.channels[size_t(i)];
        QJsonObject c;
        c.insert(QStringLiteral("channel"), i + 1);
        c.insert(QStringLiteral("name"), s.name);
        c.insert(QStringLiteral("gain"), s.gainDb);
        c.insert(QStringLiteral("phantom"), s.phantom);
        c.insert(QStringLiteral("mute"), s.mute);
        channels.append(c);
    }
    QJsonObject top;
    top.insert(QStringLiteral("format"), QLatin1String(kFormatName));
    top.insert(QStringLiteral("version"), preset.version);
    top.insert(QStringLiteral("model"), preset.modelId);
    top.insert(QStringLiteral("channels"), channels);
    // Indented output ends in a newline.
    return QJsonDocument(top).toJson(QJsonDocument::Indented);
}

QString problem(const BoxPreset& preset)
{
    QString error;
    // Runs the full parse on the serialized form, so the rules checked before writing are exactly
    // those applied on reading, including version, empty model and channel names. For example, a
    // preset with gain 7 on its third channel gives "channels[2].gain: 7 is not one of 0, 6, 12,
    // 18".
    parse(serialize(preset), nullptr, &error);
    return error;
}

bool write(const QString& path, const BoxPreset& preset, QString* error)
{
    // The check comes before the file is opened, so a refused preset leaves the target path
    // untouched.
    const QString p = problem(preset);
    if (!p.isEmpty())
        return fail(error, p);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(error, QStringLiteral("cannot write: %1").arg(file.errorString()));
    file.write(serialize(preset));
    // QSaveFile writes to a temporary file, and commit replaces the target only when every write
    // succeeded; otherwise it fails and reports the error.
    if (!file.commit())
        return fail(error, QStringLiteral("cannot write: %1").arg(file.errorString()));
    return true;
}

} // namespace BoxPresetFile
