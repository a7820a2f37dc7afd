// TXT records of Dante advertisements: every key the browse component reads, taken out of any
// record as it does and given to each value parser. A parser reads only its value and leaves its
// output untouched when it refuses the value.
#include "FuzzSupport.h"

#include "dante/db_browse_txt.h"

#include <dns_sd.h>

#include <cstring>

namespace {

const char* const kKeys[] = {"arcp_vers", "arcp_min", "router_vers", "router_info", "mf",
                             "model", "id", "process", "vid", "vba", "vers_curr", "vers_min",
                             "rate", "enc"};

template <typename T>
void untouchedOnRefusal(aud_error_t result, const T& out, const char* parser)
{
    T sentinel;
    std::memset(&sentinel, 0xA5, sizeof sentinel);
    if (result != AUD_SUCCESS && std::memcmp(&out, &sentinel, sizeof out) != 0)
        fuzz::failProperty(parser, QStringLiteral("changed its output on refusal"));
    if (result != AUD_SUCCESS && result != AUD_ERR_INVALIDDATA)
        fuzz::failProperty(parser, QStringLiteral("returned %1").arg(result));
}

// Every parser on one value, which sits in an allocation of its own length.
void parseValue(const uint8_t* value, size_t len, size_t maxChars, uint32_t max)
{
    std::vector<char> copy(value, value + len);
    const char* v = copy.empty() ? "" : copy.data();
    db_browse_version_t version;
    db_browse_id64_t id;
    uint32_t n;
    std::memset(&version, 0xA5, sizeof version);
    untouchedOnRefusal(db_browse_txt_parse_version(v, len, maxChars, &version), version, "version");
    std::memset(&id, 0xA5, sizeof id);
    untouchedOnRefusal(db_browse_txt_parse_id(v, len, &id), id, "id");
    std::memset(&id, 0xA5, sizeof id);
    untouchedOnRefusal(db_browse_txt_parse_device_id(v, len, 1, &id), id, "device id (lenient)");
    std::memset(&id, 0xA5, sizeof id);
    untouchedOnRefusal(db_browse_txt_parse_device_id(v, len, 0, &id), id, "device id");
    std::memset(&id, 0xA5, sizeof id);
    untouchedOnRefusal(db_browse_txt_parse_via_id(v, len, &id), id, "via id");
    std::memset(&n, 0xA5, sizeof n);
    const aud_error_t r = db_browse_txt_parse_decimal(v, len, max, &n);
    untouchedOnRefusal(r, n, "decimal");
    if (r == AUD_SUCCESS && n > max)
        fuzz::failProperty("decimal", QStringLiteral("%1 above its maximum %2").arg(n).arg(max));
    std::memset(&n, 0xA5, sizeof n);
    untouchedOnRefusal(db_browse_txt_parse_address(v, len, &n), n, "address");
    const aud_error_t list = db_browse_txt_parse_decimal_list(v, len);
    if (list != AUD_SUCCESS && list != AUD_ERR_INVALIDDATA)
        fuzz::failProperty("decimal list", QStringLiteral("returned %1").arg(list));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 65535 + 2)
        return 0;
    // Two bytes choose the parsers' limits; the rest is a TXT record.
    const size_t maxChars = data[0];
    const uint32_t max = data[1] & 1 ? 65535u : (data[1] & 2 ? UINT32_MAX : data[1]);
    const std::vector<uint8_t> record(data + 2, data + size);
    const uint16_t len = uint16_t(record.size());
    const void* txt = record.empty() ? nullptr : record.data();

    parseValue(record.data(), record.size(), maxChars, max);
    for (const char* key : kKeys) {
        if (!len || !TXTRecordContainsKey(len, txt, key))
            continue;
        uint8_t valueLen = 0;
        const void* v = TXTRecordGetValuePtr(len, txt, key, &valueLen);
        if (!v)
            continue;
        const auto* p = static_cast<const uint8_t*>(v);
        if (p < record.data() || p + valueLen > record.data() + record.size())
            fuzz::failProperty("TXT value outside its record", QString::fromLatin1(key));
        parseValue(p, valueLen, maxChars, max);
    }
    // Every item of the record, as the component walks them.
    const uint16_t count = TXTRecordGetCount(len, txt);
    for (uint16_t i = 0; i < count; ++i) {
        char key[256];
        uint8_t valueLen = 0;
        const void* v = nullptr;
        if (TXTRecordGetItemAtIndex(len, txt, i, sizeof key, key, &valueLen, &v) == kDNSServiceErr_NoError && v)
            parseValue(static_cast<const uint8_t*>(v), valueLen, maxChars, max);
    }
    return 0;
}
