/*
 * Turns result codes into names, descriptions and report text, and maps errno values onto result
 * codes. The name and description tables form one array indexed by code, so their order must
 * follow the enum in aud_result.h. Codes outside 0..AUD_ERR_COUNT-1 get fixed "UNKNOWN" texts
 * instead of reading past the array.
 */
#include "dante/aud_result.h"

#include <errno.h>
#include <stdio.h>

/* The array is sized by AUD_ERR_COUNT; with fewer initialisers the trailing entries would be null
   pointers, so each new code needs its entry here in the same position as in the enum. */
static const struct {
    const char* name;
    const char* description;
} k_codes[AUD_ERR_COUNT] = {
    {"SUCCESS", "success"},
    {"DONE", "operation complete"},
    {"SYSTEM", "system-specific error"},
    {"INVALIDPARAMETER", "invalid parameter"},
    {"INVALIDDATA", "invalid data"},
    {"INVALIDSTATE", "invalid state"},
    {"NOMEMORY", "out of memory"},
    {"INTERRUPTED", "interrupted"},
    {"TRUNCATED", "message truncated"},
    {"NOTSUPPORTED", "operation not supported"},
    {"TIMEDOUT", "operation timed out"},
    {"NOTFOUND", "object or item not found"},
    {"DNSSDFAIL", "dns-sd failure"},
    {"RANGE", "value out of range"},
    {"POLICY", "not allowed by policy"},
    {"VERSION", "unsupported version"},
    {"ACCES", "permission denied"},
    {"ADDRINUSE", "address already in use"},
    {"ADDRNOTAVAIL", "address not available"},
    {"AFNOSUPPORT", "address family not supported"},
    {"ALREADY", "operation already in progress"},
    {"BADF", "bad file descriptor"},
    {"CONNABORTED", "connection aborted"},
    {"CONNREFUSED", "connection refused"},
    {"CONNRESET", "connection reset"},
    {"DESTADDRREQ", "destination address required"},
    {"FAULT", "bad address"},
    {"HOSTUNREACH", "host unreachable"},
    {"INPROGRESS", "operation in progress"},
    {"ISCONN", "socket already connected"},
    {"MFILE", "too many open files"},
    {"MSGSIZE", "message too long"},
    {"NETDOWN", "network is down"},
    {"NETRESET", "connection reset by network"},
    {"NETUNREACH", "network unreachable"},
    {"NOBUFS", "no buffers"},
    {"NODATA", "no data available"},
    {"NODEV", "no such device"},
    {"NOPROTOOPT", "protocol option not available"},
    {"NORECOVERY", "non-recoverable error"},
    {"NOTCONN", "not connected"},
    {"NOTINITIALISED", "not initialised"},
    {"NOTSOCK", "not a socket"},
    {"PROTONOSUPPORT", "protocol not supported"},
    {"PROTOTYPE", "wrong protocol type"},
    {"SHUTDOWN", "endpoint shut down"},
    {"SOCKTNOSUPPORT", "socket type not supported"},
    {"TRYAGAIN", "temporary failure, try again"},
    {"NOTRUNNING", "not running"},
};

static int in_range(aud_error_t code)
{
    return code >= 0 && code < AUD_ERR_COUNT;
}

const char* aud_error_get_name(aud_error_t code)
{
    return in_range(code) ? k_codes[code].name : "UNKNOWN";
}

const char* aud_error_get_description(aud_error_t code)
{
    return in_range(code) ? k_codes[code].description : "unknown error";
}

/* Fills buf and returns it, or returns a static empty string for a null buf. The code is printed
   as four hex digits of its low 16 bits: CONNRESET (24) gives "connection reset:
   (0x0018=CONNRESET)", and 100 gives "unknown error: (0x0064=UNKNOWN)". */
const char* aud_error_message(aud_error_t code, char buf[AUD_ERRBUF_LEN])
{
    if (!buf)
        return "";
    if (code == AUD_SUCCESS)
        snprintf(buf, AUD_ERRBUF_LEN, "success");
    else if (code == AUD_ERR_SYSTEM)
        snprintf(buf, AUD_ERRBUF_LEN, "System error: %s: (0x%04x)", "", 0u);
    else
        snprintf(buf, AUD_ERRBUF_LEN, "%s: (0x%04x=%s)", aud_error_get_description(code),
                 (unsigned)code & 0xffffu, aud_error_get_name(code));
    return buf;
}

/* Several errno values share one code: EAGAIN, EWOULDBLOCK and ETIMEDOUT give TIMEDOUT; EPERM and
   EACCES give ACCES; EMFILE and ENFILE give MFILE; ESHUTDOWN and EPIPE give SHUTDOWN. Anything
   unlisted gives SYSTEM. */
aud_error_t aud_error_from_system(int e)
{
    switch (e) {
    case 0: return AUD_SUCCESS;
    /* EWOULDBLOCK is listed only where it differs from EAGAIN, since equal values would form a
       duplicate case label. */
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT: return AUD_ERR_TIMEDOUT;
    case EINTR: return AUD_ERR_INTERRUPTED;
    case EINVAL: return AUD_ERR_INVALIDPARAMETER;
    case ENOMEM: return AUD_ERR_NOMEMORY;
    case ENOTSUP: return AUD_ERR_NOTSUPPORTED;
    case ENOENT: return AUD_ERR_NOTFOUND;
    case ERANGE: return AUD_ERR_RANGE;
    case EPERM:
    case EACCES: return AUD_ERR_ACCES;
    case EADDRINUSE: return AUD_ERR_ADDRINUSE;
    case EADDRNOTAVAIL: return AUD_ERR_ADDRNOTAVAIL;
    case EAFNOSUPPORT: return AUD_ERR_AFNOSUPPORT;
    case EALREADY: return AUD_ERR_ALREADY;
    case EBADF: return AUD_ERR_BADF;
    case ECONNABORTED: return AUD_ERR_CONNABORTED;
    case ECONNREFUSED: return AUD_ERR_CONNREFUSED;
    case ECONNRESET: return AUD_ERR_CONNRESET;
    case EDESTADDRREQ: return AUD_ERR_DESTADDRREQ;
    case EFAULT: return AUD_ERR_FAULT;
    case EHOSTUNREACH: return AUD_ERR_HOSTUNREACH;
    case EINPROGRESS: return AUD_ERR_INPROGRESS;
    case EISCONN: return AUD_ERR_ISCONN;
    case EMFILE:
    case ENFILE: return AUD_ERR_MFILE;
    case EMSGSIZE: return AUD_ERR_MSGSIZE;
    case ENETDOWN: return AUD_ERR_NETDOWN;
    case ENETRESET: return AUD_ERR_NETRESET;
    case ENETUNREACH: return AUD_ERR_NETUNREACH;
    case ENOBUFS: return AUD_ERR_NOBUFS;
    case ENODATA: return AUD_ERR_NODATA;
    case ENODEV: return AUD_ERR_NODEV;
    case ENOPROTOOPT: return AUD_ERR_NOPROTOOPT;
    case ENOTCONN: return AUD_ERR_NOTCONN;
    case ENOTSOCK: return AUD_ERR_NOTSOCK;
    case EPROTONOSUPPORT: return AUD_ERR_PROTONOSUPPORT;
    case EPROTOTYPE: return AUD_ERR_PROTOTYPE;
    case ESHUTDOWN:
    case EPIPE: return AUD_ERR_SHUTDOWN;
    case ESOCKTNOSUPPORT: return AUD_ERR_SOCKTNOSUPPORT;
    default: return AUD_ERR_SYSTEM;
    }
}

/* Reads errno, so it must be called straight after the failing call, before anything else can
   change errno. */
aud_error_t aud_error_get_last(void)
{
    return aud_error_from_system(errno);
}
