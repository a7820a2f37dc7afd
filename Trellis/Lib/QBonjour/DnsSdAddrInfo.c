#include "DnsSdAddrInfo.h"

#ifndef KORVEL_HAVE_DNSSERVICEGETADDRINFO

#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/*
 * Each query needs the caller's callback and context next to the A-record query. The library
 * frees its reference in DNSServiceRefDeallocate without telling us, so a query's record is
 * freed once its socket is gone: the socket's inode identifies it (sockets get fresh inode
 * numbers, so a reused descriptor number is told apart). Only stale records are swept, on
 * each new query, so at most one per live resolver is ever kept.
 */
typedef struct addr_query {
    struct addr_query* next;
    DNSServiceGetAddrInfoReply callback;
    void* context;
    int fd;
    dev_t dev;
    ino_t ino;
} addr_query_t;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static addr_query_t* g_queries;

static int query_alive(const addr_query_t* q)
{
    struct stat st;
    return fstat(q->fd, &st) == 0 && st.st_dev == q->dev && st.st_ino == q->ino;
}

static void sweep_locked(void)
{
    addr_query_t** link = &g_queries;
    while (*link) {
        addr_query_t* q = *link;
        if (!query_alive(q)) {
            *link = q->next;
            free(q);
        } else {
            link = &q->next;
        }
    }
}

static void DNSSD_API record_reply(DNSServiceRef sdRef, DNSServiceFlags flags,
                                   uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                   const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                   uint16_t rdlen, const void* rdata, uint32_t ttl, void* context)
{
    (void)rrclass;
    addr_query_t* q = context;
    if (errorCode != kDNSServiceErr_NoError) {
        q->callback(sdRef, flags, interfaceIndex, errorCode, fullname, NULL, ttl, q->context);
        return;
    }
    if (rrtype != kDNSServiceType_A || rdlen != 4 || !rdata)
        return;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    memcpy(&address.sin_addr, rdata, 4);
    q->callback(sdRef, flags, interfaceIndex, kDNSServiceErr_NoError, fullname,
                (const struct sockaddr*)&address, ttl, q->context);
}

DNSServiceErrorType DNSSD_API DNSServiceGetAddrInfo(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex,
                                                    DNSServiceProtocol protocol,
                                                    const char* hostname,
                                                    DNSServiceGetAddrInfoReply callBack,
                                                    void* context)
{
    if (!sdRef || !hostname || !callBack)
        return kDNSServiceErr_BadParam;
    if (protocol && !(protocol & kDNSServiceProtocol_IPv4))
        return kDNSServiceErr_Unsupported;
    addr_query_t* q = calloc(1, sizeof *q);
    if (!q)
        return kDNSServiceErr_NoMemory;
    q->callback = callBack;
    q->context = context;
    q->fd = -1;

    /* Multicast queries run until they are deallocated anyway; the long-lived flag only
     * concerns unicast DNS, which the compatibility library refuses. */
    flags &= ~(DNSServiceFlags)kDNSServiceFlagsLongLivedQuery;

    pthread_mutex_lock(&g_lock);
    sweep_locked();
    pthread_mutex_unlock(&g_lock);

    /* Not under g_lock: a query may be started from inside another query's answer, where the
     * library holds locks of its own. */
    DNSServiceRef ref = NULL;
    DNSServiceErrorType err = DNSServiceQueryRecord(&ref, flags, interfaceIndex, hostname,
                                                    kDNSServiceType_A, kDNSServiceClass_IN,
                                                    record_reply, q);
    if (err != kDNSServiceErr_NoError) {
        free(q);
        return err;
    }
    struct stat st;
    int fd = DNSServiceRefSockFD(ref);
    if (fd < 0 || fstat(fd, &st) != 0) {
        /* without a socket the query could neither answer nor be told dead */
        DNSServiceRefDeallocate(ref);
        free(q);
        return kDNSServiceErr_Unknown;
    }
    q->fd = fd;
    q->dev = st.st_dev;
    q->ino = st.st_ino;
    pthread_mutex_lock(&g_lock);
    q->next = g_queries;
    g_queries = q;
    pthread_mutex_unlock(&g_lock);
    *sdRef = ref;
    return kDNSServiceErr_NoError;
}

#endif
