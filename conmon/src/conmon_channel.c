/* The client's own channels: METERING (unicast to and from subscribers), SERIAL and
 * VENDOR_BROADCAST (IP multicast), with duplicate suppression across the two networks. */
#define _GNU_SOURCE
#include "conmon_client_private.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define CONMON_CHANNEL_RX_BUFFER_SIZE (CONMON_MESSAGE_HEAD_SIZE + CONMON_MESSAGE_MAX_BODY_SIZE)
#define CONMON_CHANNEL_DEFAULT_BATCH 32
#define CONMON_CHANNEL_DUP_RING 32
#define CONMON_CHANNEL_DUP_WINDOW_MS 2000

/* The enum value indexes the k_kinds table below, so the order of these values must match the
   order of that table's rows. */
typedef enum conmon_channel_kind {
    CONMON_CHANNEL_KIND_PUSH = 0,
    CONMON_CHANNEL_KIND_PASSIVE_ANYCAST = 1,
    CONMON_CHANNEL_KIND_PASSIVE_MULTICAST = 2,
    CONMON_CHANNEL_KIND_REMOTE_ANYCAST = 3,
    CONMON_CHANNEL_KIND_REMOTE_MULTICAST = 4,
    CONMON_CHANNEL_KIND_MULTICAST_ONLY = 5,
    CONMON_CHANNEL_KIND_COMBO_UNICAST_RECV = 6,
    CONMON_CHANNEL_KIND_COMBO_MULTICAST_RECV = 7,
    CONMON_CHANNEL_KIND_LOCAL = 8,
    CONMON_CHANNEL_KIND_SUBSCRIBE_ONLY = 9
} conmon_channel_kind_t;

/* Each row gives the behaviour of one channel kind. to_subscribers makes
   conmon_channel_send_message unicast to the subscriber table. to_group sends to the channel's
   group through the per-network tx sockets and makes conmon_channels_new set need_tx.
   recv_multicast turns on SO_REUSEPORT, the multicast loopback option and group memberships. It
   also means only datagrams with a multicast destination are accepted, and without it only unicast
   destinations are accepted. */
static const struct {
    const char* name;
    uint8_t to_subscribers;
    uint8_t to_group;
    uint8_t recv_multicast;
    uint8_t event_loop;
} k_kinds[] = {
    {"PUSH", 1, 0, 0, 1},
    {"PASSIVE_ANYCAST", 0, 0, 0, 0},
    {"PASSIVE_MULTICAST", 0, 0, 0, 0},
    {"REMOTE_ANYCAST", 1, 0, 0, 1},
    {"REMOTE_MULTICAST", 0, 1, 1, 1},
    {"MULTICAST_ONLY", 0, 1, 1, 1},
    {"COMBO_UNICAST_RECV", 1, 1, 0, 1},
    {"COMBO_MULTICAST_RECV", 1, 1, 1, 1},
    {"LOCAL", 0, 0, 0, 0},
    {"SUBSCRIBE_ONLY", 0, 0, 0, 0},
};

/* A ring slot with networks == 0 is empty, and calloc or memset leave every slot that way. from
   keeps the last sender seen on each network for this message. */
typedef struct conmon_channel_dup {
    uint16_t seqnum;
    conmon_instance_id_t source;
    uint8_t networks; /* bit per network the message arrived on */
    struct sockaddr_in from[CONMON_MAX_NETWORKS];
    aud_utime_t first;
} conmon_channel_dup_t;

/* sock and alt_sock are -1 while closed; channel_alloc sets them to -1 because 0 is a valid
   descriptor. */
struct conmon_channel {
    conmon_channels_t* set;
    uint16_t channel_type;
    conmon_channel_kind_t kind;
    int enabled;
    uint16_t unicast_port;
    uint16_t multicast_port;
    struct sockaddr_in group;
    /* unicast_count is how many network slots were filled. unicast_valid is a bit mask of the
       slots whose address is non-zero, so with two networks and only network 0 addressed it is 2
       and 0b01. */
    uint16_t unicast_count;
    uint16_t unicast_valid;
    struct sockaddr_in unicast[CONMON_MAX_NETWORKS];
    int sock;
    int alt_sock;
    uint32_t joined[CONMON_MAX_NETWORKS];         /* address joined on, 0 = not joined */
    uint32_t joined_ifindex[CONMON_MAX_NETWORKS]; /* its interface: drops go by index, since
                                                   * the address may be gone already */
    uint16_t seqnum;
    /* This is the most datagrams read from one socket per conmon_channels_process call, which
       keeps one busy channel from starving the others. */
    uint32_t batch;
    conmon_channel_deliver_fn* deliver;
    void* user;
    /* Both tables are borrowed from the caller: channel_free releases neither, and they are read
       as arrays of CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE entries. */
    conmon_client_subscription_t* subscribers;
    conmon_client_subscription_t* remote_subscriptions;
    conmon_channel_dup_t dups[CONMON_CHANNEL_DUP_RING];
    unsigned dup_pos;
    /* One receive buffer serves both sockets and the injected-datagram path. The head is read in
       place from it, so each datagram is fully processed before the next receive overwrites it. */
    uint8_t rx[CONMON_CHANNEL_RX_BUFFER_SIZE];
};

/* networks and interfaces are borrowed and indexed in parallel: slot i of each describes the same
   network. */
struct conmon_channels {
    aud_env_t* env;
    const conmon_networks_t* networks;
    const aud_interface_t* interfaces;
    /* When set, the own instance's looped-back messages are dropped by comparing instance ids. */
    int loopback;
    int need_tx;
    int adhoc;
    conmon_instance_id_t instance_id;
    conmon_channel_t* channels[CONMON_NUM_CHANNEL_TYPES];
    /* There is one transmit socket per network, -1 while closed. tx_if_set says IP_MULTICAST_IF
       has been applied, and until then no group send happens on that network. */
    int tx_sock[CONMON_MAX_NETWORKS];
    int tx_if_set[CONMON_MAX_NETWORKS];
    uint32_t tx_if_address[CONMON_MAX_NETWORKS]; /* what tx_if_set refers to */
};

static const char* cname(const conmon_channel_t* c)
{
    return conmon_channel_type_name(c->channel_type);
}

static const char* etext(aud_error_t e, char buf[AUD_ERRBUF_LEN])
{
    return aud_error_message(e, buf);
}

static const char* addr_text(const struct sockaddr_in* a, char* buf, size_t len)
{
    char ip[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip))
        snprintf(ip, sizeof ip, "?");
    snprintf(buf, len, "%s:%u", ip, (unsigned)ntohs(a->sin_port));
    return buf;
}

/* A null networks pointer gives 0, so every per-network loop is skipped. Counts above two are
   clamped to the array size. */
static uint16_t network_count(const conmon_channels_t* set)
{
    uint16_t n = set->networks ? set->networks->num_networks : 0;
    return n < CONMON_MAX_NETWORKS ? n : CONMON_MAX_NETWORKS;
}

/* Callers keep i below network_count, so networks is non-null here. */
static int link_up(const conmon_channels_t* set, unsigned i)
{
    return set->networks->networks[i].link_flags != 0;
}

/* ---- Sockets -------------------------------------------------------------------------------- */

static void close_fd(int* fd)
{
    /* Setting -1 makes the call idempotent, so cleanup paths may close the same descriptor twice. */
    if (*fd >= 0) {
        /* the descriptor is released whatever close() says; there is nothing to retry */
        (void)close(*fd);
        *fd = -1;
    }
}

/* Builds one non-blocking UDP socket in a fixed order: create, reuse options, bind to the wildcard
   address, IP_PKTINFO, multicast loopback, then O_NONBLOCK. A failure of socket, bind, IP_PKTINFO
   or O_NONBLOCK closes the socket and returns the error, while the reuse and loopback options only
   log. */
static aud_error_t open_one_socket(conmon_channel_t* c, const char* fn, const char* which,
                                   uint16_t port, int* out_fd)
{
    aud_env_t* env = c->set->env;
    char eb[AUD_ERRBUF_LEN];
    int on = 1;
    aud_log(env, AUD_LOG_DEBUG, "%s(%s): creating socket\n", fn, cname(c));
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        aud_error_t e = aud_error_get_last();
        aud_log(env, AUD_LOG_ERROR, "%s(%s/%s): Error initialising socket: %s\n", fn, cname(c),
                which, etext(e, eb));
        return e;
    }
    /* The unicast metering socket is bound without SO_REUSEADDR, so it does not share its port the
       way the multicast sockets do. */
    if (c->kind != CONMON_CHANNEL_KIND_REMOTE_ANYCAST) {
        aud_log(env, AUD_LOG_DEBUG, "%s(%s/%s): socket is %d, setting socket re-use\n", fn,
                cname(c), which, s);
        if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
            aud_log(env, AUD_LOG_ERROR, "%s(%s/%s): Error enabling address re-use: %s\n", fn,
                    cname(c), which, etext(aud_error_get_last(), eb));
    }
    /* Only the "normal" socket of a multicast-receiving kind gets SO_REUSEPORT and the loopback
       setting; the alternate unicast socket never does. */
    int normal = strcmp(which, "normal") == 0;
    if (normal && k_kinds[c->kind].recv_multicast) {
        if (setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
            /* A stack without port re-use is only noted, any other failure is logged as an error,
               and in both cases setup goes on. */
            if (errno == ENOPROTOOPT || errno == ENOTSUP)
                aud_log(env, AUD_LOG_NOTICE,
                        "%s(%s/%s): Can't enable port re-use, continuing anyway: %s\n", fn,
                        cname(c), which, etext(aud_error_get_last(), eb));
            else
                aud_log(env, AUD_LOG_ERROR, "%s(%s/%s): Error enabling port re-use: %s\n", fn,
                        cname(c), which, etext(aud_error_get_last(), eb));
        }
    }
    struct sockaddr_in any;
    memset(&any, 0, sizeof any);
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    /* With port 0 the kernel picks a free port; conmon_channel_initialise_remote_unicast reads it
       back with getsockname. */
    any.sin_port = htons(port);
    aud_log(env, AUD_LOG_DEBUG, "%s(%s/%s): binding to address 0x%08x:%u\n", fn, cname(c), which,
            (unsigned)ntohl(any.sin_addr.s_addr), (unsigned)port);
    if (bind(s, (const struct sockaddr*)&any, sizeof any) != 0) {
        aud_error_t e = aud_error_get_last();
        char at[32];
        aud_log(env, AUD_LOG_ERROR, "%s(%s/%s): Error binding to %s: %s\n", fn, cname(c), which,
                addr_text(&any, at, sizeof at), etext(e, eb));
        close_fd(&s);
        return e;
    }
    /* The destination address and interface index from this option are what
       conmon_channel_validate_destination_info needs. Without them every datagram would be
       rejected, so this failure is fatal. */
    if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
        aud_error_t e = aud_error_get_last();
        aud_log(env, AUD_LOG_ERROR, "%s(%s/%s): Error enabling recv destination: %s\n", fn,
                cname(c), which, etext(e, eb));
        close_fd(&s);
        return e;
    }
    if (normal && k_kinds[c->kind].recv_multicast) {
        int loop = c->set->loopback ? 1 : 0;
        const char* what = loop ? "enabling" : "disabling";
        aud_log(env, AUD_LOG_NOTICE, "%s(%s/%s): %s multicast loopback\n", fn, cname(c), which,
                what);
        unsigned char l = (unsigned char)loop;
        if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &l, sizeof l) != 0)
            aud_log(env, AUD_LOG_WARNING, "%s(%s/%s): Error %s multicast loopback: %s\n", fn,
                    cname(c), which, what, etext(aud_error_get_last(), eb));
    }
    /* Non-blocking mode, together with MSG_DONTWAIT, lets the batch loop in
       conmon_channel_process_socket stop on an empty queue instead of waiting. */
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        aud_error_t e = aud_error_get_last();
        aud_log(env, AUD_LOG_ERROR, "%s(%s/%s): Error making socket non-blocking: %s\n", fn,
                cname(c), which, etext(e, eb));
        close_fd(&s);
        return e;
    }
    *out_fd = s;
    return AUD_SUCCESS;
}

/* Declared ahead because a successful socket setup joins the multicast groups at once. */
static void conmon_channel_update_memberships(conmon_channel_t* c);

/* Opens the channel's sockets, and on any failure leaves both descriptors at -1. On success it
   joins the groups; the join step returns at once for kinds without recv_multicast. */
static aud_error_t conmon_channel_initialise_sockets(conmon_channel_t* c)
{
    static const char* const fn = "conmon_channel_initialise_sockets";
    aud_env_t* env = c->set->env;
    /* The normal socket takes the multicast port if there is one, else the unicast port. A second,
       alternate socket is needed only when both ports are set and differ. Metering (multicast 0,
       unicast P) and serial (multicast S, unicast 0) each get one socket. */
    uint16_t normal_port = c->multicast_port ? c->multicast_port : c->unicast_port;
    int need_alt = c->multicast_port && c->unicast_port && c->multicast_port != c->unicast_port;
    aud_error_t result = open_one_socket(c, fn, "normal", normal_port, &c->sock);
    if (result == AUD_SUCCESS && need_alt)
        result = open_one_socket(c, fn, "alternate", c->unicast_port, &c->alt_sock);
    /* If the first open failed, alt_sock is still -1 and close_fd skips it. */
    if (result != AUD_SUCCESS) {
        if (c->alt_sock >= 0)
            aud_log(env, AUD_LOG_DEBUG, "%s(%s/alternate): closed socket\n", fn, cname(c));
        close_fd(&c->alt_sock);
        if (c->sock >= 0)
            aud_log(env, AUD_LOG_DEBUG, "%s(%s/normal): closed socket\n", fn, cname(c));
        close_fd(&c->sock);
        return result;
    }
    aud_log(env, AUD_LOG_DEBUG, "%s(%s): finished\n", fn, cname(c));
    conmon_channel_update_memberships(c);
    return AUD_SUCCESS;
}

/* ---- Addresses and memberships --------------------------------------------------------------- */

static void rebuild_unicast_addresses(conmon_channel_t* c, const char* fn)
{
    conmon_channels_t* set = c->set;
    /* This buffer only feeds the log line. An entry that does not fit leaves used unchanged, so
       the list is cut short, never overrun. */
    char list[128];
    size_t used = 0;
    c->unicast_count = 0;
    c->unicast_valid = 0;
    memset(c->unicast, 0, sizeof c->unicast);
    list[used++] = '[';
    for (uint16_t i = 0; i < network_count(set); ++i) {
        struct sockaddr_in* a = &c->unicast[i];
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = set->networks->networks[i].address;
        a->sin_port = htons(c->unicast_port);
        c->unicast_count = (uint16_t)(i + 1);
        if (a->sin_addr.s_addr)
            c->unicast_valid |= (uint16_t)(1u << i);
        char at[32];
        int n = snprintf(list + used, sizeof list - used, "%s%s", i ? "," : "",
                         addr_text(a, at, sizeof at));
        /* snprintf returns the length it wanted, so used only advances when the whole entry fit. */
        if (n > 0 && (size_t)n < sizeof list - used)
            used += (size_t)n;
    }
    /* The closing bracket is added only when room for it and the terminator remains; used never
       passes 127. */
    if (used < sizeof list - 1)
        list[used++] = ']';
    list[used] = 0;
    aud_log(set->env, AUD_LOG_DEBUG, "%s(%s): unicast channel addresses are %s\n", fn, cname(c),
            list);
}

/* For each network slot, first drops a membership that no longer matches, then joins on the
   current interface address. A slot is dropped when its link is down or its address or interface
   index changed. For example, if network 0 moves from address A to B, the membership is dropped on
   A with its old index and then joined on B. */
static void conmon_channel_update_memberships(conmon_channel_t* c)
{
    static const char* const fn = "conmon_channel_update_sockets";
    conmon_channels_t* set = c->set;
    char eb[AUD_ERRBUF_LEN];
    /* Only multicast-receiving kinds with an open socket hold memberships. */
    if (!k_kinds[c->kind].recv_multicast || c->sock < 0)
        return;
    /* All slots are walked rather than just the present networks, so a membership on a network
       that has disappeared is still dropped. */
    for (uint16_t i = 0; i < CONMON_MAX_NETWORKS; ++i) {
        int present = i < network_count(set);
        int up = present && link_up(set, i);
        uint32_t iface = present ? set->interfaces[i].address : 0;
        uint32_t ifindex = present ? set->interfaces[i].index : 0;
        uint32_t join = c->joined[i];
        if (!present && !join)
            continue;
        aud_log(set->env, AUD_LOG_INFO, "%s(%s/%d): link=%s iface=0x%08x join=0x%08x \n", fn,
                cname(c), (int)i, up ? "up" : "down", (unsigned)ntohl(iface),
                (unsigned)ntohl(join));
        if (join && (!up || iface != join || ifindex != c->joined_ifindex[i])) {
            struct ip_mreqn m;
            memset(&m, 0, sizeof m);
            m.imr_multiaddr = c->group.sin_addr;
            m.imr_address.s_addr = join;
            m.imr_ifindex = (int)c->joined_ifindex[i];
            if (setsockopt(c->sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) == 0)
                aud_log(set->env, AUD_LOG_INFO, "%s(%s/%d): dropped multicast membership\n", fn,
                        cname(c), (int)i);
            else
                aud_log(set->env, AUD_LOG_ERROR, "%s(%s/%d): Error dropping membership: %s\n", fn,
                        cname(c), (int)i, etext(aud_error_get_last(), eb));
            /* The slot is cleared whatever the drop returned, so it counts as not joined and the
               join step below may run in the same pass. */
            c->joined[i] = 0;
            c->joined_ifindex[i] = 0;
            join = 0;
        }
        /* A slot that is still joined on the current address has iface == join and is left alone. */
        if (up && iface && iface != join) {
            struct ip_mreqn m;
            memset(&m, 0, sizeof m);
            m.imr_multiaddr = c->group.sin_addr;
            m.imr_address.s_addr = iface;
            m.imr_ifindex = (int)ifindex;
            /* If the join fails, joined stays 0, so the next update tries again. */
            if (setsockopt(c->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) {
                c->joined[i] = iface;
                c->joined_ifindex[i] = ifindex;
                aud_log(set->env, AUD_LOG_INFO, "%s(%s/%d): Added multicast membership\n", fn,
                        cname(c), (int)i);
            } else {
                aud_log(set->env, AUD_LOG_ERROR,
                        "%s(%s/%d): Error adding multicast membership: %s\n", fn, cname(c), (int)i,
                        etext(aud_error_get_last(), eb));
            }
        }
    }
}

/* Only the unicast metering kind advertises per-network addresses, so only it rebuilds them when
   networks change. */
static void conmon_channel_update_sockets(conmon_channel_t* c)
{
    if (c->kind == CONMON_CHANNEL_KIND_REMOTE_ANYCAST)
        rebuild_unicast_addresses(c, "conmon_channel_update_sockets");
    conmon_channel_update_memberships(c);
}

/* ---- Creation ---------------------------------------------------------------------------------- */

static conmon_channel_t* channel_alloc(conmon_channels_t* set, uint16_t type,
                                       conmon_channel_kind_t kind, uint32_t batch)
{
    /* calloc leaves every duplicate slot empty, every count zero and every membership not joined. */
    conmon_channel_t* c = calloc(1, sizeof *c);
    if (!c)
        return NULL;
    c->set = set;
    c->channel_type = type;
    c->kind = kind;
    c->enabled = 1;
    c->sock = -1;
    c->alt_sock = -1;
    c->seqnum = 0;
    /* A configured batch of 0 means the default of 32. */
    c->batch = batch ? batch : CONMON_CHANNEL_DEFAULT_BATCH;
    return c;
}

/* Prepares a REMOTE_ANYCAST channel in a fixed order: the loopback interface must exist, then the
   socket opens. The port actually bound is read back before the address list is built. This order
   matters because the address list must carry the bound port. */
static aud_error_t conmon_channel_initialise_remote_unicast(conmon_channel_t* c, uint16_t port,
                                                            conmon_client_subscription_t* subs,
                                                            conmon_client_subscription_t* remote)
{
    static const char* const fn = "conmon_channel_initialise_remote_unicast";
    aud_env_t* env = c->set->env;
    aud_log(env, AUD_LOG_DEBUG, "%s (%s): initialising channel as REMOTE_ANYCAST\n", fn, cname(c));
    c->kind = CONMON_CHANNEL_KIND_REMOTE_ANYCAST;
    c->seqnum = 0;
    c->subscribers = subs;
    c->remote_subscriptions = remote;
    c->unicast_port = port;
    aud_interface_t loopback;
    /* Every failure to find the loopback interface is reported as AUD_ERR_NOTFOUND. */
    aud_error_t result = aud_env_find_loopback_interface(env, &loopback);
    if (result != AUD_SUCCESS)
        return result == AUD_ERR_NOTFOUND ? result : AUD_ERR_NOTFOUND;
    result = conmon_channel_initialise_sockets(c);
    if (result != AUD_SUCCESS)
        return result;
    struct sockaddr_in bound;
    socklen_t len = sizeof bound;
    if (getsockname(c->sock, (struct sockaddr*)&bound, &len) != 0) {
        /* without the bound port the advertised one would be wrong */
        result = aud_error_get_last();
        close_fd(&c->sock);
        close_fd(&c->alt_sock);
        return result;
    }
    /* With metering_port 0 the kernel might pick 50123, and that port then appears in every
       unicast address entry and in conmon_channel_get_unicast_port. */
    c->unicast_port = ntohs(bound.sin_port);
    rebuild_unicast_addresses(c, fn);
    /* This returns at once for this kind; recv_multicast is 0. */
    conmon_channel_update_memberships(c);
    return AUD_SUCCESS;
}

/* group is in network byte order and port in host order. The unicast port stays 0, so exactly one
   socket is bound to the multicast port. */
static aud_error_t conmon_channel_initialise_remote_multicast(conmon_channel_t* c, uint32_t group,
                                                              uint16_t port)
{
    static const char* const fn = "conmon_channel_initialise_remote_multicast";
    aud_log(c->set->env, AUD_LOG_DEBUG, "%s(%s): initialising channel as REMOTE_MULTICAST\n", fn,
            cname(c));
    c->kind = CONMON_CHANNEL_KIND_REMOTE_MULTICAST;
    c->seqnum = 0;
    c->multicast_port = port;
    c->group.sin_family = AF_INET;
    c->group.sin_addr.s_addr = group;
    c->group.sin_port = htons(port);
    return conmon_channel_initialise_sockets(c);
}

/* Frees only the sockets and the channel; the borrowed subscription tables stay with their owner. */
static void channel_free(conmon_channel_t* c)
{
    if (!c)
        return;
    close_fd(&c->sock);
    close_fd(&c->alt_sock);
    free(c);
}

/* Creates up to three channels, chosen by bits of config->enabled_channels. Each channel is stored
   in the set before its setup runs, so the fail path frees it as well. A metering failure is
   tolerated when metering_optional is set. networks and interfaces are kept by pointer, so they
   must outlive the set. */
aud_error_t conmon_channels_new(aud_env_t* env, const conmon_client_config_t* config,
                                const conmon_networks_t* networks,
                                const aud_interface_t* interfaces,
                                conmon_client_subscription_t* metering_subscribers,
                                conmon_client_subscription_t* remote_subscriptions,
                                conmon_channel_deliver_fn* deliver, void* user,
                                conmon_channels_t** out_channels)
{
    if (!env || !config || !out_channels)
        return AUD_ERR_INVALIDPARAMETER;
    conmon_channels_t* set = calloc(1, sizeof *set);
    if (!set)
        return AUD_ERR_NOMEMORY;
    set->env = env;
    set->networks = networks;
    set->interfaces = interfaces;
    set->loopback = 0;
    /* Starting ad hoc leaves the broadcast channels enabled until conmon_channels_set_adhoc(set,
       0) is called. */
    set->adhoc = 1;
    for (int i = 0; i < CONMON_MAX_NETWORKS; ++i)
        set->tx_sock[i] = -1;
    aud_error_t result = AUD_SUCCESS;
    uint32_t mask = config->enabled_channels;

    /* There is one mask bit per channel type: metering (1) is 0x2, serial (5) is 0x20 and vendor
       broadcast (7) is 0x80. */
    if (mask & (1u << CONMON_CHANNEL_TYPE_METERING)) {
        conmon_channel_t* c = channel_alloc(set, CONMON_CHANNEL_TYPE_METERING,
                                            CONMON_CHANNEL_KIND_REMOTE_ANYCAST,
                                            config->metering_batch);
        if (!c) {
            result = AUD_ERR_NOMEMORY;
            goto fail;
        }
        set->channels[CONMON_CHANNEL_TYPE_METERING] = c;
        result = conmon_channel_initialise_remote_unicast(c, config->metering_port,
                                                          metering_subscribers,
                                                          remote_subscriptions);
        if (result == AUD_SUCCESS) {
            c->deliver = deliver;
            c->user = user;
        } else if (config->metering_optional) {
            close_fd(&c->sock);
            close_fd(&c->alt_sock);
            result = AUD_SUCCESS;
        } else {
            goto fail;
        }
    }
    if (mask & (1u << CONMON_CHANNEL_TYPE_SERIAL)) {
        conmon_channel_t* c = channel_alloc(set, CONMON_CHANNEL_TYPE_SERIAL,
                                            CONMON_CHANNEL_KIND_REMOTE_MULTICAST,
                                            config->serial_batch);
        if (!c) {
            result = AUD_ERR_NOMEMORY;
            goto fail;
        }
        set->channels[CONMON_CHANNEL_TYPE_SERIAL] = c;
        struct in_addr group;
        if (inet_pton(AF_INET, CONMON_CLIENT_SERIAL_GROUP, &group) != 1) {
            result = AUD_ERR_INVALIDPARAMETER;
            goto fail;
        }
        result =
            conmon_channel_initialise_remote_multicast(c, group.s_addr, CONMON_CLIENT_SERIAL_PORT);
        if (result != AUD_SUCCESS)
            goto fail;
        c->deliver = deliver;
        c->user = user;
    }
    /* A zero group skips the vendor broadcast channel even when its mask bit is set. */
    if ((mask & (1u << CONMON_CHANNEL_TYPE_VENDOR_BROADCAST)) && config->vendor_broadcast_group) {
        conmon_channel_t* c = channel_alloc(set, CONMON_CHANNEL_TYPE_VENDOR_BROADCAST,
                                            CONMON_CHANNEL_KIND_REMOTE_MULTICAST,
                                            config->vendor_broadcast_batch);
        if (!c) {
            result = AUD_ERR_NOMEMORY;
            goto fail;
        }
        set->channels[CONMON_CHANNEL_TYPE_VENDOR_BROADCAST] = c;
        result = conmon_channel_initialise_remote_multicast(c, config->vendor_broadcast_group,
                                                            CONMON_CLIENT_VENDOR_BROADCAST_PORT);
        if (result != AUD_SUCCESS)
            goto fail;
        c->deliver = deliver;
        c->user = user;
    }
    /* Only kinds with to_group need the transmit sockets. A set holding just the metering channel
       therefore opens none in conmon_channels_initialise. */
    for (int t = 0; t < CONMON_NUM_CHANNEL_TYPES; ++t)
        if (set->channels[t] && k_kinds[set->channels[t]->kind].to_group)
            set->need_tx = 1;
    *out_channels = set;
    return AUD_SUCCESS;

fail:
    conmon_channels_delete(set);
    return result;
}

void conmon_channels_delete(conmon_channels_t* set)
{
    if (!set)
        return;
    /* The transmit sockets are closed before the channels and their receive sockets are freed. */
    conmon_channels_reset(set);
    for (int t = 0; t < CONMON_NUM_CHANNEL_TYPES; ++t)
        channel_free(set->channels[t]);
    free(set);
}

/* This id is what the loopback self-filter in conmon_channel_process_datagram compares against. */
void conmon_channels_set_instance_id(conmon_channels_t* set, const conmon_instance_id_t* id)
{
    if (set && id)
        set->instance_id = *id;
}

void conmon_channels_set_adhoc(conmon_channels_t* set, int adhoc)
{
    if (!set)
        return;
    set->adhoc = adhoc ? 1 : 0;
    /* the broadcast channels exist only without a domain manager */
    for (int t = CONMON_CHANNEL_TYPE_SERIAL; t <= CONMON_CHANNEL_TYPE_VENDOR_BROADCAST; t += 2)
        if (set->channels[t])
            set->channels[t]->enabled = set->adhoc;
}

conmon_channel_t* conmon_channels_get_channel(conmon_channels_t* set, uint16_t channel_type)
{
    if (!set || channel_type >= CONMON_NUM_CHANNEL_TYPES)
        return NULL;
    return set->channels[channel_type];
}

/* This is the bound port, which may be kernel-chosen, or 0 for a null channel. */
uint16_t conmon_channel_get_unicast_port(const conmon_channel_t* channel)
{
    return channel ? channel->unicast_port : 0;
}

/* ---- Transmit multicast sockets ------------------------------------------------------------- */

void conmon_channels_reset(conmon_channels_t* set)
{
    if (!set)
        return;
    for (int i = 0; i < CONMON_MAX_NETWORKS; ++i) {
        close_fd(&set->tx_sock[i]);
        set->tx_if_set[i] = 0;
        set->tx_if_address[i] = 0;
    }
}

/* Opens one transmit socket per network, but sets no outgoing interface. conmon_channels_update
   must run afterwards, because until then tx_if_set is 0 and group sends are skipped. On failure
   every transmit socket is closed again. */
aud_error_t conmon_channels_initialise(conmon_channels_t* set)
{
    static const char* const fn = "conmon_channels_initialise";
    char eb[AUD_ERRBUF_LEN];
    if (!set)
        return AUD_ERR_INVALIDPARAMETER;
    conmon_channels_reset(set);
    if (!set->need_tx)
        return AUD_SUCCESS;
    for (uint16_t i = 0; i < network_count(set); ++i) {
        set->tx_sock[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (set->tx_sock[i] < 0) {
            aud_error_t e = aud_error_get_last();
            aud_log(set->env, AUD_LOG_ERROR,
                    "%s: Error initialising tx multicast socket on interface %d: %s\n", fn, (int)i,
                    etext(e, eb));
            conmon_channels_reset(set);
            return e;
        }
    }
    return AUD_SUCCESS;
}

/* Keeps each transmit socket's IP_MULTICAST_IF in step with its network. If the address changes
   from A to B, or the link goes down, the mark is cleared. When the link is up with an address,
   the interface is set to the current address, so A to B first clears and then sets B in one pass. */
static void conmon_channels_update_tx_multicast_sockets(conmon_channels_t* set)
{
    static const char* const fn = "conmon_channels_update_tx_multicast_sockets";
    char eb[AUD_ERRBUF_LEN];
    aud_log(set->env, AUD_LOG_INFO, "%s: starting\n", fn);
    for (uint16_t i = 0; i < network_count(set); ++i) {
        if (set->tx_sock[i] < 0)
            continue;
        uint32_t address = set->interfaces[i].address;
        if (set->tx_if_set[i] && (address != set->tx_if_address[i] || !link_up(set, i))) {
            /* the interface lost or changed its address: nothing leaves on the old one */
            set->tx_if_set[i] = 0;
            set->tx_if_address[i] = 0;
        }
        if (set->tx_if_set[i]) {
            aud_log(set->env, AUD_LOG_INFO, "%s: Already set multicast interface for network %d\n",
                    fn, (int)i);
            continue;
        }
        if (address && link_up(set, i)) {
            struct in_addr a;
            a.s_addr = address;
            if (setsockopt(set->tx_sock[i], IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0) {
                aud_log(set->env, AUD_LOG_INFO,
                        "%s: Set multicast interface for tx multicast socket on network %d\n", fn,
                        (int)i);
                set->tx_if_set[i] = 1;
                set->tx_if_address[i] = address;
            } else {
                aud_log(set->env, AUD_LOG_WARNING,
                        "%s: Unable to set multicast interface for tx multicast socket on "
                        "network %d: %s\n",
                        fn, (int)i, etext(aud_error_get_last(), eb));
            }
        } else {
            aud_log(set->env, AUD_LOG_INFO,
                    "%s: Not setting multicast interface for network %d: no address or link down\n",
                    fn, (int)i);
        }
    }
}

/* Call after every network or interface change. Transmit interfaces are refreshed first, then each
   channel's addresses and memberships. */
aud_error_t conmon_channels_update(conmon_channels_t* set)
{
    if (!set)
        return AUD_ERR_INVALIDPARAMETER;
    conmon_channels_update_tx_multicast_sockets(set);
    for (int t = 0; t < CONMON_NUM_CHANNEL_TYPES; ++t)
        if (set->channels[t])
            conmon_channel_update_sockets(set->channels[t]);
    return AUD_SUCCESS;
}

/* Adds every open channel socket to read_fds. max_fd is only ever raised, so the caller must
   initialise it. */
aud_error_t conmon_channels_get_fds(const conmon_channels_t* set, fd_set* read_fds, int* max_fd)
{
    if (!set || !read_fds)
        return AUD_ERR_INVALIDPARAMETER;
    /* all checked before any is set: a refused call leaves the set as it was */
    for (int pass = 0; pass < 2; ++pass) {
        for (int t = 0; t < CONMON_NUM_CHANNEL_TYPES; ++t) {
            const conmon_channel_t* c = set->channels[t];
            if (!c)
                continue;
            int fds[2] = {c->sock, c->alt_sock};
            for (int k = 0; k < 2; ++k) {
                if (fds[k] < 0)
                    continue;
                if (pass == 0) {
                    /* FD_SET on a descriptor at or above FD_SETSIZE would write outside the
                       fd_set, so the first pass refuses the call before anything is added. */
                    if (fds[k] >= FD_SETSIZE) {
                        aud_log(set->env, AUD_LOG_ERROR,
                                "%s(%s): socket %d does not fit in an fd_set (%d)\n",
                                "conmon_channels_get_fds", cname(c), fds[k], FD_SETSIZE);
                        return AUD_ERR_RANGE;
                    }
                    continue;
                }
                FD_SET(fds[k], read_fds);
                if (max_fd && fds[k] > *max_fd)
                    *max_fd = fds[k];
            }
        }
    }
    return AUD_SUCCESS;
}

/* ---- Receiving ------------------------------------------------------------------------------- */

static int is_multicast(uint32_t address_network_order)
{
    return (ntohl(address_network_order) & 0xF0000000u) == 0xE0000000u;
}

/* Network id of an arrival, or -1 when it cannot be placed. */
static int conmon_channel_validate_destination_info(conmon_channel_t* c, int have_from,
                                                    int have_to, int have_index,
                                                    uint32_t ifindex)
{
    static const char* const fn = "conmon_channel_validate_destination_info";
    conmon_channels_t* set = c->set;
    /* Outside ad hoc mode every arrival counts as network 0. In ad hoc mode the interface index is
       matched against each network's interface_index or the interface's pktinfo_index. Arrivals on
       loopback map to network 0, but only for the unicast metering kind. */
    if (!have_from || !have_to || !have_index) {
        aud_log(set->env, AUD_LOG_ERROR, "%s(%s) error recving message: no '%s' information\n", fn,
                cname(c), !have_from ? "from" : !have_to ? "to" : "index");
        return -1;
    }
    if (!set->adhoc)
        return 0;
    for (uint16_t i = 0; i < network_count(set); ++i) {
        if (set->networks->networks[i].interface_index == ifindex)
            return i;
        if (set->interfaces[i].pktinfo_index == ifindex) {
            aud_log(set->env, AUD_LOG_DEBUG,
                    "%s(%s) inferring network %u from index %u and pktinfo_index %u\n", fn,
                    cname(c), (unsigned)i, (unsigned)set->networks->networks[i].interface_index,
                    (unsigned)ifindex);
            return i;
        }
    }
    if (c->kind == CONMON_CHANNEL_KIND_REMOTE_ANYCAST) {
        aud_interface_t loopback;
        if (aud_env_find_loopback_interface(set->env, &loopback) == AUD_SUCCESS &&
            (loopback.index == ifindex || loopback.pktinfo_index == ifindex)) {
            aud_log(set->env, AUD_LOG_INFO, "%s(%s): mapping localhost index %d to network id 0\n",
                    fn, cname(c), (int)ifindex);
            return 0;
        }
    }
    aud_log(set->env, AUD_LOG_ERROR, "%s(%s): error finding network id for interface index %d\n",
            fn, cname(c), (int)ifindex);
    return -1;
}

static void conmon_channel_process_message(conmon_channel_t* c, size_t len,
                                           const struct sockaddr_in* from, uint32_t to,
                                           int network_id)
{
    static const char* const fn = "conmon_channel_process_message";
    conmon_channels_t* set = c->set;
    char ft[32], tt[32];
    struct sockaddr_in to_addr = {0};
    to_addr.sin_family = AF_INET;
    to_addr.sin_addr.s_addr = to;
    aud_log(set->env, AUD_LOG_DEBUG,
            "%s(%s): got a message (length=%lu from=%s to=%s network_id=%d)\n", fn, cname(c),
            (unsigned long)len, addr_text(from, ft, sizeof ft), addr_text(&to_addr, tt, sizeof tt),
            network_id);
    /* Multicast kinds accept only multicast destinations and the others only unicast, so a
       datagram that reaches the shared port the wrong way is dropped. */
    if (k_kinds[c->kind].recv_multicast) {
        if (!is_multicast(to)) {
            aud_log(set->env, AUD_LOG_DEBUG, "%s(%s): ignoring unexpected unicast message\n", fn,
                    cname(c));
            return;
        }
    } else if (is_multicast(to)) {
        aud_log(set->env, AUD_LOG_DEBUG, "%s(%s): ignoring unexpected multicast message\n", fn,
                cname(c));
        return;
    }

    /* The head is read in place from the receive buffer; the accessors convert its big-endian
       fields. */
    const conmon_message_head_t* head = (const conmon_message_head_t*)(const void*)c->rx;
    uint16_t seqnum = conmon_message_head_get_seqnum(head);
    conmon_instance_id_t source;
    conmon_message_head_get_instance_id(head, &source);
    aud_utime_t now;
    if (aud_env_get_time(set->env, &now) != AUD_SUCCESS) {
        /* without a time the duplicate window cannot be judged: deliver, remember nothing */
        if (c->deliver)
            c->deliver(c->user, (conmon_channel_type_t)c->channel_type, c->rx, len);
        return;
    }
    /* An arrival is a duplicate when a live slot has the same sequence number and source instance
       and was first seen less than 2000 ms ago. Every one of the 32 slots is scanned. */
    for (unsigned i = 0; i < CONMON_CHANNEL_DUP_RING; ++i) {
        conmon_channel_dup_t* d = &c->dups[i];
        if (d->networks && d->seqnum == seqnum && conmon_instance_id_equal(&d->source, &source) &&
            aud_utime_diff_ms(&now, &d->first) < CONMON_CHANNEL_DUP_WINDOW_MS) {
            /* For example, sequence 7 from instance X arriving on network 0 at t=0 is delivered
               and marked 0b01. The same message on network 1 at t=3 ms only becomes 0b11 and is
               not delivered. Arriving again at t=2500 ms, it is new and delivered again. */
            d->networks |= (uint8_t)(1u << network_id);
            d->from[network_id] = *from;
            aud_log(set->env, AUD_LOG_DEBUG, "%s(%s): finished (duplicate message)\n", fn,
                    cname(c));
            return;
        }
    }
    /* A new message overwrites the slot at dup_pos, the oldest of the ring, so after 32 newer
       messages even a recent one is forgotten. */
    conmon_channel_dup_t* d = &c->dups[c->dup_pos];
    memset(d, 0, sizeof *d);
    d->seqnum = seqnum;
    d->networks = (uint8_t)(1u << network_id);
    d->from[network_id] = *from;
    d->first = now;
    d->source = source;
    c->dup_pos = (c->dup_pos + 1) % CONMON_CHANNEL_DUP_RING;
    if (c->deliver)
        c->deliver(c->user, (conmon_channel_type_t)c->channel_type, c->rx, len);
    aud_log(set->env, AUD_LOG_DEBUG, "%s(%s): finished (new message)\n", fn, cname(c));
}

/* Checks and delivers the datagram of len bytes (real length, maybe above the buffer) that is in
 * c->rx. */
static void conmon_channel_process_datagram(conmon_channel_t* c, size_t len,
                                            const struct sockaddr_in* from, int have_from,
                                            int have_to, uint32_t to, uint32_t ifindex)
{
    static const char* const fn = "conmon_channel_process_socket";
    conmon_channels_t* set = c->set;
    /* len is the real datagram length, so anything above the 1472-byte buffer was cut short and is
       dropped, as is anything shorter than a head. */
    if (len < CONMON_MESSAGE_HEAD_SIZE || len > sizeof c->rx) {
        aud_log(set->env, AUD_LOG_ERROR,
                "%s(%s) receved invalid message: size %u < conmon message head size %d\n", fn,
                cname(c), (unsigned)len, CONMON_MESSAGE_HEAD_SIZE);
        return;
    }
    const conmon_message_head_t* head = (const conmon_message_head_t*)(const void*)c->rx;
    /* expected is 24 plus the body size, and the body size is 0 when the size field is below 24.
       The second test is needed for that case: a 24-byte datagram whose size field is 10 gets
       expected 24, but is still rejected because its size is below 24. */
    size_t expected = CONMON_MESSAGE_HEAD_SIZE + (size_t)conmon_message_head_get_body_size(head);
    if (len != expected || conmon_message_head_get_size(head) < CONMON_MESSAGE_HEAD_SIZE) {
        aud_log(set->env, AUD_LOG_ERROR,
                "%s(%s) receved invalid message: size %u != expected size %d\n", fn, cname(c),
                (unsigned)len, (int)conmon_message_head_get_size(head));
        return;
    }
    if (set->loopback) {
        conmon_instance_id_t source;
        conmon_message_head_get_instance_id(head, &source);
        if (conmon_instance_id_equal(&source, &set->instance_id)) {
            aud_log(set->env, AUD_LOG_DEBUG, "%s(%s) recv'ed message from self, ignoring\n", fn,
                    cname(c));
            return;
        }
    }
    /* The enabled check comes after network validation, so a disabled channel drops the datagram
       without recording it for duplicate suppression. */
    int network_id =
        conmon_channel_validate_destination_info(c, have_from, have_to, have_to, ifindex);
    if (network_id < 0 || !c->enabled)
        return;
    conmon_channel_process_message(c, len, from, to, network_id);
}

/* Feeds a datagram received elsewhere through the same checks as a socket read. At most the buffer
   size is copied, but the real len is passed on, so an oversize datagram is rejected. The
   destination counts as present, while a null from gives a zero address that validation rejects. */
aud_error_t conmon_channels_process_datagram(conmon_channels_t* set, uint16_t channel_type,
                                             const uint8_t* data, size_t len,
                                             const struct sockaddr_in* from, uint32_t to,
                                             uint32_t ifindex)
{
    conmon_channel_t* c = conmon_channels_get_channel(set, channel_type);
    if (!c || (len && !data))
        return AUD_ERR_INVALIDPARAMETER;
    if (len)  /* an empty datagram may come without a buffer, which memcpy must not see */
        memcpy(c->rx, data, len < sizeof c->rx ? len : sizeof c->rx);
    struct sockaddr_in none;
    memset(&none, 0, sizeof none);
    conmon_channel_process_datagram(c, len, from ? from : &none, from != NULL, 1, to, ifindex);
    return AUD_SUCCESS;
}

/* Reads up to batch datagrams from fd, handling each before the next read, since they share the
   receive buffer. */
static aud_error_t conmon_channel_process_socket(conmon_channel_t* c, int fd)
{
    static const char* const fn = "conmon_channel_process_socket";
    conmon_channels_t* set = c->set;
    char eb[AUD_ERRBUF_LEN];
    for (uint32_t n = 0; n < c->batch; ++n) {
        struct sockaddr_in from;
        struct iovec iov = {c->rx, sizeof c->rx};
        /* The union gives the control buffer the alignment that struct cmsghdr needs. */
        union {
            char buf[CMSG_SPACE(sizeof(struct in_pktinfo))];
            struct cmsghdr align;
        } control;
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control.buf;
        mh.msg_controllen = sizeof control.buf;
        /* MSG_TRUNC: the real length, so a cut datagram is dropped */
        ssize_t got = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
            aud_error_t e = aud_error_get_last();
            /* AUD_ERR_TIMEDOUT ends the batch with success. An interrupted call is retried, but it
               still counts against the batch. */
            if (e == AUD_ERR_TIMEDOUT)
                return AUD_SUCCESS;
            if (e == AUD_ERR_INTERRUPTED)
                continue;
            aud_log(set->env, AUD_LOG_ERROR, "%s(%s): error recving: %s\n", fn, cname(c),
                    etext(e, eb));
            return e;
        }
        aud_log(set->env, AUD_LOG_INFO, "%s(%s): got message\n", fn, cname(c));
        int have_to = 0;
        uint32_t to = 0, ifindex = 0;
        /* The last IP_PKTINFO message wins. Without one, have_to stays 0 and validation rejects
           the datagram. */
        for (struct cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
            if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
                struct in_pktinfo pi;
                memcpy(&pi, CMSG_DATA(cm), sizeof pi);
                to = pi.ipi_addr.s_addr;
                ifindex = (uint32_t)pi.ipi_ifindex;
                have_to = 1;
            }
        }
        /* The sender counts as known only if a whole sockaddr_in came back. */
        conmon_channel_process_datagram(c, (size_t)got, &from, mh.msg_namelen >= sizeof from,
                                        have_to, to, ifindex);
    }
    return AUD_SUCCESS;
}

/* Reads every channel's normal socket and then its alternate one. The first hard error returns at
   once, so channels after it are not read this round. */
aud_error_t conmon_channels_process(conmon_channels_t* set)
{
    if (!set)
        return AUD_SUCCESS;
    for (int t = 0; t < CONMON_NUM_CHANNEL_TYPES; ++t) {
        conmon_channel_t* c = set->channels[t];
        if (!c)
            continue;
        if (c->sock >= 0) {
            aud_error_t e = conmon_channel_process_socket(c, c->sock);
            if (e != AUD_SUCCESS)
                return e;
        }
        if (c->alt_sock >= 0) {
            aud_error_t e = conmon_channel_process_socket(c, c->alt_sock);
            if (e != AUD_SUCCESS)
                return e;
        }
    }
    return AUD_SUCCESS;
}

/* ---- Sending --------------------------------------------------------------------------------- */

aud_error_t conmon_channel_send_message(conmon_channel_t* c, uint8_t* message, size_t size)
{
    static const char* const fn = "conmon_channel_send_message";
    /* The caller supplies a complete message with its head, for example from conmon_message_write.
       Bytes 4 and 5, the big-endian seqnum field, are overwritten here: seqnum 0x0102 becomes 0x01
       then 0x02. */
    if (!c || !message || size < CONMON_MESSAGE_HEAD_SIZE)
        return AUD_ERR_INVALIDPARAMETER;
    /* A disabled channel reports success without sending or consuming a sequence number. */
    if (!c->enabled)
        return AUD_SUCCESS;
    conmon_channels_t* set = c->set;
    char eb[AUD_ERRBUF_LEN], at[32];
    uint16_t seqnum = c->seqnum++;
    message[4] = (uint8_t)(seqnum >> 8);
    message[5] = (uint8_t)seqnum;
    aud_error_t first_error = AUD_SUCCESS;
    /* For each network, the message goes once to the group, when the kind sends to a group, and
       once to each subscriber address known for that network. Every copy carries the same sequence
       number. */
    for (uint16_t i = 0; i < network_count(set); ++i) {
        /* A group send needs that network's transmit socket with its outgoing interface already
           set by conmon_channels_update. */
        if (k_kinds[c->kind].to_group && set->tx_sock[i] >= 0 && set->tx_if_set[i]) {
            aud_log(set->env, AUD_LOG_DEBUG, "%s(%s/%d): Sending message %d to multicast address %s\n",
                    fn, cname(c), (int)i, (int)seqnum, addr_text(&c->group, at, sizeof at));
            if (sendto(set->tx_sock[i], message, size, MSG_NOSIGNAL,
                       (const struct sockaddr*)&c->group, sizeof c->group) < 0) {
                aud_error_t e = aud_error_get_last();
                aud_log(set->env, AUD_LOG_ERROR, "%s(%s/%d): Error sending message %d to %s (%s)\n",
                        fn, cname(c), (int)i, (int)seqnum, at, etext(e, eb));
                if (first_error == AUD_SUCCESS)
                    first_error = e;
            }
        }
        if (k_kinds[c->kind].to_subscribers && c->subscribers) {
            aud_log(set->env, AUD_LOG_DEBUG, "%s(%s/%d): Sending message %d to subscribers\n", fn,
                    cname(c), (int)i, (int)seqnum);
            /* When there are two sockets the alternate one is used, since it is the one bound to
               the unicast port. A channel left with no socket sends nothing to subscribers. */
            int fd = c->alt_sock >= 0 ? c->alt_sock : c->sock;
            for (unsigned k = 0; k < CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE && fd >= 0; ++k) {
                const conmon_client_subscription_t* s = &c->subscribers[k];
                /* Subscriber entries are skipped unless they are in use, have known addresses and
                   have a valid address on this network. */
                if (!s->in_use || !(s->known & CONMON_SUB_KNOWN_ADDRESSES) ||
                    !(s->address_valid_mask & (1u << i)))
                    continue;
                struct sockaddr_in to = {0};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = s->addresses[i].address;
                to.sin_port = htons(s->addresses[i].port);
                addr_text(&to, at, sizeof at);
                if (sendto(fd, message, size, MSG_NOSIGNAL, (const struct sockaddr*)&to,
                           sizeof to) < 0) {
                    aud_error_t e = aud_error_get_last();
                    aud_log(set->env, AUD_LOG_ERROR,
                            "%s(%s/network %d): Error sending message %d to %s (%s)\n", fn,
                            cname(c), (int)i, (int)seqnum, at, etext(e, eb));
                    if (first_error == AUD_SUCCESS)
                        first_error = e;
                } else {
                    aud_log(set->env, AUD_LOG_DEBUG, "%s(%s/network %d): Sent message %d to %s\n",
                            fn, cname(c), (int)i, (int)seqnum, at);
                }
            }
        }
    }
    /* A failed send does not stop the others; only the first error is returned. */
    return first_error;
}
