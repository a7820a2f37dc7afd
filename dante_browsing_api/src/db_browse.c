/*
 * The browse component's core: device records, the resolve queue and its deadlines, the TXT
 * formats and the rediscovery query. The DNS-SD client library is reached through a backend
 * (db_browse_dnssd.c, db_browse_avahi.c).
 */
#define _GNU_SOURCE
#include "db_browse_private.h"
#include "dante/db_browse_txt.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

/* Declares aliases for the shared private constants, used throughout the rest of the code. */
#define NUM_KINDS DB_NUM_KINDS
#define LOCAL_HOST DB_LOCAL_HOST
#define NUM_PLACES DB_NUM_PLACES
/* Returned by place_of for an answer that counts for no place; -1 can never be a place index. */
#define NOT_ACCEPTED (-1)

/* DNS record type and class numbers written into the question of the rediscovery query. */
#define MDNS_TYPE_PTR 12
#define MDNS_CLASS_IN 1

#define RESOLVE_RETRY_MS 1000  /* a failed resolve is asked again after this, within its time */
#define BROWSE_RESTART_MS 1000 /* a browse whose connection failed is started again */
#define LOST_RETRY_MAX_S 480   /* longest pause between tries of a service that went quiet */

/* Indexed by kind number, so the row order must follow the K_ constants. Each row gives the type
   bit kept in a device's types, the service type matched against browse answers, and the buffer
   size that caps an instance name's length in db_browse_on_browse_answer. */
const db_kind_info_t db_kinds[NUM_KINDS] = {
    {DB_BROWSE_TYPE_MEDIA, "_netaudio-arc._udp", DB_BROWSE_NAME_LEN},
    {DB_BROWSE_TYPE_CHANNEL, "_netaudio-chan._udp", DB_BROWSE_CHANNEL_NAME_LEN},
    {DB_BROWSE_TYPE_CONMON, "_netaudio-cmc._udp", DB_BROWSE_NAME_LEN},
    {DB_BROWSE_TYPE_SAFE_MODE, "_dante-safe._udp", DB_BROWSE_NAME_LEN},
    {DB_BROWSE_TYPE_UPGRADE_MODE, "_dante-upgr._udp", DB_BROWSE_NAME_LEN},
    {DB_BROWSE_TYPE_VIA, "_netaudio-via._tcp", DB_BROWSE_NAME_LEN},
};

#define k_kinds db_kinds
enum {
    K_MEDIA = DB_K_MEDIA,
    K_CHANNEL = DB_K_CHANNEL,
    K_CONMON = DB_K_CONMON,
    K_SAFE = DB_K_SAFE,
    K_UPGR = DB_K_UPGR,
    K_VIA = DB_K_VIA
};

/* port is not read from the TXT record; apply_fields fills it from the resolve answer before the
   record is compared and stored. */
typedef struct media_fields {
    uint16_t port;
    db_browse_version_t arcp, arcp_min, router;
    char router_info[DB_BROWSE_ROUTER_INFO_LEN];
    db_browse_id64_t manufacturer, model;
} media_fields_t;

typedef struct conmon_fields {
    uint16_t port;
    db_browse_instance_id_t instance;
    db_browse_id64_t vendor;
    uint32_t vendor_broadcast;
    db_browse_id64_t manufacturer, model;
} conmon_fields_t;

typedef struct mode_fields {
    db_browse_instance_id_t instance;
    uint16_t version;
} mode_fields_t;

typedef struct via_fields {
    uint16_t port;
    db_browse_instance_id_t instance;
    db_browse_version_t min, curr;
} via_fields_t;

/* What one resolved advertisement contributes. */
typedef union kind_fields {
    media_fields_t media;
    conmon_fields_t conmon;
    mode_fields_t mode;
    via_fields_t via;
} kind_fields_t;

/* types holds one bit per kind at each place, and a device lives while any place has any bit. The
   per-kind fields are only read by the getters while the kind's bit is set at some place. */
struct db_browse_device {
    char name[DB_BROWSE_NAME_LEN];
    char host[DB_BROWSE_NAME_LEN];
    db_browse_types_t types[NUM_PLACES];
    /* Incremented only by channel_remember and decremented by channel_forget, so it follows the
       channel entries kept in the hash table for this device. */
    uint16_t channels[NUM_PLACES]; /* channel advertisements counted per place */
    media_fields_t media;
    conmon_fields_t conmon;
    mode_fields_t safe, upgrade;
    via_fields_t via;
};

typedef db_pending_t pending_t;

/* A resolved channel advertisement: a device has many, and keeps its CHANNEL bit until the last
 * one of a place is withdrawn. */
typedef struct db_channel_entry {
    char name[DB_BROWSE_CHANNEL_NAME_LEN];
    uint8_t place;
    /* Zero marks a free slot. A probe stops at the first free slot, so deletion must not leave a
       gap in a probe chain (see channel_forget). */
    uint8_t used;
} channel_entry_t;

/* The channel advertisements are kept in an open-addressing hash table twice the size of the
 * limit, so finding one does not scan them all; each device counts its own per place. */
#define CHANNEL_SLOTS (2u * DB_BROWSE_MAX_CHANNELS)

typedef db_resolve_slot_t resolve_slot_t;
typedef db_kind_browse_t kind_browse_t;
#define SLOT_FREE DB_SLOT_FREE
#define SLOT_RUNNING DB_SLOT_RUNNING
#define SLOT_FAILED DB_SLOT_FAILED
#define SLOT_DONE DB_SLOT_DONE

static void slot_release(resolve_slot_t* s);
static int slot_start(db_browse_t* b, resolve_slot_t* s);
static void pump_queue(db_browse_t* b, const aud_utime_t* now);
static void resolve_timed_out(db_browse_t* b, resolve_slot_t* s, const aud_utime_t* now);
static int browse_start_kind(db_browse_t* b, kind_browse_t* kb);
static void browse_stop_kind(kind_browse_t* kb);

/* ---------------------------------------------------------------------------------------------
 * Small helpers
 */

static int ascii_casecmp(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca >= 'A' && ca <= 'Z')
            ca = (unsigned char)(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = (unsigned char)(cb - 'A' + 'a');
        if (ca != cb || !ca)
            return (int)ca - (int)cb;
    }
}

/* Truncates to size - 1 bytes and always terminates, so size must be at least 1; with size 4,
   "abcdef" and len 6 give "abc". */
static void copy_text(char* dst, size_t size, const char* src, size_t len)
{
    if (len >= size)
        len = size - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

static int id_is_zero(const db_browse_id64_t* id)
{
    for (size_t i = 0; i < sizeof id->data; ++i)
        if (id->data[i])
            return 0;
    return 1;
}

static aud_utime_t now_of(db_browse_t* b)
{
    aud_utime_t now = {0, 0};
    aud_env_get_time(b->env, &now);
    return now;
}

/* A deadline equal to now counts as due. A zero time, such as a new queue entry's due, is due at
   once. */
static int is_due(const aud_utime_t* when, const aud_utime_t* now)
{
    return aud_utime_compare(when, now) <= 0;
}

/* Lowers *timeout to the time left until `when`, never raises it, and turns a past deadline into a
   zero wait. With 2.0 s in *timeout and `when` 1.5 s after now, *timeout becomes 1.5 s. */
static void lower_timeout(struct timeval* timeout, const aud_utime_t* when, const aud_utime_t* now)
{
    int64_t us = ((int64_t)when->seconds - now->seconds) * 1000000 +
                 (when->microseconds - now->microseconds);
    if (us < 0)
        us = 0;
    int64_t current = (int64_t)timeout->tv_sec * 1000000 + timeout->tv_usec;
    if (us < current) {
        timeout->tv_sec = (time_t)(us / 1000000);
        timeout->tv_usec = (suseconds_t)(us % 1000000);
    }
}

static void notify(db_browse_t* b)
{
    if (b->changed_fn)
        b->changed_fn(b);
}

/* Compares a service type of an answer ("_netaudio-arc._udp." or without the dot). */
static int type_matches(const char* answer, const char* type)
{
    size_t n = strlen(type);
    if (strncasecmp(answer, type, n) != 0)
        return 0;
    return answer[n] == 0 || (answer[n] == '.' && answer[n + 1] == 0);
}

/* ---------------------------------------------------------------------------------------------
 * Devices
 */

static unsigned device_lower_bound(const db_browse_t* b, const char* name, int* found)
{
    unsigned lo = 0, hi = b->network.count;
    while (lo < hi) {
        unsigned mid = lo + (hi - lo) / 2;
        if (ascii_casecmp(b->order[mid]->name, name) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = lo < b->network.count && ascii_casecmp(b->order[lo]->name, name) == 0;
    return lo;
}

static db_browse_device_t* find_device(db_browse_t* b, const char* name)
{
    int found;
    unsigned at = device_lower_bound(b, name, &found);
    return found ? b->order[at] : NULL;
}

/* Records come from free_list used as a stack, and each is zeroed before use. count plus
   free_count always equals DB_BROWSE_MAX_DEVICES, so the shift into order cannot run past the
   array. */
static db_browse_device_t* find_or_add_device(db_browse_t* b, const char* name, int* added)
{
    int found;
    unsigned at = device_lower_bound(b, name, &found);
    *added = 0;
    if (found)
        return b->order[at];
    if (!b->free_count) {
        aud_log(b->env, AUD_LOG_ERROR, "%s: more than %u devices, \"%s\" not kept", __func__,
                (unsigned)DB_BROWSE_MAX_DEVICES, name);
        return NULL;
    }
    db_browse_device_t* d = b->free_list[--b->free_count];
    memset(d, 0, sizeof *d);
    copy_text(d->name, sizeof d->name, name, strlen(name));
    /* Moves the entries from `at` on up by one place so that the new device keeps order sorted. */
    memmove(&b->order[at + 1], &b->order[at], (b->network.count - at) * sizeof b->order[0]);
    b->order[at] = d;
    b->network.count++;
    *added = 1;
    return d;
}

static db_browse_types_t device_union(const db_browse_device_t* d)
{
    db_browse_types_t t = 0;
    for (unsigned p = 0; p < NUM_PLACES; ++p)
        t |= d->types[p];
    return t;
}

/* Looks the record up by its own name and checks it is the same pointer, then closes the gap in
   order and pushes the record back on free_list. The next added device may reuse that storage. */
static void remove_device(db_browse_t* b, db_browse_device_t* d)
{
    int found;
    unsigned at = device_lower_bound(b, d->name, &found);
    if (!found || b->order[at] != d)
        return;
    memmove(&b->order[at], &b->order[at + 1], (b->network.count - at - 1) * sizeof b->order[0]);
    b->network.count--;
    b->free_list[b->free_count++] = d;
}

/* The device name an instance name stands for; 0 when the instance names no device. */
static int device_name_of(unsigned kind, const char* instance, char out[DB_BROWSE_NAME_LEN])
{
    if (kind == K_CHANNEL) {
        const char* at = strchr(instance, '@');
        if (!at || !at[1])
            return 0;
        copy_text(out, DB_BROWSE_NAME_LEN, at + 1, strlen(at + 1));
        return 1;
    }
    copy_text(out, DB_BROWSE_NAME_LEN, instance, strlen(instance));
    return 1;
}

/* FNV-1a over the instance name, with the place mixed into the starting value so the same name at
   two places is two entries. The mask relies on CHANNEL_SLOTS being a power of two. */
static unsigned channel_hash(const char* instance, unsigned place)
{
    uint32_t h = 2166136261u ^ place;
    for (const unsigned char* c = (const unsigned char*)instance; *c; ++c)
        h = (h ^ *c) * 16777619u;
    return h & (CHANNEL_SLOTS - 1);
}

/* The slot of the entry, or of the free slot where it would go. */
static unsigned channel_slot(const db_browse_t* b, const char* instance, unsigned place)
{
    unsigned i = channel_hash(instance, place);
    while (b->channels[i].used &&
           (b->channels[i].place != place || strcmp(b->channels[i].name, instance) != 0))
        i = (i + 1) & (CHANNEL_SLOTS - 1);
    return i;
}

/* An advertisement already present is not counted twice. Past the limit, it is logged and not
   kept, so its device's count at that place does not rise. */
static void channel_remember(db_browse_t* b, db_browse_device_t* d, const char* instance,
                             unsigned place)
{
    unsigned i = channel_slot(b, instance, place);
    if (b->channels[i].used)
        return;
    if (b->channel_count >= DB_BROWSE_MAX_CHANNELS) {
        aud_log(b->env, AUD_LOG_WARNING, "%s: more than %u channels, \"%s\" not counted", __func__,
                (unsigned)DB_BROWSE_MAX_CHANNELS, instance);
        return;
    }
    channel_entry_t* e = &b->channels[i];
    copy_text(e->name, sizeof e->name, instance, strlen(instance));
    e->place = (uint8_t)place;
    e->used = 1;
    b->channel_count++;
    d->channels[place]++;
}

/* Forgets a channel advertisement; whether another channel of its device remains at the place. */
static int channel_forget(db_browse_t* b, const char* instance, unsigned place,
                          const char* device_name)
{
    db_browse_device_t* d = find_device(b, device_name);
    unsigned i = channel_slot(b, instance, place);
    if (b->channels[i].used) {
        /* backward-shift deletion keeps every other entry reachable from its home slot */
        b->channels[i].used = 0;
        b->channel_count--;
        if (d && d->channels[place])
            d->channels[place]--;
        /* Each following entry up to the next free slot is either left in place or moved back into
           the hole at i, and the hole then moves to where it came from. */
        unsigned j = i;
        for (;;) {
            j = (j + 1) & (CHANNEL_SLOTS - 1);
            if (!b->channels[j].used)
                break;
            unsigned home = channel_hash(b->channels[j].name, b->channels[j].place);
            /* moves back unless its home lies cyclically in (i, j] */
            if (i <= j ? (home > i && home <= j) : (home > i || home <= j))
                continue;
            b->channels[i] = b->channels[j];
            b->channels[j].used = 0;
            i = j;
        }
    }
    return d && d->channels[place] > 0;
}

/* Clears a kind's bit at a place; removes the device left without any bit. */
static void clear_kind(db_browse_t* b, unsigned kind, unsigned place, const char* instance)
{
    char device_name[DB_BROWSE_NAME_LEN];
    if (!device_name_of(kind, instance, device_name))
        return;
    /* A channel advertisement withdrawn while its device still has another kept at the same place
       leaves the CHANNEL bit set. */
    if (kind == K_CHANNEL && channel_forget(b, instance, place, device_name))
        return; /* the device still advertises other channels there */
    db_browse_device_t* d = find_device(b, device_name);
    if (!d || !(d->types[place] & k_kinds[kind].bit))
        return;
    d->types[place] &= ~k_kinds[kind].bit;
    if (!device_union(d)) {
        aud_log(b->env, AUD_LOG_INFO, "%s: device \"%s\" removed", __func__, d->name);
        remove_device(b, d);
    }
    notify(b);
}

/* ---------------------------------------------------------------------------------------------
 * TXT records
 */

/* The value of the first string whose key is `key` (keys compare without regard to ASCII case);
 * a string without "=" is a key without value. A string that overruns the record ends the
 * search, so a cut record yields what precedes the cut. */
static const char* txt_value(size_t txt_len, const unsigned char* txt, const char* key,
                             uint8_t* len, int* present)
{
    const size_t key_len = strlen(key);
    *len = 0;
    *present = 0;
    size_t pos = 0;
    while (pos < txt_len) {
        const size_t n = txt[pos];
        const unsigned char* str = txt + pos + 1;
        /* Written as a subtraction from txt_len so that nothing can overflow; pos < txt_len holds
           here, so txt_len - pos - 1 does not wrap. */
        if (n > txt_len - pos - 1)
            break;
        pos += 1 + n;
        const unsigned char* eq = memchr(str, '=', n);
        const size_t k = eq ? (size_t)(eq - str) : n;
        if (k != key_len || k == 0 || strncasecmp((const char*)str, key, k) != 0)
            continue;
        *present = 1;
        if (!eq)
            return "";
        *len = (uint8_t)(n - k - 1);
        return (const char*)eq + 1;
    }
    return NULL;
}

static void log_invalid(db_browse_t* b, const char* function, const char* instance, const char* key,
                        const char* value, uint8_t len)
{
    aud_log(b->env, AUD_LOG_WARNING, "%s: \"%s\": invalid value of \"%s\": \"%.*s\"", function,
            instance, key, (int)len, value);
}

/* Optional keys: an invalid value is logged and leaves the field zero. */
static void read_version(db_browse_t* b, const char* instance, size_t txt_len,
                         const unsigned char* txt, const char* key, db_browse_version_t* out)
{
    uint8_t len;
    int present;
    const char* v = txt_value(txt_len, txt, key, &len, &present);
    if (present && db_browse_txt_parse_version(v, len, 255, out) != AUD_SUCCESS)
        log_invalid(b, __func__, instance, key, v, len);
}

static void read_id(db_browse_t* b, const char* instance, size_t txt_len, const unsigned char* txt,
                    const char* key, db_browse_id64_t* out)
{
    uint8_t len;
    int present;
    const char* v = txt_value(txt_len, txt, key, &len, &present);
    if (present && db_browse_txt_parse_id(v, len, out) != AUD_SUCCESS)
        log_invalid(b, __func__, instance, key, v, len);
}

static void read_decimal16(db_browse_t* b, const char* instance, size_t txt_len,
                           const unsigned char* txt, const char* key, uint16_t* out)
{
    uint8_t len;
    int present;
    uint32_t n;
    const char* v = txt_value(txt_len, txt, key, &len, &present);
    if (!present)
        return;
    if (db_browse_txt_parse_decimal(v, len, 65535, &n) == AUD_SUCCESS)
        *out = (uint16_t)n;
    else
        log_invalid(b, __func__, instance, key, v, len);
}

/* An empty TXT record may arrive as no bytes or as a single empty string (one zero length byte). */
static int txt_is_empty(size_t txt_len, const unsigned char* txt)
{
    return txt_len == 0 || (txt_len == 1 && txt[0] == 0);
}

/* Reads the advertisement of a kind; 0 when the service is dropped. */
static int read_txt(db_browse_t* b, unsigned kind, const char* instance, size_t txt_len,
                    const unsigned char* txt, kind_fields_t* f)
{
    uint8_t len;
    int present;
    const char* v;
    memset(f, 0, sizeof *f);
    switch (kind) {
    case K_MEDIA:
        read_version(b, instance, txt_len, txt, "arcp_vers", &f->media.arcp);
        read_version(b, instance, txt_len, txt, "arcp_min", &f->media.arcp_min);
        read_version(b, instance, txt_len, txt, "router_vers", &f->media.router);
        v = txt_value(txt_len, txt, "router_info", &len, &present);
        if (present)
            copy_text(f->media.router_info, sizeof f->media.router_info, v, len);
        read_id(b, instance, txt_len, txt, "mf", &f->media.manufacturer);
        read_id(b, instance, txt_len, txt, "model", &f->media.model);
        return 1;
    case K_CONMON:
        if (txt_is_empty(txt_len, txt)) {
            aud_log(b->env, AUD_LOG_WARNING, "%s: \"%s\": ConMon advertisement without TXT record",
                    __func__, instance);
            return 0;
        }
        v = txt_value(txt_len, txt, "id", &len, &present);
        /* ConMon ids are parsed leniently (leading blanks and "0x" allowed); safe and upgrade mode
           ids below are not. */
        if (present &&
            db_browse_txt_parse_device_id(v, len, 1, &f->conmon.instance.device_id) != AUD_SUCCESS)
            log_invalid(b, __func__, instance, "id", v, len);
        read_decimal16(b, instance, txt_len, txt, "process", &f->conmon.instance.process_id);
        read_id(b, instance, txt_len, txt, "vid", &f->conmon.vendor);
        v = txt_value(txt_len, txt, "vba", &len, &present);
        if (present &&
            db_browse_txt_parse_address(v, len, &f->conmon.vendor_broadcast) != AUD_SUCCESS)
            log_invalid(b, __func__, instance, "vba", v, len);
        read_id(b, instance, txt_len, txt, "mf", &f->conmon.manufacturer);
        read_id(b, instance, txt_len, txt, "model", &f->conmon.model);
        return 1;
    case K_SAFE:
    case K_UPGR:
        read_decimal16(b, instance, txt_len, txt, kind == K_SAFE ? "safe" : "upgr",
                       &f->mode.version);
        v = txt_value(txt_len, txt, "id", &len, &present);
        if (present &&
            db_browse_txt_parse_device_id(v, len, 0, &f->mode.instance.device_id) != AUD_SUCCESS)
            log_invalid(b, __func__, instance, "id", v, len);
        read_decimal16(b, instance, txt_len, txt, "process", &f->mode.instance.process_id);
        return 1;
    case K_VIA: {
        uint32_t n;
        v = txt_value(txt_len, txt, "id", &len, &present);
        if (!present ||
            db_browse_txt_parse_via_id(v, len, &f->via.instance.device_id) != AUD_SUCCESS)
            goto via_drop;
        v = txt_value(txt_len, txt, "process", &len, &present);
        if (!present || db_browse_txt_parse_decimal(v, len, 65535, &n) != AUD_SUCCESS)
            goto via_drop;
        f->via.instance.process_id = (uint16_t)n;
        v = txt_value(txt_len, txt, "vers_min", &len, &present);
        /* Via versions are read from at most 63 characters, other versions from 255. */
        if (!present || db_browse_txt_parse_version(v, len, 63, &f->via.min) != AUD_SUCCESS)
            goto via_drop;
        v = txt_value(txt_len, txt, "vers_curr", &len, &present);
        if (!present || db_browse_txt_parse_version(v, len, 63, &f->via.curr) != AUD_SUCCESS)
            goto via_drop;
        return 1;
    via_drop:
        aud_log(b->env, AUD_LOG_WARNING,
                "%s: \"%s\": via advertisement without valid id, process, vers_min and vers_curr",
                __func__, instance);
        return 0;
    }
    case K_CHANNEL: {
        uint32_t n;
        if (!strchr(instance, '@')) {
            aud_log(b->env, AUD_LOG_WARNING, "%s: \"%s\": channel name without \"@\"", __func__,
                    instance);
            return 0;
        }
        v = txt_value(txt_len, txt, "id", &len, &present);
        /* The channel id and rate are only checked; n is not kept, and nothing of a channel's TXT
           record is stored. */
        if (!present || db_browse_txt_parse_decimal(v, len, UINT32_MAX, &n) != AUD_SUCCESS)
            goto channel_drop;
        v = txt_value(txt_len, txt, "rate", &len, &present);
        if (!present || db_browse_txt_parse_decimal(v, len, UINT32_MAX, &n) != AUD_SUCCESS)
            goto channel_drop;
        v = txt_value(txt_len, txt, "enc", &len, &present);
        if (!present || db_browse_txt_parse_decimal_list(v, len) != AUD_SUCCESS)
            goto channel_drop;
        return 1;
    channel_drop:
        aud_log(b->env, AUD_LOG_WARNING, "%s: \"%s\": channel advertisement lacks id, rate or enc",
                __func__, instance);
        return 0;
    }
    }
    return 0;
}

/* Puts what an advertisement says into its device; returns whether anything changed. */
static int apply_fields(db_browse_device_t* d, unsigned kind, uint16_t port, kind_fields_t* f)
{
    void* target = NULL;
    size_t size = 0;
    switch (kind) {
    case K_MEDIA:
        f->media.port = port;
        target = &d->media;
        size = sizeof d->media;
        break;
    case K_CONMON:
        f->conmon.port = port;
        target = &d->conmon;
        size = sizeof d->conmon;
        break;
    case K_SAFE:
        target = &d->safe;
        size = sizeof d->safe;
        break;
    case K_UPGR:
        target = &d->upgrade;
        size = sizeof d->upgrade;
        break;
    case K_VIA:
        f->via.port = port;
        target = &d->via;
        size = sizeof d->via;
        break;
    default:
        return 0;
    }
    /* The comparison covers every byte, padding included. This works because the device was zeroed
       when added, f was zeroed by read_txt, and memcpy copies the whole struct. */
    if (memcmp(target, f, size) == 0)
        return 0;
    memcpy(target, f, size);
    return 1;
}

/* Each reason to drop, port 0, a refused TXT record or a name that names no device, is checked
   before any device is created, so a dropped advertisement never adds a record. Each drop counts
   in stats.dropped. */
static void service_resolved(db_browse_t* b, const pending_t* s, const char* host_target,
                             uint16_t port, size_t txt_len, const unsigned char* txt)
{
    if (port == 0) {
        aud_log(b->env, AUD_LOG_INFO, "%s: \"%s\" (%s) advertises port 0, ignored", __func__,
                s->name, k_kinds[s->kind].type);
        b->stats.dropped++;
        return;
    }
    kind_fields_t fields;
    if (!read_txt(b, s->kind, s->name, txt_len, txt, &fields)) {
        b->stats.dropped++;
        return;
    }
    char device_name[DB_BROWSE_NAME_LEN];
    if (!device_name_of(s->kind, s->name, device_name)) {
        b->stats.dropped++;
        return;
    }
    int changed;
    db_browse_device_t* d = find_or_add_device(b, device_name, &changed);
    if (!d) {
        b->stats.dropped++;
        return;
    }
    db_browse_types_t bit = k_kinds[s->kind].bit;
    /* The channel is counted before its bit is set, so the count and the bit belong to the same
       advertisement. */
    if (s->kind == K_CHANNEL)
        channel_remember(b, d, s->name, s->place);
    if (!(d->types[s->place] & bit)) {
        d->types[s->place] |= bit;
        changed = 1;
    }
    if (apply_fields(d, s->kind, port, &fields))
        changed = 1;
    /* Only the host target's first label is kept: "studio-1.local." gives "studio-1", and a NULL
       target gives "". */
    char host[DB_BROWSE_NAME_LEN];
    const char* host_end = host_target ? strchr(host_target, '.') : NULL;
    if (host_target)
        copy_text(host, sizeof host, host_target,
                  host_end ? (size_t)(host_end - host_target) : strlen(host_target));
    else
        host[0] = 0;
    if (strcmp(d->host, host) != 0) {
        memcpy(d->host, host, sizeof host);
        changed = 1;
    }
    if (changed)
        notify(b);
}

/* ---------------------------------------------------------------------------------------------
 * Resolve queue
 */

static int same_service(const pending_t* a, unsigned kind, unsigned place, const char* name)
{
    return a->kind == kind && a->place == place && strcmp(a->name, name) == 0;
}

/* Keeps the queue in order, and pump_queue relies on that order to start the oldest due entry
   first. */
static void queue_remove_at(db_browse_t* b, unsigned i)
{
    memmove(&b->queue[i], &b->queue[i + 1], (b->queue_len - i - 1) * sizeof b->queue[0]);
    b->queue_len--;
}

static void queue_push(db_browse_t* b, const pending_t* p)
{
    if (b->queue_len >= DB_BROWSE_MAX_QUEUE) {
        aud_log(b->env, AUD_LOG_ERROR, "%s: resolve queue full, \"%s\" (%s) not resolved", __func__,
                p->name, k_kinds[p->kind].type);
        b->stats.dropped++;
        return;
    }
    b->queue[b->queue_len++] = *p;
}

/* Safe to call on any slot, free ones included, since it stops the backend resolve only when a
   handle exists. */
static void slot_release(resolve_slot_t* s)
{
    if (s->handle)
        s->browse->backend->resolve_stop(s->browse, s);
    s->handle = NULL;
    s->fd = -1;
    s->state = SLOT_FREE;
}

/* A service already in a slot, in any state other than free, is left alone. One already queued is
   made due at once with its backoff reset. A new entry has a zero due time, so it is due
   immediately. */
static void enqueue_resolve(db_browse_t* b, unsigned kind, unsigned place, uint32_t ifindex,
                            const char* name)
{
    for (unsigned i = 0; i < b->num_slots; ++i)
        if (b->slots[i].state != SLOT_FREE && same_service(&b->slots[i].service, kind, place, name))
            return; /* being resolved */
    for (unsigned i = 0; i < b->queue_len; ++i) {
        pending_t* p = &b->queue[i];
        if (same_service(p, kind, place, name)) {
            /* announced again: a service that went quiet is tried at once */
            p->ifindex = ifindex;
            p->due.seconds = 0;
            p->due.microseconds = 0;
            p->backoff_s = 0;
            return;
        }
    }
    pending_t p;
    memset(&p, 0, sizeof p);
    copy_text(p.name, sizeof p.name, name, strlen(name));
    p.kind = (uint8_t)kind;
    p.place = (uint8_t)place;
    p.ifindex = ifindex;
    queue_push(b, &p);
}

/* Forgets everything waiting or running for a withdrawn service. */
static void drop_resolves(db_browse_t* b, unsigned kind, unsigned place, const char* name)
{
    /* Removes every matching queue entry. Matching slots are released right away, running ones
       included, so no answer for the withdrawn service is applied. */
    for (unsigned i = 0; i < b->queue_len;) {
        if (same_service(&b->queue[i], kind, place, name))
            queue_remove_at(b, i);
        else
            ++i;
    }
    for (unsigned i = 0; i < b->num_slots; ++i)
        if (b->slots[i].state != SLOT_FREE && same_service(&b->slots[i].service, kind, place, name))
            slot_release(&b->slots[i]);
}

/* The slot keeps its deadline. The retry one second later therefore happens within the same
   resolve timeout, and db_browse_process stops the failed backend resolve. */
void db_browse_on_resolve_failed(db_browse_t* b, resolve_slot_t* s, const char* why, int code)
{
    if (s->state != SLOT_RUNNING)
        return;
    b->stats.dnssd_failures++;
    aud_log(b->env, AUD_LOG_DEBUG, "%s: \"%s\" (%s): %s %d, asking again", __func__,
            s->service.name, k_kinds[s->service.kind].type, why, code);
    s->state = SLOT_FAILED;
    s->retry_at = now_of(b);
    aud_utime_add_ms(&s->retry_at, RESOLVE_RETRY_MS);
}

/* DONE with no retry; db_browse_process gives the slot back after the step. */
void db_browse_on_resolve_dropped(db_browse_t* b, resolve_slot_t* s, const char* why)
{
    if (s->state != SLOT_RUNNING)
        return;
    aud_log(b->env, AUD_LOG_WARNING, "%s: \"%s\" (%s): %s", __func__, s->service.name,
            k_kinds[s->service.kind].type, why);
    b->stats.dropped++;
    s->state = SLOT_DONE;
}

void db_browse_on_resolved(db_browse_t* b, resolve_slot_t* s, uint32_t ifindex,
                           const char* host_target, uint16_t port, const unsigned char* txt,
                           size_t txt_len)
{
    if (s->state != SLOT_RUNNING)
        return;
    /* An answer from another interface leaves the slot running until the right answer or its
       deadline. */
    if (ifindex != s->service.ifindex) {
        aud_log(b->env, AUD_LOG_DEBUG, "%s: \"%s\": answer on interface %u ignored", __func__,
                s->service.name, (unsigned)ifindex);
        return;
    }
    /* The slot is DONE before the answer is applied, so a second answer arriving in the same step
       is ignored. */
    s->state = SLOT_DONE;
    service_resolved(b, &s->service, host_target, port, txt_len, txt);
}

/* A 0 result leaves the slot FAILED with no handle; each caller decides whether to requeue or
   retry. */
static int slot_start(db_browse_t* b, resolve_slot_t* s)
{
    s->handle = NULL;
    s->fd = -1;
    /* RUNNING before the start: a backend may answer from inside it */
    s->state = SLOT_RUNNING;
    aud_error_t err = b->backend->resolve_start(b, s);
    if (err != AUD_SUCCESS) {
        b->stats.dnssd_failures++;
        aud_log(b->env, AUD_LOG_WARNING, "%s: resolving \"%s\" (%s) failed: %s", __func__,
                s->service.name, k_kinds[s->service.kind].type, aud_error_get_name(err));
        s->handle = NULL;
        s->fd = -1;
        s->state = SLOT_FAILED;
        return 0;
    }
    b->stats.resolves_started++;
    return 1;
}

/* Starts queued resolves while slots are free. */
static void pump_queue(db_browse_t* b, const aud_utime_t* now)
{
    if (!is_due(&b->pump_paused_until, now))
        return;
    for (unsigned i = 0; i < b->num_slots; ++i) {
        resolve_slot_t* s = &b->slots[i];
        if (s->state != SLOT_FREE)
            continue;
        unsigned q = 0;
        while (q < b->queue_len && !is_due(&b->queue[q].due, now))
            ++q;
        if (q == b->queue_len)
            return;
        s->service = b->queue[q];
        queue_remove_at(b, q);
        s->deadline = *now;
        /* Deadline in milliseconds: the default 30 s resolve timeout gives 30000. Microseconds
           below one millisecond are dropped. */
        aud_utime_add_ms(&s->deadline, b->config.resolve_timeout.seconds * 1000 +
                                           b->config.resolve_timeout.microseconds / 1000);
        /* A refused start puts the entry at the tail, due one second later, and pauses the whole
           pump until then, so no other entry is tried against a failing service in the meantime. */
        if (!slot_start(b, s)) {
            /* the DNS-SD service refuses: try again a little later, this one behind the others */
            pending_t p = s->service;
            p.due = *now;
            aud_utime_add_ms(&p.due, RESOLVE_RETRY_MS);
            queue_push(b, &p);
            s->state = SLOT_FREE;
            b->pump_paused_until = p.due;
            return;
        }
    }
}

/* The slot is released first, so reconfirm and clear_kind run with no backend resolve open for the
   service. */
static void resolve_timed_out(db_browse_t* b, resolve_slot_t* s, const aud_utime_t* now)
{
    pending_t service = s->service;
    b->stats.resolves_timed_out++;
    slot_release(s);
    aud_log(b->env, AUD_LOG_NOTICE, "%s: \"%s\" (%s) did not answer", __func__, service.name,
            k_kinds[service.kind].type);

    int reconfirmed = 0;
    if (!b->reconfirm_unsupported) {
        aud_error_t err = b->backend->reconfirm(b, &service);
        if (err == AUD_SUCCESS)
            reconfirmed = 1;
        else if (err == AUD_ERR_NOTSUPPORTED)
            b->reconfirm_unsupported = 1; /* it would only repeat its warning */
    }
    if (reconfirmed)
        return; /* the DNS-SD service flushes the record and the browse reports the removal */

    /* Without reconfirmation the record would stay cached and the device listed: take the
     * service as withdrawn, and keep asking for it now and then so that it comes back when
     * it answers again (its browse will not report it anew while the record is cached). */
    clear_kind(b, service.kind, service.place, service.name);
    /* The pause starts at the resolve timeout's whole seconds, doubles with each further timeout
       and stops at LOST_RETRY_MAX_S: 30, 60, 120, 240, 480, 480 s. A timeout under one second
       starts at 1, and a new announcement resets it to 0 in enqueue_resolve. */
    uint32_t backoff =
        service.backoff_s ? service.backoff_s * 2 : (uint32_t)b->config.resolve_timeout.seconds;
    if (backoff == 0)
        backoff = 1;
    if (backoff > LOST_RETRY_MAX_S)
        backoff = LOST_RETRY_MAX_S;
    service.backoff_s = backoff;
    service.due = *now;
    aud_utime_add_ms(&service.due, (int64_t)backoff * 1000);
    queue_push(b, &service);
}

/* ---------------------------------------------------------------------------------------------
 * Browses
 */

/* Which place an answer counts for, or NOT_ACCEPTED. */
static int place_of(db_browse_t* b, uint32_t ifindex)
{
    for (unsigned n = 0; n < b->config.num_networks; ++n) {
        if (!(b->config.network_mask & (1u << n)))
            continue;
        uint32_t fixed = b->config.interface_indexes[n];
        if (fixed && fixed == ifindex)
            return (int)n;
        if (n == 0 && !fixed) {
            /* Atomic because db_browse_rediscover reads the adopted interface, and its comment
               says it may run apart from the processing thread. */
            unsigned adopted = atomic_load(&b->adopted_ifindex);
            if (!adopted) {
                atomic_store(&b->adopted_ifindex, ifindex);
                aud_log(b->env, AUD_LOG_INFO, "%s: network 0 uses interface %u", __func__,
                        (unsigned)ifindex);
                return 0;
            }
            if (adopted == ifindex)
                return 0;
        }
    }
    if (b->config.include_local_host && b->loopback_ifindex && ifindex == b->loopback_ifindex)
        return LOCAL_HOST;
    return NOT_ACCEPTED;
}

void db_browse_on_browse_answer(db_browse_t* b, kind_browse_t* kb, int add, uint32_t ifindex,
                                const char* name, const char* regtype)
{
    unsigned kind = kb->kind;
    int place = place_of(b, ifindex);
    if (place == NOT_ACCEPTED) {
        aud_log(b->env, AUD_LOG_DEBUG, "%s: \"%s\" on interface %u ignored", __func__,
                name ? name : "", (unsigned)ifindex);
        return;
    }
    /* Answers of another type, without a name, or with a name that does not fit the kind's buffer
       are dropped. The length check keeps copy_text from truncating names, since a truncated name
       could match a different service. */
    if (!regtype || !type_matches(regtype, k_kinds[kind].type) || !name || !name[0] ||
        strlen(name) >= k_kinds[kind].name_size) {
        aud_log(b->env, AUD_LOG_DEBUG, "%s: answer \"%s\" (%s) ignored", __func__, name ? name : "",
                regtype ? regtype : "");
        return;
    }
    if (add) {
        enqueue_resolve(b, kind, (unsigned)place, ifindex, name);
    } else {
        /* A channel name without "@" was never kept, because read_txt drops it, so its removal has
           nothing to clear. */
        if (kind == K_CHANNEL && !strchr(name, '@'))
            return;
        drop_resolves(b, kind, (unsigned)place, name);
        clear_kind(b, kind, (unsigned)place, name);
    }
}

/* Stops the browse now and leaves the restart to db_browse_process, one second later. */
void db_browse_on_browse_failed(db_browse_t* b, kind_browse_t* kb, const char* why)
{
    b->stats.dnssd_failures++;
    aud_log(b->env, AUD_LOG_ERROR, "%s: %s: %s", __func__, k_kinds[kb->kind].type, why);
    browse_stop_kind(kb);
    kb->restart_pending = 1;
    kb->restart_at = now_of(b);
    aud_utime_add_ms(&kb->restart_at, BROWSE_RESTART_MS);
}

static int browse_start_kind(db_browse_t* b, kind_browse_t* kb)
{
    kb->handle = NULL;
    kb->fd = -1;
    aud_error_t err = b->backend->browse_start(b, kb);
    if (err != AUD_SUCCESS) {
        aud_log(b->env, AUD_LOG_ERROR, "%s: browsing %s failed: %s", __func__,
                k_kinds[kb->kind].type, aud_error_get_name(err));
        kb->handle = NULL;
        kb->fd = -1;
        return 0;
    }
    /* restart_pending is cleared only on success, so a failed restart keeps being retried each
       second by db_browse_process. */
    kb->restart_pending = 0;
    return 1;
}

static void browse_stop_kind(kind_browse_t* kb)
{
    if (kb->handle)
        kb->browse->backend->browse_stop(kb->browse, kb);
    kb->handle = NULL;
    kb->fd = -1;
}

aud_error_t db_browse_watch_fd(db_browse_sockets_t* sockets, int fd, int for_write)
{
    /* A descriptor outside 0..FD_SETSIZE-1 cannot go into an fd_set; RANGE is returned and the
       sets are left as they were. */
    if (fd < 0 || fd >= FD_SETSIZE)
        return AUD_ERR_RANGE;
    FD_SET(fd, for_write ? &sockets->write_fds : &sockets->read_fds);
    if (fd + 1 > sockets->n)
        sockets->n = fd + 1;
    return AUD_SUCCESS;
}

void db_browse_lower_timeout(struct timeval* timeout, const aud_utime_t* when,
                             const aud_utime_t* now)
{
    lower_timeout(timeout, when, now);
}

/* ---------------------------------------------------------------------------------------------
 * Operations
 */

void db_browse_sockets_clear(db_browse_sockets_t* sockets)
{
    if (!sockets)
        return;
    sockets->n = 0;
    FD_ZERO(&sockets->read_fds);
    FD_ZERO(&sockets->write_fds);
}

/* One network, every network bit set, the local host included and a 30 s resolve timeout;
   interface_indexes stay zero, so network 0 adopts an interface. */
aud_error_t db_browse_config_init_defaults(db_browse_config_t* config)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    memset(config, 0, sizeof *config);
    config->num_networks = 1;
    config->network_mask = ~0u;
    config->include_local_host = 1;
    config->resolve_timeout.seconds = 30;
    config->resolve_timeout.microseconds = 0;
    return AUD_SUCCESS;
}

aud_error_t db_browse_new(aud_env_t* env, db_browse_types_t types, db_browse_t** out_browse)
{
    return db_browse_new_with_backend(env, types, db_browse_default_backend(), out_browse);
}

const char* db_browse_backend_name(const db_browse_backend_t* backend)
{
    return backend ? backend->name : NULL;
}

aud_error_t db_browse_new_with_backend(aud_env_t* env, db_browse_types_t types,
                                       const db_browse_backend_t* backend, db_browse_t** out_browse)
{
    /* *out_browse is cleared before any other check, so it is NULL after every failure. */
    if (!out_browse)
        return AUD_ERR_INVALIDPARAMETER;
    *out_browse = NULL;
    if (!env || !backend)
        return AUD_ERR_INVALIDPARAMETER;
    *out_browse = NULL;
    if (!(types & DB_BROWSE_TYPES_DNSSD))
        return AUD_ERR_INVALIDPARAMETER;
    db_browse_t* b = calloc(1, sizeof *b);
    if (!b)
        return AUD_ERR_NOMEMORY;
    b->queue = calloc(DB_BROWSE_MAX_QUEUE, sizeof *b->queue);
    b->pool = calloc(DB_BROWSE_MAX_DEVICES, sizeof *b->pool);
    b->channels = calloc(CHANNEL_SLOTS, sizeof *b->channels);
    b->free_list = calloc(DB_BROWSE_MAX_DEVICES, sizeof *b->free_list);
    b->order = calloc(DB_BROWSE_MAX_DEVICES, sizeof *b->order);
    b->txt = malloc(DB_BROWSE_MAX_TXT);
    /* db_browse_delete copes with a partly built object: free of NULL does nothing, every slot and
       browse is zeroed, and backend_open is 0. */
    if (!b->queue || !b->pool || !b->channels || !b->free_list || !b->order || !b->txt) {
        db_browse_delete(b);
        return AUD_ERR_NOMEMORY;
    }
    /* Filled in reverse, so the first device taken from the top of the stack is pool[0]. */
    for (unsigned i = 0; i < DB_BROWSE_MAX_DEVICES; ++i)
        b->free_list[i] = &b->pool[DB_BROWSE_MAX_DEVICES - 1 - i];
    b->free_count = DB_BROWSE_MAX_DEVICES;
    b->env = env;
    b->backend = backend;
    b->types = types & DB_BROWSE_TYPES_ALL;
    for (unsigned k = 0; k < NUM_KINDS; ++k) {
        b->kinds[k].browse = b;
        b->kinds[k].kind = k;
        b->kinds[k].fd = -1;
        if (types & k_kinds[k].bit)
            b->num_kinds++;
    }
    for (unsigned i = 0; i < DB_BROWSE_MAX_SOCKETS; ++i) {
        b->slots[i].browse = b;
        b->slots[i].fd = -1;
    }
    b->max_sockets = DB_BROWSE_DEFAULT_SOCKETS;
    /* At least one socket is left for resolving besides one per browsed kind. */
    if (b->max_sockets <= b->num_kinds)
        b->max_sockets = b->num_kinds + 1;
    b->network.browse = b;
    b->network.devices = b->order;
    db_browse_config_init_defaults(&b->config);
    if (types & DB_BROWSE_TYPE_AES67)
        aud_log(env, AUD_LOG_INFO, "%s: AES67 announcements are not browsed", __func__);
    *out_browse = b;
    return AUD_SUCCESS;
}

void db_browse_delete(db_browse_t* b)
{
    if (!b)
        return;
    /* Browses and resolves are stopped while the backend is still open, and the backend is closed
       after them. */
    for (unsigned k = 0; k < NUM_KINDS; ++k)
        browse_stop_kind(&b->kinds[k]);
    for (unsigned i = 0; i < DB_BROWSE_MAX_SOCKETS; ++i)
        slot_release(&b->slots[i]);
    if (b->backend_open)
        b->backend->close(b);
    b->backend_open = 0;
    free(b->txt);
    free(b->queue);
    free(b->pool);
    free(b->channels);
    free(b->free_list);
    free(b->order);
    free(b);
}

aud_error_t db_browse_set_max_sockets(db_browse_t* b, unsigned max_sockets)
{
    if (!b)
        return AUD_ERR_INVALIDPARAMETER;
    if (atomic_load(&b->started))
        return AUD_ERR_INVALIDSTATE;
    /* Valid values run from num_kinds + 1 to DB_BROWSE_MAX_SOCKETS, so at least one resolve slot
       remains. */
    if (max_sockets <= b->num_kinds || max_sockets > DB_BROWSE_MAX_SOCKETS)
        return AUD_ERR_INVALIDPARAMETER;
    b->max_sockets = max_sockets;
    return AUD_SUCCESS;
}

aud_error_t db_browse_set_network_changed_callback(db_browse_t* b, db_browse_network_changed_fn fn)
{
    if (!b)
        return AUD_ERR_INVALIDPARAMETER;
    b->changed_fn = fn;
    return AUD_SUCCESS;
}

aud_error_t db_browse_set_context(db_browse_t* b, void* context)
{
    if (!b)
        return AUD_ERR_INVALIDPARAMETER;
    b->context = context;
    return AUD_SUCCESS;
}

void* db_browse_get_context(const db_browse_t* b)
{
    return b ? b->context : NULL;
}

aud_env_t* db_browse_get_env(const db_browse_t* b)
{
    return b ? b->env : NULL;
}

aud_error_t db_browse_start_config(db_browse_t* b, const db_browse_config_t* config)
{
    if (!b || !config)
        return AUD_ERR_INVALIDPARAMETER;
    if (atomic_load(&b->started))
        return AUD_ERR_INVALIDSTATE;
    /* A zero resolve timeout is refused: every resolve would be past its deadline at the step that
       started it. */
    if (config->num_networks < 1 || config->num_networks > DB_BROWSE_MAX_NETWORKS ||
        config->resolve_timeout.seconds < 0 || config->resolve_timeout.microseconds < 0 ||
        (config->resolve_timeout.seconds == 0 && config->resolve_timeout.microseconds == 0))
        return AUD_ERR_INVALIDPARAMETER;
    b->config = *config;
    aud_interface_t loopback;
    b->loopback_ifindex =
        aud_env_find_loopback_interface(b->env, &loopback) == AUD_SUCCESS ? loopback.index : 0;
    /* Each browsed kind keeps one socket; the rest are resolve slots. Eight sockets and three
       kinds give five. */
    b->num_slots = b->max_sockets - b->num_kinds;
    aud_error_t opened = b->backend->open(b);
    if (opened != AUD_SUCCESS) {
        aud_log(b->env, AUD_LOG_ERROR, "%s: no DNS-SD service (%s): %s", __func__, b->backend->name,
                aud_error_get_name(opened));
        return AUD_ERR_DNSSDFAIL;
    }
    b->backend_open = 1;
    for (unsigned k = 0; k < NUM_KINDS; ++k) {
        if (!(b->types & k_kinds[k].bit))
            continue;
        /* If any kind fails to start, every browse started so far is stopped and the backend is
           closed again, so started stays 0 and start_config can be called again. */
        if (!browse_start_kind(b, &b->kinds[k])) {
            for (unsigned j = 0; j < NUM_KINDS; ++j)
                browse_stop_kind(&b->kinds[j]);
            b->backend->close(b);
            b->backend_open = 0;
            return AUD_ERR_DNSSDFAIL;
        }
    }
    atomic_store(&b->started, 1);
    return AUD_SUCCESS;
}

aud_error_t db_browse_get_sockets(db_browse_t* b, db_browse_sockets_t* sockets,
                                  struct timeval* timeout)
{
    if (!b || !sockets || !timeout)
        return AUD_ERR_INVALIDPARAMETER;
    if (!atomic_load(&b->started))
        return AUD_ERR_INVALIDSTATE;
    aud_utime_t now = now_of(b);
    /* The queue is pumped before the sockets are collected, so resolves started now have their
       descriptors in this wait. */
    pump_queue(b, &now);
    aud_error_t result = AUD_SUCCESS;
    int free_slot = 0;
    for (unsigned k = 0; k < NUM_KINDS; ++k) {
        kind_browse_t* kb = &b->kinds[k];
        if (kb->handle && kb->fd >= 0) {
            /* An out-of-range descriptor makes the result RANGE, but the other sockets and
               deadlines are still added. */
            if (db_browse_watch_fd(sockets, kb->fd, 0) != AUD_SUCCESS)
                result = AUD_ERR_RANGE;
        } else if (kb->restart_pending) {
            lower_timeout(timeout, &kb->restart_at, &now);
        }
    }
    for (unsigned i = 0; i < b->num_slots; ++i) {
        resolve_slot_t* s = &b->slots[i];
        switch (s->state) {
        case SLOT_FREE:
            free_slot = 1;
            break;
        case SLOT_RUNNING:
            if (s->handle && s->fd >= 0 && db_browse_watch_fd(sockets, s->fd, 0) != AUD_SUCCESS)
                result = AUD_ERR_RANGE;
            lower_timeout(timeout, &s->deadline, &now);
            break;
        case SLOT_FAILED:
            lower_timeout(timeout, &s->retry_at, &now);
            lower_timeout(timeout, &s->deadline, &now);
            break;
        case SLOT_DONE:
            break;
        }
    }
    /* Queue deadlines only matter when a slot could take an entry; otherwise a due entry would
       hold the wait at zero while nothing can start. A paused pump waits for the end of the pause
       instead. */
    if (free_slot && b->queue_len) {
        if (!is_due(&b->pump_paused_until, &now))
            lower_timeout(timeout, &b->pump_paused_until, &now);
        else
            for (unsigned q = 0; q < b->queue_len; ++q)
                lower_timeout(timeout, &b->queue[q].due, &now);
    }
    if (b->backend_open) {
        /* The backend adds its own sockets and deadlines last and can only lower the timeout
           further. */
        aud_error_t own = b->backend->get_sockets(b, sockets, timeout);
        if (own != AUD_SUCCESS)
            result = own;
    }
    return result;
}

aud_error_t db_browse_process(db_browse_t* b, const db_browse_sockets_t* ready)
{
    if (!b)
        return AUD_ERR_INVALIDPARAMETER;
    if (!atomic_load(&b->started))
        return AUD_ERR_INVALIDSTATE;
    aud_error_t result = AUD_SUCCESS;
    /* The backend step runs first; it is where resolve and browse callbacks set slot states. */
    if (b->backend_open)
        result = b->backend->process(b, ready);
    /* Resolves that ended inside the step give their slot back; failed ones wait for a retry
     * without holding anything of the backend. */
    for (unsigned i = 0; i < b->num_slots; ++i) {
        resolve_slot_t* s = &b->slots[i];
        if (s->state == SLOT_DONE) {
            slot_release(s);
        } else if (s->state == SLOT_FAILED && s->handle) {
            b->backend->resolve_stop(b, s);
            s->handle = NULL;
            s->fd = -1;
        }
    }

    aud_utime_t now = now_of(b);
    for (unsigned i = 0; i < b->num_slots; ++i) {
        resolve_slot_t* s = &b->slots[i];
        /* The deadline is checked before the retry, so a failed resolve past its deadline is timed
           out, not retried. */
        if ((s->state == SLOT_RUNNING || s->state == SLOT_FAILED) && is_due(&s->deadline, &now)) {
            resolve_timed_out(b, s, &now);
        } else if (s->state == SLOT_FAILED && is_due(&s->retry_at, &now)) {
            if (!slot_start(b, s)) {
                s->state = SLOT_FAILED;
                s->retry_at = now;
                aud_utime_add_ms(&s->retry_at, RESOLVE_RETRY_MS);
            }
        }
    }
    for (unsigned k = 0; k < NUM_KINDS; ++k) {
        kind_browse_t* kb = &b->kinds[k];
        /* A restart that fails again is pushed one more second ahead. */
        if (kb->restart_pending && is_due(&kb->restart_at, &now) && !browse_start_kind(b, kb)) {
            kb->restart_at = now;
            aud_utime_add_ms(&kb->restart_at, BROWSE_RESTART_MS);
        }
    }
    /* Pumping last lets slots freed in this step take queued entries at once. */
    pump_queue(b, &now);
    return result;
}

/* Writes each dot-separated part as a length byte and its text, then the zero root label, type PTR
   and class IN, each in two big-endian bytes. "_netaudio-arc._udp.local" takes 14 + 5 + 6 + 1 + 4
   = 30 bytes. The buffer must have room. */
static size_t put_question(unsigned char* msg, size_t pos, const char* service)
{
    /* service "_netaudio-arc._udp.local" as labels, then type PTR and class IN */
    const char* label = service;
    while (*label) {
        const char* dot = strchr(label, '.');
        size_t len = dot ? (size_t)(dot - label) : strlen(label);
        msg[pos++] = (unsigned char)len;
        memcpy(msg + pos, label, len);
        pos += len;
        label = dot ? dot + 1 : label + len;
    }
    msg[pos++] = 0;
    msg[pos++] = 0;
    msg[pos++] = MDNS_TYPE_PTR;
    msg[pos++] = 0;
    msg[pos++] = MDNS_CLASS_IN;
    return pos;
}

aud_error_t db_browse_rediscover(db_browse_t* b, db_browse_types_t types)
{
    if (!b)
        return AUD_ERR_INVALIDPARAMETER;
    if (!atomic_load(&b->started))
        return AUD_ERR_INVALIDSTATE;
    /* Zero asks for the media and ConMon types. */
    if (types == 0)
        types = DB_BROWSE_TYPE_MEDIA | DB_BROWSE_TYPE_CONMON;
    /* Built per call: a few bytes, and no state shared with the processing thread. */
    unsigned char msg[128];
    /* The 12-byte DNS header stays zero (query id 0, a standard query) except the question count
       in bytes 4 and 5, big-endian. With both questions the message is 12 + 30 + 30 = 72 bytes. */
    memset(msg, 0, 12);
    size_t pos = 12;
    uint16_t questions = 0;
    if (types & DB_BROWSE_TYPE_MEDIA) {
        pos = put_question(msg, pos, "_netaudio-arc._udp.local");
        ++questions;
    }
    if (types & DB_BROWSE_TYPE_CONMON) {
        pos = put_question(msg, pos, "_netaudio-cmc._udp.local");
        ++questions;
    }
    if (!questions)
        return AUD_SUCCESS;
    msg[4] = (unsigned char)(questions >> 8);
    msg[5] = (unsigned char)questions;

    /* Where to send: each network's fixed interface; a network without one uses the interface
     * network 0 adopted, and before any adoption the route the system has for the group (0).
     * Without this the default configuration, which fixes no interface, would send nothing. */
    uint32_t targets[DB_BROWSE_MAX_NETWORKS];
    unsigned num_targets = 0;
    /* Duplicate interfaces are sent to once. Two networks without a fixed interface, before any
       adoption, both give 0 and one send. */
    for (unsigned n = 0; n < b->config.num_networks && n < DB_BROWSE_MAX_NETWORKS; ++n) {
        if (!(b->config.network_mask & (1u << n)))
            continue;
        uint32_t ifindex = b->config.interface_indexes[n];
        if (!ifindex)
            ifindex = atomic_load(&b->adopted_ifindex);
        int seen = 0;
        for (unsigned t = 0; t < num_targets; ++t)
            seen |= targets[t] == ifindex;
        if (!seen)
            targets[num_targets++] = ifindex;
    }
    if (!num_targets)
        return AUD_SUCCESS;

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return aud_error_get_last();
    aud_error_t result = AUD_SUCCESS;
    int one = 1;
    /* A TTL of 255 on the multicast sends; the socket is bound to the mDNS port so the query goes
       out from port 5353. */
    unsigned char ttl = 255;
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    /* Port 5353 is shared with the DNS-SD service on this host. */
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
        bind(fd, (struct sockaddr*)&local, sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        result = aud_error_get_last();
        close(fd);
        return result;
    }
    struct sockaddr_in group;
    memset(&group, 0, sizeof group);
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    if (inet_pton(AF_INET, "224.0.0.251", &group.sin_addr) != 1) {
        close(fd);
        return AUD_ERR_SYSTEM;
    }

    /* Every target is tried even after a failure; the result holds the last error seen. */
    for (unsigned t = 0; t < num_targets; ++t) {
        struct ip_mreqn mreq;
        memset(&mreq, 0, sizeof mreq);
        mreq.imr_ifindex = (int)targets[t];
        /* index 0 leaves the choice to the routing table */
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0 ||
            sendto(fd, msg, pos, 0, (struct sockaddr*)&group, sizeof group) < 0)
            result = aud_error_get_last();
    }
    if (close(fd) != 0 && result == AUD_SUCCESS)
        result = aud_error_get_last();
    return result;
}

aud_error_t db_browse_get_stats(const db_browse_t* b, db_browse_stats_t* out)
{
    if (!b || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = b->stats;
    /* Running counts every slot that is not free, so failed slots waiting for a retry and done
       slots count as well. */
    out->resolves_queued = b->queue_len;
    out->resolves_running = 0;
    for (unsigned i = 0; i < b->num_slots; ++i)
        if (b->slots[i].state != SLOT_FREE)
            out->resolves_running++;
    return AUD_SUCCESS;
}

/* ---------------------------------------------------------------------------------------------
 * Network and device records
 */

aud_error_t db_browse_get_network(const db_browse_t* b, const db_browse_network_t** out)
{
    if (!b || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = &b->network;
    return AUD_SUCCESS;
}

aud_error_t db_browse_network_get_device_count(const db_browse_network_t* network, unsigned* out)
{
    if (!network || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = network->count;
    return AUD_SUCCESS;
}

aud_error_t db_browse_network_device_at_index(const db_browse_network_t* network, unsigned index,
                                              const db_browse_device_t** out)
{
    if (!network || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (index >= network->count) {
        *out = NULL;
        return AUD_ERR_NOTFOUND;
    }
    *out = network->devices[index];
    return AUD_SUCCESS;
}

unsigned db_browse_network_get_num_networks(const db_browse_network_t* network)
{
    return network ? network->browse->config.num_networks : 0;
}

int db_browse_network_includes_local_host(const db_browse_network_t* network)
{
    return network ? network->browse->config.include_local_host != 0 : 0;
}

/* True when the kind's bit is set at any place, the local host included. */
#define HAS(d, kind) ((d) && (device_union(d) & (kind)))

const char* db_browse_device_get_name(const db_browse_device_t* d)
{
    return d ? d->name : NULL;
}

const char* db_browse_device_get_default_name(const db_browse_device_t* d)
{
    return d ? d->host : NULL;
}

db_browse_types_t db_browse_device_get_types(const db_browse_device_t* d)
{
    return d ? device_union(d) : 0;
}

db_browse_types_t db_browse_device_get_network_types(const db_browse_device_t* d, unsigned network)
{
    return d && network < DB_BROWSE_MAX_NETWORKS ? d->types[network] : 0;
}

db_browse_types_t db_browse_device_get_local_host_types(const db_browse_device_t* d)
{
    return d ? d->types[LOCAL_HOST] : 0;
}

/* An id left all zero by read_txt, because the key was absent or invalid, is reported as NULL. */
static const db_browse_id64_t* nonzero(const db_browse_id64_t* id)
{
    return id_is_zero(id) ? NULL : id;
}

uint16_t db_browse_device_get_media_port(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_MEDIA) ? d->media.port : 0;
}
const db_browse_version_t* db_browse_device_get_arcp_version(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_MEDIA) ? &d->media.arcp : NULL;
}
const db_browse_version_t* db_browse_device_get_arcp_min_version(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_MEDIA) ? &d->media.arcp_min : NULL;
}
const db_browse_version_t* db_browse_device_get_router_version(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_MEDIA) ? &d->media.router : NULL;
}
const char* db_browse_device_get_router_info(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_MEDIA) ? d->media.router_info : NULL;
}
const db_browse_id64_t* db_browse_device_get_media_manufacturer_id(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_MEDIA) ? nonzero(&d->media.manufacturer) : NULL;
}
const db_browse_id64_t* db_browse_device_get_media_model_id(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_MEDIA) ? nonzero(&d->media.model) : NULL;
}

uint16_t db_browse_device_get_conmon_port(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_CONMON) ? d->conmon.port : 0;
}
const db_browse_instance_id_t* db_browse_device_get_conmon_instance_id(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_CONMON) ? &d->conmon.instance : NULL;
}
const db_browse_id64_t* db_browse_device_get_vendor_id(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_CONMON) ? nonzero(&d->conmon.vendor) : NULL;
}
const db_browse_id64_t* db_browse_device_get_conmon_manufacturer_id(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_CONMON) ? nonzero(&d->conmon.manufacturer) : NULL;
}
const db_browse_id64_t* db_browse_device_get_conmon_model_id(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_CONMON) ? nonzero(&d->conmon.model) : NULL;
}
uint32_t db_browse_device_get_vendor_broadcast_address(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_CONMON) ? d->conmon.vendor_broadcast : 0;
}

const db_browse_instance_id_t*
db_browse_device_get_safe_mode_instance_id(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_SAFE_MODE) ? &d->safe.instance : NULL;
}
uint16_t db_browse_device_get_safe_mode_version(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_SAFE_MODE) ? d->safe.version : 0;
}
const db_browse_instance_id_t*
db_browse_device_get_upgrade_mode_instance_id(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_UPGRADE_MODE) ? &d->upgrade.instance : NULL;
}
uint16_t db_browse_device_get_upgrade_mode_version(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_UPGRADE_MODE) ? d->upgrade.version : 0;
}

uint16_t db_browse_device_get_via_port(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_VIA) ? d->via.port : 0;
}
const db_browse_instance_id_t* db_browse_device_get_via_instance_id(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_VIA) ? &d->via.instance : NULL;
}
const db_browse_version_t* db_browse_device_get_via_min_version(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_VIA) ? &d->via.min : NULL;
}
const db_browse_version_t* db_browse_device_get_via_curr_version(const db_browse_device_t* d)
{
    return HAS(d, DB_BROWSE_TYPE_VIA) ? &d->via.curr : NULL;
}
