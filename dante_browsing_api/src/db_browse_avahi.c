/*
 * The browse component on Avahi's own client library: one client, so one D-Bus connection to
 * avahi-daemon, carries every browse and resolve, and Avahi's main loop is the browsing thread's
 * select loop (db_avahi_poll.h). The dns_sd compatibility library would open a connection and a
 * thread per resolve instead.
 *
 * Browses and resolves use IPv4 only: Dante devices advertise over IPv4, and a dual-stack host
 * would otherwise report every service twice.
 */
#include "db_avahi_poll.h"
#include "db_browse_private.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include <stdlib.h>
#include <string.h>

typedef struct avahi_state {
    db_avahi_poll_t* poll;
    AvahiClient* client;
    int client_failed; /* the daemon went away; the client is replaced in the next step */
} avahi_state_t;

static avahi_state_t* state_of(db_browse_t* b)
{
    return (avahi_state_t*)b->backend_state;
}

static void client_callback(AvahiClient* c, AvahiClientState client_state, void* userdata)
{
    (void)c;
    db_browse_t* b = userdata;
    if (client_state == AVAHI_CLIENT_FAILURE && b->backend_state)
        state_of(b)->client_failed = 1;
}

static aud_error_t ensure_client(db_browse_t* b)
{
    avahi_state_t* st = state_of(b);
    if (st->client)
        return st->client_failed ? AUD_ERR_DNSSDFAIL : AUD_SUCCESS;
    int error = 0;
    st->client_failed = 0;
    st->client = avahi_client_new(db_avahi_poll_get(st->poll), 0, client_callback, b, &error);
    if (!st->client) {
        aud_log(b->env, AUD_LOG_ERROR, "%s: avahi_client_new failed: %s", __func__,
                avahi_strerror(error));
        return AUD_ERR_DNSSDFAIL;
    }
    /* A connection that select() cannot watch is no use. */
    db_browse_sockets_t probe;
    db_browse_sockets_clear(&probe);
    struct timeval tv = {0, 0};
    if (db_avahi_poll_get_sockets(st->poll, &probe, &tv) != AUD_SUCCESS) {
        aud_log(b->env, AUD_LOG_ERROR, "%s: the daemon's socket cannot be watched", __func__);
        avahi_client_free(st->client);
        st->client = NULL;
        return AUD_ERR_RANGE;
    }
    return AUD_SUCCESS;
}

static aud_error_t avahi_open(db_browse_t* b)
{
    avahi_state_t* st = calloc(1, sizeof *st);
    if (!st)
        return AUD_ERR_NOMEMORY;
    st->poll = db_avahi_poll_new();
    if (!st->poll) {
        free(st);
        return AUD_ERR_NOMEMORY;
    }
    b->backend_state = st;
    aud_error_t result = ensure_client(b);
    if (result != AUD_SUCCESS) {
        db_avahi_poll_delete(st->poll);
        free(st);
        b->backend_state = NULL;
    }
    return result;
}

static void avahi_close(db_browse_t* b)
{
    avahi_state_t* st = state_of(b);
    if (!st)
        return;
    if (st->client)
        avahi_client_free(st->client);
    db_avahi_poll_delete(st->poll);
    free(st);
    b->backend_state = NULL;
}

static void browser_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                             AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                             const char* type, const char* domain, AvahiLookupResultFlags flags,
                             void* userdata)
{
    (void)browser;
    (void)protocol;
    (void)domain;
    (void)flags;
    db_kind_browse_t* kb = userdata;
    db_browse_t* b = kb->browse;
    switch (event) {
    case AVAHI_BROWSER_NEW:
    case AVAHI_BROWSER_REMOVE:
        if (interface < 0)
            return;
        db_browse_on_browse_answer(b, kb, event == AVAHI_BROWSER_NEW, (uint32_t)interface, name,
                                   type);
        break;
    case AVAHI_BROWSER_FAILURE:
        db_browse_on_browse_failed(b, kb, avahi_strerror(avahi_client_errno(state_of(b)->client)));
        break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
        break;
    }
}

static aud_error_t avahi_browse_start(db_browse_t* b, db_kind_browse_t* kb)
{
    aud_error_t result = ensure_client(b);
    if (result != AUD_SUCCESS)
        return result;
    avahi_state_t* st = state_of(b);
    AvahiServiceBrowser* browser =
        avahi_service_browser_new(st->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                  db_kinds[kb->kind].type, "local", 0, browser_callback, kb);
    if (!browser) {
        aud_log(b->env, AUD_LOG_ERROR, "%s: avahi_service_browser_new(%s) failed: %s", __func__,
                db_kinds[kb->kind].type, avahi_strerror(avahi_client_errno(st->client)));
        return AUD_ERR_DNSSDFAIL;
    }
    kb->handle = browser;
    kb->fd = -1;
    return AUD_SUCCESS;
}

static void avahi_browse_stop(db_browse_t* b, db_kind_browse_t* kb)
{
    (void)b;
    avahi_service_browser_free((AvahiServiceBrowser*)kb->handle);
}

/* The TXT record in wire form, its strings in the order they came on the wire: the client library
 * keeps them in that order from the head of its list (its own serializer would reverse them, as
 * the dns_sd compatibility library does). 0 when the record does not fit. */
static size_t txt_wire(db_browse_t* b, AvahiStringList* txt)
{
    size_t pos = 0;
    for (AvahiStringList* l = txt; l; l = l->next) {
        if (!l->size)
            continue;
        size_t k = l->size > 255 ? 255 : l->size;
        if (pos + 1 + k > DB_BROWSE_MAX_TXT)
            return 0;
        b->txt[pos++] = (unsigned char)k;
        memcpy(b->txt + pos, l->text, k);
        pos += k;
    }
    if (!pos)
        b->txt[pos++] = 0; /* an empty record is one empty string */
    return pos;
}

static void resolver_callback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                              AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                              const char* type, const char* domain, const char* host_name,
                              const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                              AvahiLookupResultFlags flags, void* userdata)
{
    (void)resolver;
    (void)protocol;
    (void)name;
    (void)type;
    (void)domain;
    (void)address;
    (void)flags;
    db_resolve_slot_t* s = userdata;
    db_browse_t* b = s->browse;
    if (event != AVAHI_RESOLVER_FOUND) {
        int error = avahi_client_errno(state_of(b)->client);
        db_browse_on_resolve_failed(b, s, avahi_strerror(error), error);
        return;
    }
    size_t len = txt_wire(b, txt);
    if (!len) {
        db_browse_on_resolve_dropped(b, s, "TXT record too long");
        return;
    }
    db_browse_on_resolved(b, s, interface < 0 ? 0 : (uint32_t)interface, host_name, port, b->txt,
                          len);
}

static aud_error_t avahi_resolve_start(db_browse_t* b, db_resolve_slot_t* s)
{
    aud_error_t result = ensure_client(b);
    if (result != AUD_SUCCESS)
        return result;
    avahi_state_t* st = state_of(b);
    /* The address is not needed: the device record keeps the host name only. */
    AvahiServiceResolver* resolver =
        avahi_service_resolver_new(st->client, (AvahiIfIndex)s->service.ifindex, AVAHI_PROTO_INET,
                                   s->service.name, db_kinds[s->service.kind].type, "local",
                                   AVAHI_PROTO_INET, AVAHI_LOOKUP_NO_ADDRESS, resolver_callback, s);
    if (!resolver) {
        aud_log(b->env, AUD_LOG_WARNING, "%s: avahi_service_resolver_new(\"%s\", %s) failed: %s",
                __func__, s->service.name, db_kinds[s->service.kind].type,
                avahi_strerror(avahi_client_errno(st->client)));
        return AUD_ERR_DNSSDFAIL;
    }
    s->handle = resolver;
    s->fd = -1;
    return AUD_SUCCESS;
}

static void avahi_resolve_stop(db_browse_t* b, db_resolve_slot_t* s)
{
    (void)b;
    avahi_service_resolver_free((AvahiServiceResolver*)s->handle);
}

static aud_error_t avahi_reconfirm(db_browse_t* b, const db_pending_t* service)
{
    /* The client library offers no reconfirmation. */
    (void)b;
    (void)service;
    return AUD_ERR_NOTSUPPORTED;
}

static aud_error_t avahi_get_sockets(db_browse_t* b, db_browse_sockets_t* sockets,
                                     struct timeval* timeout)
{
    avahi_state_t* st = state_of(b);
    if (st->client_failed) {
        /* replaced in the next step, at once */
        timeout->tv_sec = 0;
        timeout->tv_usec = 0;
    }
    return db_avahi_poll_get_sockets(st->poll, sockets, timeout);
}

/* The daemon went away: everything of the old client is given up, and the browses start again
 * on a new client once the daemon is back (their restart retries until then). */
static void replace_client(db_browse_t* b)
{
    avahi_state_t* st = state_of(b);
    for (unsigned k = 0; k < DB_NUM_KINDS; ++k)
        if (b->kinds[k].handle)
            db_browse_on_browse_failed(b, &b->kinds[k], "the connection to avahi-daemon broke");
    for (unsigned i = 0; i < b->num_slots; ++i) {
        db_resolve_slot_t* s = &b->slots[i];
        if (!s->handle)
            continue;
        db_browse_on_resolve_failed(b, s, "the connection to avahi-daemon broke", 0);
        avahi_service_resolver_free((AvahiServiceResolver*)s->handle);
        s->handle = NULL;
        s->fd = -1;
    }
    avahi_client_free(st->client);
    st->client = NULL;
    st->client_failed = 0;
}

static aud_error_t avahi_process(db_browse_t* b, const db_browse_sockets_t* ready)
{
    avahi_state_t* st = state_of(b);
    db_avahi_poll_process(st->poll, ready);
    if (st->client && st->client_failed) {
        replace_client(b);
        return AUD_ERR_DNSSDFAIL;
    }
    return AUD_SUCCESS;
}

const db_browse_backend_t db_browse_backend_avahi = {
    "avahi",           avahi_open,          avahi_close,        avahi_browse_start,
    avahi_browse_stop, avahi_resolve_start, avahi_resolve_stop, avahi_reconfirm,
    avahi_get_sockets, avahi_process,
};
