/* Inside of the ConMon client, shared by its modules (never installed for applications). */
#ifndef CONMON_CLIENT_PRIVATE_H
#define CONMON_CLIENT_PRIVATE_H

#include "conmon/conmon_client.h"
#include "conmon/conmon_local_protocol.h"

#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE 96
#define CONMON_CLIENT_CONNECT_KEEPALIVE_MS 3000
#define CONMON_CLIENT_CONNECTED_TIMEOUT_MS 10000
#define CONMON_CLIENT_CONNECTING_TIMEOUT_MS 2000
#define CONMON_CLIENT_RECONNECT_TIMEOUT_MS 5000
#define CONMON_CLIENT_REQUEST_KIND_LOCAL 1
#define CONMON_CLIENT_INTERFACE_CHECK_MS 1000 /* get_fds looks at the interfaces this seldom */

struct conmon_client_request {
    int32_t in_use;
    uint32_t kind;
    uint16_t seqnum;
    uint16_t opcode;
    uint16_t domain_request_id;
    conmon_client_response_fn* callback;
    uint64_t context;
};

/* What a remote-subscription entry knows. */
enum {
    CONMON_SUB_KNOWN_CHANNEL_TYPE = 0x01,
    CONMON_SUB_KNOWN_NAME = 0x02,
    CONMON_SUB_KNOWN_PORT = 0x04,
    CONMON_SUB_KNOWN_INSTANCE_ID = 0x08,
    CONMON_SUB_KNOWN_ADDRESSES = 0x10,
    CONMON_SUB_KNOWN_STATUS = 0x20
};

struct conmon_client_subscription {
    uint32_t in_use;
    uint32_t known; /* CONMON_SUB_KNOWN_* */
    uint16_t channel_type;
    char device_name[CONMON_NAME_LENGTH];
    uint16_t port;
    conmon_instance_id_t instance_id;
    uint16_t status;
    uint8_t connection_mask;
    uint8_t connection_mask2;
    uint16_t address_count;
    uint16_t address_valid_mask;
    struct {
        uint32_t address; /* network order */
        uint16_t port;    /* host order */
    } addresses[CONMON_MAX_NETWORKS];
};

typedef struct conmon_channels conmon_channels_t;
typedef struct conmon_channel conmon_channel_t;

/* The local connection. */
typedef struct conmon_client_local {
    aud_env_t* env;
    conmon_client_t* client;
    uint32_t auto_connect;
    int socket;
    conmon_client_state_t state;
    uint16_t seqnum;
    aud_utime_t next_keepalive;
    aud_utime_t next_timeout;
    aud_utime_t keepalive_interval;
    aud_utime_t timeout_interval;
    conmon_client_request_t connection_slot;
} conmon_client_local_t;

/* The ad-hoc request path: every request goes straight to the local server. */
typedef struct conmon_client_adhoc {
    aud_env_t* env;
    conmon_client_t* client;
} conmon_client_adhoc_t;

typedef enum conmon_client_domain_mode {
    CONMON_CLIENT_DOMAIN_ADHOC = 0,
    CONMON_CLIENT_DOMAIN_UNDETERMINED = 1,
    CONMON_CLIENT_DOMAIN_MANAGED = 2
} conmon_client_domain_mode_t;

struct conmon_client {
    aud_env_t* env;
    conmon_client_config_t config;
    struct sockaddr_in server_address;
    conmon_client_local_t local;
    conmon_client_adhoc_t adhoc;
    conmon_channels_t* channels;

    conmon_client_request_t* requests;
    unsigned req_capacity;
    unsigned req_count;
    unsigned req_next;

    uint16_t server_flags;
    conmon_server_version_t server_version;
    char dante_device_name[CONMON_NAME_LENGTH];
    char dns_domain_name[CONMON_DOMAIN_NAME_LENGTH];
    conmon_instance_id_t instance_id;
    conmon_networks_t networks;
    aud_interface_t interfaces[CONMON_MAX_NETWORKS];
    uint8_t interfaces_valid;
    aud_utime_t interfaces_read; /* when the interfaces were last looked up */

    conmon_client_domain_mode_t domain_mode;
    uint16_t max_body_size;
    uint8_t local_ready;
    uint8_t remote_ready;
    uint8_t tx_metering_enabled;

    conmon_client_monitoring_message_fn* monitoring_callbacks[CONMON_NUM_CHANNEL_TYPES]
                                                            [CONMON_NUM_CHANNEL_DIRECTIONS];
    conmon_client_control_message_fn* control_callbacks[CONMON_NUM_CHANNEL_DIRECTIONS];
    uint8_t global_subscriptions[CONMON_NUM_CHANNEL_TYPES];

    conmon_client_subscription_t* remote_subscriptions;  /* 96 */
    conmon_client_subscription_t* metering_subscribers;  /* 96 */
    const conmon_client_subscription_t* changed[CONMON_CLIENT_SUBSCRIPTION_TABLE_SIZE];

    void* context;
    conmon_client_connection_state_changed_fn* connection_state_changed_fn;
    conmon_client_networks_changed_fn* networks_changed_fn;
    conmon_client_dante_device_name_changed_fn* dante_device_name_changed_fn;
    conmon_client_dns_domain_name_changed_fn* dns_domain_name_changed_fn;
    conmon_client_subscriptions_changed_fn* subscriptions_changed_fn;
    conmon_client_event_fn* event_fn;
    conmon_client_sockets_changed_fn* sockets_changed_fn;

    /* while a Named Channel Message is being delivered */
    const char* named_device_name;
    const conmon_message_head_t* named_message_head;

    /* Calls into the client that may run callbacks, nested; a delete asked for from inside a
     * callback waits until the outermost of them returns. */
    unsigned call_depth;
    uint8_t delete_pending;

    uint8_t tx_buf[CONMON_LOCAL_BUFFER_SIZE];
    uint8_t rx_buf[CONMON_LOCAL_BUFFER_SIZE];
    uint8_t monitoring_buf[CONMON_MESSAGE_MAX_SIZE];
};

/* ---- conmon_client_udp: request table, message handling ------------------------------------- */

conmon_client_request_t* conmon_client_request_take(conmon_client_t* client);
void conmon_client_request_release(conmon_client_t* client, conmon_client_request_t* request);
conmon_client_request_t* conmon_client_request_find(conmon_client_t* client, uint16_t seqnum);
aud_error_t conmon_client_request_complete(conmon_client_t* client,
                                           conmon_client_request_t* request, aud_error_t result);
void conmon_client_release_all_requests(conmon_client_t* client);

/* Handles one datagram received from the server (validation included): the whole receive path
 * of the local connection after the socket read. */
void conmon_client_process_local_message(conmon_client_t* client, const uint8_t* msg, size_t len);
/* Applies the data of a Connect response to the client. */
void conmon_client_set_ipc_connect_response_data(conmon_client_t* client,
                                                 const conmon_local_connect_info_t* info);
/* Forgets what the connection taught (Disconnect, loss of the server). */
void conmon_client_reset_connection_data(conmon_client_t* client);
/* Raises the client event starting from the given bits. */
void conmon_client_raise_event(conmon_client_t* client, uint32_t flags);
/* Delivery of a ConMon message received on one of the client's own channels. */
void conmon_client_deliver_channel_message(void* user, conmon_channel_type_t channel_type,
                                           const uint8_t* message, size_t size);
/* The metering port advertised to the server: the metering channel's bound port if any. */
uint16_t conmon_client_metering_port(const conmon_client_t* client);

/* ---- conmon_client_local: the connection to the server ------------------------------------- */

void conmon_client_local_init(conmon_client_local_t* local, aud_env_t* env,
                              conmon_client_t* client);
aud_error_t conmon_client_pre_connect(conmon_client_t* client);
aud_error_t conmon_client_local_connect(conmon_client_local_t* local,
                                        conmon_client_response_fn* response_fn);
aud_error_t conmon_client_local_connect_inner(conmon_client_local_t* local,
                                              conmon_client_response_fn* response_fn,
                                              int notify);
aud_error_t conmon_client_local_auto_connect(conmon_client_local_t* local);
aud_error_t conmon_client_local_disconnect(conmon_client_local_t* local);
void conmon_client_local_disconnect_inner(conmon_client_local_t* local, int send_disconnect,
                                          aud_error_t error, int notify);
/* Sends the message in the outgoing buffer (its size field's bytes): gives it a seqnum if it has
 * none; tracked sends push the keepalive back. */
aud_error_t conmon_client_local_send(conmon_client_local_t* local, int tracked);
/* Sends the request in the outgoing buffer through the request table (or untracked). */
aud_error_t conmon_client_local_send_request(conmon_client_local_t* local,
                                             conmon_client_response_fn* response_fn,
                                             conmon_client_request_id_t* out_request_id);
/* Sends the request in the outgoing buffer through the connection slot. */
aud_error_t conmon_client_local_send_via_slot(conmon_client_local_t* local,
                                              conmon_client_response_fn* response_fn);
aud_error_t conmon_client_process_sockets_inner(conmon_client_t* client);
void conmon_client_local_on_connect_response(conmon_client_local_t* local,
                                             conmon_client_request_t* request, const uint8_t* msg,
                                             size_t len, int* out_consumed);
void conmon_client_local_update_connection_timeout(conmon_client_local_t* local);
void conmon_client_local_update_keepalive_send_time(conmon_client_local_t* local);
void conmon_client_local_to_state_inner(conmon_client_local_t* local,
                                        conmon_client_state_t state, int notify,
                                        const char* caller, const char* reason);

/* ---- conmon_client_adhoc: building and sending each request -------------------------------- */

void conmon_client_adhoc_init(conmon_client_adhoc_t* adhoc, aud_env_t* env,
                              conmon_client_t* client);
aud_error_t conmon_client_adhoc_register_control_messages(
    conmon_client_adhoc_t* adhoc, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, int registering);
aud_error_t conmon_client_adhoc_register_monitoring_messages(
    conmon_client_adhoc_t* adhoc, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, uint16_t channel_type, uint16_t direction,
    uint16_t port, int registering);
aud_error_t conmon_client_adhoc_subscribe(conmon_client_adhoc_t* adhoc,
                                          conmon_client_response_fn* response_fn,
                                          conmon_client_request_id_t* out_request_id,
                                          uint16_t opcode, uint16_t channel_type, uint16_t port,
                                          const char* device_name);
aud_error_t conmon_client_adhoc_send_control_message(
    conmon_client_adhoc_t* adhoc, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, const char* target_name, uint16_t message_class,
    const conmon_vendor_id_t* vendor_id, const uint8_t* body, uint16_t body_size,
    const aud_utime_t* timeout);
aud_error_t conmon_client_adhoc_send_monitoring_message(
    conmon_client_adhoc_t* adhoc, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, uint16_t channel_type, uint16_t message_class,
    const conmon_vendor_id_t* vendor_id, const uint8_t* body, uint16_t body_size);
aud_error_t conmon_client_adhoc_send_monitoring_message_to_ddm(
    conmon_client_adhoc_t* adhoc, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, uint16_t channel_type, uint16_t message_class,
    const conmon_vendor_id_t* vendor_id, const uint8_t* body, uint16_t body_size);
aud_error_t conmon_client_adhoc_send_noop(conmon_client_adhoc_t* adhoc,
                                          conmon_client_response_fn* response_fn,
                                          conmon_client_request_id_t* out_request_id);
/* Header-only requests (Enable/Disable Tx Metering, CLEAR_REMOTE). */
aud_error_t conmon_client_adhoc_send_empty(conmon_client_adhoc_t* adhoc, const char* caller,
                                           conmon_client_response_fn* response_fn,
                                           conmon_client_request_id_t* out_request_id,
                                           uint16_t opcode);

/* ---- conmon_channel: the client's own channels ------------------------------------------------ */

typedef void conmon_channel_deliver_fn(void* user, conmon_channel_type_t channel_type,
                                       const uint8_t* message, size_t size);

/* Creates the channel set with the channels the configuration enables (mask 0xA2). */
aud_error_t conmon_channels_new(aud_env_t* env, const conmon_client_config_t* config,
                                const conmon_networks_t* networks,
                                const aud_interface_t* interfaces,
                                conmon_client_subscription_t* metering_subscribers,
                                conmon_client_subscription_t* remote_subscriptions,
                                conmon_channel_deliver_fn* deliver, void* user,
                                conmon_channels_t** out_channels);
void conmon_channels_delete(conmon_channels_t* channels);
void conmon_channels_set_instance_id(conmon_channels_t* channels, const conmon_instance_id_t* id);
void conmon_channels_set_adhoc(conmon_channels_t* channels, int adhoc);
/* Opens the tx multicast sockets (after a Connect response). */
aud_error_t conmon_channels_initialise(conmon_channels_t* channels);
/* Follows the network list: tx multicast interfaces, unicast addresses, memberships. */
aud_error_t conmon_channels_update(conmon_channels_t* channels);
/* Closes the tx multicast sockets (disconnect). */
void conmon_channels_reset(conmon_channels_t* channels);
aud_error_t conmon_channels_process(conmon_channels_t* channels);
/* The receive path of one datagram that arrived on the channel of channel_type (its socket read
 * aside): from may be null (no sender known), to and ifindex as IP_PKTINFO gives them. */
aud_error_t conmon_channels_process_datagram(conmon_channels_t* channels, uint16_t channel_type,
                                             const uint8_t* data, size_t len,
                                             const struct sockaddr_in* from, uint32_t to,
                                             uint32_t ifindex);
/* RANGE (and read_fds untouched) when a socket does not fit in an fd_set. */
aud_error_t conmon_channels_get_fds(const conmon_channels_t* channels, fd_set* read_fds,
                                    int* max_fd);
/* The channel of a type, or null when the client has none. */
conmon_channel_t* conmon_channels_get_channel(conmon_channels_t* channels, uint16_t channel_type);
uint16_t conmon_channel_get_unicast_port(const conmon_channel_t* channel);
/* Gives the message (head completed but for its seqnum) the channel's next seqnum and sends it. */
aud_error_t conmon_channel_send_message(conmon_channel_t* channel, uint8_t* message, size_t size);

#ifdef __cplusplus
}
#endif

#endif
