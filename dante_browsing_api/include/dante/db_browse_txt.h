/*
 * Value forms of the TXT records of Dante advertisements. Each parser reads one value
 * (`len` bytes, not zero-terminated) and returns SUCCESS or INVALIDDATA; on INVALIDDATA the
 * output is left untouched.
 */
#ifndef DANTE_DB_BROWSE_TXT_H
#define DANTE_DB_BROWSE_TXT_H

#include "dante/aud_result.h"
#include "dante/db_browse.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "%u.%u.%u" as the C library scans it: the numbers present are taken (major and minor cut to
 * 8 bits, bugfix to 16), missing ones are 0, an empty value is 0.0.0, a value that does not
 * start with a number is invalid. At most `max_chars` characters are read. */
aud_error_t db_browse_txt_parse_version(const char* value, size_t len, size_t max_chars,
                                        db_browse_version_t* out);

/* An 8-byte identifier: "_" and up to 8 hexadecimal pairs, or up to 8 characters taken as
 * bytes; the rest zero; empty gives all zero. */
aud_error_t db_browse_txt_parse_id(const char* value, size_t len, db_browse_id64_t* out);

/* 16 hexadecimal digits; leading blanks and "0x"/"0X" are skipped when `lenient`. */
aud_error_t db_browse_txt_parse_device_id(const char* value, size_t len, int lenient,
                                          db_browse_id64_t* out);

/* The 8-character device id of a via advertisement: 4 hexadecimal pairs for the first 4 bytes;
 * the other 4 bytes are zero. */
aud_error_t db_browse_txt_parse_via_id(const char* value, size_t len, db_browse_id64_t* out);

/* An unsigned decimal number of at least one digit, at most `max`. */
aud_error_t db_browse_txt_parse_decimal(const char* value, size_t len, uint32_t max,
                                        uint32_t* out);

/* Dotted decimal, four parts of at most 255; *out holds the bytes in the order written. */
aud_error_t db_browse_txt_parse_address(const char* value, size_t len, uint32_t* out);

/* Decimal numbers separated by single blanks (a channel's encodings). */
aud_error_t db_browse_txt_parse_decimal_list(const char* value, size_t len);

#ifdef __cplusplus
}
#endif

#endif
