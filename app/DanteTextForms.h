// DanteTextForms: the text forms in which the device tree stores the values of a Dante device
// record (type sets, versions, device and instance ids, identifiers, vendor ids, addresses).
#ifndef KORVEL_DANTETEXTFORMS_H
#define KORVEL_DANTETEXTFORMS_H

#include "dante/db_browse.h"

#include <QString>

namespace DanteTextForms {

// The names of the set kinds in bit order joined by "|" (5 gives "MEDIA|CONMON"); "" for none.
QString typeText(uint types);
// "major.minor.patch".
QString versionText(const db_browse_version_t& version);
// "0x" and the eight bytes as upper-case hexadecimal pairs.
QString deviceIdText(const db_browse_id64_t& id);
// The device id text, "/" and the process id in decimal.
QString instanceIdText(const db_browse_instance_id_t& id);
// Up to the last non-zero byte: the bytes themselves when they are letters, digits, "-" or "_"
// (and the first is not "_"), otherwise "_" and lower-case hexadecimal pairs; "_00" when all
// bytes are zero.
QString identifierText(const db_browse_id64_t& id);
// The bytes up to the first zero byte.
QString vendorIdText(const db_browse_id64_t& id);
// Dotted decimal of four bytes kept in the order they were advertised.
QString addressText(uint32_t addressInAdvertisedOrder);

} // namespace DanteTextForms

#endif
