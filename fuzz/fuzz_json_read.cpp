// The store's JSON reader on any text, as a file and as a string: nothing crashes, and whatever
// it loads saves and loads again to the same store.
#include "FuzzSupport.h"
#include "JSon.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

// Lists each key and value on a line of its own, for the failure report.
QString describe(const PaMapRef::Map& m)
{
    QString out;
    for (auto it = m.cbegin(); it != m.cend(); ++it)
        out += QStringLiteral("  [%1] = [%2]\n").arg(it.key(), it.value());
    return out;
}

// Saves the loaded store with toString, reads that text into an empty PaMap with fromString and
// compares the two maps; on a difference both listings go into the report, under the label how.
void checkSavedAgain(PaMapRef loaded, const QString& how)
{
    const PaMapRef::Map before = loaded.toMap();
    PaMap again;
    PaMapRef ref(&again);
    JSon::fromString(ref, JSon::toString(loaded));
    if (ref.toMap() != before)
        fuzz::failProperty("loaded, saved and loaded again differs",
                           how + QStringLiteral("\nfirst:\n") + describe(before) +
                               QStringLiteral("again:\n") + describe(ref.toMap()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::ensureApp();
    // Made once per process: every run overwrites the same in.json, which Truncate empties first.
    static QTemporaryDir dir;
    static const QString file = dir.filePath(QStringLiteral("in.json"));
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));

    PaMap fromText;
    PaMapRef textRef(&fromText);
    JSon::fromString(textRef, QString::fromUtf8(bytes));
    checkSavedAgain(textRef, QStringLiteral("from a string"));

    QFile f(file);
    // If the file cannot be written, the string check has already run and only the file check is
    // skipped.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return 0;
    f.write(bytes);
    f.close();
    PaMap fromFile;
    PaMapRef fileRef(&fromFile);
    JSon::loadFile(fileRef, file);
    checkSavedAgain(fileRef, QStringLiteral("from a file"));
    return 0;
}
