/*
 * Returns the avahi backend when built with DB_BROWSE_USE_AVAHI, else dns_sd.
 */
#include "db_browse_private.h"

const db_browse_backend_t* db_browse_default_backend(void)
{
#ifdef DB_BROWSE_USE_AVAHI
    return &db_browse_backend_avahi;
#else
    return &db_browse_backend_dnssd;
#endif
}
