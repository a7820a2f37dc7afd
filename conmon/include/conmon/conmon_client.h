/*
 * ConMon client: the application's road to Dante devices for control and monitoring, through
 * the local ConMon server (UDP 127.0.0.1:8900).
 *
 * Single-threaded: every operation and every callback runs on the calling thread; callbacks are
 * called from inside conmon_client_process only. No locks. A callback may call any operation of
 * its client, conmon_client_delete included (see there).
 *
 * Polling use:
 *   conmon_client_new(env, &client, "name");
 *   conmon_client_set_context(client, app);
 *   conmon_client_connect(client, on_connected, &request_id);
 *   loop: select() on conmon_client_get_socket(client) (or conmon_client_get_fds), then
 *         conmon_client_process(client); with auto-connect also wake up at
 *         conmon_client_get_next_action_time().
 *   conmon_client_delete(client);
 *
 * Every request operation takes a response callback and an out request id (both may be null;
 * with both null the request is sent untracked) and returns SUCCESS once the request is sent;
 * the response callback later receives the outcome.
 */
#ifndef CONMON_CONMON_CLIENT_H
#define CONMON_CONMON_CLIENT_H

#include "conmon/conmon_types.h"
#include "dante/aud_env.h"

#include <sys/select.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct conmon_client conmon_client_t;

/* One request-table entry; a request id is the entry's address, valid until its response
 * callback has returned. */
typedef struct conmon_client_request conmon_client_request_t;
typedef conmon_client_request_t* conmon_client_request_id_t;

/* One entry of the remote-subscription table (read it with the accessors below). */
typedef struct conmon_client_subscription conmon_client_subscription_t;

typedef enum conmon_client_state {
    CONMON_CLIENT_NO_CONNECTION = 0,
    CONMON_CLIENT_CONNECTING = 1,
    CONMON_CLIENT_CONNECTED = 2,
    CONMON_CLIENT_RECONNECT_PENDING = 3
} conmon_client_state_t;

/* "NO_CONNECTION", "CONNECTING", "CONNECTED", "RECONNECT_PENDING". */
const char* conmon_client_state_name(conmon_client_state_t state);

#define CONMON_CLIENT_INVALID_SOCKET (-1)
#define CONMON_CLIENT_DEFAULT_MAX_REQUESTS 10
#define CONMON_CLIENT_DEFAULT_ENABLED_CHANNELS 0x15Du
#define CONMON_CLIENT_SERIAL_GROUP "224.0.0.232"
#define CONMON_CLIENT_SERIAL_PORT 8705
#define CONMON_CLIENT_VENDOR_BROADCAST_PORT 8707

/* Event bits passed to the event callback. */
enum {
    CONMON_CLIENT_EVENT_DOMAIN_CHANGING = 0x01,
    CONMON_CLIENT_EVENT_DOMAIN_CHANGED = 0x02,
    CONMON_CLIENT_EVENT_DDM_CONNECTION_CHANGED = 0x04,
    CONMON_CLIENT_EVENT_LOCAL_CONNECTION_CHANGED = 0x08,
    CONMON_CLIENT_EVENT_LOCAL_READY_CHANGED = 0x10,
    CONMON_CLIENT_EVENT_REMOTE_READY_CHANGED = 0x20,
    CONMON_CLIENT_EVENT_MAX_BODY_SIZE_CHANGED = 0x40
};

typedef struct conmon_client_event {
    conmon_client_t* client;
    uint32_t flags; /* CONMON_CLIENT_EVENT_* */
} conmon_client_event_t;

/* ---- Callbacks ----------------------------------------------------------------------------- */

typedef void conmon_client_response_fn(conmon_client_t* client,
                                       conmon_client_request_id_t request_id, aud_error_t result);
typedef void conmon_client_connection_state_changed_fn(conmon_client_t* client);
typedef void conmon_client_networks_changed_fn(conmon_client_t* client);
typedef void conmon_client_dante_device_name_changed_fn(conmon_client_t* client);
typedef void conmon_client_dns_domain_name_changed_fn(conmon_client_t* client);
typedef void conmon_client_sockets_changed_fn(conmon_client_t* client);
typedef void conmon_client_event_fn(const conmon_client_event_t* event);
typedef void conmon_client_subscriptions_changed_fn(
    conmon_client_t* client, unsigned num_changes,
    const conmon_client_subscription_t* const* changes);

/* head as received (big-endian, read it with conmon_message_head_get_*); body size is
 * conmon_message_head_get_body_size(head). Both pointers are valid during the call only. */
typedef void conmon_client_monitoring_message_fn(conmon_client_t* client,
                                                 conmon_channel_type_t channel_type,
                                                 conmon_channel_direction_t direction,
                                                 const conmon_message_head_t* head,
                                                 const uint8_t* body);
typedef void conmon_client_control_message_fn(conmon_client_t* client,
                                              const conmon_message_head_t* head,
                                              const uint8_t* body);

/* ---- Configuration ------------------------------------------------------------------------- */

typedef struct conmon_client_config {
    char name[CONMON_NAME_LENGTH];
    uint32_t server_address; /* IPv4, network order; 0 = 127.0.0.1 */
    uint16_t server_port;    /* host order; 0 = 8900 */
    uint16_t protocol_version;
    uint32_t enabled_channels; /* bit n = channel type n */
    uint16_t metering_port;
    uint32_t vendor_broadcast_group; /* IPv4, network order; 0 = none */
    uint32_t metering_optional;
    uint32_t metering_batch;
    uint32_t serial_batch;
    uint32_t vendor_broadcast_batch;
} conmon_client_config_t;

/* Defaults: the name (at most 31 characters kept), 127.0.0.1:8900, protocol 0x1503, channels
 * 0x15D, everything else 0. */
aud_error_t conmon_client_config_init(conmon_client_config_t* config, const char* name);
/* METERING, SERIAL and VENDOR_BROADCAST only (INVALIDPARAMETER otherwise). */
aud_error_t conmon_client_config_enable_channel(conmon_client_config_t* config,
                                                conmon_channel_type_t channel_type,
                                                int enabled);
aud_error_t conmon_client_config_set_metering_port(conmon_client_config_t* config, uint16_t port);
aud_error_t conmon_client_config_set_vendor_broadcast_group(conmon_client_config_t* config,
                                                            uint32_t group_network_order);
aud_error_t conmon_client_config_set_metering_optional(conmon_client_config_t* config,
                                                       int optional);
/* 0 = 32. */
aud_error_t conmon_client_config_set_metering_batch(conmon_client_config_t* config, uint32_t n);
aud_error_t conmon_client_config_set_serial_batch(conmon_client_config_t* config, uint32_t n);
aud_error_t conmon_client_config_set_vendor_broadcast_batch(conmon_client_config_t* config,
                                                            uint32_t n);

/* ---- Client object and local connection ---------------------------------------------------- */

aud_error_t conmon_client_new(aud_env_t* env, conmon_client_t** out_client, const char* name);
aud_error_t conmon_client_new_config(aud_env_t* env, conmon_client_t** out_client,
                                     const conmon_client_config_t* config);
/* Disconnects (sending Disconnect) and frees the client. Called from inside one of the client's
 * callbacks it returns SUCCESS at once, no further callback of the client is called, and the
 * client is freed when the conmon_client_process call that ran the callback returns; the
 * application must not use the client after conmon_client_delete in either case. */
aud_error_t conmon_client_delete(conmon_client_t* client);

aud_error_t conmon_client_set_context(conmon_client_t* client, void* context);
void* conmon_client_get_context(const conmon_client_t* client);
aud_env_t* conmon_client_get_env(const conmon_client_t* client);

aud_error_t conmon_client_connect(conmon_client_t* client, conmon_client_response_fn* response_fn,
                                  conmon_client_request_id_t* out_request_id);
aud_error_t conmon_client_auto_connect(conmon_client_t* client);
aud_error_t conmon_client_disconnect(conmon_client_t* client);

int conmon_client_get_socket(const conmon_client_t* client);
/* Adds the local socket and every channel socket to read_fds; max_fd (may be null) is raised to
 * the largest descriptor added. Before that the channels' multicast memberships follow the local
 * interfaces, looked at once a second at most (an interface that lost its address loses its
 * membership). RANGE, with read_fds untouched, when a socket is at or above FD_SETSIZE, which
 * select() cannot watch. */
aud_error_t conmon_client_get_fds(conmon_client_t* client, fd_set* read_fds, int* max_fd);
aud_error_t conmon_client_process(conmon_client_t* client);
/* Earliest pending keepalive or connection time-out; {0, 0} when none. */
aud_error_t conmon_client_get_next_action_time(const conmon_client_t* client,
                                               aud_utime_t* out_time);
conmon_client_state_t conmon_client_state(const conmon_client_t* client);

/* Only while NO_CONNECTION (else INVALIDSTATE). */
aud_error_t conmon_client_set_server_port(conmon_client_t* client, uint16_t port);
/* Capacity of the request table (default 10). The table is allocated at the first connect; a
 * later call returns SUCCESS and changes nothing. INVALIDPARAMETER for 0. */
aud_error_t conmon_client_set_max_requests(conmon_client_t* client, unsigned max_requests);
uint16_t conmon_client_get_protocol_version(const conmon_client_t* client);

/* Data of the last Connect response: null unless the state is CONNECTED. */
const char* conmon_client_get_dante_device_name(const conmon_client_t* client);
const char* conmon_client_get_dns_domain_name(const conmon_client_t* client);
const conmon_instance_id_t* conmon_client_get_instance_id(const conmon_client_t* client);
const conmon_networks_t* conmon_client_get_networks(const conmon_client_t* client);
const conmon_server_version_t* conmon_client_get_server_version(const conmon_client_t* client);
uint16_t conmon_client_get_server_flags(const conmon_client_t* client);
uint16_t conmon_client_get_max_body_size(const conmon_client_t* client);

aud_error_t conmon_client_set_connection_state_changed_callback(
    conmon_client_t* client, conmon_client_connection_state_changed_fn* fn);
aud_error_t conmon_client_set_networks_changed_callback(conmon_client_t* client,
                                                        conmon_client_networks_changed_fn* fn);
aud_error_t conmon_client_set_dante_device_name_changed_callback(
    conmon_client_t* client, conmon_client_dante_device_name_changed_fn* fn);
aud_error_t conmon_client_set_dns_domain_name_changed_callback(
    conmon_client_t* client, conmon_client_dns_domain_name_changed_fn* fn);
aud_error_t conmon_client_set_subscriptions_changed_callback(
    conmon_client_t* client, conmon_client_subscriptions_changed_fn* fn);
aud_error_t conmon_client_set_event_callback(conmon_client_t* client, conmon_client_event_fn* fn);
aud_error_t conmon_client_set_sockets_changed_callback(conmon_client_t* client,
                                                       conmon_client_sockets_changed_fn* fn);

/* Application data kept with a pending request. */
uint64_t conmon_client_request_get_context(const conmon_client_request_t* request);
void conmon_client_request_set_context(conmon_client_request_t* request, uint64_t context);

/* ---- Requests -------------------------------------------------------------------------------- */

/* Stores fn for (channel_type, direction) and registers with the server (Deregister when fn is
 * null). SERIAL and VENDOR_BROADCAST travel on the client's own channels: nothing is sent and
 * *out_request_id is set to null. CONTROL is refused with INVALIDPARAMETER: control messages
 * reach conmon_client_register_control_messages' callback only. */
aud_error_t conmon_client_register_monitoring_messages(
    conmon_client_t* client, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, conmon_channel_type_t channel_type,
    conmon_channel_direction_t direction, conmon_client_monitoring_message_fn* fn);

aud_error_t conmon_client_register_control_messages(conmon_client_t* client,
                                                    conmon_client_response_fn* response_fn,
                                                    conmon_client_request_id_t* out_request_id,
                                                    conmon_client_control_message_fn* fn);

aud_error_t conmon_client_subscribe_global(conmon_client_t* client,
                                           conmon_client_response_fn* response_fn,
                                           conmon_client_request_id_t* out_request_id,
                                           conmon_channel_type_t channel_type);
aud_error_t conmon_client_unsubscribe_global(conmon_client_t* client,
                                             conmon_client_response_fn* response_fn,
                                             conmon_client_request_id_t* out_request_id,
                                             conmon_channel_type_t channel_type);
aud_error_t conmon_client_subscribe(conmon_client_t* client,
                                    conmon_client_response_fn* response_fn,
                                    conmon_client_request_id_t* out_request_id,
                                    conmon_channel_type_t channel_type, const char* device_name);
aud_error_t conmon_client_unsubscribe(conmon_client_t* client,
                                      conmon_client_response_fn* response_fn,
                                      conmon_client_request_id_t* out_request_id,
                                      conmon_channel_type_t channel_type, const char* device_name);

/* STATUS, MONITORING, BROADCAST, LOCAL go through the server; SERIAL, VENDOR_BROADCAST and
 * METERING leave on the client's own channel (*out_request_id set to null). */
aud_error_t conmon_client_send_monitoring_message(conmon_client_t* client,
                                                  conmon_client_response_fn* response_fn,
                                                  conmon_client_request_id_t* out_request_id,
                                                  conmon_channel_type_t channel_type,
                                                  uint16_t message_class,
                                                  const conmon_vendor_id_t* vendor_id,
                                                  const uint8_t* body, uint16_t body_size);

/* target_name may be empty; timeout may be null (0). */
aud_error_t conmon_client_send_control_message(conmon_client_t* client,
                                               conmon_client_response_fn* response_fn,
                                               conmon_client_request_id_t* out_request_id,
                                               const char* target_name, uint16_t message_class,
                                               const conmon_vendor_id_t* vendor_id,
                                               const uint8_t* body, uint16_t body_size,
                                               const aud_utime_t* timeout);

aud_error_t conmon_client_send_monitoring_message_to_ddm(
    conmon_client_t* client, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, conmon_channel_type_t channel_type,
    uint16_t message_class, const conmon_vendor_id_t* vendor_id, const uint8_t* body,
    uint16_t body_size);

/* Always SUCCESS; a send failure is only logged. */
aud_error_t conmon_client_send_noop(conmon_client_t* client,
                                    conmon_client_response_fn* response_fn,
                                    conmon_client_request_id_t* out_request_id);

aud_error_t conmon_client_set_dante_device_name(conmon_client_t* client,
                                                conmon_client_response_fn* response_fn,
                                                conmon_client_request_id_t* out_request_id,
                                                const char* name);
aud_error_t conmon_client_set_remote_control_allowed(conmon_client_t* client,
                                                     conmon_client_response_fn* response_fn,
                                                     conmon_client_request_id_t* out_request_id,
                                                     int allowed);
aud_error_t conmon_client_set_tx_metering_enabled(conmon_client_t* client,
                                                  conmon_client_response_fn* response_fn,
                                                  conmon_client_request_id_t* out_request_id,
                                                  int enabled);

/* ---- Names ----------------------------------------------------------------------------------- */

/* Device name known for an instance, or null; owned by the client, valid until the next call
 * into the client. */
const char* conmon_client_device_name_for_instance_id(conmon_client_t* client,
                                                      const conmon_instance_id_t* instance_id);
/* Instance id known for a device name (the local device or a resolved subscription), or null. */
const conmon_instance_id_t* conmon_client_instance_id_for_device_name(conmon_client_t* client,
                                                                      const char* device_name);

/* ---- Remote-subscription entries -------------------------------------------------------------- */

conmon_channel_type_t conmon_client_subscription_get_channel_type(
    const conmon_client_subscription_t* subscription);
const char* conmon_client_subscription_get_device_name(
    const conmon_client_subscription_t* subscription);
/* CONMON_SUBSCRIPTION_STATUS_* (conmon/conmon_local_protocol.h) */
uint16_t conmon_client_subscription_get_status(const conmon_client_subscription_t* subscription);
/* Null while the instance id is not known. */
const conmon_instance_id_t* conmon_client_subscription_get_instance_id(
    const conmon_client_subscription_t* subscription);
uint8_t conmon_client_subscription_get_connection_mask(
    const conmon_client_subscription_t* subscription);

#ifdef __cplusplus
}
#endif

#endif
