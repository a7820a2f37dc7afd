/*
 * Inside the browse component: the state shared by the core (device records, resolve queue,
 * deadlines) and the DNS-SD backend that talks to the platform's DNS-SD service. The core decides
 * what to browse and resolve and when; a backend only starts and stops browses and resolves,
 * hands out its sockets and time-out, and reports answers back through the db_browse_on_*
 * functions below, always from inside its process operation.
 */
#ifndef DANTE_DB_BROWSE_PRIVATE_H
#define DANTE_DB_BROWSE_PRIVATE_H

#include "db_browse_backend.h"

#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

#define DB_NUM_KINDS 6
#define DB_LOCAL_HOST DB_BROWSE_MAX_NETWORKS /* index of the local host in per-place arrays */
#define DB_NUM_PLACES (DB_BROWSE_MAX_NETWORKS + 1)

/* Largest TXT record read: the payload of the largest multicast DNS message. */
#define DB_BROWSE_MAX_TXT 9000

typedef struct db_kind_info {
    db_browse_types_t bit;
    const char* type; /* without the trailing dot */
    size_t name_size; /* names must be shorter than this */
} db_kind_info_t;

extern const db_kind_info_t db_kinds[DB_NUM_KINDS];

enum { DB_K_MEDIA, DB_K_CHANNEL, DB_K_CONMON, DB_K_SAFE, DB_K_UPGR, DB_K_VIA };

/* A service waiting for its resolve. */
typedef struct db_pending {
    char name[DB_BROWSE_CHANNEL_NAME_LEN];
    uint8_t kind;
    uint8_t place;
    uint32_t ifindex;
    aud_utime_t due;    /* not started before; zero for a fresh service */
    uint32_t backoff_s; /* 0 for a fresh service; pause before the next try otherwise */
} db_pending_t;

enum db_slot_state { DB_SLOT_FREE, DB_SLOT_RUNNING, DB_SLOT_FAILED, DB_SLOT_DONE };

typedef struct db_resolve_slot {
    db_browse_t* browse;
    enum db_slot_state state;
    void* handle; /* the backend's resolve; NULL when none runs */
    int fd;       /* its own socket, or -1 when it shares the backend's */
    db_pending_t service;
    aud_utime_t deadline;
    aud_utime_t retry_at;
} db_resolve_slot_t;

typedef struct db_kind_browse {
    db_browse_t* browse;
    unsigned kind;
    void* handle; /* the backend's browse; NULL when none runs */
    int fd;       /* its own socket, or -1 when it shares the backend's */
    int broken;   /* the backend saw it fail inside a callback; stopped once that returns */
    int restart_pending;
    aud_utime_t restart_at;
} db_kind_browse_t;

/* What the component needs of a DNS-SD client library. Every operation runs in the processing
 * thread. Start operations return AUD_SUCCESS or a failure after which nothing runs. */
struct db_browse_backend {
    const char* name;
    aud_error_t (*open)(db_browse_t* b);
    void (*close)(db_browse_t* b);
    aud_error_t (*browse_start)(db_browse_t* b, db_kind_browse_t* kb);
    void (*browse_stop)(db_browse_t* b, db_kind_browse_t* kb);
    aud_error_t (*resolve_start)(db_browse_t* b, db_resolve_slot_t* s);
    void (*resolve_stop)(db_browse_t* b, db_resolve_slot_t* s);
    /* AUD_SUCCESS when the service will flush the record itself (its browse then reports the
     * removal); NOTSUPPORTED when it cannot. */
    aud_error_t (*reconfirm)(db_browse_t* b, const db_pending_t* service);
    /* Adds the backend's own sockets (beyond those of browses and slots) and deadlines. */
    aud_error_t (*get_sockets)(db_browse_t* b, db_browse_sockets_t* sockets,
                               struct timeval* timeout);
    /* Handles what is ready (NULL: only what is due); answers come back through db_browse_on_*. */
    aud_error_t (*process)(db_browse_t* b, const db_browse_sockets_t* ready);
};

struct db_browse_network {
    db_browse_t* browse;
    unsigned count;
    struct db_browse_device** devices; /* ordered by name, ASCII case ignored */
};

struct db_browse {
    aud_env_t* env;
    const db_browse_backend_t* backend;
    void* backend_state; /* the backend's own, between its open and close */
    int backend_open;
    db_browse_types_t types;
    unsigned num_kinds;
    unsigned max_sockets;
    atomic_int started;
    db_browse_config_t
        config; /* read by db_browse_rediscover from another thread: set before start */
    atomic_uint adopted_ifindex;
    uint32_t loopback_ifindex;
    int reconfirm_unsupported;

    db_browse_network_changed_fn changed_fn;
    void* context;

    db_kind_browse_t kinds[DB_NUM_KINDS];
    db_resolve_slot_t slots[DB_BROWSE_MAX_SOCKETS];
    unsigned num_slots;

    db_pending_t* queue;
    unsigned queue_len;
    aud_utime_t pump_paused_until; /* after a resolve could not be started */

    struct db_channel_entry* channels; /* hash table, twice DB_BROWSE_MAX_CHANNELS slots */
    unsigned channel_count;

    struct db_browse_device* pool; /* DB_BROWSE_MAX_DEVICES records */
    struct db_browse_device** free_list;
    unsigned free_count;
    struct db_browse_device** order; /* the network's devices */
    struct db_browse_network network;

    unsigned char* txt; /* DB_BROWSE_MAX_TXT bytes, for backends that must build the record */

    db_browse_stats_t stats;
};

/* Answers, from inside the backend's process operation. */
void db_browse_on_browse_answer(db_browse_t* b, db_kind_browse_t* kb, int add, uint32_t ifindex,
                                const char* name, const char* regtype);
/* A browse's connection broke: it is started again a little later. */
void db_browse_on_browse_failed(db_browse_t* b, db_kind_browse_t* kb, const char* why);
/* port in host order; txt in wire form (length-prefixed strings). */
void db_browse_on_resolved(db_browse_t* b, db_resolve_slot_t* s, uint32_t ifindex,
                           const char* host_target, uint16_t port, const unsigned char* txt,
                           size_t txt_len);
/* The resolve answered with what cannot be read: the service is dropped. */
void db_browse_on_resolve_dropped(db_browse_t* b, db_resolve_slot_t* s, const char* why);
/* The resolve failed for now; it is asked again within its time. */
void db_browse_on_resolve_failed(db_browse_t* b, db_resolve_slot_t* s, const char* why, int code);

/* Adds a socket to the sets; RANGE when it does not fit into an fd_set. */
aud_error_t db_browse_watch_fd(db_browse_sockets_t* sockets, int fd, int for_write);
void db_browse_lower_timeout(struct timeval* timeout, const aud_utime_t* when,
                             const aud_utime_t* now);

#endif
