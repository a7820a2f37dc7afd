// A key given twice in one JSON object. QJsonDocument keeps only the last of a repeated key
// (and Qt 5.15 leaks memory when that key's value is an array or an object), so files that
// people write by hand are scanned for repeats before QJsonDocument sees them.
#ifndef KORVEL_JSONKEYS_H
#define KORVEL_JSONKEYS_H

#include <QByteArray>
#include <QString>

struct JsonDuplicateKey {
    QString key;     // as the parser decodes it (escapes resolved)
    QString path;    // where it is, e.g. "channels[1].gain"; "" for none
    int offset = -1; // byte offset of its second occurrence's opening quote
};

// Finds the first key that occurs twice in the same object, at any depth. Returns false when
// there is none, and also when the text stops being JSON first (the parser will say where).
// One pass over the text; memory grows with the number of keys and the nesting depth only.
// Refuse raw control characters first (they are not JSON): QJsonDocument takes keys holding a
// raw zero byte as equal when they match up to it, which this scan does not copy.
bool findDuplicateJsonKey(const QByteArray& json, JsonDuplicateKey* found);

#endif
