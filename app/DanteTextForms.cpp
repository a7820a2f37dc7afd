/*
 * Turns the fields of a browse device record into the texts the device tree stores. Type bit sets
 * become kind names joined by "|", versions become dotted numbers, device ids become hexadecimal,
 * identifiers become either their own bytes or hexadecimal, and addresses become dotted quads. The
 * type texts are built once into a table indexed by the bit set, and every later call only looks
 * one up.
 */
#include "DanteTextForms.h"

#include <QByteArray>
#include <QStringList>
#include <QVector>

#include <cstring>

namespace {

const char* const kTypeNames[] = {"MEDIA", "CHANNEL", "CONMON", "SAFE_MODE", "UPGRADE_MODE", "VIA"};
// Six names give 1 << 6 = 64 sets, so 64 is both the table size and the bound that masks off
// unknown bits.
const uint kTypeSets = 1u << (sizeof kTypeNames / sizeof kTypeNames[0]);

bool isIdentifierByte(uint8_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

QString hexText(const uint8_t* bytes, int length)
{
    return QString::fromLatin1(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), length).toHex());
}

} // namespace

namespace DanteTextForms {

QString typeText(uint types)
{
    // Every set, made once: a tree of a thousand devices asks for these texts thousands of times.
    static const QVector<QString> texts = [] {
        QVector<QString> all(static_cast<int>(kTypeSets));
        for (uint set = 0; set < kTypeSets; ++set) {
            QStringList names;
            // Runs while 1 << bit is below 64, so bits 0 to 5, one for each name.
            for (uint bit = 0; (1u << bit) < kTypeSets; ++bit)
                if (set & (1u << bit))
                    names << QString::fromLatin1(kTypeNames[bit]);
            all[int(set)] = names.join(QLatin1Char('|'));
        }
        return all;
    }();
    // Bits above the six kinds are dropped: 0x45 & 63 is 5, which gives "MEDIA|CONMON".
    return texts.at(int(types & (kTypeSets - 1)));
}

QString versionText(const db_browse_version_t& version)
{
    return QString::number(version.major) + QLatin1Char('.') + QString::number(version.minor) +
           QLatin1Char('.') + QString::number(version.bugfix);
}

QString deviceIdText(const db_browse_id64_t& id)
{
    return QStringLiteral("0x") + hexText(id.data, int(sizeof id.data)).toUpper();
}

QString instanceIdText(const db_browse_instance_id_t& id)
{
    return deviceIdText(id.device_id) + QLatin1Char('/') + QString::number(id.process_id);
}

QString identifierText(const db_browse_id64_t& id)
{
    int length = 0;
    // Length ends after the last non-zero byte, so trailing zeros are dropped while a zero in the
    // middle stays and forces the hexadecimal form.
    for (int i = 0; i < int(sizeof id.data); ++i)
        if (id.data[i])
            length = i + 1;
    if (length == 0)
        return QStringLiteral("_00");
    // The plain form never starts with "_" and the hexadecimal form always does, so the two forms
    // cannot collide.
    bool plain = id.data[0] != '_';
    for (int i = 0; plain && i < length; ++i)
        plain = isIdentifierByte(id.data[i]);
    if (plain)
        return QString::fromLatin1(reinterpret_cast<const char*>(id.data), length);
    return QLatin1Char('_') + hexText(id.data, length);
}

QString vendorIdText(const db_browse_id64_t& id)
{
    int length = 0;
    // Stops at the first zero byte, or after all eight bytes when none is zero.
    while (length < int(sizeof id.data) && id.data[length])
        ++length;
    return QString::fromLatin1(reinterpret_cast<const char*>(id.data), length);
}

QString addressText(uint32_t addressInAdvertisedOrder)
{
    uint8_t bytes[4];
    // Copying the bytes keeps them in memory order, so the first advertised byte is printed first
    // whatever the host's byte order.
    std::memcpy(bytes, &addressInAdvertisedOrder, sizeof bytes);
    return QString::number(bytes[0]) + QLatin1Char('.') + QString::number(bytes[1]) + QLatin1Char('.') +
           QString::number(bytes[2]) + QLatin1Char('.') + QString::number(bytes[3]);
}

} // namespace DanteTextForms
