/*
 * The Dante runtime environment: a logger, the current time and the local IPv4 interfaces.
 * One environment per thread of Dante-side work; an environment is not shared between threads.
 */
#ifndef DANTE_AUD_ENV_H
#define DANTE_AUD_ENV_H

#include "dante/aud_result.h"

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aud_env aud_env_t;

typedef enum aud_log_level {
    AUD_LOG_NONE = 0,
    AUD_LOG_CRITICAL = 1,
    AUD_LOG_ERROR = 2,
    AUD_LOG_WARNING = 3,
    AUD_LOG_NOTICE = 4,
    AUD_LOG_INFO = 5,
    AUD_LOG_DEBUG = 6,
    AUD_LOG_VERBOSE = 7
} aud_log_level_t;

/* Environment variable holding the highest level written to stderr (a number 0..7 or a level
 * name such as "debug"); without it, warnings and worse are written. */
#define AUD_ENV_LOG_LEVEL_VARIABLE "KORVEL_LOG_LEVEL"

typedef struct aud_utime {
    int64_t seconds;
    int32_t microseconds; /* 0..999999 */
} aud_utime_t;

/* Replaces the clock (tests drive timers with it instead of sleeping). */
typedef void (*aud_env_time_fn)(void* context, aud_utime_t* now);

/* Receives every log line the level filter lets through, already formatted, instead of stderr. */
typedef void (*aud_env_log_fn)(void* context, aud_log_level_t level, const char* line);

#define AUD_IFNAME_LEN 16
#define AUD_ENV_MAX_INTERFACES 32

typedef struct aud_interface {
    uint32_t index;        /* the system's interface index */
    uint32_t pktinfo_index; /* the index that arrives with IP_PKTINFO for this interface */
    char name[AUD_IFNAME_LEN];
    uint32_t address;      /* IPv4, network byte order; 0 without an address */
    uint32_t netmask;      /* network byte order */
    uint8_t link_up;       /* up and running */
    uint8_t loopback;
    uint8_t multicast;
} aud_interface_t;

aud_error_t aud_env_setup(aud_env_t** out_env);
void aud_env_release(aud_env_t* env);

/* Logging. The first %s of every Dante-side message is the reporting function's name. */
void aud_log(aud_env_t* env, aud_log_level_t level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void aud_vlog(aud_env_t* env, aud_log_level_t level, const char* format, va_list args);
void aud_env_set_log_level(aud_env_t* env, aud_log_level_t level);
aud_log_level_t aud_env_get_log_level(const aud_env_t* env);
aud_error_t aud_env_set_log_hook(aud_env_t* env, aud_env_log_fn fn, void* context);

/* Time. Monotonic by default. */
aud_error_t aud_env_get_time(aud_env_t* env, aud_utime_t* out_now);
aud_error_t aud_env_set_time_source(aud_env_t* env, aud_env_time_fn fn, void* context);

/* Local IPv4 interfaces, read from the system at each call. */
aud_error_t aud_env_get_interfaces(aud_env_t* env, aud_interface_t* out, unsigned capacity,
                                   unsigned* out_count);
aud_error_t aud_env_find_interface_by_index(aud_env_t* env, uint32_t index,
                                            aud_interface_t* out);
aud_error_t aud_env_find_loopback_interface(aud_env_t* env, aud_interface_t* out);

/* Time arithmetic helpers. */
void aud_utime_add_ms(aud_utime_t* t, int64_t milliseconds);
int aud_utime_compare(const aud_utime_t* a, const aud_utime_t* b);
/* a - b in milliseconds (may be negative). */
int64_t aud_utime_diff_ms(const aud_utime_t* a, const aud_utime_t* b);

#ifdef __cplusplus
}
#endif

#endif
