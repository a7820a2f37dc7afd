/*
 * Implements the per-thread runtime environment and the Dante API object that owns one. An
 * environment holds the log threshold, which is read at setup from the variable named by
 * AUD_ENV_LOG_LEVEL_VARIABLE. It also holds optional hooks that replace stderr output and the
 * monotonic clock, plus a buffer for formatting one log line. Interface lookups query the system
 * afresh on each call through getifaddrs, and the find helpers filter that snapshot. dapi_new
 * creates an environment, and dapi_delete releases it with the object.
 */
#define _GNU_SOURCE
#include "dante/aud_env.h"
#include "dante/dapi.h"

#include <ctype.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

struct aud_env {
    aud_log_level_t log_level;
    aud_env_log_fn log_fn;
    void* log_context;
    aud_env_time_fn time_fn;
    void* time_context;
    char line[1024]; /* one formatted log line; the environment belongs to one thread */
};

struct dapi {
    aud_env_t* env;
};

/* Indexed by level value, so the order must match aud_log_level_t. */
static const char* const k_level_names[] = {"none",   "critical", "error", "warning",
                                            "notice", "info",     "debug", "verbose"};

/* A leading digit is parsed and clamped, so "12" gives verbose; otherwise a case-insensitive name
   such as "Debug" is matched. Unset, empty or unrecognised text, including "-1" (which does not
   start with a digit), gives warning. */
static aud_log_level_t level_from_environment(void)
{
    const char* text = getenv(AUD_ENV_LOG_LEVEL_VARIABLE);
    if (!text || !*text)
        return AUD_LOG_WARNING;
    if (isdigit((unsigned char)text[0])) {
        long v = strtol(text, NULL, 10);
        if (v < AUD_LOG_NONE)
            v = AUD_LOG_NONE;
        if (v > AUD_LOG_VERBOSE)
            v = AUD_LOG_VERBOSE;
        return (aud_log_level_t)v;
    }
    for (int i = 0; i <= AUD_LOG_VERBOSE; ++i)
        if (strcasecmp(text, k_level_names[i]) == 0)
            return (aud_log_level_t)i;
    return AUD_LOG_WARNING;
}

aud_error_t aud_env_setup(aud_env_t** out_env)
{
    if (!out_env)
        return AUD_ERR_INVALIDPARAMETER;
    /* calloc leaves both hooks null, so logging goes to stderr and time comes from the monotonic
       clock until hooks are set. */
    aud_env_t* env = calloc(1, sizeof *env);
    if (!env)
        return AUD_ERR_NOMEMORY;
    env->log_level = level_from_environment();
    *out_env = env;
    return AUD_SUCCESS;
}

void aud_env_release(aud_env_t* env)
{
    free(env);
}

void aud_env_set_log_level(aud_env_t* env, aud_log_level_t level)
{
    if (env)
        env->log_level = level;
}

aud_log_level_t aud_env_get_log_level(const aud_env_t* env)
{
    return env ? env->log_level : AUD_LOG_NONE;
}

aud_error_t aud_env_set_log_hook(aud_env_t* env, aud_env_log_fn fn, void* context)
{
    if (!env)
        return AUD_ERR_INVALIDPARAMETER;
    env->log_fn = fn;
    env->log_context = context;
    return AUD_SUCCESS;
}

/* Logs only when level lies between critical and the threshold, where a larger number is more
   verbose. The formatted text is cut to 1023 characters in env->line. A hook receives that text
   unchanged; stderr output gains the level name and a newline unless the text already ends with
   one. */
void aud_vlog(aud_env_t* env, aud_log_level_t level, const char* format, va_list args)
{
    if (!env || !format || level == AUD_LOG_NONE || level > env->log_level)
        return;
    vsnprintf(env->line, sizeof env->line, format, args);
    if (env->log_fn) {
        env->log_fn(env->log_context, level, env->line);
        return;
    }
    size_t n = strlen(env->line);
    const char* end = (n && env->line[n - 1] == '\n') ? "" : "\n";
    fprintf(stderr, "[%s] %s%s", k_level_names[level], env->line, end);
}

void aud_log(aud_env_t* env, aud_log_level_t level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    aud_vlog(env, level, format, args);
    va_end(args);
}

aud_error_t aud_env_get_time(aud_env_t* env, aud_utime_t* out_now)
{
    if (!env || !out_now)
        return AUD_ERR_INVALIDPARAMETER;
    /* A time hook's result is taken as is and always reported as success. */
    if (env->time_fn) {
        env->time_fn(env->time_context, out_now);
        return AUD_SUCCESS;
    }
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        return aud_error_get_last();
    out_now->seconds = ts.tv_sec;
    out_now->microseconds = (int32_t)(ts.tv_nsec / 1000);
    return AUD_SUCCESS;
}

aud_error_t aud_env_set_time_source(aud_env_t* env, aud_env_time_fn fn, void* context)
{
    if (!env)
        return AUD_ERR_INVALIDPARAMETER;
    env->time_fn = fn;
    env->time_context = context;
    return AUD_SUCCESS;
}

/* Keeps microseconds in 0..999999 by borrowing a second when the sum goes negative. {5 s, 900000
   us} plus 250 ms gives us 1150000, seconds 6, then us 150000. {5 s, 100000 us} minus 250 ms gives
   us -150000, then 850000 with seconds 4. */
void aud_utime_add_ms(aud_utime_t* t, int64_t ms)
{
    if (!t)
        return;
    int64_t us = (int64_t)t->microseconds + (ms % 1000) * 1000;
    t->seconds += ms / 1000 + us / 1000000;
    us %= 1000000;
    if (us < 0) {
        us += 1000000;
        t->seconds -= 1;
    }
    t->microseconds = (int32_t)us;
}

/* Returns -1, 0 or 1, ordering by seconds and then by microseconds; both pointers must be
   non-null. */
int aud_utime_compare(const aud_utime_t* a, const aud_utime_t* b)
{
    if (a->seconds != b->seconds)
        return a->seconds < b->seconds ? -1 : 1;
    if (a->microseconds != b->microseconds)
        return a->microseconds < b->microseconds ? -1 : 1;
    return 0;
}

/* The microsecond difference is truncated toward zero: a {2 s, 0} minus b {1 s, 999500 us} gives
   1000 + (-999500/1000) = 1000 - 999 = 1. */
int64_t aud_utime_diff_ms(const aud_utime_t* a, const aud_utime_t* b)
{
    return (a->seconds - b->seconds) * 1000 + (a->microseconds - b->microseconds) / 1000;
}

/* Keeps counting IPv4 entries past capacity so that it can return AUD_ERR_TRUNCATED, while
   *out_count stays at most capacity; with capacity 0 and a null out it only tells whether any
   exist. Each IPv4 address is its own getifaddrs entry, so an interface with two addresses yields
   two records. */
aud_error_t aud_env_get_interfaces(aud_env_t* env, aud_interface_t* out, unsigned capacity,
                                   unsigned* out_count)
{
    if (!env || !out_count || (capacity && !out))
        return AUD_ERR_INVALIDPARAMETER;
    struct ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0)
        return aud_error_get_last();
    unsigned count = 0;
    for (struct ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        /* an interface that went away since the list was read has no index: leave it out */
        unsigned index = if_nametoindex(it->ifa_name);
        if (index == 0)
            continue;
        if (count >= capacity) {
            ++count;
            continue;
        }
        aud_interface_t* i = &out[count++];
        memset(i, 0, sizeof *i);
        i->index = index;
        i->pktinfo_index = i->index; /* Linux reports the same index with IP_PKTINFO */
        snprintf(i->name, sizeof i->name, "%s", it->ifa_name);
        i->address = ((const struct sockaddr_in*)it->ifa_addr)->sin_addr.s_addr;
        if (it->ifa_netmask)
            i->netmask = ((const struct sockaddr_in*)it->ifa_netmask)->sin_addr.s_addr;
        i->link_up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
        i->loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        i->multicast = (it->ifa_flags & IFF_MULTICAST) != 0;
    }
    freeifaddrs(list);
    *out_count = count < capacity ? count : capacity;
    return count > capacity ? AUD_ERR_TRUNCATED : AUD_SUCCESS;
}

/* Scans at most AUD_ENV_MAX_INTERFACES records, accepts a truncated list and returns the first
   match. A matching interface beyond that many records is reported as AUD_ERR_NOTFOUND. */
static aud_error_t find_interface(aud_env_t* env, int (*match)(const aud_interface_t*, uint32_t),
                                  uint32_t key, aud_interface_t* out)
{
    if (!env || !out)
        return AUD_ERR_INVALIDPARAMETER;
    aud_interface_t list[AUD_ENV_MAX_INTERFACES];
    unsigned n = 0;
    aud_error_t result = aud_env_get_interfaces(env, list, AUD_ENV_MAX_INTERFACES, &n);
    if (result != AUD_SUCCESS && result != AUD_ERR_TRUNCATED)
        return result;
    for (unsigned i = 0; i < n; ++i) {
        if (match(&list[i], key)) {
            *out = list[i];
            return AUD_SUCCESS;
        }
    }
    return AUD_ERR_NOTFOUND;
}

static int match_index(const aud_interface_t* i, uint32_t index)
{
    return i->index == index;
}

static int match_loopback(const aud_interface_t* i, uint32_t unused)
{
    (void)unused;
    return i->loopback;
}

aud_error_t aud_env_find_interface_by_index(aud_env_t* env, uint32_t index, aud_interface_t* out)
{
    return find_interface(env, match_index, index, out);
}

aud_error_t aud_env_find_loopback_interface(aud_env_t* env, aud_interface_t* out)
{
    return find_interface(env, match_loopback, 0, out);
}

/* Frees the half-built object if the environment cannot be set up, so *out_dapi is written only on
   success. */
aud_error_t dapi_new(dapi_t** out_dapi)
{
    if (!out_dapi)
        return AUD_ERR_INVALIDPARAMETER;
    dapi_t* dapi = calloc(1, sizeof *dapi);
    if (!dapi)
        return AUD_ERR_NOMEMORY;
    aud_error_t result = aud_env_setup(&dapi->env);
    if (result != AUD_SUCCESS) {
        free(dapi);
        return result;
    }
    *out_dapi = dapi;
    return AUD_SUCCESS;
}

void dapi_delete(dapi_t* dapi)
{
    if (!dapi)
        return;
    aud_env_release(dapi->env);
    free(dapi);
}

aud_env_t* dapi_get_env(dapi_t* dapi)
{
    return dapi ? dapi->env : NULL;
}
