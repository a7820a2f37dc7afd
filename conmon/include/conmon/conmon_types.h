/*
 * ConMon value types shared by the client, the local protocol codec and the simulated server:
 * channel types, directions, ids, the ConMon message head and network records.
 */
#ifndef CONMON_CONMON_TYPES_H
#define CONMON_CONMON_TYPES_H

#include "dante/aud_result.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Channel types (u16 on the wire). */
typedef enum conmon_channel_type {
    CONMON_CHANNEL_TYPE_CONTROL = 0,
    CONMON_CHANNEL_TYPE_METERING = 1,
    CONMON_CHANNEL_TYPE_STATUS = 2,
    CONMON_CHANNEL_TYPE_BROADCAST = 3,
    CONMON_CHANNEL_TYPE_LOCAL = 4,
    CONMON_CHANNEL_TYPE_SERIAL = 5,
    CONMON_CHANNEL_TYPE_KEEPALIVE = 6,
    CONMON_CHANNEL_TYPE_VENDOR_BROADCAST = 7,
    CONMON_CHANNEL_TYPE_MONITORING = 8
} conmon_channel_type_t;

#define CONMON_NUM_CHANNEL_TYPES 9

/* Direction (u16 on the wire): tx = sent by the local device itself, rx = from other devices. */
typedef enum conmon_channel_direction {
    CONMON_CHANNEL_DIRECTION_TX = 0,
    CONMON_CHANNEL_DIRECTION_RX = 1
} conmon_channel_direction_t;

#define CONMON_NUM_CHANNEL_DIRECTIONS 2

/* "control", "metering", ... ; "unknown" outside 0..8. */
const char* conmon_channel_type_name(uint16_t channel_type);
/* "tx" / "rx"; "unknown" otherwise. */
const char* conmon_channel_direction_name(uint16_t direction);

#define CONMON_DEVICE_ID_LENGTH 8
#define CONMON_VENDOR_ID_LENGTH 8
#define CONMON_NAME_LENGTH 32          /* device and client names, NUL included */
#define CONMON_DOMAIN_NAME_LENGTH 256  /* DNS domain name, NUL included */

typedef struct conmon_device_id {
    uint8_t data[CONMON_DEVICE_ID_LENGTH];
} conmon_device_id_t;

/* 10 bytes: device id and process id (host order in memory, little-endian on the local wire). */
typedef struct conmon_instance_id {
    conmon_device_id_t device_id;
    uint16_t process_id;
} conmon_instance_id_t;

/* 8 bytes, no terminator. */
typedef struct conmon_vendor_id {
    uint8_t data[CONMON_VENDOR_ID_LENGTH];
} conmon_vendor_id_t;

/* The platform vendor's own id; its message bodies must be at least 8 bytes long. */
#define CONMON_VENDOR_ID_TARVENOR "Tarvenor"
#define CONMON_VENDOR_MIN_BODY_SIZE 8

/*
 * The ConMon message head, 24 bytes, every multi-byte field big-endian (as on the wire).
 * A received head is handed out in place, so read it with the accessors below.
 */
typedef struct conmon_message_head {
    uint16_t message_class; /* big-endian */
    uint16_t size;          /* big-endian: head plus body */
    uint16_t seqnum;        /* big-endian */
    uint16_t process;       /* big-endian: process id of the source instance */
    conmon_device_id_t source;
    conmon_vendor_id_t vendor;
} conmon_message_head_t;

#define CONMON_MESSAGE_HEAD_SIZE 24
#define CONMON_MESSAGE_MAX_BODY_SIZE 1448
#define CONMON_MESSAGE_MAX_BODY_SIZE_MANAGED 1320
#define CONMON_MESSAGE_MAX_SIZE (CONMON_MESSAGE_HEAD_SIZE + CONMON_MESSAGE_MAX_BODY_SIZE)

uint16_t conmon_message_head_get_message_class(const conmon_message_head_t* head);
uint16_t conmon_message_head_get_size(const conmon_message_head_t* head);
/* size - 24, or 0 when size is below 24. */
uint16_t conmon_message_head_get_body_size(const conmon_message_head_t* head);
uint16_t conmon_message_head_get_seqnum(const conmon_message_head_t* head);
uint16_t conmon_message_head_get_process(const conmon_message_head_t* head);
/* (source, process) as an instance id in host order. */
void conmon_message_head_get_instance_id(const conmon_message_head_t* head,
                                         conmon_instance_id_t* out_id);

/*
 * Writes a 24-byte head at out (big-endian). source may be null (zeros); vendor may be null
 * (zeros).
 */
void conmon_message_head_write(uint8_t* out, uint16_t message_class, uint16_t body_size,
                               uint16_t seqnum, const conmon_instance_id_t* source,
                               const conmon_vendor_id_t* vendor);

/*
 * Builds a whole ConMon message (head and body) in out. TRUNCATED for a body above 1448
 * bytes, NOBUFS when capacity is too small.
 */
aud_error_t conmon_message_write(uint8_t* out, size_t capacity, uint16_t message_class,
                                 uint16_t seqnum, const conmon_instance_id_t* source,
                                 const conmon_vendor_id_t* vendor, const void* body,
                                 uint16_t body_size, size_t* out_size);

/* 1 when both ids are equal over all 10 bytes. */
int conmon_instance_id_equal(const conmon_instance_id_t* a, const conmon_instance_id_t* b);

/* One network interface as the server reports it. */
typedef struct conmon_network {
    uint32_t interface_index;
    uint32_t reserved;   /* kept, not interpreted */
    uint16_t link_flags; /* non-zero = link up */
    uint8_t mac[6];
    uint32_t link_speed;
    uint32_t address;    /* IPv4, network byte order */
    uint32_t netmask;    /* network byte order */
    uint32_t gateway;    /* network byte order */
    uint32_t dns_server; /* network byte order */
} conmon_network_t;

#define CONMON_MAX_NETWORKS 2

typedef struct conmon_networks {
    uint16_t num_networks; /* at most CONMON_MAX_NETWORKS */
    conmon_network_t networks[CONMON_MAX_NETWORKS];
} conmon_networks_t;

typedef struct conmon_server_version {
    uint8_t major;
    uint8_t minor;
    uint16_t revision;
    uint32_t build;
} conmon_server_version_t;

#ifdef __cplusplus
}
#endif

#endif
