// Any store the program can hold comes back unchanged from each text form of the JSON dialect:
// the file form through a real file, the quoted form and the one-line form.
#include "FuzzSupport.h"
#include "JSon.h"

#include <QFile>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

QString describe(const PaMapRef::Map& m)
{
    QString out;
    for (auto it = m.cbegin(); it != m.cend(); ++it)
        out += QStringLiteral("  [%1] = [%2]\n").arg(it.key(), it.value());
    return out;
}

// Path elements are any text but "/" (the separator) and never empty.
QString element(FuzzedDataProvider& in)
{
    QString e = QString::fromUtf8(QByteArray::fromStdString(in.ConsumeRandomLengthString(10)));
    e.remove(QLatin1Char('/'));
    return e.isEmpty() ? QStringLiteral("n") : e;
}

void check(const PaMapRef::Map& expected, const PaMapRef::Map& got, const char* form,
           const QString& text)
{
    if (expected != got)
        fuzz::failProperty(form, QStringLiteral("text:\n") + text + QStringLiteral("\nstore:\n") +
                                     describe(expected) + QStringLiteral("read back:\n") +
                                     describe(got));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApp();
    static QTemporaryDir dir;
    static const QString file = dir.filePath(QStringLiteral("store.json"));

    FuzzedDataProvider in(data, size);
    PaMap store;
    PaMapRef ref(&store);
    const int entries = in.ConsumeIntegralInRange(1, 24);
    for (int i = 0; i < entries && in.remaining_bytes() > 0; ++i) {
        QStringList path;
        const int depth = in.ConsumeIntegralInRange(1, 6);
        for (int d = 0; d < depth; ++d)
            path << element(in);
        QString value = QString::fromUtf8(QByteArray::fromStdString(in.ConsumeRandomLengthString(24)));
        if (value.isEmpty())
            value = QStringLiteral("v");  // an empty value is no entry
        ref.set(path.join(QLatin1Char('/')), value);
    }
    const PaMapRef::Map expected = ref.toMap();

    // The file form, as the store viewer saves and loads it.
    JSon::saveFile(file, ref);
    PaMap fromFile;
    PaMapRef fileRef(&fromFile);
    JSon::loadFile(fileRef, file);
    QFile f(file);
    const QString fileText = f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
    check(expected, fileRef.toMap(), "file form (saveFile, loadFile)", fileText);

    // The quoted form.
    const QString quoted = JSon::toString(ref);
    PaMap fromQuoted(JSon::toPaMap(quoted));
    check(expected, PaMapRef(&fromQuoted).toMap(), "quoted form (toString, toPaMap)", quoted);

    // The one-line form.
    const QString compact = JSon::toCompactString(ref);
    PaMap fromCompact;
    PaMapRef compactRef(&fromCompact);
    JSon::fromString(compactRef, compact);
    check(expected, compactRef.toMap(), "one-line form (toCompactString, fromString)", compact);
    return 0;
}
