/*
 * Ad-hoc discovery of Dante devices over DNS-SD (multicast DNS in the domain "local").
 *
 * One browse per kind of the mask; every service found is resolved (a limited number at a
 * time, the rest wait in a queue) and merged by device name into one list of device records,
 * ordered by name without regard to ASCII letter case. The owner drives the component from
 * one thread: db_browse_get_sockets() fills the socket sets and lowers the time-out, the owner
 * waits (select), then db_browse_process() handles what is ready and what expired. The
 * network-changed callback runs from inside db_browse_process().
 *
 * The DNS-SD service is reached through Avahi's own client library where the build found it
 * (one connection to avahi-daemon carries every browse and resolve, so the sets hold that one
 * socket), otherwise through the dns_sd interface (a socket per browse and per running resolve).
 * Both give the same device records.
 *
 * Threads: the handle has no lock. Every operation but db_browse_rediscover() belongs to the
 * thread that processes (or to one thread at a time, in turn); db_browse_rediscover() may run in
 * another thread while that one processes, but not while the handle is being deleted.
 */
#ifndef DANTE_DB_BROWSE_H
#define DANTE_DB_BROWSE_H

#include "dante/aud_env.h"
#include "dante/aud_result.h"

#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kinds; also the bits of a device's type set. */
enum {
    DB_BROWSE_TYPE_MEDIA = 0x01,        /* "_netaudio-arc._udp" */
    DB_BROWSE_TYPE_CHANNEL = 0x02,      /* "_netaudio-chan._udp" */
    DB_BROWSE_TYPE_CONMON = 0x04,       /* "_netaudio-cmc._udp" */
    DB_BROWSE_TYPE_SAFE_MODE = 0x08,    /* "_dante-safe._udp" */
    DB_BROWSE_TYPE_UPGRADE_MODE = 0x10, /* "_dante-upgr._udp" */
    DB_BROWSE_TYPE_VIA = 0x20,          /* "_netaudio-via._tcp" */
    DB_BROWSE_TYPE_AES67 = 0x40         /* SAP announcements; not browsed by this component */
};
typedef uint32_t db_browse_types_t;

#define DB_BROWSE_TYPES_DNSSD 0x3Fu
#define DB_BROWSE_TYPES_ALL 0x7Fu

#define DB_BROWSE_NAME_LEN 32         /* device and host names: 31 characters and the zero */
#define DB_BROWSE_CHANNEL_NAME_LEN 64 /* channel instance names: 63 characters */
#define DB_BROWSE_ROUTER_INFO_LEN 64  /* router information: 63 characters */
#define DB_BROWSE_MAX_NETWORKS 2
#define DB_BROWSE_MAX_DEVICES 1024
#define DB_BROWSE_MAX_QUEUE 4096    /* services waiting for a resolve */
#define DB_BROWSE_MAX_CHANNELS 8192 /* channel advertisements counted, all devices together */
#define DB_BROWSE_MAX_SOCKETS 64    /* highest socket limit accepted */
#define DB_BROWSE_DEFAULT_SOCKETS 16 /* socket limit without db_browse_set_max_sockets */
/* TXT records are read up to 9000 bytes (the largest multicast DNS message); a longer one drops
 * its service. */

/* A version: major.minor.bugfix. */
typedef struct db_browse_version {
    uint8_t major;
    uint8_t minor;
    uint16_t bugfix;
} db_browse_version_t;

/* An 8-byte Dante identifier (manufacturer, model, vendor) or device id. */
typedef struct db_browse_id64 {
    uint8_t data[8];
} db_browse_id64_t;

/* A device id and the 16-bit process id of one service of the device. */
typedef struct db_browse_instance_id {
    db_browse_id64_t device_id;
    uint16_t process_id;
} db_browse_instance_id_t;

typedef struct db_browse_config {
    unsigned num_networks;                              /* 1 or 2 */
    uint32_t interface_indexes[DB_BROWSE_MAX_NETWORKS]; /* 0: none fixed (network 0 adopts one) */
    uint32_t network_mask;  /* networks whose bit is clear are ignored */
    int include_local_host; /* count answers on the loopback interface */
    aud_utime_t resolve_timeout;
} db_browse_config_t;

typedef struct db_browse db_browse_t;
typedef struct db_browse_network db_browse_network_t;
typedef struct db_browse_device db_browse_device_t;

typedef void (*db_browse_network_changed_fn)(db_browse_t* browse);

/* The sockets a processing step waits for. n is one more than the highest socket set. */
typedef struct db_browse_sockets {
    int n;
    fd_set read_fds;
    fd_set write_fds;
} db_browse_sockets_t;

/* Empties both sets. */
void db_browse_sockets_clear(db_browse_sockets_t* sockets);

/* Defaults: one network, no interface fixed, every network bit set, local host included,
 * resolve time-out 30 s. */
aud_error_t db_browse_config_init_defaults(db_browse_config_t* config);

/* INVALIDPARAMETER for a mask without a DNS-SD kind, NOMEMORY. */
aud_error_t db_browse_new(aud_env_t* env, db_browse_types_t types, db_browse_t** out_browse);
/* Stops every browse and resolve and frees the handle; NULL is ignored. */
void db_browse_delete(db_browse_t* browse);

/* One socket per browsed kind plus (limit - kinds) concurrent resolves (on one shared connection
 * the limit still bounds the resolves running at once).
 * INVALIDPARAMETER unless kinds < limit <= DB_BROWSE_MAX_SOCKETS; INVALIDSTATE once started. */
aud_error_t db_browse_set_max_sockets(db_browse_t* browse, unsigned max_sockets);

aud_error_t db_browse_set_network_changed_callback(db_browse_t* browse,
                                                   db_browse_network_changed_fn fn);
aud_error_t db_browse_set_context(db_browse_t* browse, void* context);
void* db_browse_get_context(const db_browse_t* browse);
aud_env_t* db_browse_get_env(const db_browse_t* browse);

/* Starts one DNS-SD browse per kind. INVALIDSTATE when already started, INVALIDPARAMETER for a
 * bad configuration, DNSSDFAIL when a browse cannot be started (nothing is left running). */
aud_error_t db_browse_start_config(db_browse_t* browse, const db_browse_config_t* config);

/* Adds the sockets to watch to `sockets` (not cleared here) and lowers *timeout to the next
 * deadline of the component. Also starts queued resolves while sockets are free.
 * RANGE when a socket does not fit into an fd_set: it is then not watched, the rest is. Sockets
 * are checked when they are opened and refused (the browse or resolve fails) when they would
 * not fit, so RANGE is not expected in practice. */
aud_error_t db_browse_get_sockets(db_browse_t* browse, db_browse_sockets_t* sockets,
                                  struct timeval* timeout);
/* Handles the ready sockets (NULL: none) and every expired deadline. DNSSDFAIL when the
 * connection to the DNS-SD service broke (the browses start again by themselves, a second later
 * and until the service is back). */
aud_error_t db_browse_process(db_browse_t* browse, const db_browse_sockets_t* ready);

/* Sends one multicast DNS query for the PTR records of the media (bit 1) and ConMon (bit 4)
 * services (a mask of 0 counts as both) from port 5353, so that devices answer and the running
 * browses see them again. It goes out once on each interface the networks use: a network's fixed
 * interface; for a network without one (the default configuration fixes none), the interface
 * network 0 adopted from its first answer, and before any answer the system's route for
 * 224.0.0.251. Sending only where an interface is fixed would make the query a no-op in the
 * default configuration. May run in another thread than the processing one (see above): it uses
 * a socket of its own and reads only the configuration and the adopted interface.
 * INVALIDSTATE before db_browse_start_config; a system error's code when the socket cannot be
 * set up or a send fails. */
aud_error_t db_browse_rediscover(db_browse_t* browse, db_browse_types_t types);

/* Counters for diagnostics. */
typedef struct db_browse_stats {
    unsigned dnssd_failures; /* error answers of browses and resolves */
    unsigned resolves_started;
    unsigned resolves_timed_out;
    unsigned resolves_queued;  /* waiting now */
    unsigned resolves_running; /* running now */
    unsigned dropped;          /* services dropped for their advertisement */
} db_browse_stats_t;
aud_error_t db_browse_get_stats(const db_browse_t* browse, db_browse_stats_t* out);

/* The network and its devices. Records stay valid until the next db_browse_process(). */
aud_error_t db_browse_get_network(const db_browse_t* browse, const db_browse_network_t** out);
aud_error_t db_browse_network_get_device_count(const db_browse_network_t* network,
                                               unsigned* out_count);
/* NOTFOUND (and *out NULL) past the end. */
aud_error_t db_browse_network_device_at_index(const db_browse_network_t* network, unsigned index,
                                              const db_browse_device_t** out);
/* The number of networks of the configuration. */
unsigned db_browse_network_get_num_networks(const db_browse_network_t* network);
/* Whether answers on the loopback interface count for the local host. */
int db_browse_network_includes_local_host(const db_browse_network_t* network);

/* Device record accessors. */
const char* db_browse_device_get_name(const db_browse_device_t* device);
/* Host name of the service resolved last, cut at its first "."; "" before any. */
const char* db_browse_device_get_default_name(const db_browse_device_t* device);
db_browse_types_t db_browse_device_get_types(const db_browse_device_t* device); /* union */
db_browse_types_t db_browse_device_get_network_types(const db_browse_device_t* device,
                                                     unsigned network);
db_browse_types_t db_browse_device_get_local_host_types(const db_browse_device_t* device);

/* Media ("_netaudio-arc._udp"); NULL or 0 without MEDIA. */
uint16_t db_browse_device_get_media_port(const db_browse_device_t* device);
const db_browse_version_t* db_browse_device_get_arcp_version(const db_browse_device_t* device);
const db_browse_version_t* db_browse_device_get_arcp_min_version(const db_browse_device_t* device);
const db_browse_version_t* db_browse_device_get_router_version(const db_browse_device_t* device);
const char* db_browse_device_get_router_info(const db_browse_device_t* device);
/* NULL without MEDIA or when all bytes are zero. */
const db_browse_id64_t*
db_browse_device_get_media_manufacturer_id(const db_browse_device_t* device);
const db_browse_id64_t* db_browse_device_get_media_model_id(const db_browse_device_t* device);

/* ConMon ("_netaudio-cmc._udp"); NULL or 0 without CONMON. */
uint16_t db_browse_device_get_conmon_port(const db_browse_device_t* device);
const db_browse_instance_id_t*
db_browse_device_get_conmon_instance_id(const db_browse_device_t* device);
/* NULL without CONMON or when all bytes are zero. */
const db_browse_id64_t* db_browse_device_get_vendor_id(const db_browse_device_t* device);
const db_browse_id64_t*
db_browse_device_get_conmon_manufacturer_id(const db_browse_device_t* device);
const db_browse_id64_t* db_browse_device_get_conmon_model_id(const db_browse_device_t* device);
/* The four bytes in the order advertised (network byte order); 0 without CONMON. */
uint32_t db_browse_device_get_vendor_broadcast_address(const db_browse_device_t* device);

/* Safe mode and upgrade mode; NULL or 0 without the kind. */
const db_browse_instance_id_t*
db_browse_device_get_safe_mode_instance_id(const db_browse_device_t* device);
uint16_t db_browse_device_get_safe_mode_version(const db_browse_device_t* device);
const db_browse_instance_id_t*
db_browse_device_get_upgrade_mode_instance_id(const db_browse_device_t* device);
uint16_t db_browse_device_get_upgrade_mode_version(const db_browse_device_t* device);

/* Via ("_netaudio-via._tcp"); NULL or 0 without VIA. */
uint16_t db_browse_device_get_via_port(const db_browse_device_t* device);
const db_browse_instance_id_t*
db_browse_device_get_via_instance_id(const db_browse_device_t* device);
const db_browse_version_t* db_browse_device_get_via_min_version(const db_browse_device_t* device);
const db_browse_version_t* db_browse_device_get_via_curr_version(const db_browse_device_t* device);

#ifdef __cplusplus
}
#endif

#endif
