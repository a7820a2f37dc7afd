/* The ConMon client API: the client object, the request table, handling of every message from
 * the server and delivery of ConMon messages to the application. */
#define _GNU_SOURCE
#include "conmon_client_private.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

/* Makes the enclosing function return rv when its local named client is NULL, so it only works
   where the client parameter is spelled exactly client. The do/while(0) wrapper keeps the
   expansion a single statement, so it is safe after an unbraced if. */
#define VALID_CLIENT_OR(rv)                                                                       \
    do {                                                                                          \
        if (!client)                                                                              \
            return rv;                                                                            \
    } while (0)

/* Channel types the client carries on its own sockets. */
#define CONMON_CLIENT_OWN_CHANNELS                                                                \
    ((1u << CONMON_CHANNEL_TYPE_METERING) | (1u << CONMON_CHANNEL_TYPE_SERIAL) |                 \
     (1u << CONMON_CHANNEL_TYPE_VENDOR_BROADCAST))

/* Tests the bit for channel_type in the configured mask. The range check comes first so the shift
   count never reaches the number of channel types. For example, type 3 counts as enabled only when
   bit 0x8 of enabled_channels is set. */
static int channel_enabled(const conmon_client_t* client, unsigned channel_type)
{
    return channel_type < CONMON_NUM_CHANNEL_TYPES &&
           (client->config.enabled_channels & (1u << channel_type)) != 0;
}

/* Compares every byte of the vendor id with the fixed Tarvenor id. The send functions use it to
   enforce CONMON_VENDOR_MIN_BODY_SIZE only for that vendor. */
static int is_tarvenor(const conmon_vendor_id_t* vendor)
{
    return memcmp(vendor->data, CONMON_VENDOR_ID_TARVENOR, CONMON_VENDOR_ID_LENGTH) == 0;
}

/* ---- Configuration ---------------------------------------------------------------------------- */

aud_error_t conmon_client_config_init(conmon_client_config_t* config, const char* name)
{
    if (!config || !name)
        return AUD_ERR_INVALIDPARAMETER;
    /* Zeroing first leaves every field not set below at 0: the vendor broadcast group, the three
       batch sizes and metering_optional. */
    memset(config, 0, sizeof *config);
    /* Copying at most CONMON_NAME_LENGTH - 1 bytes onto the zeroed buffer keeps the last byte 0. A
       longer name is truncated but always terminated. */
    strncpy(config->name, name, CONMON_NAME_LENGTH - 1);
    config->protocol_version = CONMON_LOCAL_VERSION_CURRENT;
    config->enabled_channels = CONMON_CLIENT_DEFAULT_ENABLED_CHANNELS;
    config->metering_port = 0;
    /* The address is kept in network byte order and the port in host byte order;
       conmon_client_new_config applies htons to the port only. */
    config->server_address = htonl(INADDR_LOOPBACK);
    config->server_port = CONMON_LOCAL_DEFAULT_PORT;
    return AUD_SUCCESS;
}

aud_error_t conmon_client_config_enable_channel(conmon_client_config_t* config,
                                                conmon_channel_type_t channel_type, int enabled)
{
    /* Only the three types the client carries on its own sockets can be switched here. Any other
       valid type is rejected like an out-of-range one. The range test runs before the shift. */
    if (!config || (unsigned)channel_type >= CONMON_NUM_CHANNEL_TYPES ||
        !((1u << channel_type) & CONMON_CLIENT_OWN_CHANNELS))
        return AUD_ERR_INVALIDPARAMETER;
    if (enabled)
        config->enabled_channels |= 1u << channel_type;
    else
        config->enabled_channels &= ~(1u << channel_type);
    return AUD_SUCCESS;
}

aud_error_t conmon_client_config_set_metering_port(conmon_client_config_t* config, uint16_t port)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    /* This value is reported by conmon_client_metering_port only when no metering channel socket
       exists; a live channel's unicast port takes precedence. */
    config->metering_port = port;
    return AUD_SUCCESS;
}

aud_error_t conmon_client_config_set_vendor_broadcast_group(conmon_client_config_t* config,
                                                            uint32_t group_network_order)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    /* Stored exactly as given, with no byte-order conversion, so the caller must already pass
       network order. */
    config->vendor_broadcast_group = group_network_order;
    return AUD_SUCCESS;
}

aud_error_t conmon_client_config_set_metering_optional(conmon_client_config_t* config,
                                                       int optional)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    /* Normalised to 0 or 1 so any nonzero argument means optional. */
    config->metering_optional = optional ? 1 : 0;
    return AUD_SUCCESS;
}

aud_error_t conmon_client_config_set_metering_batch(conmon_client_config_t* config, uint32_t n)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    /* Stored without a range check. Its meaning is up to the channel code, which receives a
       pointer to the client's copy of this config. */
    config->metering_batch = n;
    return AUD_SUCCESS;
}

aud_error_t conmon_client_config_set_serial_batch(conmon_client_config_t* config, uint32_t n)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    config->serial_batch = n;
    return AUD_SUCCESS;
}

aud_error_t conmon_client_config_set_vendor_broadcast_batch(conmon_client_config_t* config,
                                                            uint32_t n)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    config->vendor_broadcast_batch = n;
    return AUD_SUCCESS;
}

/* ---- Creation and deletion -------------------------------------------------------------------- */

static void free_client(conmon_client_t* client)
{
    /* Works on a partly built client: channels may still be NULL, and free of a NULL table does
       nothing. That lets conmon_client_new_config use it on every failure path. It does not
       disconnect; destroy_client does that first. */
    if (client->channels)
        conmon_channels_delete(client->channels);
    free(client->remote_subscriptions);
    free(client->metering_subscribers);
    free(client->requests);
    free(client);
}

/* No domain-manager handle in this environment: every client is ad hoc. */
static void update_domain_mode(conmon_client_t* client)
{
    uint8_t domain_id[16];
    memset(domain_id, 0xFF, sizeof domain_id);
    static const uint8_t all_ff[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const uint8_t all_zero[16] = {0};
    /* On the first call max_body_size is still 0 from calloc, so creating a client never raises
       MAX_BODY_SIZE_CHANGED. Later calls raise it only when the limit really moves. */
    uint16_t old_max = client->max_body_size;
    /* An all-0xFF id maps to ad hoc with the normal body limit, an all-zero id to undetermined,
       and any other id to managed with CONMON_MESSAGE_MAX_BODY_SIZE_MANAGED. */
    if (memcmp(domain_id, all_ff, 16) == 0) {
        client->domain_mode = CONMON_CLIENT_DOMAIN_ADHOC;
        client->max_body_size = CONMON_MESSAGE_MAX_BODY_SIZE;
    } else if (memcmp(domain_id, all_zero, 16) == 0) {
        client->domain_mode = CONMON_CLIENT_DOMAIN_UNDETERMINED;
        client->max_body_size = CONMON_MESSAGE_MAX_BODY_SIZE;
    } else {
        client->domain_mode = CONMON_CLIENT_DOMAIN_MANAGED;
        client->max_body_size = CONMON_MESSAGE_MAX_BODY_SIZE_MANAGED;
    }
    if (old_max && old_max != client->max_body_size)
        conmon_client_raise_event(client, CONMON_CLIENT_EVENT_MAX_BODY_SIZE_CHANGED);
}

aud_error_t conmon_client_new_config(aud_env_t* env, conmon_client_t** out_client,
                                     const conmon_client_config_t* config)
{
    if (!env || !config || !out_client)
        return AUD_ERR_INVALIDPARAMETER;
    /* calloc makes every pointer, counter and callback start at NULL or 0. Later code depends on
       that: requests NULL, channels NULL, call_depth 0 and max_body_size 0. */
    conmon_client_t* client = calloc(1, sizeof *client);
    if (!client)
        return AUD_ERR_NOMEMORY;
    client->env = env;
    /* The caller's config is copied, so it may go away after this returns. Re-terminating the name
       covers configs that were not built with conmon_client_config_init. */
    client->config = *config;
    client->config.name[CONMON_NAME_LENGTH - 1] = 0;
    /* A protocol version of 0 is taken to mean the current version. */
    if (client->config.protocol_version == 0)
        client->config.protocol_version = CONMON_LOCAL_VERSION_CURRENT;
    /* When both address and port are 0, as conmon_client_new passes them, server_address stays
       zeroed with sin_family 0; conmon_client_set_server_port checks for that. For example,
       address 0 with port 8000 becomes loopback:8000. */
    if (config->server_address || config->server_port) {
        client->server_address.sin_family = AF_INET;
        client->server_address.sin_addr.s_addr =
            config->server_address ? config->server_address : htonl(INADDR_LOOPBACK);
        client->server_address.sin_port = htons(config->server_port);
    }

    /* The local and adhoc parts get their back-pointer before the domain mode is decided. The mode
       must be known before the channels are created, because conmon_channels_set_adhoc reads it. */
    conmon_client_local_init(&client->local, env, client);
    conmon_client_adhoc_init(&client->adhoc, env, client);
    update_domain_mode(client);

    /* Both subscription tables have a fixed size and are allocated once. Their addresses are
       handed to the channels, so the channels see every later merge into them. */
    client->remote_subscriptions =
        calloc(CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE, sizeof *client->remote_subscriptions);
    client->metering_subscribers =
        calloc(CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE, sizeof *client->metering_subscribers);
    if (!client->remote_subscriptions || !client->metering_subscribers) {
        free_client(client);
        return AUD_ERR_NOMEMORY;
    }

    /* The channel object is created only when at least one own-socket type is enabled. Otherwise
       channels stays NULL, and every channel path in this file checks for that. */
    if (client->config.enabled_channels & CONMON_CLIENT_OWN_CHANNELS) {
        /* The channels receive the addresses of the client's networks, interfaces and subscription
           tables, plus conmon_client_deliver_channel_message with the client as its user pointer
           for incoming messages. */
        aud_error_t result = conmon_channels_new(
            env, &client->config, &client->networks, client->interfaces,
            client->metering_subscribers, client->remote_subscriptions,
            conmon_client_deliver_channel_message, client, &client->channels);
        if (result != AUD_SUCCESS) {
            free_client(client);
            return result;
        }
        conmon_channels_set_adhoc(client->channels,
                                  client->domain_mode == CONMON_CLIENT_DOMAIN_ADHOC);
    }

    /* The request table is not allocated here; only its capacity is recorded.
       conmon_client_set_max_requests can still change it while requests is NULL. */
    client->req_capacity = CONMON_CLIENT_DEFAULT_MAX_REQUESTS;
    *out_client = client;
    return AUD_SUCCESS;
}

aud_error_t conmon_client_new(aud_env_t* env, conmon_client_t** out_client, const char* name)
{
    if (!env || !out_client || !name)
        return AUD_ERR_INVALIDPARAMETER;
    conmon_client_config_t config;
    conmon_client_config_init(&config, name);
    /* the default server address is resolved at the first connect */
    config.server_address = 0;
    /* With both address and port at 0, conmon_client_new_config leaves server_address unset
       (sin_family 0). */
    config.server_port = 0;
    return conmon_client_new_config(env, out_client, &config);
}

static void destroy_client(conmon_client_t* client)
{
    /* The local connection is shut down while the client is still whole, because
       conmon_client_local_disconnect works on client->local; only then is memory freed. */
    conmon_client_local_disconnect(&client->local);
    free_client(client);
}

/* No callback of the application runs once it has deleted the client. */
static void silence_client(conmon_client_t* client)
{
    /* Clears every application callback: client-level, per-channel, control, the connection slot
       and each request's response callback. The client stays allocated until the outermost
       leave_call frees it. */
    client->context = NULL;
    client->connection_state_changed_fn = NULL;
    client->networks_changed_fn = NULL;
    client->dante_device_name_changed_fn = NULL;
    client->dns_domain_name_changed_fn = NULL;
    client->subscriptions_changed_fn = NULL;
    client->event_fn = NULL;
    client->sockets_changed_fn = NULL;
    memset(client->monitoring_callbacks, 0, sizeof client->monitoring_callbacks);
    memset(client->control_callbacks, 0, sizeof client->control_callbacks);
    client->local.connection_slot.callback = NULL;
    if (client->requests)
        for (unsigned i = 0; i < client->req_capacity; ++i)
            client->requests[i].callback = NULL;
}

/* Brackets every operation that may call back into the application. */
static void enter_call(conmon_client_t* client)
{
    /* call_depth counts nested public calls that are in progress. conmon_client_delete reads it to
       decide whether to free now or later. */
    client->call_depth++;
}

static aud_error_t leave_call(conmon_client_t* client, aud_error_t result)
{
    /* Only the outermost frame frees a client whose delete was deferred. The result travels by
       value because the client may be gone when this returns, so callers must not touch it
       afterwards. Example: process raises depth to 1, a callback calls delete, which sets
       delete_pending; leave_call drops depth to 0 and destroys. */
    if (--client->call_depth == 0 && client->delete_pending)
        destroy_client(client);
    return result;
}

aud_error_t conmon_client_delete(conmon_client_t* client)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    if (client->call_depth) {
        /* asked from inside a callback: the caller's frames still use the client */
        silence_client(client);
        /* Picked up by leave_call when call_depth returns to 0; until then the client memory stays
           valid for the frames above. */
        client->delete_pending = 1;
        return AUD_SUCCESS;
    }
    destroy_client(client);
    return AUD_SUCCESS;
}

/* ---- Simple accessors ------------------------------------------------------------------------- */

aud_error_t conmon_client_set_context(conmon_client_t* client, void* context)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    client->context = context;
    return AUD_SUCCESS;
}

void* conmon_client_get_context(const conmon_client_t* client)
{
    return client ? client->context : NULL;
}

aud_env_t* conmon_client_get_env(const conmon_client_t* client)
{
    return client ? client->env : NULL;
}

aud_error_t conmon_client_connect(conmon_client_t* client, conmon_client_response_fn* response_fn,
                                  conmon_client_request_id_t* out_request_id)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    enter_call(client);
    /* On success the id handed back is the address of the connection slot, which sits outside the
       request table; conmon_client_request_find checks that slot first. */
    aud_error_t result = conmon_client_local_connect(&client->local, response_fn);
    if (result == AUD_SUCCESS && out_request_id)
        *out_request_id = &client->local.connection_slot;
    return leave_call(client, result);
}

aud_error_t conmon_client_auto_connect(conmon_client_t* client)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    enter_call(client);
    return leave_call(client, conmon_client_local_auto_connect(&client->local));
}

aud_error_t conmon_client_disconnect(conmon_client_t* client)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    enter_call(client);
    return leave_call(client, conmon_client_local_disconnect(&client->local));
}

int conmon_client_get_socket(const conmon_client_t* client)
{
    return client ? client->local.socket : CONMON_CLIENT_INVALID_SOCKET;
}

static aud_error_t lookup_interfaces(conmon_client_t* client, const char* fn, int only_changes);

aud_error_t conmon_client_get_fds(conmon_client_t* client, fd_set* read_fds, int* max_fd)
{
    static const char* const fn = "conmon_client_get_fds";
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    if (!read_fds)
        return AUD_ERR_INVALIDPARAMETER;
    int local_fd = client->local.socket;
    /* FD_SET with a descriptor at or beyond FD_SETSIZE would write outside the set, so the call is
       refused before the set is touched. */
    if (local_fd >= FD_SETSIZE) {
        aud_log(client->env, AUD_LOG_ERROR, "%s: socket %d does not fit in an fd_set (%d)", fn,
                local_fd, FD_SETSIZE);
        return AUD_ERR_RANGE;
    }
    if (client->channels) {
        /* interfaces come and go without the server telling: memberships follow them here,
         * looked at once a second at most since a select() loop calls this on every pass */
        aud_utime_t now;
        /* The check runs only when there are networks and the clock can be read, and only once
           CONMON_CLIENT_INTERFACE_CHECK_MS have passed since interfaces_read. lookup_interfaces
           stamps interfaces_read. With only_changes set, an unchanged result costs no channel
           update and no log. */
        if (client->networks.num_networks && aud_env_get_time(client->env, &now) == AUD_SUCCESS &&
            aud_utime_diff_ms(&now, &client->interfaces_read) >= CONMON_CLIENT_INTERFACE_CHECK_MS)
            (void)lookup_interfaces(client, fn, 1);
        /* Starting at -1 means the caller's max_fd changes only if the channels added a higher
           descriptor. max_fd is optional, and the caller's current value is kept when it is
           larger. */
        int channels_max = -1;
        aud_error_t result = conmon_channels_get_fds(client->channels, read_fds, &channels_max);
        if (result != AUD_SUCCESS)
            return result;
        if (max_fd && channels_max > *max_fd)
            *max_fd = channels_max;
    }
    /* The server socket is added only while it is open, and raises max_fd the same way. */
    if (local_fd != CONMON_CLIENT_INVALID_SOCKET) {
        FD_SET(local_fd, read_fds);
        if (max_fd && local_fd > *max_fd)
            *max_fd = local_fd;
    }
    return AUD_SUCCESS;
}

aud_error_t conmon_client_process(conmon_client_t* client)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    enter_call(client);
    /* Processing can run application callbacks that delete the client; the enter/leave bracket
       defers the free until this returns. */
    return leave_call(client, conmon_client_process_sockets_inner(client));
}

aud_error_t conmon_client_get_next_action_time(const conmon_client_t* client,
                                               aud_utime_t* out_time)
{
    if (!client || !out_time)
        return AUD_ERR_INVALIDPARAMETER;
    /* A zero time means unset. The earlier of the keepalive and timeout deadlines is returned, or
       zero when neither is set. Example: keepalive at 10.5 s and timeout at 12 s gives 10.5 s. */
    const aud_utime_t* a = &client->local.next_keepalive;
    const aud_utime_t* b = &client->local.next_timeout;
    int a_set = a->seconds || a->microseconds;
    int b_set = b->seconds || b->microseconds;
    if (a_set && b_set)
        *out_time = aud_utime_compare(a, b) <= 0 ? *a : *b;
    else if (a_set)
        *out_time = *a;
    else if (b_set)
        *out_time = *b;
    else
        out_time->seconds = 0, out_time->microseconds = 0;
    return AUD_SUCCESS;
}

conmon_client_state_t conmon_client_state(const conmon_client_t* client)
{
    return client ? client->local.state : CONMON_CLIENT_NO_CONNECTION;
}

aud_error_t conmon_client_set_server_port(conmon_client_t* client, uint16_t port)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    /* The server port can change only while there is no connection, so an open connection never
       points somewhere else. */
    if (client->local.state != CONMON_CLIENT_NO_CONNECTION)
        return AUD_ERR_INVALIDSTATE;
    /* sin_family 0 means no address was given at creation, so loopback is filled in and only the
       port comes from this call. */
    if (client->server_address.sin_family == 0) {
        client->server_address.sin_family = AF_INET;
        client->server_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    client->server_address.sin_port = htons(port);
    /* Keeps the config copy in step, in host byte order like the rest of the config. */
    client->config.server_port = port;
    return AUD_SUCCESS;
}

aud_error_t conmon_client_set_max_requests(conmon_client_t* client, unsigned max_requests)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    /* Zero is rejected. */
    if (max_requests == 0)
        return AUD_ERR_INVALIDPARAMETER;
    /* After the request table exists, the new size is ignored and success is still returned. */
    if (!client->requests)
        client->req_capacity = max_requests;
    return AUD_SUCCESS;
}

uint16_t conmon_client_get_protocol_version(const conmon_client_t* client)
{
    return client ? client->config.protocol_version : 0;
}

/* Data learned from the server is returned only in the CONNECTED state; otherwise the getters
   below give NULL or 0. */
static int connected(const conmon_client_t* client)
{
    return client && client->local.state == CONMON_CLIENT_CONNECTED;
}

const char* conmon_client_get_dante_device_name(const conmon_client_t* client)
{
    return connected(client) ? client->dante_device_name : NULL;
}

const char* conmon_client_get_dns_domain_name(const conmon_client_t* client)
{
    return connected(client) ? client->dns_domain_name : NULL;
}

const conmon_instance_id_t* conmon_client_get_instance_id(const conmon_client_t* client)
{
    return connected(client) ? &client->instance_id : NULL;
}

const conmon_networks_t* conmon_client_get_networks(const conmon_client_t* client)
{
    return connected(client) ? &client->networks : NULL;
}

const conmon_server_version_t* conmon_client_get_server_version(const conmon_client_t* client)
{
    return connected(client) ? &client->server_version : NULL;
}

uint16_t conmon_client_get_server_flags(const conmon_client_t* client)
{
    return connected(client) ? client->server_flags : 0;
}

uint16_t conmon_client_get_max_body_size(const conmon_client_t* client)
{
    /* Not gated on connection, because update_domain_mode sets the limit at creation. */
    return client ? client->max_body_size : 0;
}

/* Generates one setter per callback field. Passing NULL is accepted and clears that callback. */
#define CALLBACK_SETTER(setter, type, field)                                                      \
    aud_error_t setter(conmon_client_t* client, type* fn)                                         \
    {                                                                                             \
        VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);                                                \
        client->field = fn;                                                                       \
        return AUD_SUCCESS;                                                                       \
    }

CALLBACK_SETTER(conmon_client_set_connection_state_changed_callback,
                conmon_client_connection_state_changed_fn, connection_state_changed_fn)
CALLBACK_SETTER(conmon_client_set_networks_changed_callback, conmon_client_networks_changed_fn,
                networks_changed_fn)
CALLBACK_SETTER(conmon_client_set_dante_device_name_changed_callback,
                conmon_client_dante_device_name_changed_fn, dante_device_name_changed_fn)
CALLBACK_SETTER(conmon_client_set_dns_domain_name_changed_callback,
                conmon_client_dns_domain_name_changed_fn, dns_domain_name_changed_fn)
CALLBACK_SETTER(conmon_client_set_subscriptions_changed_callback,
                conmon_client_subscriptions_changed_fn, subscriptions_changed_fn)
CALLBACK_SETTER(conmon_client_set_event_callback, conmon_client_event_fn, event_fn)
CALLBACK_SETTER(conmon_client_set_sockets_changed_callback, conmon_client_sockets_changed_fn,
                sockets_changed_fn)

uint64_t conmon_client_request_get_context(const conmon_client_request_t* request)
{
    /* A NULL request reads as context 0. */
    return request ? request->context : 0;
}

void conmon_client_request_set_context(conmon_client_request_t* request, uint64_t context)
{
    if (request)
        request->context = context;
}

void conmon_client_raise_event(conmon_client_t* client, uint32_t flags)
{
    /* Ready flags are computed from the connection state and compared with the values stored last
       time. So LOCAL/REMOTE_READY_CHANGED are added only on a transition. Example: the first call
       after connecting with flags 0 delivers both READY_CHANGED bits, and a second call delivers
       neither. */
    uint8_t local_ready = client->local.state == CONMON_CLIENT_CONNECTED;
    uint8_t remote_ready = local_ready; /* ad hoc: the server is the whole road */
    if (local_ready != client->local_ready)
        flags |= CONMON_CLIENT_EVENT_LOCAL_READY_CHANGED;
    if (remote_ready != client->remote_ready)
        flags |= CONMON_CLIENT_EVENT_REMOTE_READY_CHANGED;
    client->local_ready = local_ready;
    client->remote_ready = remote_ready;
    if (client->event_fn) {
        /* The event lives on this stack frame, so the callback must not keep its pointer. */
        conmon_client_event_t event = {client, flags};
        client->event_fn(&event);
    }
}

/* ---- Request table ---------------------------------------------------------------------------- */

conmon_client_request_t* conmon_client_request_take(conmon_client_t* client)
{
    /* Fails when the table has not been allocated or every slot is in use. */
    if (!client->requests || client->req_count >= client->req_capacity)
        return NULL;
    for (unsigned n = 0; n < client->req_capacity; ++n) {
        /* The search starts at req_next and wraps, so freed slots are reused in rotation rather
           than lowest first. Example: capacity 4, req_next 2, slots 0 and 2 free: slot 2 is
           returned and req_next becomes 3. */
        unsigned i = (client->req_next + n) % client->req_capacity;
        conmon_client_request_t* r = &client->requests[i];
        if (!r->in_use) {
            /* Wiping the slot drops any seqnum, opcode and callback left from its previous use;
               the caller fills in the rest. */
            memset(r, 0, sizeof *r);
            r->in_use = 1;
            r->kind = CONMON_CLIENT_REQUEST_KIND_LOCAL;
            r->context = 0;
            client->req_count++;
            client->req_next = (i + 1) % client->req_capacity;
            return r;
        }
    }
    return NULL;
}

void conmon_client_request_release(conmon_client_t* client, conmon_client_request_t* request)
{
    /* The in_use test keeps req_count right when a request is released twice or was never taken. */
    if (request && request->in_use) {
        client->req_count--;
        request->in_use = 0;
    }
}

conmon_client_request_t* conmon_client_request_find(conmon_client_t* client, uint16_t seqnum)
{
    /* The connection slot lives outside the table and wins if a table entry carries the same
       seqnum. */
    if (client->local.connection_slot.in_use && client->local.connection_slot.seqnum == seqnum)
        return &client->local.connection_slot;
    if (!client->requests)
        return NULL;
    for (unsigned i = 0; i < client->req_capacity; ++i)
        if (client->requests[i].in_use && client->requests[i].seqnum == seqnum)
            return &client->requests[i];
    return NULL;
}

aud_error_t conmon_client_request_complete(conmon_client_t* client,
                                           conmon_client_request_t* request, aud_error_t result)
{
    /* The callback runs before the release, so it can still read the request's fields such as its
       context. The slot may be reused right after, so the callback must not keep the pointer. The
       result is returned unchanged. */
    if (request->callback)
        request->callback(client, request, result);
    conmon_client_request_release(client, request);
    return result;
}

void conmon_client_release_all_requests(conmon_client_t* client)
{
    if (!client->requests)
        return;
    /* Frees every slot without calling any response callback. */
    for (unsigned i = 0; i < client->req_capacity; ++i)
        conmon_client_request_release(client, &client->requests[i]);
}

/* ---- Connection data -------------------------------------------------------------------------- */

static int same_interface(const aud_interface_t* a, const aud_interface_t* b)
{
    /* Only index, pktinfo index, address and link state count. A change limited to any other
       interface field is not treated as a change. */
    return a->index == b->index && a->pktinfo_index == b->pktinfo_index &&
           a->address == b->address && a->link_up == b->link_up;
}

/* Looks up the local interface of every network and brings the channels up to date. A network
 * whose interface is missing (gone, or left without an IPv4 address) keeps a zeroed entry, so
 * that the channels drop what they had joined on it instead of keeping it for good.
 * only_changes: do nothing (and log nothing) while the result stays the same. */
static aud_error_t lookup_interfaces(conmon_client_t* client, const char* fn, int only_changes)
{
    char eb[AUD_ERRBUF_LEN];
    aud_interface_t found[CONMON_MAX_NETWORKS];
    aud_error_t first_error = AUD_SUCCESS;
    memset(found, 0, sizeof found);
    /* The time is stamped before the lookup, so throttling in conmon_client_get_fds counts from
       here even when lookups fail. When the clock fails the stamp is zeroed, so the next pass
       looks again. */
    if (aud_env_get_time(client->env, &client->interfaces_read) != AUD_SUCCESS)
        memset(&client->interfaces_read, 0, sizeof client->interfaces_read);
    /* Bounded by both num_networks and the array size. A failed lookup leaves that entry zeroed,
       and only the first error is kept and returned. */
    for (uint16_t i = 0; i < client->networks.num_networks && i < CONMON_MAX_NETWORKS; ++i) {
        aud_error_t result = aud_env_find_interface_by_index(
            client->env, client->networks.networks[i].interface_index, &found[i]);
        if (result != AUD_SUCCESS) {
            memset(&found[i], 0, sizeof found[i]);
            if (first_error == AUD_SUCCESS)
                first_error = result;
        }
    }
    if (only_changes) {
        int same = 1;
        /* All CONMON_MAX_NETWORKS entries are compared, including zeroed ones past num_networks,
           so a shrinking network list also counts as a change. */
        for (int i = 0; i < CONMON_MAX_NETWORKS; ++i)
            same = same && same_interface(&found[i], &client->interfaces[i]);
        if (same)
            return first_error;
    }
    memcpy(client->interfaces, found, sizeof found);
    /* interfaces_valid is set only when every network's interface was found. */
    client->interfaces_valid = first_error == AUD_SUCCESS;
    if (first_error != AUD_SUCCESS)
        aud_log(client->env, AUD_LOG_WARNING, "%s: Error initialising interfaces: %s", fn,
                aud_error_message(first_error, eb));
    /* The channels read client->interfaces by pointer, so they are updated after the copy. */
    if (client->channels)
        conmon_channels_update(client->channels);
    return first_error;
}

void conmon_client_set_ipc_connect_response_data(conmon_client_t* client,
                                                 const conmon_local_connect_info_t* info)
{
    static const char* const fn = "conmon_client_set_ipc_connect_response_data";
    char eb[AUD_ERRBUF_LEN];
    /* Copies the connection info into the client. The names are copied at their full fixed
       lengths. */
    client->server_flags = info->server_flags;
    client->server_version = info->server_version;
    memcpy(client->dante_device_name, info->dante_device_name, CONMON_NAME_LENGTH);
    memcpy(client->dns_domain_name, info->dns_domain_name, CONMON_DOMAIN_NAME_LENGTH);
    client->instance_id = info->instance_id;
    client->networks = info->networks;
    /* The channels get the new instance id before being initialised, and initialisation comes
       before lookup_interfaces, which triggers conmon_channels_update. An initialisation failure
       is only logged. */
    if (client->channels) {
        conmon_channels_set_instance_id(client->channels, &client->instance_id);
        aud_error_t result = conmon_channels_initialise(client->channels);
        if (result != AUD_SUCCESS)
            aud_log(client->env, AUD_LOG_WARNING, "%s: Error initialising channel sockets: %s", fn,
                    aud_error_message(result, eb));
    }
    /* a network without its interface is left out, the others are served */
    (void)lookup_interfaces(client, fn, 0);
}

void conmon_client_reset_connection_data(conmon_client_t* client)
{
    /* Only in ad hoc mode are the RX monitoring callbacks cleared (CONTROL excluded), along with
       the global flags and the remote subscription table. The control RX callback and the metering
       subscriber table are kept. */
    if (client->domain_mode == CONMON_CLIENT_DOMAIN_ADHOC) {
        for (unsigned t = 0; t < CONMON_NUM_CHANNEL_TYPES; ++t)
            if (t != CONMON_CHANNEL_TYPE_CONTROL)
                client->monitoring_callbacks[t][CONMON_CHANNEL_DIRECTION_RX] = NULL;
        memset(client->global_subscriptions, 0, sizeof client->global_subscriptions);
        memset(client->remote_subscriptions, 0,
               CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE * sizeof *client->remote_subscriptions);
    }
    /* The channels are reset before outstanding requests are released. The release calls no
       response callbacks. */
    if (client->channels)
        conmon_channels_reset(client->channels);
    conmon_client_release_all_requests(client);
    /* TX monitoring and control TX callbacks are cleared in every domain mode. */
    for (unsigned t = 0; t < CONMON_NUM_CHANNEL_TYPES; ++t)
        client->monitoring_callbacks[t][CONMON_CHANNEL_DIRECTION_TX] = NULL;
    client->control_callbacks[CONMON_CHANNEL_DIRECTION_TX] = NULL;
    memset(client->dante_device_name, 0, sizeof client->dante_device_name);
    memset(&client->networks, 0, sizeof client->networks);
    memset(client->interfaces, 0, sizeof client->interfaces);
    client->interfaces_valid = 0;
    memset(&client->instance_id, 0, sizeof client->instance_id);
    /* Cleared so that TX subscription lists are ignored until a new ENABLE_TX_METERING response
       arrives. */
    client->tx_metering_enabled = 0;
    /* The channels keep their own copy of the instance id, so they are handed the zeroed one too. */
    if (client->channels)
        conmon_channels_set_instance_id(client->channels, &client->instance_id);
}

/* ---- Subscription lists ----------------------------------------------------------------------- */

static conmon_client_subscription_t* find_subscription(conmon_client_t* client, uint16_t type,
                                                       const char* name)
{
    /* Linear scan keyed on channel type and device name. strncmp is bounded by CONMON_NAME_LENGTH,
       so a name filling the whole field still matches. */
    for (unsigned i = 0; i < CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE; ++i) {
        conmon_client_subscription_t* s = &client->remote_subscriptions[i];
        if (s->in_use && s->channel_type == type &&
            strncmp(s->device_name, name, CONMON_NAME_LENGTH) == 0)
            return s;
    }
    return NULL;
}

/* Returns the first unused slot of the given table, or NULL when all are in use. */
static conmon_client_subscription_t* free_subscription(conmon_client_subscription_t* table)
{
    for (unsigned i = 0; i < CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE; ++i)
        if (!table[i].in_use)
            return &table[i];
    return NULL;
}

/* Sets the core fields and ORs in their known bits, keeping any other known bits. Instance id,
   addresses and connection masks are left to the caller. */
static void fill_from_record(conmon_client_subscription_t* s,
                             const conmon_subscription_record_t* r)
{
    s->in_use = 1;
    s->channel_type = r->channel_type;
    memcpy(s->device_name, r->device_name, CONMON_NAME_LENGTH);
    s->status = r->status;
    s->port = r->port;
    s->known |= CONMON_SUB_KNOWN_CHANNEL_TYPE | CONMON_SUB_KNOWN_NAME | CONMON_SUB_KNOWN_STATUS |
                CONMON_SUB_KNOWN_PORT;
}

/* Merges the list in msg; returns the number of changed entries (collected in client->changed),
 * or sets *out_error to NOBUFS when the table is full. */
static unsigned merge_subscription_list(conmon_client_t* client, const uint8_t* msg, size_t len,
                                        aud_error_t* out_error)
{
    static const char* const fn = "conmon_client_merge_subscription_list";
    conmon_local_subscription_list_t list;
    unsigned changes = 0;
    *out_error = AUD_SUCCESS;
    /* An unreadable list yields 0 changes with *out_error left at success. */
    if (conmon_local_read_subscription_list(msg, len, &list) != AUD_SUCCESS)
        return 0;
    /* TX lists fill the metering subscriber table and are ignored unless TX metering is enabled.
       The table is rebuilt from scratch each time, and the function returns 0, so no
       subscriptions-changed callback fires for them. */
    if (list.direction == CONMON_CHANNEL_DIRECTION_TX) {
        if (!client->tx_metering_enabled)
            return 0;
        memset(client->metering_subscribers, 0,
               CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE * sizeof *client->metering_subscribers);
        if (list.count > CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE)
            aud_log(client->env, AUD_LOG_WARNING,
                    "%s: metering subscriber table full (%u entries): %u of %u records dropped", fn,
                    (unsigned)CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE,
                    (unsigned)(list.count - CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE),
                    (unsigned)list.count);
        /* Record i goes straight into slot i. Records past the table size are dropped, and a
           record that cannot be read stops the loop, leaving later slots zeroed. */
        for (uint16_t i = 0; i < list.count && i < CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE; ++i) {
            conmon_subscription_record_t r;
            if (conmon_local_read_subscription_record(msg, len, &list, i, &r) != AUD_SUCCESS)
                break;
            conmon_client_subscription_t* s = &client->metering_subscribers[i];
            fill_from_record(s, &r);
            if (r.flags & CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID) {
                s->instance_id = r.instance_id;
                s->known |= CONMON_SUB_KNOWN_INSTANCE_ID;
            }
            if (r.flags & CONMON_SUBSCRIPTION_FLAG_ADDRESSES) {
                s->address_count = r.address_count;
                s->address_valid_mask = r.address_valid_mask;
                /* All CONMON_MAX_NETWORKS address slots are copied whatever address_count says. */
                for (int k = 0; k < CONMON_MAX_NETWORKS; ++k) {
                    s->addresses[k].address = r.addresses[k].address;
                    s->addresses[k].port = r.addresses[k].port;
                }
                s->known |= CONMON_SUB_KNOWN_ADDRESSES;
            }
        }
        return 0;
    }
    /* RX lists are merged: entries are matched by channel type and device name, and entries
       missing from the list stay as they are. An unknown pair takes the first free slot. */
    for (uint16_t i = 0; i < list.count; ++i) {
        conmon_subscription_record_t r;
        if (conmon_local_read_subscription_record(msg, len, &list, i, &r) != AUD_SUCCESS)
            break;
        int changed = 0;
        conmon_client_subscription_t* s = find_subscription(client, r.channel_type, r.device_name);
        if (!s) {
            s = free_subscription(client->remote_subscriptions);
            /* A full table stops the merge; changes found so far are still returned. Example: a
               5-record list with the table full at record 3 logs 2 of 5 dropped. */
            if (!s) {
                aud_log(client->env, AUD_LOG_WARNING,
                        "%s: remote subscription table full (%u entries): %u of %u records "
                        "dropped",
                        fn, (unsigned)CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE,
                        (unsigned)(list.count - i), (unsigned)list.count);
                *out_error = AUD_ERR_NOBUFS;
                break;
            }
            memset(s, 0, sizeof *s);
            fill_from_record(s, &r);
            changed = 1;
        }
        if (r.flags & CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID) {
            if (!(s->known & CONMON_SUB_KNOWN_INSTANCE_ID) ||
                !conmon_instance_id_equal(&s->instance_id, &r.instance_id)) {
                s->instance_id = r.instance_id;
                s->known |= CONMON_SUB_KNOWN_INSTANCE_ID;
                changed = 1;
            }
        } else if (s->known & CONMON_SUB_KNOWN_INSTANCE_ID) {
            /* A record without an instance id clears the known bit, so instance-id lookups stop
               matching this entry. */
            s->known &= ~(uint32_t)CONMON_SUB_KNOWN_INSTANCE_ID;
            changed = 1;
        }
        if (r.flags & CONMON_SUBSCRIPTION_FLAG_ADDRESSES) {
            if (!(s->known & CONMON_SUB_KNOWN_ADDRESSES) || s->address_count != r.address_count ||
                s->address_valid_mask != r.address_valid_mask ||
                memcmp(s->addresses, r.addresses, sizeof s->addresses) != 0) {
                s->address_count = r.address_count;
                s->address_valid_mask = r.address_valid_mask;
                for (int k = 0; k < CONMON_MAX_NETWORKS; ++k) {
                    s->addresses[k].address = r.addresses[k].address;
                    s->addresses[k].port = r.addresses[k].port;
                }
                s->known |= CONMON_SUB_KNOWN_ADDRESSES;
                changed = 1;
            }
        }
        if (s->status != r.status) {
            s->status = r.status;
            changed = 1;
        }
        if (s->connection_mask != r.connection_mask) {
            s->connection_mask = r.connection_mask;
            /* connection_mask2 is kept a subset of connection_mask. Example: mask 0x3 with an
               incoming mask2 of 0x6 stores 0x2. */
            s->connection_mask2 &= s->connection_mask;
            changed = 1;
        }
        uint8_t mask2 = (uint8_t)(r.connection_mask2 & s->connection_mask);
        if (s->connection_mask2 != mask2) {
            s->connection_mask2 = mask2;
            changed = 1;
        }
        /* client->changed holds pointers into remote_subscriptions, capped at the table size; the
           next merge may rewrite those entries. */
        if (changed && changes < CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE)
            client->changed[changes++] = s;
    }
    return changes;
}

static void report_subscription_changes(conmon_client_t* client, unsigned changes)
{
    /* The callback runs only when something changed and a callback is set. */
    if (changes && client->subscriptions_changed_fn)
        client->subscriptions_changed_fn(client, changes, client->changed);
}

/* ---- Events and delivery ---------------------------------------------------------------------- */

static void deliver(conmon_client_t* client, uint16_t channel_type, uint16_t direction,
                    const conmon_message_head_t* head, const uint8_t* body)
{
    /* Type and direction may come off the wire, so they are bounds-checked before indexing the
       callback tables. CONTROL goes to control_callbacks by direction and every other type to
       monitoring_callbacks. With no callback set, the message is dropped. */
    if (channel_type >= CONMON_NUM_CHANNEL_TYPES || direction >= CONMON_NUM_CHANNEL_DIRECTIONS)
        return;
    if (channel_type == CONMON_CHANNEL_TYPE_CONTROL) {
        conmon_client_control_message_fn* fn = client->control_callbacks[direction];
        if (fn)
            fn(client, head, body);
        return;
    }
    conmon_client_monitoring_message_fn* fn = client->monitoring_callbacks[channel_type][direction];
    if (fn)
        fn(client, (conmon_channel_type_t)channel_type, (conmon_channel_direction_t)direction, head,
           body);
}

void conmon_client_deliver_channel_message(void* user, conmon_channel_type_t channel_type,
                                           const uint8_t* message, size_t size)
{
    conmon_client_t* client = user;
    (void)size;
    const conmon_message_head_t* head = (const conmon_message_head_t*)(const void*)message;
    conmon_instance_id_t source;
    conmon_message_head_get_instance_id(head, &source);
    /* A message carrying this client's own instance id is delivered as TX, and any other as RX. */
    uint16_t direction = conmon_instance_id_equal(&source, &client->instance_id)
                             ? CONMON_CHANNEL_DIRECTION_TX
                             : CONMON_CHANNEL_DIRECTION_RX;
    deliver(client, channel_type, direction, head, message + CONMON_MESSAGE_HEAD_SIZE);
}

static int networks_equal(const conmon_networks_t* a, const conmon_networks_t* b)
{
    /* Compares field by field over num_networks entries. A whole-struct memcmp would also compare
       padding and unused entries. */
    if (a->num_networks != b->num_networks)
        return 0;
    for (uint16_t i = 0; i < a->num_networks; ++i) {
        const conmon_network_t* x = &a->networks[i];
        const conmon_network_t* y = &b->networks[i];
        if (x->interface_index != y->interface_index || x->reserved != y->reserved ||
            x->link_flags != y->link_flags || memcmp(x->mac, y->mac, 6) != 0 ||
            x->link_speed != y->link_speed || x->address != y->address ||
            x->netmask != y->netmask || x->gateway != y->gateway ||
            x->dns_server != y->dns_server)
            return 0;
    }
    return 1;
}

static void conmon_client_handle_local_event_message(conmon_client_t* client, const uint8_t* msg,
                                                     size_t len, uint16_t opcode)
{
    static const char* const fn = "conmon_client_handle_local_event_message";
    switch (opcode) {
    case CONMON_LOCAL_OPCODE_NETWORKS_CHANGED: {
        conmon_networks_t networks;
        if (conmon_local_read_networks_changed(msg, len, &networks, NULL) != AUD_SUCCESS)
            return;
        /* An identical network set causes no lookup and no callback. */
        if (networks_equal(&networks, &client->networks))
            return;
        client->networks = networks;
        (void)lookup_interfaces(client, fn, 0);
        if (client->networks_changed_fn)
            client->networks_changed_fn(client);
        return;
    }
    case CONMON_LOCAL_OPCODE_DANTE_DEVICE_NAME_CHANGED: {
        char name[CONMON_NAME_LENGTH];
        conmon_local_read_name(msg, len, name, sizeof name);
        /* Both name events compare the whole fixed-size buffer, so the callback fires only when
           some byte differs. */
        if (memcmp(name, client->dante_device_name, CONMON_NAME_LENGTH) == 0)
            return;
        memcpy(client->dante_device_name, name, CONMON_NAME_LENGTH);
        if (client->dante_device_name_changed_fn)
            client->dante_device_name_changed_fn(client);
        return;
    }
    case CONMON_LOCAL_OPCODE_DNS_DOMAIN_NAME_CHANGED: {
        char name[CONMON_DOMAIN_NAME_LENGTH];
        conmon_local_read_name(msg, len, name, sizeof name);
        if (memcmp(name, client->dns_domain_name, CONMON_DOMAIN_NAME_LENGTH) == 0)
            return;
        memcpy(client->dns_domain_name, name, CONMON_DOMAIN_NAME_LENGTH);
        if (client->dns_domain_name_changed_fn)
            client->dns_domain_name_changed_fn(client);
        return;
    }
    case CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED: {
        aud_error_t error;
        /* Merges the list and reports the changes to the application. */
        unsigned changes = merge_subscription_list(client, msg, len, &error);
        report_subscription_changes(client, changes);
        return;
    }
    case CONMON_LOCAL_OPCODE_CHANNEL_MESSAGE:
    case CONMON_LOCAL_OPCODE_NAMED_CHANNEL_MESSAGE: {
        conmon_local_channel_message_t cm;
        if (conmon_local_read_channel_message(msg, len, &cm) != AUD_SUCCESS)
            return;
        /* Plain channel messages go through deliver. The named variant excludes CONTROL and
           carries the sender's device name. */
        if (opcode == CONMON_LOCAL_OPCODE_CHANNEL_MESSAGE) {
            deliver(client, cm.channel_type, cm.direction, cm.head, cm.body);
            return;
        }
        if (cm.channel_type == CONMON_CHANNEL_TYPE_CONTROL ||
            cm.channel_type >= CONMON_NUM_CHANNEL_TYPES ||
            cm.direction >= CONMON_NUM_CHANNEL_DIRECTIONS)
            return;
        conmon_client_monitoring_message_fn* cb =
            client->monitoring_callbacks[cm.channel_type][cm.direction];
        if (!cb)
            return;
        /* The name and head are stashed only for the duration of the callback, so
           conmon_client_device_name_for_instance_id can name the sender. They are cleared
           afterwards because they point into msg. */
        client->named_device_name = cm.device_name;
        client->named_message_head = cm.head;
        cb(client, (conmon_channel_type_t)cm.channel_type, (conmon_channel_direction_t)cm.direction,
           cm.head, cm.body);
        client->named_device_name = NULL;
        client->named_message_head = NULL;
        return;
    }
    default:
        return;
    }
}

/* ---- Handling a message from the server -------------------------------------------------------- */

void conmon_client_process_local_message(conmon_client_t* client, const uint8_t* msg, size_t len)
{
    static const char* const fn = "conmon_client_process_local_message";
    /* The message is validated before the header is read. An invalid message is logged and dropped
       without refreshing the connection timeout. */
    uint16_t invalid = conmon_local_validate(msg, len);
    if (invalid != CONMON_LOCAL_VALID) {
        aud_log(client->env, AUD_LOG_ERROR, "%s: Error validating: %s!", fn,
                conmon_local_status_name(invalid));
        return;
    }
    conmon_local_header_t h;
    conmon_local_read_header(msg, len, &h);
    /* After masking, the status tells an unsolicited event from a response to one of this client's
       requests. */
    uint16_t status = h.status & CONMON_LOCAL_STATUS_MASK;

    if (status == CONMON_LOCAL_STATUS_EVENT) {
        conmon_client_handle_local_event_message(client, msg, len, h.opcode);
    } else {
        /* Responses are matched to requests by seqnum. An unknown seqnum is only logged at info
           level, for instance when reset has already released the request. */
        conmon_client_request_t* request = conmon_client_request_find(client, h.seqnum);
        int is_slot = request == &client->local.connection_slot;
        aud_error_t result = conmon_local_status_to_error(status);
        if (!request) {
            aud_log(client->env, AUD_LOG_INFO, "%s: Unhandled response seqnum=0x%04x opcode=0x%04x",
                    fn, h.seqnum, h.opcode);
        } else if (request->opcode != h.opcode) {
            aud_log(client->env, AUD_LOG_ERROR,
                    "%s: Response seqnum=0x%04x has opcode 0x%04x, expected 0x%04x", fn, h.seqnum,
                    h.opcode, request->opcode);
            /* The connection slot is not in the table, so it is cleared directly rather than
               released. Its callback is saved first because the memset wipes it, and the callback
               then gets the cleared slot. */
            if (is_slot) {
                conmon_client_response_fn* cb = request->callback;
                memset(request, 0, sizeof *request);
                if (cb)
                    cb(client, request, AUD_ERR_INVALIDDATA);
            } else {
                conmon_client_request_complete(client, request, AUD_ERR_INVALIDDATA);
            }
        } else {
            switch (h.opcode) {
            case CONMON_LOCAL_OPCODE_NULL:
                /* A NULL response on the connection slot just clears the slot, with no callback. */
                if (is_slot)
                    memset(request, 0, sizeof *request);
                else
                    conmon_client_request_complete(client, request, result);
                break;
            case CONMON_LOCAL_OPCODE_CONNECT: {
                int consumed = 0;
                /* When the local part reports the connect response as consumed, this function
                   returns at once, so the connection timeout update at the end is skipped. */
                conmon_client_local_on_connect_response(&client->local, request, msg, len,
                                                        &consumed);
                if (consumed)
                    return;
                break;
            }
            case CONMON_LOCAL_OPCODE_SET_DANTE_DEVICE_NAME:
                /* The device name is stored only on a success response; the request completes
                   either way. */
                if (status == CONMON_LOCAL_STATUS_RESPONSE)
                    conmon_local_read_name(msg, len, client->dante_device_name,
                                           CONMON_NAME_LENGTH);
                conmon_client_request_complete(client, request, result);
                break;
            case CONMON_LOCAL_OPCODE_SUBSCRIBE:
                /* A success response carrying more than the header holds a subscription list. The
                   request completes with success before the changes are reported, so the response
                   callback runs before subscriptions_changed_fn. */
                if (status == CONMON_LOCAL_STATUS_RESPONSE && len > CONMON_LOCAL_HEADER_SIZE) {
                    aud_error_t error;
                    unsigned changes = merge_subscription_list(client, msg, len, &error);
                    conmon_client_request_complete(client, request, AUD_SUCCESS);
                    report_subscription_changes(client, changes);
                } else {
                    conmon_client_request_complete(client, request, result);
                }
                break;
            case CONMON_LOCAL_OPCODE_ENABLE_TX_METERING:
                /* The flag is set before completion, so later TX subscription lists are merged. */
                if (status == CONMON_LOCAL_STATUS_RESPONSE)
                    client->tx_metering_enabled = 1;
                conmon_client_request_complete(client, request, result);
                break;
            case CONMON_LOCAL_OPCODE_DISABLE_TX_METERING:
                if (status == CONMON_LOCAL_STATUS_RESPONSE)
                    client->tx_metering_enabled = 0;
                conmon_client_request_complete(client, request, result);
                break;
            default:
                /* Other opcodes complete table requests; a connection slot matched this way is
                   left untouched. */
                if (!is_slot)
                    conmon_client_request_complete(client, request, result);
                break;
            }
        }
    }
    /* Every valid message that reaches this point refreshes the connection timeout. */
    conmon_client_local_update_connection_timeout(&client->local);
}

/* ---- Requests --------------------------------------------------------------------------------- */

aud_error_t conmon_client_register_monitoring_messages(
    conmon_client_t* client, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, conmon_channel_type_t channel_type,
    conmon_channel_direction_t direction, conmon_client_monitoring_message_fn* fn)
{
    static const char* const name = "conmon_client_register_monitoring_messages";
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    if (!channel_enabled(client, channel_type)) {
        aud_log(client->env, AUD_LOG_ERROR, "%s: not initialised", name);
        return AUD_ERR_NOTINITIALISED;
    }
    if (channel_type == CONMON_CHANNEL_TYPE_CONTROL) {
        /* CONTROL messages go to the control callback only: this one would never be called */
        aud_log(client->env, AUD_LOG_ERROR,
                "%s: control messages are registered with conmon_client_register_control_messages",
                name);
        return AUD_ERR_INVALIDPARAMETER;
    }
    if ((unsigned)direction >= CONMON_NUM_CHANNEL_DIRECTIONS)
        return AUD_ERR_INVALIDPARAMETER;
    if (direction == CONMON_CHANNEL_DIRECTION_RX &&
        client->domain_mode == CONMON_CLIENT_DOMAIN_UNDETERMINED)
        return AUD_ERR_INVALIDSTATE;
    /* The callback is stored before any request is sent, so it stays in place even if the request
       fails. */
    client->monitoring_callbacks[channel_type][direction] = fn;
    /* In ad hoc mode, serial and vendor broadcast are carried only on the client's own sockets. No
       server request is made and the request id comes back NULL. */
    if ((channel_type == CONMON_CHANNEL_TYPE_SERIAL ||
         channel_type == CONMON_CHANNEL_TYPE_VENDOR_BROADCAST) &&
        client->domain_mode == CONMON_CLIENT_DOMAIN_ADHOC) {
        if (out_request_id)
            *out_request_id = NULL;
        return AUD_SUCCESS;
    }
    /* A metering registration tells the server the current metering port. A NULL callback sends
       port 0 and a false enable flag, which deregisters. */
    uint16_t port = (channel_type == CONMON_CHANNEL_TYPE_METERING && fn)
                        ? conmon_client_metering_port(client)
                        : 0;
    return conmon_client_adhoc_register_monitoring_messages(
        &client->adhoc, response_fn, out_request_id, channel_type, direction, port, fn != NULL);
}

aud_error_t conmon_client_register_control_messages(conmon_client_t* client,
                                                    conmon_client_response_fn* response_fn,
                                                    conmon_client_request_id_t* out_request_id,
                                                    conmon_client_control_message_fn* fn)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    /* The RX control callback is set before the server request; a NULL callback sends a false
       enable flag. */
    client->control_callbacks[CONMON_CHANNEL_DIRECTION_RX] = fn;
    return conmon_client_adhoc_register_control_messages(&client->adhoc, response_fn,
                                                         out_request_id, fn != NULL);
}

aud_error_t conmon_client_subscribe_global(conmon_client_t* client,
                                           conmon_client_response_fn* response_fn,
                                           conmon_client_request_id_t* out_request_id,
                                           conmon_channel_type_t channel_type)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    if ((unsigned)channel_type >= CONMON_NUM_CHANNEL_TYPES)
        return AUD_ERR_INVALIDPARAMETER;
    /* Global subscriptions use an empty device name and port 0. */
    aud_error_t result = conmon_client_adhoc_subscribe(&client->adhoc, response_fn, out_request_id,
                                                       CONMON_LOCAL_OPCODE_SUBSCRIBE,
                                                       channel_type, 0, "");
    client->global_subscriptions[channel_type] = 1;
    return result;
}

aud_error_t conmon_client_unsubscribe_global(conmon_client_t* client,
                                             conmon_client_response_fn* response_fn,
                                             conmon_client_request_id_t* out_request_id,
                                             conmon_channel_type_t channel_type)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    if ((unsigned)channel_type >= CONMON_NUM_CHANNEL_TYPES)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error_t result = conmon_client_adhoc_subscribe(&client->adhoc, response_fn, out_request_id,
                                                       CONMON_LOCAL_OPCODE_UNSUBSCRIBE,
                                                       channel_type, 0, "");
    client->global_subscriptions[channel_type] = 0;
    return result;
}

aud_error_t conmon_client_subscribe(conmon_client_t* client,
                                    conmon_client_response_fn* response_fn,
                                    conmon_client_request_id_t* out_request_id,
                                    conmon_channel_type_t channel_type, const char* device_name)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    if (!channel_enabled(client, channel_type)) {
        aud_log(client->env, AUD_LOG_ERROR, "%s: not initialised", "conmon_client_subscribe");
        return AUD_ERR_NOTINITIALISED;
    }
    if (!device_name)
        return AUD_ERR_INVALIDPARAMETER;
    /* Only metering subscriptions send the client's metering port. */
    uint16_t port =
        channel_type == CONMON_CHANNEL_TYPE_METERING ? conmon_client_metering_port(client) : 0;
    return conmon_client_adhoc_subscribe(&client->adhoc, response_fn, out_request_id,
                                         CONMON_LOCAL_OPCODE_SUBSCRIBE, channel_type, port,
                                         device_name);
}

aud_error_t conmon_client_unsubscribe(conmon_client_t* client,
                                      conmon_client_response_fn* response_fn,
                                      conmon_client_request_id_t* out_request_id,
                                      conmon_channel_type_t channel_type, const char* device_name)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    if (!channel_enabled(client, channel_type)) {
        aud_log(client->env, AUD_LOG_ERROR, "%s: not initialised", "conmon_client_unsubscribe");
        return AUD_ERR_NOTINITIALISED;
    }
    if (!device_name)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error_t result = conmon_client_adhoc_subscribe(&client->adhoc, response_fn,
                                                       out_request_id,
                                                       CONMON_LOCAL_OPCODE_UNSUBSCRIBE,
                                                       channel_type, 0, device_name);
    /* The name is truncated and terminated the same way stored names are, then its entry is
       removed from the remote table right away. The removal does not wait for the server's answer
       and does not call subscriptions_changed_fn. */
    char name[CONMON_NAME_LENGTH] = {0};
    strncpy(name, device_name, CONMON_NAME_LENGTH - 1);
    conmon_client_subscription_t* s = find_subscription(client, channel_type, name);
    if (s)
        memset(s, 0, sizeof *s);
    return result;
}

aud_error_t conmon_client_send_monitoring_message(conmon_client_t* client,
                                                  conmon_client_response_fn* response_fn,
                                                  conmon_client_request_id_t* out_request_id,
                                                  conmon_channel_type_t channel_type,
                                                  uint16_t message_class,
                                                  const conmon_vendor_id_t* vendor_id,
                                                  const uint8_t* body, uint16_t body_size)
{
    static const char* const name = "conmon_client_send_monitoring_message";
    char eb[AUD_ERRBUF_LEN];
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    if (!vendor_id || (body_size && !body))
        return AUD_ERR_INVALIDPARAMETER;
    if (!channel_enabled(client, channel_type)) {
        aud_log(client->env, AUD_LOG_ERROR, "%s: not initialised", name);
        return AUD_ERR_NOTINITIALISED;
    }
    /* The checks run in a fixed order: arguments, channel enabled, body size against
       max_body_size, vendor minimum (skipped for metering), then domain mode. */
    if (body_size > client->max_body_size)
        return AUD_ERR_TRUNCATED;
    if (channel_type != CONMON_CHANNEL_TYPE_METERING && is_tarvenor(vendor_id) &&
        body_size < CONMON_VENDOR_MIN_BODY_SIZE) {
        aud_log(client->env, AUD_LOG_ERROR, "%s: message (body) size too small %u channel type %d\n",
                name, (unsigned)body_size, (int)channel_type);
        return AUD_ERR_MSGSIZE;
    }
    if (client->domain_mode == CONMON_CLIENT_DOMAIN_UNDETERMINED)
        return AUD_ERR_INVALIDSTATE;
    /* These four types are relayed through the server; the next three are sent on the client's own
       channel sockets. */
    switch (channel_type) {
    case CONMON_CHANNEL_TYPE_STATUS:
    case CONMON_CHANNEL_TYPE_MONITORING:
    case CONMON_CHANNEL_TYPE_BROADCAST:
    case CONMON_CHANNEL_TYPE_LOCAL:
        return conmon_client_adhoc_send_monitoring_message(&client->adhoc, response_fn,
                                                           out_request_id, channel_type,
                                                           message_class, vendor_id, body,
                                                           body_size);
    case CONMON_CHANNEL_TYPE_SERIAL:
    case CONMON_CHANNEL_TYPE_VENDOR_BROADCAST:
    case CONMON_CHANNEL_TYPE_METERING: {
        /* Own-socket sends create no request, so no request id is handed back. */
        if (out_request_id)
            *out_request_id = NULL;
        conmon_channel_t* channel =
            client->channels ? conmon_channels_get_channel(client->channels, channel_type) : NULL;
        if (!channel)
            return AUD_ERR_NOTINITIALISED;
        size_t size = 0;
        /* The message is built in client->monitoring_buf, stamped with this client's instance id,
           class and vendor id; every own-socket send reuses that buffer. */
        aud_error_t result =
            conmon_message_write(client->monitoring_buf, sizeof client->monitoring_buf,
                                 message_class, 0, &client->instance_id, vendor_id, body,
                                 body_size, &size);
        if (result == AUD_SUCCESS)
            result = conmon_channel_send_message(channel, client->monitoring_buf, size);
        if (result != AUD_SUCCESS)
            aud_log(client->env, AUD_LOG_DEBUG, "%s: error sending %s message: %s", name,
                    conmon_channel_type_name(channel_type), aud_error_message(result, eb));
        return result;
    }
    default:
        return AUD_ERR_INVALIDPARAMETER;
    }
}

aud_error_t conmon_client_send_control_message(conmon_client_t* client,
                                               conmon_client_response_fn* response_fn,
                                               conmon_client_request_id_t* out_request_id,
                                               const char* target_name, uint16_t message_class,
                                               const conmon_vendor_id_t* vendor_id,
                                               const uint8_t* body, uint16_t body_size,
                                               const aud_utime_t* timeout)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    if (!vendor_id || (body_size && !body))
        return AUD_ERR_INVALIDPARAMETER;
    if (client->domain_mode == CONMON_CLIENT_DOMAIN_UNDETERMINED)
        return AUD_ERR_INVALIDSTATE;
    if (body_size > client->max_body_size)
        return AUD_ERR_TRUNCATED;
    /* The vendor minimum applies to every control message. A NULL target is sent as an empty name. */
    if (is_tarvenor(vendor_id) && body_size < CONMON_VENDOR_MIN_BODY_SIZE) {
        aud_log(client->env, AUD_LOG_ERROR, "%s: message (body) size too small %u\n",
                "conmon_client_send_control_message", (unsigned)body_size);
        return AUD_ERR_MSGSIZE;
    }
    return conmon_client_adhoc_send_control_message(&client->adhoc, response_fn, out_request_id,
                                                     target_name ? target_name : "", message_class,
                                                     vendor_id, body, body_size, timeout);
}

aud_error_t conmon_client_send_monitoring_message_to_ddm(
    conmon_client_t* client, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, conmon_channel_type_t channel_type,
    uint16_t message_class, const conmon_vendor_id_t* vendor_id, const uint8_t* body,
    uint16_t body_size)
{
    static const char* const name = "conmon_client_send_monitoring_message_to_ddm";
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    if (!vendor_id || (body_size && !body))
        return AUD_ERR_INVALIDPARAMETER;
    if (!channel_enabled(client, channel_type)) {
        aud_log(client->env, AUD_LOG_ERROR, "%s: not initialised", name);
        return AUD_ERR_NOTINITIALISED;
    }
    if (body_size > client->max_body_size)
        return AUD_ERR_TRUNCATED;
    if (channel_type != CONMON_CHANNEL_TYPE_METERING && is_tarvenor(vendor_id) &&
        body_size < CONMON_VENDOR_MIN_BODY_SIZE) {
        aud_log(client->env, AUD_LOG_ERROR, "%s: message (body) size too small %u channel type %d\n",
                name, (unsigned)body_size, (int)channel_type);
        return AUD_ERR_MSGSIZE;
    }
    /* CONTROL and KEEPALIVE are refused, but only after the other checks. */
    if (channel_type == CONMON_CHANNEL_TYPE_CONTROL || channel_type == CONMON_CHANNEL_TYPE_KEEPALIVE)
        return AUD_ERR_INVALIDPARAMETER;
    return conmon_client_adhoc_send_monitoring_message_to_ddm(&client->adhoc, response_fn,
                                                              out_request_id, channel_type,
                                                              message_class, vendor_id, body,
                                                              body_size);
}

aud_error_t conmon_client_send_noop(conmon_client_t* client,
                                    conmon_client_response_fn* response_fn,
                                    conmon_client_request_id_t* out_request_id)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    (void)conmon_client_adhoc_send_noop(&client->adhoc, response_fn, out_request_id);
    return AUD_SUCCESS;
}

aud_error_t conmon_client_set_dante_device_name(conmon_client_t* client,
                                                conmon_client_response_fn* response_fn,
                                                conmon_client_request_id_t* out_request_id,
                                                const char* name)
{
    char eb[AUD_ERRBUF_LEN];
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    if (!name)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t size = 0;
    /* The message is written into client->tx_buf first; the send call that follows takes no buffer
       argument. */
    conmon_local_write_device_name_message(client->tx_buf, sizeof client->tx_buf,
                                           client->config.protocol_version, 0,
                                           CONMON_LOCAL_OPCODE_SET_DANTE_DEVICE_NAME,
                                           CONMON_LOCAL_STATUS_REQUEST, name, &size);
    aud_error_t result =
        conmon_client_local_send_request(&client->local, response_fn, out_request_id);
    if (result != AUD_SUCCESS)
        aud_log(client->env, AUD_LOG_DEBUG, "%s: error sending message: %s",
                "conmon_client_set_dante_device_name", aud_error_message(result, eb));
    return result;
}

aud_error_t conmon_client_set_remote_control_allowed(conmon_client_t* client,
                                                     conmon_client_response_fn* response_fn,
                                                     conmon_client_request_id_t* out_request_id,
                                                     int allowed)
{
    char eb[AUD_ERRBUF_LEN];
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    uint16_t size = 0;
    conmon_local_write_remote_control_allowed(client->tx_buf, sizeof client->tx_buf,
                                              client->config.protocol_version, 0,
                                              allowed ? 1 : 0, &size);
    aud_error_t result =
        conmon_client_local_send_request(&client->local, response_fn, out_request_id);
    if (result != AUD_SUCCESS)
        aud_log(client->env, AUD_LOG_DEBUG, "%s: error sending message: %s",
                "conmon_client_set_remote_control_allowed", aud_error_message(result, eb));
    return result;
}

aud_error_t conmon_client_set_tx_metering_enabled(conmon_client_t* client,
                                                  conmon_client_response_fn* response_fn,
                                                  conmon_client_request_id_t* out_request_id,
                                                  int enabled)
{
    VALID_CLIENT_OR(AUD_ERR_INVALIDPARAMETER);
    /* The request carries no body, and the flag only picks the opcode. tx_metering_enabled changes
       only when the success response arrives. */
    return conmon_client_adhoc_send_empty(&client->adhoc, "conmon_client_set_tx_metering_enabled",
                                          response_fn, out_request_id,
                                          enabled ? CONMON_LOCAL_OPCODE_ENABLE_TX_METERING
                                                  : CONMON_LOCAL_OPCODE_DISABLE_TX_METERING);
}

uint16_t conmon_client_metering_port(const conmon_client_t* client)
{
    /* The bound unicast port of a live metering channel wins over the configured metering_port. */
    if (client->channels) {
        conmon_channel_t* channel =
            conmon_channels_get_channel(client->channels, CONMON_CHANNEL_TYPE_METERING);
        if (channel)
            return conmon_channel_get_unicast_port(channel);
    }
    return client->config.metering_port;
}

/* ---- Names ------------------------------------------------------------------------------------ */

const char* conmon_client_device_name_for_instance_id(conmon_client_t* client,
                                                      const conmon_instance_id_t* instance_id)
{
    if (!client || !instance_id)
        return NULL;
    /* Lookup order: this client's own instance id, then remote subscriptions with a known instance
       id, then the sender of the named message currently being delivered. */
    if (conmon_instance_id_equal(instance_id, &client->instance_id))
        return client->dante_device_name;
    for (unsigned i = 0; i < CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE; ++i) {
        const conmon_client_subscription_t* s = &client->remote_subscriptions[i];
        /* Only the device_id bytes are compared here, so any instance of the same device matches,
           while the own-id check above compares the whole id. */
        if (s->in_use && (s->known & CONMON_SUB_KNOWN_INSTANCE_ID) &&
            memcmp(s->instance_id.device_id.data, instance_id->device_id.data,
                   CONMON_DEVICE_ID_LENGTH) == 0)
            return s->device_name;
    }
    if (client->named_device_name && client->named_message_head) {
        conmon_instance_id_t source;
        conmon_message_head_get_instance_id(client->named_message_head, &source);
        if (conmon_instance_id_equal(&source, instance_id))
            return client->named_device_name;
    }
    return NULL;
}

const conmon_instance_id_t* conmon_client_instance_id_for_device_name(conmon_client_t* client,
                                                                      const char* device_name)
{
    if (!client || !device_name || !*device_name)
        return NULL;
    /* An empty own name never matches, and an empty or NULL argument returns NULL at the top. Only
       entries with a known instance id are considered. */
    if (client->dante_device_name[0] &&
        strncmp(device_name, client->dante_device_name, CONMON_NAME_LENGTH) == 0)
        return &client->instance_id;
    for (unsigned i = 0; i < CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE; ++i) {
        const conmon_client_subscription_t* s = &client->remote_subscriptions[i];
        if (s->in_use && (s->known & CONMON_SUB_KNOWN_INSTANCE_ID) &&
            strncmp(s->device_name, device_name, CONMON_NAME_LENGTH) == 0)
            return &s->instance_id;
    }
    return NULL;
}

/* ---- Subscription entries --------------------------------------------------------------------- */

conmon_channel_type_t conmon_client_subscription_get_channel_type(
    const conmon_client_subscription_t* subscription)
{
    /* A NULL subscription reads as CONTROL. */
    return subscription ? (conmon_channel_type_t)subscription->channel_type
                        : CONMON_CHANNEL_TYPE_CONTROL;
}

const char* conmon_client_subscription_get_device_name(
    const conmon_client_subscription_t* subscription)
{
    return subscription ? subscription->device_name : NULL;
}

uint16_t conmon_client_subscription_get_status(const conmon_client_subscription_t* subscription)
{
    return subscription ? subscription->status : 0;
}

const conmon_instance_id_t* conmon_client_subscription_get_instance_id(
    const conmon_client_subscription_t* subscription)
{
    /* The instance id is returned only when the last merge marked it known. */
    return subscription && (subscription->known & CONMON_SUB_KNOWN_INSTANCE_ID)
               ? &subscription->instance_id
               : NULL;
}

uint8_t conmon_client_subscription_get_connection_mask(
    const conmon_client_subscription_t* subscription)
{
    return subscription ? subscription->connection_mask : 0;
}
