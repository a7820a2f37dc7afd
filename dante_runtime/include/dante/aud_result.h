/* Dante result codes: every operation of the Dante-side modules returns one; 0 is success. */
#ifndef DANTE_AUD_RESULT_H
#define DANTE_AUD_RESULT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t aud_error_t;

enum {
    AUD_SUCCESS = 0,
    AUD_ERR_DONE,
    AUD_ERR_SYSTEM,
    AUD_ERR_INVALIDPARAMETER,
    AUD_ERR_INVALIDDATA,
    AUD_ERR_INVALIDSTATE,
    AUD_ERR_NOMEMORY,
    AUD_ERR_INTERRUPTED,
    AUD_ERR_TRUNCATED,
    AUD_ERR_NOTSUPPORTED,
    AUD_ERR_TIMEDOUT,
    AUD_ERR_NOTFOUND,
    AUD_ERR_DNSSDFAIL,
    AUD_ERR_RANGE,
    AUD_ERR_POLICY,
    AUD_ERR_VERSION,
    AUD_ERR_ACCES,
    AUD_ERR_ADDRINUSE,
    AUD_ERR_ADDRNOTAVAIL,
    AUD_ERR_AFNOSUPPORT,
    AUD_ERR_ALREADY,
    AUD_ERR_BADF,
    AUD_ERR_CONNABORTED,
    AUD_ERR_CONNREFUSED,
    AUD_ERR_CONNRESET,
    AUD_ERR_DESTADDRREQ,
    AUD_ERR_FAULT,
    AUD_ERR_HOSTUNREACH,
    AUD_ERR_INPROGRESS,
    AUD_ERR_ISCONN,
    AUD_ERR_MFILE,
    AUD_ERR_MSGSIZE,
    AUD_ERR_NETDOWN,
    AUD_ERR_NETRESET,
    AUD_ERR_NETUNREACH,
    AUD_ERR_NOBUFS,
    AUD_ERR_NODATA,
    AUD_ERR_NODEV,
    AUD_ERR_NOPROTOOPT,
    AUD_ERR_NORECOVERY,
    AUD_ERR_NOTCONN,
    AUD_ERR_NOTINITIALISED,
    AUD_ERR_NOTSOCK,
    AUD_ERR_PROTONOSUPPORT,
    AUD_ERR_PROTOTYPE,
    AUD_ERR_SHUTDOWN,
    AUD_ERR_SOCKTNOSUPPORT,
    AUD_ERR_TRYAGAIN,
    AUD_ERR_NOTRUNNING,
    AUD_ERR_COUNT /* number of codes, not a code */
};

/* Longest error text, terminating zero included. */
#define AUD_ERRBUF_LEN 512

/* "CONNRESET"; "UNKNOWN" outside 0..48. */
const char* aud_error_get_name(aud_error_t code);

/* "connection reset"; "unknown error" outside 0..48. */
const char* aud_error_get_description(aud_error_t code);

/*
 * The error text that follows an operation name and ": " in a failure report:
 * "success", "System error: : (0x0000)" for SYSTEM, otherwise
 * "<description>: (0x<code>=<NAME>)". Written into buf (at most AUD_ERRBUF_LEN bytes,
 * always terminated); returns buf.
 */
const char* aud_error_message(aud_error_t code, char buf[AUD_ERRBUF_LEN]);

/* Maps an errno value (socket errors above all) onto a result code; SYSTEM without a counterpart. */
aud_error_t aud_error_from_system(int system_error);

/* aud_error_from_system(errno), for the call that just failed. */
aud_error_t aud_error_get_last(void);

#ifdef __cplusplus
}
#endif

#endif
