/*
 * Parses the text forms of browse values: version numbers, byte identifiers in hexadecimal or raw
 * form, dotted IPv4 addresses and bounded decimals. Each value arrives with an explicit length and
 * needs no terminating zero. A missing output, or a null value with a nonzero length, is
 * AUD_ERR_INVALIDPARAMETER. Outputs are written only on success, and the address and list parsers
 * reuse the decimal parser.
 */
#include "dante/db_browse_txt.h"

#include <stdio.h>
#include <string.h>

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Reads `pairs` hexadecimal pairs from text into bytes; 0 on a non-hexadecimal character. */
static int read_hex_pairs(const char* text, size_t pairs, uint8_t* bytes)
{
    /* Needs 2*pairs readable characters. On failure some bytes may already be written, so callers
       parse into a local id and copy it out afterwards. For example, "a0" gives hi 10, lo 0 and
       byte 0xa0. */
    for (size_t i = 0; i < pairs; ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return 0;
        bytes[i] = (uint8_t)(hi << 4 | lo);
    }
    return 1;
}

/* The value is cut to max_chars and then to 255 characters so that it fits text with its
   terminating zero; a zero byte inside ends it early. Missing parts default to zero: "4.2" scans
   two numbers and gives 4.2.0, while "x.1" scans none and fails. */
aud_error_t db_browse_txt_parse_version(const char* value, size_t len, size_t max_chars,
                                        db_browse_version_t* out)
{
    if (!out || (!value && len))
        return AUD_ERR_INVALIDPARAMETER;
    char text[256];
    if (len > max_chars)
        len = max_chars;
    if (len >= sizeof text)
        len = sizeof text - 1;
    if (len)
        memcpy(text, value, len);
    text[len] = 0;
    if (!text[0]) {
        memset(out, 0, sizeof *out);
        return AUD_SUCCESS;
    }
    unsigned major = 0, minor = 0, bugfix = 0;
    int n = sscanf(text, "%u.%u.%u", &major, &minor, &bugfix);
    if (n < 1)
        return AUD_ERR_INVALIDDATA;
    out->major = (uint8_t)major;
    out->minor = (uint8_t)(n >= 2 ? minor : 0);
    out->bugfix = (uint16_t)(n >= 3 ? bugfix : 0);
    return AUD_SUCCESS;
}

/* An underscore introduces an even, nonzero count of hex digits that must fit id.data, so "_0a1b"
   gives the bytes 0x0a and 0x1b; any other value is copied raw. Bytes not written stay zero
   because id is cleared first. */
aud_error_t db_browse_txt_parse_id(const char* value, size_t len, db_browse_id64_t* out)
{
    if (!out || (!value && len))
        return AUD_ERR_INVALIDPARAMETER;
    db_browse_id64_t id;
    memset(&id, 0, sizeof id);
    if (len && value[0] == '_') {
        size_t digits = len - 1;
        if (digits == 0 || digits % 2 || digits / 2 > sizeof id.data)
            return AUD_ERR_INVALIDDATA;
        if (!read_hex_pairs(value + 1, digits / 2, id.data))
            return AUD_ERR_INVALIDDATA;
    } else {
        if (len > sizeof id.data)
            return AUD_ERR_INVALIDDATA;
        if (len)
            memcpy(id.data, value, len);
    }
    *out = id;
    return AUD_SUCCESS;
}

/* Requires exactly twice sizeof id.data hex digits. Lenient mode first skips leading blanks and
   tabs and one 0x or 0X prefix, but never skips trailing text, so trailing text fails the length
   check. */
aud_error_t db_browse_txt_parse_device_id(const char* value, size_t len, int lenient,
                                          db_browse_id64_t* out)
{
    if (!out || (!value && len))
        return AUD_ERR_INVALIDPARAMETER;
    if (lenient) {
        while (len && (*value == ' ' || *value == '\t')) {
            ++value;
            --len;
        }
        if (len >= 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X')) {
            value += 2;
            len -= 2;
        }
    }
    db_browse_id64_t id;
    if (len != 2 * sizeof id.data || !read_hex_pairs(value, sizeof id.data, id.data))
        return AUD_ERR_INVALIDDATA;
    *out = id;
    return AUD_SUCCESS;
}

/* Accepts exactly eight hex digits, filling the first four bytes of the id and leaving the rest
   zero. */
aud_error_t db_browse_txt_parse_via_id(const char* value, size_t len, db_browse_id64_t* out)
{
    if (!out || (!value && len))
        return AUD_ERR_INVALIDPARAMETER;
    db_browse_id64_t id;
    memset(&id, 0, sizeof id);
    if (len != 8 || !read_hex_pairs(value, 4, id.data))
        return AUD_ERR_INVALIDDATA;
    *out = id;
    return AUD_SUCCESS;
}

/* Accepts digits only, allows leading zeros and fails on an empty value. Checking the bound after
   each digit keeps n at most max, so the next n*10+9 never overflows uint64_t. With max 255, "256"
   runs 2, 25, 256 and fails on the last digit. */
aud_error_t db_browse_txt_parse_decimal(const char* value, size_t len, uint32_t max, uint32_t* out)
{
    if (!out || (!value && len))
        return AUD_ERR_INVALIDPARAMETER;
    if (!len)
        return AUD_ERR_INVALIDDATA;
    uint64_t n = 0;
    for (size_t i = 0; i < len; ++i) {
        if (value[i] < '0' || value[i] > '9')
            return AUD_ERR_INVALIDDATA;
        n = n * 10 + (uint64_t)(value[i] - '0');
        if (n > max)
            return AUD_ERR_INVALIDDATA;
    }
    *out = (uint32_t)n;
    return AUD_SUCCESS;
}

aud_error_t db_browse_txt_parse_address(const char* value, size_t len, uint32_t* out)
{
    if (!out || (!value && len))
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t bytes[4];
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        size_t start = pos;
        while (pos < len && value[pos] != '.')
            ++pos;
        uint32_t n;
        if (db_browse_txt_parse_decimal(value + start, pos - start, 255, &n) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        bytes[part] = (uint8_t)n;
        if (part < 3) {
            if (pos >= len)
                return AUD_ERR_INVALIDDATA;
            ++pos; /* the dot */
        }
    }
    if (pos != len)
        return AUD_ERR_INVALIDDATA;
    memcpy(out, bytes, sizeof bytes);
    return AUD_SUCCESS;
}

/* Validates only; the numbers are discarded. Exactly one blank separates numbers, so an empty
   value, a leading or trailing blank, or a doubled blank leaves an empty part that fails. */
aud_error_t db_browse_txt_parse_decimal_list(const char* value, size_t len)
{
    if (!value && len)
        return AUD_ERR_INVALIDPARAMETER;
    size_t pos = 0;
    for (;;) {
        size_t start = pos;
        while (pos < len && value[pos] != ' ')
            ++pos;
        uint32_t n;
        if (db_browse_txt_parse_decimal(value + start, pos - start, UINT32_MAX, &n) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        if (pos == len)
            return AUD_SUCCESS;
        ++pos; /* the blank; another number must follow */
    }
}
