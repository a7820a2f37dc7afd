/*
 * Avahi's main loop abstraction served by a select() loop that someone else runs: the owner asks
 * for the sockets to watch and the next deadline (db_avahi_poll_get_sockets), waits, and hands
 * back what is ready (db_avahi_poll_process), which runs Avahi's callbacks. Single-threaded: every
 * call, and every callback, in the owner's thread.
 */
#ifndef DANTE_DB_AVAHI_POLL_H
#define DANTE_DB_AVAHI_POLL_H

#include "dante/aud_result.h"
#include "dante/db_browse.h"

#include <avahi-common/watch.h>

#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct db_avahi_poll db_avahi_poll_t;

/* NULL when out of memory. */
db_avahi_poll_t* db_avahi_poll_new(void);
/* Frees the loop; every watch and time-out must have been freed by Avahi (free the client first).
 */
void db_avahi_poll_delete(db_avahi_poll_t* poll);
const AvahiPoll* db_avahi_poll_get(db_avahi_poll_t* poll);

/* Adds the watched sockets to the sets and lowers *timeout to the earliest time-out.
 * RANGE when a socket does not fit into an fd_set (it is then not watched). */
aud_error_t db_avahi_poll_get_sockets(db_avahi_poll_t* poll, db_browse_sockets_t* sockets,
                                      struct timeval* timeout);
/* Runs the callbacks of the ready watches (ready NULL: none), then of the expired time-outs. */
void db_avahi_poll_process(db_avahi_poll_t* poll, const db_browse_sockets_t* ready);

/* Counts, for tests: watches and time-outs alive. */
unsigned db_avahi_poll_count_watches(const db_avahi_poll_t* poll);
unsigned db_avahi_poll_count_timeouts(const db_avahi_poll_t* poll);

#ifdef __cplusplus
}
#endif

#endif
