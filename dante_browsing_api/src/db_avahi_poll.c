/*
 * Serves Avahi's AvahiPoll main-loop table from a select() loop that the owner runs. Avahi
 * creates, updates and frees watches and time-outs through the function table set up in
 * db_avahi_poll_new, and they are kept in two singly linked lists. db_avahi_poll_get_sockets
 * copies the watched descriptors and the earliest deadline into the caller's select() arguments.
 * After the wait, db_avahi_poll_process runs the callbacks of the ready watches and then of the
 * due time-outs. Frees are deferred through the dead flags while callbacks run, and sweep unlinks
 * the dead entries once dispatch has ended.
 */
#include "db_avahi_poll.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>

/* Caps how many passes one process call makes over the time-outs, so callbacks that keep re-arming
   an already due time-out cannot hold the owner's loop. */
#define DB_AVAHI_POLL_MAX_ROUNDS 256

/* Watches and time-outs freed from inside a callback are only marked dead, and unlinked once no
 * callback runs any more, so the lists can be walked while callbacks change them. */
struct AvahiWatch {
    db_avahi_poll_t* poll;
    int fd;
    AvahiWatchEvent events;
    /* Non-zero only while this watch's callback runs, so watch_get_events reports the events being
       delivered and 0 at any other time. */
    AvahiWatchEvent revents;
    AvahiWatchCallback callback;
    void* userdata;
    /* Set by watch_free instead of freeing; every walk skips entries with this set until sweep
       unlinks them. */
    int dead;
    struct AvahiWatch* next;
};

struct AvahiTimeout {
    db_avahi_poll_t* poll;
    /* 0 when Avahi passed no time (a NULL timeval) and after the time-out has fired; only enabled
       time-outs count for deadlines or get run. */
    int enabled;
    struct timeval when; /* gettimeofday() time, as Avahi gives it */
    AvahiTimeoutCallback callback;
    void* userdata;
    int dead;
    struct AvahiTimeout* next;
};

struct db_avahi_poll {
    AvahiPoll api;
    AvahiWatch* watches;
    AvahiTimeout* timeouts;
    /* Set for the whole of db_avahi_poll_process; sweep does nothing while it is set, so no list
       node is freed under a running walk. */
    int dispatching;
    /* A hint that sweep has something to unlink; it is cleared only after a full sweep. */
    int dead_entries;
};

/* New watches are pushed at the head of the list. One created from inside a callback therefore
   lies behind the running walk and gets no events until the next process call. */
static AvahiWatch* watch_new(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                             AvahiWatchCallback callback, void* userdata)
{
    db_avahi_poll_t* p = api->userdata;
    AvahiWatch* w = calloc(1, sizeof *w);
    if (!w)
        return NULL;
    w->poll = p;
    w->fd = fd;
    w->events = events;
    w->callback = callback;
    w->userdata = userdata;
    w->next = p->watches;
    p->watches = w;
    return w;
}

static void watch_update(AvahiWatch* w, AvahiWatchEvent events)
{
    w->events = events;
}

static AvahiWatchEvent watch_get_events(AvahiWatch* w)
{
    return w->revents;
}

/* Only marks the watch. Freeing it here could free the node that the dispatch loop in
   db_avahi_poll_process is standing on. */
static void watch_free(AvahiWatch* w)
{
    w->dead = 1;
    w->poll->dead_entries = 1;
}

static AvahiTimeout* timeout_new(const AvahiPoll* api, const struct timeval* tv,
                                 AvahiTimeoutCallback callback, void* userdata)
{
    db_avahi_poll_t* p = api->userdata;
    AvahiTimeout* t = calloc(1, sizeof *t);
    if (!t)
        return NULL;
    t->poll = p;
    /* A NULL tv creates a disabled time-out that fires only after timeout_update gives it a time. */
    t->enabled = tv != NULL;
    if (tv)
        t->when = *tv;
    t->callback = callback;
    t->userdata = userdata;
    t->next = p->timeouts;
    p->timeouts = t;
    return t;
}

static void timeout_update(AvahiTimeout* t, const struct timeval* tv)
{
    t->enabled = tv != NULL;
    if (tv)
        t->when = *tv;
}

static void timeout_free(AvahiTimeout* t)
{
    t->dead = 1;
    t->poll->dead_entries = 1;
}

/* The pointer-to-pointer walk unlinks dead nodes wherever they sit, the head included, without
   tracking a previous node. */
static void sweep(db_avahi_poll_t* p)
{
    if (p->dispatching || !p->dead_entries)
        return;
    for (AvahiWatch** w = &p->watches; *w;) {
        if ((*w)->dead) {
            AvahiWatch* gone = *w;
            *w = gone->next;
            free(gone);
        } else {
            w = &(*w)->next;
        }
    }
    for (AvahiTimeout** t = &p->timeouts; *t;) {
        if ((*t)->dead) {
            AvahiTimeout* gone = *t;
            *t = gone->next;
            free(gone);
        } else {
            t = &(*t)->next;
        }
    }
    p->dead_entries = 0;
}

db_avahi_poll_t* db_avahi_poll_new(void)
{
    db_avahi_poll_t* p = calloc(1, sizeof *p);
    if (!p)
        return NULL;
    p->api.userdata = p;
    p->api.watch_new = watch_new;
    p->api.watch_update = watch_update;
    p->api.watch_get_events = watch_get_events;
    p->api.watch_free = watch_free;
    p->api.timeout_new = timeout_new;
    p->api.timeout_update = timeout_update;
    p->api.timeout_free = timeout_free;
    return p;
}

/* Frees every entry still linked, dead or alive, because the dead ones would otherwise only be
   freed by a sweep that never comes. */
void db_avahi_poll_delete(db_avahi_poll_t* p)
{
    if (!p)
        return;
    /* whatever Avahi did not free is freed here, so nothing leaks */
    while (p->watches) {
        AvahiWatch* w = p->watches;
        p->watches = w->next;
        free(w);
    }
    while (p->timeouts) {
        AvahiTimeout* t = p->timeouts;
        p->timeouts = t->next;
        free(t);
    }
    free(p);
}

const AvahiPoll* db_avahi_poll_get(db_avahi_poll_t* p)
{
    return p ? &p->api : NULL;
}

/* The time Avahi's deadlines are given in. */
static struct timeval now_of_day(void)
{
    struct timeval now = {0, 0};
    /* cannot fail with a valid pointer; were it to, every deadline would count as due */
    if (gettimeofday(&now, NULL) != 0) {
        /* A clock far in the future makes every enabled deadline count as past, so time-outs fire
           rather than stall. */
        now.tv_sec = INT32_MAX;
        now.tv_usec = 0;
    }
    return now;
}

static int64_t us_between(const struct timeval* from, const struct timeval* to)
{
    /* Difference in microseconds, negative when `to` is earlier; from 10.900000 s to 12.100000 s
       gives 2*1000000 - 800000 = 1200000. */
    return ((int64_t)to->tv_sec - from->tv_sec) * 1000000 + (to->tv_usec - from->tv_usec);
}

aud_error_t db_avahi_poll_get_sockets(db_avahi_poll_t* p, db_browse_sockets_t* sockets,
                                      struct timeval* timeout)
{
    aud_error_t result = AUD_SUCCESS;
    sweep(p);
    for (AvahiWatch* w = p->watches; w; w = w->next) {
        if (w->dead || !(w->events & (AVAHI_WATCH_IN | AVAHI_WATCH_OUT)))
            continue;
        /* A descriptor outside 0..FD_SETSIZE-1 cannot be put into an fd_set. It is skipped, and
           RANGE is reported while the other watches are still added. */
        if (w->fd < 0 || w->fd >= FD_SETSIZE) {
            result = AUD_ERR_RANGE;
            continue;
        }
        if (w->events & AVAHI_WATCH_IN)
            FD_SET(w->fd, &sockets->read_fds);
        if (w->events & AVAHI_WATCH_OUT)
            FD_SET(w->fd, &sockets->write_fds);
        if (w->fd + 1 > sockets->n)
            sockets->n = w->fd + 1;
    }
    struct timeval now = now_of_day();
    /* The caller's timeout is the starting bound, so this only ever lowers it. */
    int64_t current = (int64_t)timeout->tv_sec * 1000000 + timeout->tv_usec;
    for (AvahiTimeout* t = p->timeouts; t; t = t->next) {
        if (t->dead || !t->enabled)
            continue;
        int64_t us = us_between(&now, &t->when);
        /* A deadline already past gives a zero wait, and select() returns at once so the next
           process call runs the time-out. */
        if (us < 0)
            us = 0;
        if (us < current) {
            current = us;
            timeout->tv_sec = (time_t)(us / 1000000);
            timeout->tv_usec = (suseconds_t)(us % 1000000);
        }
    }
    return result;
}

void db_avahi_poll_process(db_avahi_poll_t* p, const db_browse_sockets_t* ready)
{
    p->dispatching = 1;
    if (ready) {
        for (AvahiWatch* w = p->watches; w; w = w->next) {
            /* Descriptors at or above ready->n were not part of the wait, so their bits in the
               sets are not looked at. */
            if (w->dead || w->fd < 0 || w->fd >= ready->n)
                continue;
            AvahiWatchEvent revents = 0;
            if ((w->events & AVAHI_WATCH_IN) && FD_ISSET(w->fd, &ready->read_fds))
                revents |= AVAHI_WATCH_IN;
            if ((w->events & AVAHI_WATCH_OUT) && FD_ISSET(w->fd, &ready->write_fds))
                revents |= AVAHI_WATCH_OUT;
            if (!revents)
                continue;
            w->revents = revents;
            w->callback(w, w->fd, revents, w->userdata);
            w->revents = 0;
        }
    }
    /* Time-outs that come due while others run are run too: the D-Bus glue dispatches one
     * message per call and asks at once for the next, so a step takes all that has arrived
     * (a bounded number, so the owner's loop still turns). */
    for (unsigned round = 0; round < DB_AVAHI_POLL_MAX_ROUNDS; ++round) {
        struct timeval now = now_of_day();
        int ran = 0;
        for (AvahiTimeout* t = p->timeouts; t; t = t->next) {
            /* A time-out is due when its time is at or before now; us_between gives 0 or less in
               that case. */
            if (t->dead || !t->enabled || us_between(&now, &t->when) > 0)
                continue;
            /* an expired time-out is disabled until Avahi sets it again */
            t->enabled = 0;
            t->callback(t, t->userdata);
            ran = 1;
        }
        /* A pass that ran nothing ends the loop early. A time-out set from a callback for the
           current moment is picked up by the next pass. */
        if (!ran)
            break;
    }
    p->dispatching = 0;
    /* Dead entries collected during dispatch are freed here, now that no walk is running. */
    sweep(p);
}

unsigned db_avahi_poll_count_watches(const db_avahi_poll_t* p)
{
    unsigned n = 0;
    for (const AvahiWatch* w = p->watches; w; w = w->next)
        n += !w->dead;
    return n;
}

unsigned db_avahi_poll_count_timeouts(const db_avahi_poll_t* p)
{
    unsigned n = 0;
    for (const AvahiTimeout* t = p->timeouts; t; t = t->next)
        n += !t->dead;
    return n;
}
