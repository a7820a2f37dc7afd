/*
 * The DNS-SD client libraries the browse component can run on. The program gets the one chosen
 * when the library was built (db_browse_new); the tests run the same cases on each of them.
 */
#ifndef DANTE_DB_BROWSE_BACKEND_H
#define DANTE_DB_BROWSE_BACKEND_H

#include "dante/db_browse.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct db_browse_backend db_browse_backend_t;

/* The dns_sd interface (mDNSResponder, or Avahi's compatibility library). */
extern const db_browse_backend_t db_browse_backend_dnssd;
#ifdef DB_BROWSE_HAVE_AVAHI
/* Avahi's own client library: one connection to the daemon for every browse and resolve. */
extern const db_browse_backend_t db_browse_backend_avahi;
#endif

/* The backend the library was built to use, and its name ("dns_sd" or "avahi"). */
const db_browse_backend_t* db_browse_default_backend(void);
const char* db_browse_backend_name(const db_browse_backend_t* backend);

/* db_browse_new() on a given backend. */
aud_error_t db_browse_new_with_backend(aud_env_t* env, db_browse_types_t types,
                                       const db_browse_backend_t* backend,
                                       db_browse_t** out_browse);

#ifdef __cplusplus
}
#endif

#endif
