/*
 * The browse component on the dns_sd interface: one DNS-SD reference, and with it one socket,
 * per browse and per running resolve.
 */
#include "db_browse_private.h"

#include <dns_sd.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>

/* Runs inside DNSServiceProcessResult, called from dnssd_process. With kDNSServiceFlagsAdd set the
   service has appeared; with it clear the service has gone. */
static void DNSSD_API browse_reply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifindex,
                                   DNSServiceErrorType error, const char* name, const char* regtype,
                                   const char* domain, void* context)
{
    (void)ref;
    (void)domain;
    db_kind_browse_t* kb = context;
    db_browse_t* b = kb->browse;
    /* An error is only recorded in kb->broken, because the reference is still being processed.
       dnssd_process reads the code once the call has returned and reports the failure then. */
    if (error != kDNSServiceErr_NoError) {
        /* The browse has ended (the DNS-SD service went away, for one): it is started again
         * once DNSServiceProcessResult has returned, so discovery comes back with the service. */
        aud_log(b->env, AUD_LOG_WARNING, "%s: %s: DNS-SD error %d", __func__,
                db_kinds[kb->kind].type, (int)error);
        kb->broken = (int)error;
        return;
    }
    db_browse_on_browse_answer(b, kb, (flags & kDNSServiceFlagsAdd) != 0, ifindex, name, regtype);
}

/* Runs inside DNSServiceProcessResult for a slot's reference. The TXT data is already in wire
   form, so it is passed on as it came, without being copied into b->txt. */
static void DNSSD_API resolve_reply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t ifindex,
                                    DNSServiceErrorType error, const char* fullname,
                                    const char* host_target, uint16_t port_be, uint16_t txt_len,
                                    const unsigned char* txt, void* context)
{
    (void)ref;
    (void)flags;
    (void)fullname;
    db_resolve_slot_t* s = context;
    if (error != kDNSServiceErr_NoError) {
        db_browse_on_resolve_failed(s->browse, s, "DNS-SD error", (int)error);
        return;
    }
    /* The port arrives in network byte order; ntohs turns it into the host order that
       db_browse_on_resolved expects. */
    db_browse_on_resolved(s->browse, s, ifindex, host_target, ntohs(port_be), txt, txt_len);
}

/* A reference whose socket select() can watch, or NULL (then deallocated). */
static DNSServiceRef watchable(db_browse_t* b, DNSServiceRef ref, int* fd)
{
    *fd = DNSServiceRefSockFD(ref);
    /* A descriptor at or beyond FD_SETSIZE cannot go into an fd_set, so the reference is given up
       and the start operation returns AUD_ERR_RANGE. */
    if (*fd < 0 || *fd >= FD_SETSIZE) {
        aud_log(b->env, AUD_LOG_ERROR, "%s: DNS-SD socket %d cannot be watched", __func__, *fd);
        DNSServiceRefDeallocate(ref);
        *fd = -1;
        return NULL;
    }
    return ref;
}

/* Nothing is shared between references, so backend_state is not used; open and close have no work. */
static aud_error_t dnssd_open(db_browse_t* b)
{
    (void)b;
    return AUD_SUCCESS;
}

static void dnssd_close(db_browse_t* b)
{
    (void)b;
}

static aud_error_t dnssd_browse_start(db_browse_t* b, db_kind_browse_t* kb)
{
    char type[32];
    /* The dns_sd calls take the type with its trailing dot, which db_kinds leaves off. */
    snprintf(type, sizeof type, "%s.", db_kinds[kb->kind].type);
    DNSServiceRef ref = NULL;
    /* Interface 0 browses on every interface; each answer carries the interface it came from. */
    DNSServiceErrorType err = DNSServiceBrowse(&ref, 0, 0, type, "local.", browse_reply, kb);
    if (err != kDNSServiceErr_NoError) {
        aud_log(b->env, AUD_LOG_ERROR, "%s: DNSServiceBrowse(%s) failed: %d", __func__, type,
                (int)err);
        return AUD_ERR_DNSSDFAIL;
    }
    /* The socket is kept beside the handle so that dnssd_process can match ready sockets to this
       browse. */
    kb->handle = watchable(b, ref, &kb->fd);
    return kb->handle ? AUD_SUCCESS : AUD_ERR_RANGE;
}

static void dnssd_browse_stop(db_browse_t* b, db_kind_browse_t* kb)
{
    (void)b;
    DNSServiceRefDeallocate((DNSServiceRef)kb->handle);
}

static aud_error_t dnssd_resolve_start(db_browse_t* b, db_resolve_slot_t* s)
{
    DNSServiceRef ref = NULL;
    char type[32];
    snprintf(type, sizeof type, "%s.", db_kinds[s->service.kind].type);
    /* The resolve runs on the interface where the browse saw the service. */
    DNSServiceErrorType err = DNSServiceResolve(&ref, 0, s->service.ifindex, s->service.name, type,
                                                "local.", resolve_reply, s);
    if (err != kDNSServiceErr_NoError) {
        aud_log(b->env, AUD_LOG_WARNING, "%s: DNSServiceResolve(\"%s\", %s) failed: %d", __func__,
                s->service.name, type, (int)err);
        return AUD_ERR_DNSSDFAIL;
    }
    s->handle = watchable(b, ref, &s->fd);
    return s->handle ? AUD_SUCCESS : AUD_ERR_RANGE;
}

static void dnssd_resolve_stop(db_browse_t* b, db_resolve_slot_t* s)
{
    (void)b;
    DNSServiceRefDeallocate((DNSServiceRef)s->handle);
}

/* The PTR record of the service in wire form. */
static size_t ptr_rdata(const db_pending_t* s, unsigned char* out, size_t size)
{
    char full[DB_BROWSE_CHANNEL_NAME_LEN + 40];
    size_t n = strlen(s->name);
    /* The check equals the exact length built below. For name "A" and type "_x._udp": 1+1 for the
       name, 1+2+1+4 for the type labels, 1+5 for "local", and 1 for the root label make 17, and
       the check gives 1+1+7+8 = 17. */
    if (n + 1 + strlen(db_kinds[s->kind].type) + 8 > size)
        return 0;
    out[0] = (unsigned char)n;
    memcpy(out + 1, s->name, n);
    size_t pos = 1 + n;
    snprintf(full, sizeof full, "%s.local", db_kinds[s->kind].type);
    char* label = full;
    /* Each dot-separated label gets a length byte; after the last label, label becomes NULL and
       the loop ends. */
    while (label && *label) {
        char* dot = strchr(label, '.');
        size_t len = dot ? (size_t)(dot - label) : strlen(label);
        out[pos++] = (unsigned char)len;
        memcpy(out + pos, label, len);
        pos += len;
        label = dot ? dot + 1 : NULL;
    }
    /* The zero-length root label ends the name. */
    out[pos++] = 0;
    return pos;
}

static aud_error_t dnssd_reconfirm(db_browse_t* b, const db_pending_t* service)
{
    unsigned char rdata[256];
    char full[64];
    /* The record's owner is the service type's own name. */
    snprintf(full, sizeof full, "%s.local.", db_kinds[service->kind].type);
    size_t len = ptr_rdata(service, rdata, sizeof rdata);
    /* A name that does not fit into rdata gives length 0 and is treated as a bad parameter, so it
       is logged and fails without asking the daemon. */
    DNSServiceErrorType err =
        len ? DNSServiceReconfirmRecord(0, service->ifindex, full, kDNSServiceType_PTR,
                                        kDNSServiceClass_IN, (uint16_t)len, rdata)
            : kDNSServiceErr_BadParam;
    if (err == kDNSServiceErr_NoError)
        return AUD_SUCCESS;
    if (err == kDNSServiceErr_Unsupported)
        return AUD_ERR_NOTSUPPORTED;
    aud_log(b->env, AUD_LOG_WARNING, "%s: DNSServiceReconfirmRecord failed: %d", __func__,
            (int)err);
    return AUD_ERR_DNSSDFAIL;
}

/* The core adds each browse's and slot's own socket from its fd, and this backend has no timers of
   its own. */
static aud_error_t dnssd_get_sockets(db_browse_t* b, db_browse_sockets_t* sockets,
                                     struct timeval* timeout)
{
    /* every reference's socket is already in the sets */
    (void)b;
    (void)sockets;
    (void)timeout;
    return AUD_SUCCESS;
}

/* An fd of -1 (no socket of its own) or one at or above ready->n never counts as ready. */
static int is_ready(int fd, const db_browse_sockets_t* ready)
{
    return fd >= 0 && fd < ready->n && FD_ISSET(fd, &ready->read_fds);
}

static aud_error_t dnssd_process(db_browse_t* b, const db_browse_sockets_t* ready)
{
    /* NULL asks only for what is due; this backend has nothing time-driven. */
    if (!ready)
        return AUD_SUCCESS;
    aud_error_t result = AUD_SUCCESS;
    for (unsigned k = 0; k < DB_NUM_KINDS; ++k) {
        db_kind_browse_t* kb = &b->kinds[k];
        if (!kb->handle || !is_ready(kb->fd, ready))
            continue;
        /* The flag is cleared first, so after the call it shows only what this call's callback
           saw. */
        kb->broken = 0;
        DNSServiceErrorType err = DNSServiceProcessResult((DNSServiceRef)kb->handle);
        /* A failure is either a failed call or an error answer in the callback. Either way the
           browse is reported failed so the core restarts it, and the loop goes on with the other
           kinds. */
        if (err != kDNSServiceErr_NoError || kb->broken) {
            char why[64];
            snprintf(why, sizeof why, "%s %d",
                     err != kDNSServiceErr_NoError ? "DNSServiceProcessResult failed:"
                                                   : "error answer",
                     err != kDNSServiceErr_NoError ? (int)err : kb->broken);
            kb->broken = 0;
            db_browse_on_browse_failed(b, kb, why);
            result = AUD_ERR_DNSSDFAIL;
        }
    }
    for (unsigned i = 0; i < b->num_slots; ++i) {
        db_resolve_slot_t* s = &b->slots[i];
        /* a browse answer above may have dropped this resolve */
        if (s->state != DB_SLOT_RUNNING || !s->handle || !is_ready(s->fd, ready))
            continue;
        /* The reply reaches resolve_reply; a failed call is reported as a resolve failure, which
           is tried again within its time. */
        DNSServiceErrorType err = DNSServiceProcessResult((DNSServiceRef)s->handle);
        if (err != kDNSServiceErr_NoError)
            db_browse_on_resolve_failed(b, s, "DNSServiceProcessResult failed:", (int)err);
    }
    /* Only browse failures change the result; resolve failures leave it AUD_SUCCESS. */
    return result;
}

/* The values are positional, so their order must follow the fields of struct db_browse_backend. */
const db_browse_backend_t db_browse_backend_dnssd = {
    "dns_sd",          dnssd_open,          dnssd_close,        dnssd_browse_start,
    dnssd_browse_stop, dnssd_resolve_start, dnssd_resolve_stop, dnssd_reconfirm,
    dnssd_get_sockets, dnssd_process,
};
