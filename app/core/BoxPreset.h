// A box preset: the four channels of a box kept in a small JSON file (".korvel-preset.json")
// that people may also write by hand. Reading is strict so that a file that does not say
// exactly what will be sent is refused before anything reaches a box.
//
//   {
//     "format": "korvel-preset",
//     "version": 1,
//     "model": "_0000000000000002",
//     "channels": [
//       {"channel": 1, "name": "Vocal 1", "gain": 12, "phantom": true, "mute": false},
//       ... four entries, channel 1 to 4 in order
//     ]
//   }
#ifndef KORVEL_BOXPRESET_H
#define KORVEL_BOXPRESET_H

#include "BoxSettings.h"

#include <QByteArray>
#include <QString>

struct BoxPreset {
    static constexpr int kFormatVersion = 1;
    int version = kFormatVersion;
    QString modelId; // the Dante model id of the box it was taken from, in its text form
    BoxChannels channels;
};

namespace BoxPresetFile
{

constexpr const char* kFormatName = "korvel-preset";
constexpr const char* kSuffix = ".korvel-preset.json";
// Far above any real preset; bounds what a mistaken file can make us read.
constexpr qint64 kMaxFileSize = 64 * 1024;

// Parses a preset file's contents. On failure returns false and sets *error to one line naming
// the field, e.g. "channels[2].gain: 7 is not one of 0, 6, 12, 18".
bool parse(const QByteArray& data, BoxPreset* preset, QString* error);
// Reads and parses a file; the error text does not repeat the path.
bool read(const QString& path, BoxPreset* preset, QString* error);

// The preset as indented standard JSON, ending in a newline.
QByteArray serialize(const BoxPreset& preset);
// Writes the file in one step (the old contents stay if writing fails). Refuses a preset that
// parse() would refuse.
bool write(const QString& path, const BoxPreset& preset, QString* error);

// Why the preset would be refused, or an empty text.
QString problem(const BoxPreset& preset);

} // namespace BoxPresetFile

#endif
