/*
 * The local ConMon protocol: the request/response/event datagrams between a ConMon client and
 * the ConMon server on the same computer (UDP 127.0.0.1:8900). Used from both ends: the client
 * (conmon_client_*) and the simulated server.
 *
 * Wire rules: a 10-byte header (vers, size, seqnum, opcode, status), all multi-byte fields
 * little-endian except IPv4 addresses (network order) and embedded ConMon messages (their own
 * big-endian head). Layouts change with the message's vers at 0x1100, 0x1200, 0x1300 and 0x1400;
 * writers take the vers to write, readers read by the vers in the message they are given.
 *
 * Usage:
 *   - Writers: conmon_local_write_<message>(buf, capacity, vers, seqnum, ..., &size) build one
 *     whole datagram at buf (header included; bytes without meaning are zeroed) and give its
 *     size. They return NOBUFS if capacity is too small, INVALIDPARAMETER for bad arguments,
 *     TRUNCATED for a ConMon body above 1448 bytes. Requests are written with status Request;
 *     responses and events take the status to write (CONMON_LOCAL_STATUS_RESPONSE / _EVENT or an
 *     error status). conmon_local_set_seqnum / _set_status patch a written header.
 *   - Validation: conmon_local_validate(msg, len) runs the full receive-side checks and returns
 *     CONMON_LOCAL_VALID (0) or the error status to report ("Invalid size", ...). Run it before any
 *     reader; readers assume a validated message of the given length (they still never read past
 *     len).
 *   - Readers: conmon_local_read_header, then conmon_local_read_<message>(msg, len, &out).
 *     Pointers handed out (names, ConMon heads, bodies) point into msg.
 *   - Names: conmon_local_status_name, conmon_local_opcode_name, and
 *     conmon_local_status_to_error (status -> result code used to complete a request).
 *
 * A server typically: conmon_local_validate() each datagram (answer an error status with
 * conmon_local_write_response otherwise), read the header, switch on the opcode, read the
 * request body with the matching reader, answer with conmon_local_write_response /
 * _write_connect_response / _write_subscription_list using the request's vers and seqnum, and
 * push events with _write_networks_changed, _write_device_name_changed,
 * _write_domain_name_changed, _write_channel_message, _write_named_channel_message,
 * _write_subscription_list (opcode SUBSCRIPTIONS_CHANGED, status EVENT).
 */
#ifndef CONMON_CONMON_LOCAL_PROTOCOL_H
#define CONMON_CONMON_LOCAL_PROTOCOL_H

#include "conmon/conmon_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONMON_LOCAL_DEFAULT_PORT 8900
#define CONMON_LOCAL_DEFAULT_HOST "127.0.0.1"
#define CONMON_LOCAL_HEADER_SIZE 10
#define CONMON_LOCAL_BUFFER_SIZE 6940 /* largest local datagram either side handles */

/* Protocol versions: the top four bits are always 0001. */
#define CONMON_LOCAL_VERSION_CURRENT 0x1503
#define CONMON_LOCAL_VERSION_PORTS 0x1100       /* port fields, 72-byte subscription records */
#define CONMON_LOCAL_VERSION_NETWORKS 0x1200    /* new Connect response and network records */
#define CONMON_LOCAL_VERSION_CONN_MASKS 0x1300  /* connection masks in subscription records */
#define CONMON_LOCAL_VERSION_KEEPALIVE 0x1400   /* keepalive in Connect, server version */

/* Opcodes. */
enum {
    CONMON_LOCAL_OPCODE_NULL = 0x0000, /* NOOP and keepalive */
    CONMON_LOCAL_OPCODE_CONNECT = 0x0100,
    CONMON_LOCAL_OPCODE_DISCONNECT = 0x0101,
    CONMON_LOCAL_OPCODE_SET_DANTE_DEVICE_NAME = 0x0200,
    CONMON_LOCAL_OPCODE_SET_REMOTE_CONTROL_ALLOWED = 0x0210,
    CONMON_LOCAL_OPCODE_REGISTER = 0x0300,
    CONMON_LOCAL_OPCODE_DEREGISTER = 0x0301,
    CONMON_LOCAL_OPCODE_SUBSCRIBE = 0x0310,
    CONMON_LOCAL_OPCODE_UNSUBSCRIBE = 0x0311,
    CONMON_LOCAL_OPCODE_ENABLE_TX_METERING = 0x0320,
    CONMON_LOCAL_OPCODE_DISABLE_TX_METERING = 0x0321,
    CONMON_LOCAL_OPCODE_CLEAR_REMOTE = 0x0330,
    CONMON_LOCAL_OPCODE_SEND_MESSAGE = 0x0400,
    CONMON_LOCAL_OPCODE_SEND_MESSAGE_TO_DDM = 0x0401,
    CONMON_LOCAL_OPCODE_NETWORKS_CHANGED = 0x0500,
    CONMON_LOCAL_OPCODE_DANTE_DEVICE_NAME_CHANGED = 0x0501,
    CONMON_LOCAL_OPCODE_DNS_DOMAIN_NAME_CHANGED = 0x0502,
    CONMON_LOCAL_OPCODE_CHANNEL_MESSAGE = 0x0510,
    CONMON_LOCAL_OPCODE_NAMED_CHANNEL_MESSAGE = 0x0511,
    CONMON_LOCAL_OPCODE_LEGACY_METERING_ADDRESSES = 0x0520,
    CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED = 0x0521
};

/* Status: low 12 bits the kind or error; high 4 bits flags. */
enum {
    CONMON_LOCAL_STATUS_REQUEST = 0,
    CONMON_LOCAL_STATUS_RESPONSE = 1,
    CONMON_LOCAL_STATUS_EVENT = 2,
    CONMON_LOCAL_STATUS_INVALID_VERSION = 3,
    CONMON_LOCAL_STATUS_INVALID_SIZE = 4,
    CONMON_LOCAL_STATUS_INVALID_OPCODE = 5,
    CONMON_LOCAL_STATUS_INVALID_STATUS = 6,
    CONMON_LOCAL_STATUS_INVALID_DATA = 7,
    CONMON_LOCAL_STATUS_INTERNAL_ERROR = 8,
    CONMON_LOCAL_STATUS_NOT_SUPPORTED = 9,
    CONMON_LOCAL_STATUS_TIMEOUT = 10,
    CONMON_LOCAL_STATUS_INVALID_STATE = 11,
    CONMON_LOCAL_STATUS_NO_BUFFERS = 12,
    CONMON_LOCAL_STATUS_NOT_FOUND = 13
};
#define CONMON_LOCAL_STATUS_MASK 0x0FFF
#define CONMON_LOCAL_STATUS_FLAGS_MASK 0xF000
#define CONMON_LOCAL_FLAG_NO_RESPONSE 0xF000 /* on a request: no response wanted */
#define CONMON_LOCAL_VALID 0                 /* conmon_local_validate: message is valid */

/* server_flags bits of the Connect response. */
#define CONMON_LOCAL_SERVER_FLAG_NO_RESPONSE 0x0001 /* the server honours the 0xF000 flag */

/* Keepalive value a client announces in Connect when it keeps itself alive. */
#define CONMON_LOCAL_KEEPALIVE_AUTO 10

/* Fixed sizes and offsets. */
#define CONMON_LOCAL_NETWORK_RECORD_SIZE 36        /* vers >= 0x1200 */
#define CONMON_LOCAL_NETWORK_RECORD_SIZE_OLD 88    /* vers < 0x1200 */
#define CONMON_LOCAL_CONNECT_RESPONSE_RECORDS 324  /* first network record, vers >= 0x1200 */
#define CONMON_LOCAL_CONNECT_RESPONSE_RECORDS_OLD 56
#define CONMON_LOCAL_SUBSCRIPTION_RECORD_SIZE 72     /* vers >= 0x1100 */
#define CONMON_LOCAL_SUBSCRIPTION_RECORD_SIZE_OLD 48 /* vers < 0x1100 */
#define CONMON_LOCAL_CHANNEL_MESSAGE_OFFSET 16       /* ConMon message in a Channel Message */
#define CONMON_LOCAL_NAMED_CHANNEL_MESSAGE_OFFSET 48 /* ... in a Named Channel Message */
#define CONMON_LOCAL_SEND_CONTROL_OFFSET 52          /* ... in a CONTROL Send Message */
#define CONMON_LOCAL_SEND_MONITORING_OFFSET 12       /* ... in another Send Message */
#define CONMON_LOCAL_SEND_DDM_OFFSET 16              /* ... in a Send Message to the DDM */

/* Subscription status values. */
enum {
    CONMON_SUBSCRIPTION_STATUS_NONE = 0,
    CONMON_SUBSCRIPTION_STATUS_PREPARING = 1,
    CONMON_SUBSCRIPTION_STATUS_RESOLVED = 2,
    CONMON_SUBSCRIPTION_STATUS_UNRESOLVED = 0x10,
    CONMON_SUBSCRIPTION_STATUS_UNICAST = 0x11,
    CONMON_SUBSCRIPTION_STATUS_MULTICAST = 0x12,
    CONMON_SUBSCRIPTION_STATUS_DOMAIN = 0x13,
    CONMON_SUBSCRIPTION_STATUS_COMMS_ERROR = 0x101,
    CONMON_SUBSCRIPTION_STATUS_NO_CONNECTION = 0x102,
    CONMON_SUBSCRIPTION_STATUS_INVALID_REPLY = 0x103,
    CONMON_SUBSCRIPTION_STATUS_POLICY = 0x104,
    CONMON_SUBSCRIPTION_STATUS_TX_NO_CHANNEL = 0x110
};
/* "none", "preparing", ...; "unknown" otherwise. */
const char* conmon_subscription_status_name(uint16_t status);

/* Subscription record flags. */
#define CONMON_SUBSCRIPTION_FLAG_INSTANCE_ID 0x0001
#define CONMON_SUBSCRIPTION_FLAG_ADDRESSES 0x0002

/* One subscription record of a subscription list (72 bytes, or 48 before 0x1100). */
typedef struct conmon_subscription_record {
    uint16_t flags;
    uint16_t channel_type;
    char device_name[CONMON_NAME_LENGTH];
    conmon_instance_id_t instance_id; /* meaningful with FLAG_INSTANCE_ID */
    uint16_t status;
    uint16_t port;                    /* vers >= 0x1100 */
    uint8_t connection_mask;          /* vers >= 0x1300 */
    uint8_t connection_mask2;         /* vers >= 0x1300 */
    /* with FLAG_ADDRESSES, vers >= 0x1100 */
    uint16_t address_count;
    uint16_t address_valid_mask;      /* bit i: addresses[i] valid */
    struct {
        uint32_t address;             /* network order */
        uint16_t port;                /* host order (little-endian on the wire) */
    } addresses[CONMON_MAX_NETWORKS];
} conmon_subscription_record_t;

/* The 10-byte header, in host order. */
typedef struct conmon_local_header {
    uint16_t vers;
    uint16_t size;
    uint16_t seqnum;
    uint16_t opcode;
    uint16_t status; /* flags included */
} conmon_local_header_t;

/* "Request", "Response", "Event", "Invalid version", ..., "Not Found"; "Unknown" otherwise. */
const char* conmon_local_status_name(uint16_t status);
/* "NULL", "Connect", ...; null for an opcode not in the name table (0x0330, 0x0401, others). */
const char* conmon_local_opcode_name(uint16_t opcode);
/* Request/Response/Event -> SUCCESS, errors -> VERSION, INVALIDDATA, ... (flags ignored). */
aud_error_t conmon_local_status_to_error(uint16_t status);
/* Result code -> error status a server answers with (the reverse of the above, where one exists;
 * INTERNAL_ERROR otherwise). */
uint16_t conmon_local_error_to_status(aud_error_t error);

/* Little-endian field access on raw bytes. */
uint16_t conmon_local_get_u16(const uint8_t* p);
uint32_t conmon_local_get_u32(const uint8_t* p);
void conmon_local_put_u16(uint8_t* p, uint16_t v);
void conmon_local_put_u32(uint8_t* p, uint32_t v);

/* Header. read: INVALIDPARAMETER for a null pointer, INVALIDDATA when len < 10. */
aud_error_t conmon_local_read_header(const uint8_t* msg, size_t len, conmon_local_header_t* out);
void conmon_local_write_header(uint8_t* buf, const conmon_local_header_t* header);
void conmon_local_set_seqnum(uint8_t* msg, uint16_t seqnum);
void conmon_local_set_status(uint8_t* msg, uint16_t status);

/* Full receive-side validation; CONMON_LOCAL_VALID or the error status to report. */
uint16_t conmon_local_validate(const uint8_t* msg, size_t len);

/* ---- Requests (client -> server) -------------------------------------------------------- */

/* Header-only message of any opcode and status (NOOP, Disconnect, Enable/Disable Tx Metering,
 * CLEAR_REMOTE requests, and header-only responses). Size 10. */
aud_error_t conmon_local_write_empty(uint8_t* buf, size_t capacity, uint16_t vers,
                                     uint16_t seqnum, uint16_t opcode, uint16_t status,
                                     uint16_t* out_size);

/* Connect request: name (at most 31 characters kept) at 10; vers >= 0x1400: keepalive u16 at 42,
 * size 44; older: size 11 + name length. */
aud_error_t conmon_local_write_connect_request(uint8_t* buf, size_t capacity, uint16_t vers,
                                               uint16_t seqnum, const char* name,
                                               uint16_t keepalive, uint16_t* out_size);

typedef struct conmon_local_connect_request {
    const char* name;   /* points into the message; NUL-terminated (validated) */
    uint16_t keepalive; /* 0 when vers < 0x1400 */
} conmon_local_connect_request_t;
aud_error_t conmon_local_read_connect_request(const uint8_t* msg, size_t len,
                                              conmon_local_connect_request_t* out);

/* Set Dante Device Name request (status Request) or its response (pass the status): name char[32]
 * at 10, size 42. */
aud_error_t conmon_local_write_device_name_message(uint8_t* buf, size_t capacity, uint16_t vers,
                                                   uint16_t seqnum, uint16_t opcode,
                                                   uint16_t status, const char* name,
                                                   uint16_t* out_size);

/* SET_REMOTE_CONTROL_ALLOWED request: u16 at 10, size 12. */
aud_error_t conmon_local_write_remote_control_allowed(uint8_t* buf, size_t capacity,
                                                      uint16_t vers, uint16_t seqnum,
                                                      uint16_t allowed, uint16_t* out_size);

/* Register / Deregister (opcode): type at 10, direction at 12, vers >= 0x1100: port at 14,
 * size 16; else size 14. */
aud_error_t conmon_local_write_registration(uint8_t* buf, size_t capacity, uint16_t vers,
                                            uint16_t seqnum, uint16_t opcode,
                                            uint16_t channel_type, uint16_t direction,
                                            uint16_t port, uint16_t* out_size);

typedef struct conmon_local_registration {
    uint16_t channel_type;
    uint16_t direction;
    uint16_t port; /* 0 when vers < 0x1100 */
} conmon_local_registration_t;
aud_error_t conmon_local_read_registration(const uint8_t* msg, size_t len,
                                           conmon_local_registration_t* out);

/* Subscribe / Unsubscribe (opcode): type at 10; vers >= 0x1100: port at 12, name at 14, size
 * 25 + name length; else name at 12, size 23 + name length. Empty name = global. Name cut to 31. */
aud_error_t conmon_local_write_subscription(uint8_t* buf, size_t capacity, uint16_t vers,
                                            uint16_t seqnum, uint16_t opcode,
                                            uint16_t channel_type, uint16_t port,
                                            const char* device_name, uint16_t* out_size);

typedef struct conmon_local_subscription {
    uint16_t channel_type;
    uint16_t port;           /* 0 when vers < 0x1100 */
    const char* device_name; /* points into the message; "" for a global subscription */
} conmon_local_subscription_t;
aud_error_t conmon_local_read_subscription(const uint8_t* msg, size_t len,
                                           conmon_local_subscription_t* out);

/* Send Message. CONTROL: timeout s/us at 12/16, target name char[32] at 20, ConMon message at 52,
 * size 76 + body. Other types: ConMon message at 12, size 36 + body. The embedded head gets the
 * given class, vendor and body size; seqnum, process and source are zero. */
aud_error_t conmon_local_write_send_message(uint8_t* buf, size_t capacity, uint16_t vers,
                                            uint16_t seqnum, uint16_t channel_type,
                                            uint32_t timeout_seconds,
                                            uint32_t timeout_microseconds,
                                            const char* target_name, uint16_t message_class,
                                            const conmon_vendor_id_t* vendor, const void* body,
                                            uint16_t body_size, uint16_t* out_size);

/* Send Message to the domain manager (0x0401): type at 10, u16 0, u8 0, u8 1, ConMon message at
 * 16, size 40 + body. */
aud_error_t conmon_local_write_send_message_to_ddm(uint8_t* buf, size_t capacity, uint16_t vers,
                                                   uint16_t seqnum, uint16_t channel_type,
                                                   uint16_t message_class,
                                                   const conmon_vendor_id_t* vendor,
                                                   const void* body, uint16_t body_size,
                                                   uint16_t* out_size);

typedef struct conmon_local_send_message {
    uint16_t channel_type;
    uint32_t timeout_seconds;      /* CONTROL only */
    uint32_t timeout_microseconds; /* CONTROL only */
    const char* target_name;       /* CONTROL only, else ""; points into the message */
    const conmon_message_head_t* head; /* points into the message */
    const uint8_t* message;        /* head and body, as raw bytes */
    uint16_t message_size;         /* head size field */
    const uint8_t* body;
    uint16_t body_size;
} conmon_local_send_message_t;
/* Reads a Send Message (0x0400) or Send Message to DDM (0x0401) request. */
aud_error_t conmon_local_read_send_message(const uint8_t* msg, size_t len,
                                           conmon_local_send_message_t* out);

/* ---- Responses and events (server -> client) -------------------------------------------- */

/* Header-only response: conmon_local_write_empty(buf, cap, vers, seqnum, opcode, status, &size). */
aud_error_t conmon_local_write_response(uint8_t* buf, size_t capacity, uint16_t vers,
                                        uint16_t seqnum, uint16_t opcode, uint16_t status,
                                        uint16_t* out_size);

/* Connect response data. */
typedef struct conmon_local_connect_info {
    uint16_t server_flags;
    char dante_device_name[CONMON_NAME_LENGTH];
    char dns_domain_name[CONMON_DOMAIN_NAME_LENGTH];
    conmon_instance_id_t instance_id;
    conmon_server_version_t server_version; /* vers >= 0x1400, else read as 0 */
    conmon_networks_t networks;             /* at most two records kept */
    uint16_t wire_network_count;            /* read: the record count in the message */
} conmon_local_connect_info_t;

/* Layout chosen by vers: >= 0x1200 the 324-byte head and 36-byte records (server version from
 * 0x1400), older the 56-byte head with 88-byte records. */
aud_error_t conmon_local_write_connect_response(uint8_t* buf, size_t capacity, uint16_t vers,
                                                uint16_t seqnum,
                                                const conmon_local_connect_info_t* info,
                                                uint16_t* out_size);
aud_error_t conmon_local_read_connect_response(const uint8_t* msg, size_t len,
                                               conmon_local_connect_info_t* out);

/* Networks Changed event (status Event). */
aud_error_t conmon_local_write_networks_changed(uint8_t* buf, size_t capacity, uint16_t vers,
                                                uint16_t seqnum,
                                                const conmon_networks_t* networks,
                                                uint16_t* out_size);
/* At most CONMON_MAX_NETWORKS records are kept; out_wire_count (may be null) gets the count. */
aud_error_t conmon_local_read_networks_changed(const uint8_t* msg, size_t len,
                                               conmon_networks_t* out, uint16_t* out_wire_count);

/* Dante Device Name Changed event: name char[32] at 10, size 42. */
aud_error_t conmon_local_write_device_name_changed(uint8_t* buf, size_t capacity, uint16_t vers,
                                                   uint16_t seqnum, const char* name,
                                                   uint16_t* out_size);
/* DNS_DOMAIN_NAME_CHANGED event: name char[256] at 10, size 266. */
aud_error_t conmon_local_write_domain_name_changed(uint8_t* buf, size_t capacity, uint16_t vers,
                                                   uint16_t seqnum, const char* name,
                                                   uint16_t* out_size);
/* Reads the name at 10 of a Set Dante Device Name response, a Dante Device Name Changed event
 * (max_length 32) or a DNS_DOMAIN_NAME_CHANGED event (256) into out, cut to max_length - 1. */
aud_error_t conmon_local_read_name(const uint8_t* msg, size_t len, char* out, size_t max_length);

/* Channel Message event: type at 10, direction at 12, u8 0 at 14, flags at 15, ConMon message
 * (head and body, given raw: message_size bytes, head size field must match) at 16. */
aud_error_t conmon_local_write_channel_message(uint8_t* buf, size_t capacity, uint16_t vers,
                                               uint16_t seqnum, uint16_t channel_type,
                                               uint16_t direction, uint8_t flags,
                                               const uint8_t* message, size_t message_size,
                                               uint16_t* out_size);
/* Named Channel Message event: type at 10, direction at 12, name char[32] at 16 (empty allowed),
 * ConMon message at 48. */
aud_error_t conmon_local_write_named_channel_message(uint8_t* buf, size_t capacity,
                                                     uint16_t vers, uint16_t seqnum,
                                                     uint16_t channel_type, uint16_t direction,
                                                     const char* device_name,
                                                     const uint8_t* message, size_t message_size,
                                                     uint16_t* out_size);

typedef struct conmon_local_channel_message {
    uint16_t channel_type;
    uint16_t direction;
    uint8_t flags;                     /* Channel Message only */
    const char* device_name;           /* Named Channel Message: null when empty */
    const conmon_message_head_t* head; /* points into the message */
    const uint8_t* body;
    uint16_t body_size;
} conmon_local_channel_message_t;
/* Reads a Channel Message (0x0510) or Named Channel Message (0x0511) event. */
aud_error_t conmon_local_read_channel_message(const uint8_t* msg, size_t len,
                                              conmon_local_channel_message_t* out);

/* Subscription list: a Subscribe response (opcode SUBSCRIBE, status Response) or a Subscriptions
 * Changed event (opcode SUBSCRIPTIONS_CHANGED, status Event). vers >= 0x1100: count at 10,
 * direction at 12, 72-byte records from 16; older: count at 10, 48-byte records from 12 (rx). */
aud_error_t conmon_local_write_subscription_list(uint8_t* buf, size_t capacity, uint16_t vers,
                                                 uint16_t seqnum, uint16_t opcode,
                                                 uint16_t status, uint16_t direction,
                                                 const conmon_subscription_record_t* records,
                                                 uint16_t count, uint16_t* out_size);

typedef struct conmon_local_subscription_list {
    uint16_t count;
    uint16_t direction;   /* rx before 0x1100 */
    uint16_t vers;
    uint16_t record_size; /* 72 or 48 */
    uint16_t first_record;
} conmon_local_subscription_list_t;
aud_error_t conmon_local_read_subscription_list(const uint8_t* msg, size_t len,
                                                conmon_local_subscription_list_t* out);
/* Record index (below list->count) of a list read with the call above. A 48-byte record never
 * has FLAG_ADDRESSES in out->flags: that layout carries no addresses. */
aud_error_t conmon_local_read_subscription_record(const uint8_t* msg, size_t len,
                                                  const conmon_local_subscription_list_t* list,
                                                  uint16_t index,
                                                  conmon_subscription_record_t* out);

#ifdef __cplusplus
}
#endif

#endif
