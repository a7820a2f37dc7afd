/* Byte layouts of the ConMon message head and of the local protocol, shared by client and server. */
#include "conmon/conmon_local_protocol.h"

#include <string.h>

/* ---- ConMon message head (big-endian) ------------------------------------------------------ */

static uint16_t get_be16(const void* p)
{
    /* Reads two bytes as a big-endian value, so the bytes 0x01 0x02 give 0x0102; the message head
       fields all use this order, unlike the little-endian local protocol fields. */
    const uint8_t* b = p;
    return (uint16_t)((b[0] << 8) | b[1]);
}

/* Writes the high byte first, the reverse of conmon_local_put_u16; the message head and the
   embedded-head size checks in the validator both rely on this order. */
static void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

/* Indexed directly by channel type number, so position in this list is the type code: type 0 is
   "control" and type 8 is "monitoring". */
static const char* const k_channel_type_names[CONMON_NUM_CHANNEL_TYPES] = {
    "control", "metering", "status", "broadcast", "local",
    "serial", "keepalive", "vendor_broadcast", "monitoring"};

/* Any type at or past CONMON_NUM_CHANNEL_TYPES gets "unknown" instead of reading past the table. */
const char* conmon_channel_type_name(uint16_t channel_type)
{
    return channel_type < CONMON_NUM_CHANNEL_TYPES ? k_channel_type_names[channel_type]
                                                   : "unknown";
}

/* Only the two defined direction codes have names; every other value, including out-of-range ones
   from the wire, maps to "unknown". */
const char* conmon_channel_direction_name(uint16_t direction)
{
    switch (direction) {
    case CONMON_CHANNEL_DIRECTION_TX: return "tx";
    case CONMON_CHANNEL_DIRECTION_RX: return "rx";
    default: return "unknown";
    }
}

/* The head is read through byte offsets rather than struct fields, so the result does not depend
   on the struct's padding or host byte order; the class is the first big-endian 16-bit word. */
uint16_t conmon_message_head_get_message_class(const conmon_message_head_t* head)
{
    return get_be16((const uint8_t*)head + 0);
}

/* The size at byte 2 counts the whole message, head included, not just the body. */
uint16_t conmon_message_head_get_size(const conmon_message_head_t* head)
{
    return get_be16((const uint8_t*)head + 2);
}

uint16_t conmon_message_head_get_body_size(const conmon_message_head_t* head)
{
    uint16_t size = conmon_message_head_get_size(head);
    /* A size smaller than the head yields 0 instead of wrapping around; for example a size field
       of 3 gives a body size of 0, not 65535 minus something. */
    return size > CONMON_MESSAGE_HEAD_SIZE ? (uint16_t)(size - CONMON_MESSAGE_HEAD_SIZE) : 0;
}

uint16_t conmon_message_head_get_seqnum(const conmon_message_head_t* head)
{
    /* Sequence number is the big-endian word at byte 4. */
    return get_be16((const uint8_t*)head + 4);
}

uint16_t conmon_message_head_get_process(const conmon_message_head_t* head)
{
    /* The process id is the big-endian word at byte 6, which is also the process half of the
       instance id. */
    return get_be16((const uint8_t*)head + 6);
}

void conmon_message_head_get_instance_id(const conmon_message_head_t* head,
                                         conmon_instance_id_t* out_id)
{
    /* The instance id is split across the head: the device id bytes start at offset 8 while the
       process id comes from offset 6. */
    memcpy(out_id->device_id.data, (const uint8_t*)head + 8, CONMON_DEVICE_ID_LENGTH);
    out_id->process_id = conmon_message_head_get_process(head);
}

void conmon_message_head_write(uint8_t* out, uint16_t message_class, uint16_t body_size,
                               uint16_t seqnum, const conmon_instance_id_t* source,
                               const conmon_vendor_id_t* vendor)
{
    /* Writes every head field, so out needs CONMON_MESSAGE_HEAD_SIZE bytes; the size field is
       computed here as head plus body, and callers keep body_size within
       CONMON_MESSAGE_MAX_BODY_SIZE so the 16-bit sum holds. */
    put_be16(out + 0, message_class);
    put_be16(out + 2, (uint16_t)(CONMON_MESSAGE_HEAD_SIZE + body_size));
    put_be16(out + 4, seqnum);
    /* A NULL source writes a zero process id and, below, a zeroed device id, which is how the
       send-message writers leave the origin blank. */
    put_be16(out + 6, source ? source->process_id : 0);
    if (source)
        memcpy(out + 8, source->device_id.data, CONMON_DEVICE_ID_LENGTH);
    else
        memset(out + 8, 0, CONMON_DEVICE_ID_LENGTH);
    /* A NULL vendor fills the vendor field with zeros rather than leaving the buffer's old bytes. */
    if (vendor)
        memcpy(out + 16, vendor->data, CONMON_VENDOR_ID_LENGTH);
    else
        memset(out + 16, 0, CONMON_VENDOR_ID_LENGTH);
}

aud_error_t conmon_message_write(uint8_t* out, size_t capacity, uint16_t message_class,
                                 uint16_t seqnum, const conmon_instance_id_t* source,
                                 const conmon_vendor_id_t* vendor, const void* body,
                                 uint16_t body_size, size_t* out_size)
{
    /* Checks run in a fixed order: bad pointers give INVALIDPARAMETER, an oversize body gives
       TRUNCATED, and only then is capacity compared, so a too-large body is reported as such even
       when the buffer is also too small. */
    if (!out || (body_size && !body))
        return AUD_ERR_INVALIDPARAMETER;
    if (body_size > CONMON_MESSAGE_MAX_BODY_SIZE)
        return AUD_ERR_TRUNCATED;
    if (capacity < (size_t)CONMON_MESSAGE_HEAD_SIZE + body_size)
        return AUD_ERR_NOBUFS;
    /* The head is written before the body is moved, so a body lying within the first
       CONMON_MESSAGE_HEAD_SIZE bytes of out would be overwritten first; memmove still allows a
       body that overlaps the body area itself. */
    conmon_message_head_write(out, message_class, body_size, seqnum, source, vendor);
    if (body_size)
        memmove(out + CONMON_MESSAGE_HEAD_SIZE, body, body_size);
    /* out_size is optional; the value reported equals the size field just written into the head. */
    if (out_size)
        *out_size = (size_t)CONMON_MESSAGE_HEAD_SIZE + body_size;
    return AUD_SUCCESS;
}

int conmon_instance_id_equal(const conmon_instance_id_t* a, const conmon_instance_id_t* b)
{
    /* Either pointer NULL counts as not equal, even when both are NULL. */
    if (!a || !b)
        return 0;
    /* Equality needs both the device id bytes and the process id to match. */
    return memcmp(a->device_id.data, b->device_id.data, CONMON_DEVICE_ID_LENGTH) == 0 &&
           a->process_id == b->process_id;
}

/* ---- Names and codes ------------------------------------------------------------------------ */

static const char* const k_status_names[] = {
    "Request",       "Response",       "Event",          "Invalid version", "Invalid size",
    "Invalid opcode", "Invalid status", "Invalid data",  "Internal error",  "Not Supported",
    "Timeout",       "Invalid State",  "No Buffers",     "Not Found"};

const char* conmon_local_status_name(uint16_t status)
{
    /* The mask drops any bits above the status code before the lookup, and the table is indexed by
       that code: 0 is "Request", 1 "Response", 2 "Event", and so on. */
    status &= CONMON_LOCAL_STATUS_MASK;
    /* Codes past the table's end return "Unknown" instead of indexing out of range. */
    return status < sizeof k_status_names / sizeof k_status_names[0] ? k_status_names[status]
                                                                      : "Unknown";
}

const char* conmon_local_opcode_name(uint16_t opcode)
{
    /* Unlike the other name functions, an unrecognised opcode returns NULL rather than a string,
       so callers printing the result have to handle that case. */
    switch (opcode) {
    case CONMON_LOCAL_OPCODE_NULL: return "NULL";
    case CONMON_LOCAL_OPCODE_CONNECT: return "Connect";
    case CONMON_LOCAL_OPCODE_DISCONNECT: return "Disconnect";
    case CONMON_LOCAL_OPCODE_SET_DANTE_DEVICE_NAME: return "Set Dante Device Name";
    case CONMON_LOCAL_OPCODE_SET_REMOTE_CONTROL_ALLOWED: return "SET_REMOTE_CONTROL_ALLOWED";
    case CONMON_LOCAL_OPCODE_REGISTER: return "Register";
    case CONMON_LOCAL_OPCODE_DEREGISTER: return "Deregister";
    case CONMON_LOCAL_OPCODE_SUBSCRIBE: return "Subscribe";
    case CONMON_LOCAL_OPCODE_UNSUBSCRIBE: return "Unsubscribe";
    case CONMON_LOCAL_OPCODE_ENABLE_TX_METERING: return "Enable Tx Metering";
    case CONMON_LOCAL_OPCODE_DISABLE_TX_METERING: return "Disable Tx Metering";
    case CONMON_LOCAL_OPCODE_SEND_MESSAGE: return "Send Message";
    case CONMON_LOCAL_OPCODE_NETWORKS_CHANGED: return "Networks Changed";
    case CONMON_LOCAL_OPCODE_DANTE_DEVICE_NAME_CHANGED: return "Dante Device Name Changed";
    case CONMON_LOCAL_OPCODE_DNS_DOMAIN_NAME_CHANGED: return "DNS_DOMAIN_NAME_CHANGED";
    case CONMON_LOCAL_OPCODE_CHANNEL_MESSAGE: return "Channel Message";
    case CONMON_LOCAL_OPCODE_NAMED_CHANNEL_MESSAGE: return "Named Channel Message";
    case CONMON_LOCAL_OPCODE_LEGACY_METERING_ADDRESSES: return "Legacy Metering Addresses";
    case CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED: return "Subscriptions Changed";
    default: return NULL;
    }
}

aud_error_t conmon_local_status_to_error(uint16_t status)
{
    /* The request, response and event kinds are not errors, so all three map to AUD_SUCCESS; the
       remaining codes are error statuses carried in a response. */
    switch (status & CONMON_LOCAL_STATUS_MASK) {
    case CONMON_LOCAL_STATUS_REQUEST:
    case CONMON_LOCAL_STATUS_RESPONSE:
    case CONMON_LOCAL_STATUS_EVENT: return AUD_SUCCESS;
    case CONMON_LOCAL_STATUS_INVALID_VERSION: return AUD_ERR_VERSION;
    case CONMON_LOCAL_STATUS_INVALID_SIZE:
    case CONMON_LOCAL_STATUS_INVALID_OPCODE:
    case CONMON_LOCAL_STATUS_INVALID_STATUS:
    case CONMON_LOCAL_STATUS_INVALID_DATA: return AUD_ERR_INVALIDDATA;
    case CONMON_LOCAL_STATUS_NOT_SUPPORTED: return AUD_ERR_NOTSUPPORTED;
    case CONMON_LOCAL_STATUS_TIMEOUT: return AUD_ERR_TIMEDOUT;
    case CONMON_LOCAL_STATUS_INVALID_STATE: return AUD_ERR_INVALIDSTATE;
    case CONMON_LOCAL_STATUS_NO_BUFFERS: return AUD_ERR_NOBUFS;
    case CONMON_LOCAL_STATUS_NOT_FOUND: return AUD_ERR_NOTFOUND;
    /* Internal error and any unlisted code map to AUD_ERR_SYSTEM. */
    default: return AUD_ERR_SYSTEM;
    }
}

uint16_t conmon_local_error_to_status(aud_error_t error)
{
    /* Not an exact inverse of conmon_local_status_to_error: success always becomes a Response, and
       INVALID_SIZE sent through status_to_error and back here comes out as INVALID_DATA. */
    switch (error) {
    case AUD_SUCCESS: return CONMON_LOCAL_STATUS_RESPONSE;
    case AUD_ERR_VERSION: return CONMON_LOCAL_STATUS_INVALID_VERSION;
    case AUD_ERR_INVALIDDATA: return CONMON_LOCAL_STATUS_INVALID_DATA;
    case AUD_ERR_NOTSUPPORTED: return CONMON_LOCAL_STATUS_NOT_SUPPORTED;
    case AUD_ERR_TIMEDOUT: return CONMON_LOCAL_STATUS_TIMEOUT;
    case AUD_ERR_INVALIDSTATE: return CONMON_LOCAL_STATUS_INVALID_STATE;
    case AUD_ERR_NOBUFS: return CONMON_LOCAL_STATUS_NO_BUFFERS;
    case AUD_ERR_NOTFOUND: return CONMON_LOCAL_STATUS_NOT_FOUND;
    /* Errors with no matching status, such as AUD_ERR_SYSTEM or AUD_ERR_INVALIDPARAMETER, are
       reported to the peer as an internal error. */
    default: return CONMON_LOCAL_STATUS_INTERNAL_ERROR;
    }
}

const char* conmon_subscription_status_name(uint16_t status)
{
    /* Subscription status values outside the defined set print as "unknown" rather than NULL. */
    switch (status) {
    case CONMON_SUBSCRIPTION_STATUS_NONE: return "none";
    case CONMON_SUBSCRIPTION_STATUS_PREPARING: return "preparing";
    case CONMON_SUBSCRIPTION_STATUS_RESOLVED: return "resolved";
    case CONMON_SUBSCRIPTION_STATUS_UNRESOLVED: return "unresolved";
    case CONMON_SUBSCRIPTION_STATUS_UNICAST: return "unicast";
    case CONMON_SUBSCRIPTION_STATUS_MULTICAST: return "multicast";
    case CONMON_SUBSCRIPTION_STATUS_DOMAIN: return "domain";
    case CONMON_SUBSCRIPTION_STATUS_COMMS_ERROR: return "comms error";
    case CONMON_SUBSCRIPTION_STATUS_NO_CONNECTION: return "no connection";
    case CONMON_SUBSCRIPTION_STATUS_INVALID_REPLY: return "invalid reply";
    case CONMON_SUBSCRIPTION_STATUS_POLICY: return "policy";
    case CONMON_SUBSCRIPTION_STATUS_TX_NO_CHANNEL: return "tx no channel";
    default: return "unknown";
    }
}

/* ---- Little-endian fields --------------------------------------------------------------------- */

uint16_t conmon_local_get_u16(const uint8_t* p)
{
    /* Local protocol fields are little-endian: the bytes 0x34 0x12 read as 0x1234. */
    return (uint16_t)(p[0] | (p[1] << 8));
}

uint32_t conmon_local_get_u32(const uint8_t* p)
{
    /* Each byte is widened to uint32_t before shifting, so a top byte of 0x80 or more shifted by
       24 does not overflow a signed int. */
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) |
           ((uint32_t)p[3] << 24);
}

void conmon_local_put_u16(uint8_t* p, uint16_t v)
{
    /* Low byte first, the mirror of conmon_local_get_u16. */
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void conmon_local_put_u32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* IPv4 addresses travel in network order: copied as raw bytes. */
static uint32_t get_addr(const uint8_t* p)
{
    /* No byte swapping: the returned value holds the address bytes in network order whatever the
       host order is, and put_addr writes them back unchanged. */
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static void put_addr(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, 4);
}

static void put_instance_id(uint8_t* p, const conmon_instance_id_t* id)
{
    /* The instance id record is 10 bytes on the local wire: the device id bytes from offset 0 and
       the process id little-endian at offset 8, unlike the big-endian head layout. */
    memcpy(p, id->device_id.data, CONMON_DEVICE_ID_LENGTH);
    conmon_local_put_u16(p + 8, id->process_id);
}

static void get_instance_id(const uint8_t* p, conmon_instance_id_t* id)
{
    memcpy(id->device_id.data, p, CONMON_DEVICE_ID_LENGTH);
    id->process_id = conmon_local_get_u16(p + 8);
}

/* Copies a name into a fixed field of field_len bytes: at most field_len - 1 characters and a
 * zero fill. Returns the number of characters kept. */
static size_t put_name(uint8_t* p, size_t field_len, const char* name)
{
    /* The loop stops one short of field_len so a terminating zero always fits; with a 32-byte
       field a 40-character name keeps 31 characters and a NULL name keeps none. */
    size_t n = 0;
    if (name)
        while (n + 1 < field_len && name[n])
            ++n;
    if (n)
        memcpy(p, name, n);
    /* Zero-fills from the end of the kept characters to the end of the field, which both
       terminates the name and leaves no stale buffer bytes on the wire. */
    memset(p + n, 0, field_len - n);
    return n;
}

static size_t name_length(const char* name, size_t max)
{
    /* Counts at most max characters, stopping at the first NUL; a NULL name counts as length 0. */
    size_t n = 0;
    if (name)
        while (n < max && name[n])
            ++n;
    return n;
}

/* ---- Header ----------------------------------------------------------------------------------- */

aud_error_t conmon_local_read_header(const uint8_t* msg, size_t len, conmon_local_header_t* out)
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    /* Only the length is checked; the field values are returned as found, and
       conmon_local_validate judges them. */
    if (len < CONMON_LOCAL_HEADER_SIZE)
        return AUD_ERR_INVALIDDATA;
    /* The header is five little-endian words: version at 0, size at 2, sequence number at 4,
       opcode at 6 and status at 8. */
    out->vers = conmon_local_get_u16(msg + 0);
    out->size = conmon_local_get_u16(msg + 2);
    out->seqnum = conmon_local_get_u16(msg + 4);
    out->opcode = conmon_local_get_u16(msg + 6);
    out->status = conmon_local_get_u16(msg + 8);
    return AUD_SUCCESS;
}

void conmon_local_write_header(uint8_t* buf, const conmon_local_header_t* h)
{
    conmon_local_put_u16(buf + 0, h->vers);
    conmon_local_put_u16(buf + 2, h->size);
    conmon_local_put_u16(buf + 4, h->seqnum);
    conmon_local_put_u16(buf + 6, h->opcode);
    conmon_local_put_u16(buf + 8, h->status);
}

void conmon_local_set_seqnum(uint8_t* msg, uint16_t seqnum)
{
    /* Patches only the sequence number word in place, leaving the rest of an already built message
       untouched. */
    conmon_local_put_u16(msg + 4, seqnum);
}

void conmon_local_set_status(uint8_t* msg, uint16_t status)
{
    /* Patches the status word in place, for example to mark an existing message with an error
       status before sending it back. */
    conmon_local_put_u16(msg + 8, status);
}

static void header(uint8_t* buf, uint16_t vers, size_t size, uint16_t seqnum, uint16_t opcode,
                   uint16_t status)
{
    /* The size is narrowed to 16 bits here; the writers run CHECK_BUF on the same size first,
       which refuses anything above 0xFFFF. */
    conmon_local_header_t h = {vers, (uint16_t)size, seqnum, opcode, status};
    conmon_local_write_header(buf, &h);
}

/* ---- Validation ------------------------------------------------------------------------------- */

/* NUL within min(32, what the message holds) bytes from offset; returns the length or -1. */
static int bounded_name(const uint8_t* msg, size_t len, size_t offset)
{
    /* An offset at or past the end has no room for a name and fails; otherwise the search covers
       at most CONMON_NAME_LENGTH bytes, so with len 16 and offset 10 only 6 bytes are searched. */
    if (offset >= len)
        return -1;
    size_t avail = len - offset;
    if (avail > CONMON_NAME_LENGTH)
        avail = CONMON_NAME_LENGTH;
    const void* nul = memchr(msg + offset, 0, avail);
    /* Returns the name length without its NUL, so a name starting with a NUL gives 0, which still
       passes. */
    return nul ? (int)((const uint8_t*)nul - (msg + offset)) : -1;
}

static uint16_t embedded_message_rule(const uint8_t* msg, size_t s, size_t offset,
                                      uint16_t short_status)
{
    /* Reads the embedded head's big-endian size field without checking len itself, so each caller
       first checks a minimum message size. */
    uint16_t head_size = get_be16(msg + offset + 2);
    if (head_size < CONMON_MESSAGE_HEAD_SIZE)
        return CONMON_LOCAL_STATUS_INVALID_DATA;
    /* A head size too small to be a head is always INVALID_DATA, while a message too short for the
       declared size gets whichever status the caller passed in. */
    if (s < offset + head_size)
        return short_status;
    return CONMON_LOCAL_VALID;
}

static uint16_t subscription_list_rule(const uint8_t* msg, size_t s, uint16_t vers)
{
    /* Fewer than 12 bytes cannot hold the record count at byte 10. */
    if (s < 12)
        return CONMON_LOCAL_STATUS_INVALID_SIZE;
    size_t count = conmon_local_get_u16(msg + 10);
    /* The older layout starts records at byte 12 with short records, the newer at byte 16; the
       check is a minimum, so trailing bytes after the last record are accepted. */
    size_t need = vers < CONMON_LOCAL_VERSION_PORTS
                      ? 12 + CONMON_LOCAL_SUBSCRIPTION_RECORD_SIZE_OLD * count
                      : 16 + CONMON_LOCAL_SUBSCRIPTION_RECORD_SIZE * count;
    return s >= need ? CONMON_LOCAL_VALID : CONMON_LOCAL_STATUS_INVALID_SIZE;
}

uint16_t conmon_local_validate(const uint8_t* msg, size_t len)
{
    /* A NULL message or one of 9 bytes or fewer is refused before the header is read. */
    if (!msg || len <= 9)
        return CONMON_LOCAL_STATUS_INVALID_SIZE;
    conmon_local_header_t h;
    /* The read cannot fail at this point, so its result is not checked. */
    conmon_local_read_header(msg, len, &h);
    /* Only the top four bits of the version word are compared: 0x1020 passes as major 1, while
       0x2000 is refused whatever its lower bits. */
    if ((h.vers >> 12) != 1)
        return CONMON_LOCAL_STATUS_INVALID_VERSION;
    /* The size in the header must equal the received length exactly; a message followed by
       trailing bytes is refused here. */
    if (len != h.size)
        return CONMON_LOCAL_STATUS_INVALID_SIZE;
    uint16_t kind = h.status & CONMON_LOCAL_STATUS_MASK;
    /* Any error status, i.e. a kind above Event, is accepted without looking at the body, since
       such replies need not carry the normal payload. */
    if (kind > CONMON_LOCAL_STATUS_EVENT)
        return CONMON_LOCAL_VALID;
    const size_t s = len;
    const int is_request = kind == CONMON_LOCAL_STATUS_REQUEST;
    const int is_event = kind == CONMON_LOCAL_STATUS_EVENT;
    /* Registration and subscription requests grew by a port field from CONMON_LOCAL_VERSION_PORTS,
       so their minimum size is 14 before that version and 16 from it. */
    const size_t reg_min = h.vers < CONMON_LOCAL_VERSION_PORTS ? 14 : 16;

    switch (h.opcode) {
    /* These opcodes need nothing past the header, so any kind with a valid header is accepted. */
    case CONMON_LOCAL_OPCODE_NULL:
    case CONMON_LOCAL_OPCODE_DISCONNECT:
    case CONMON_LOCAL_OPCODE_ENABLE_TX_METERING:
    case CONMON_LOCAL_OPCODE_DISABLE_TX_METERING:
    case CONMON_LOCAL_OPCODE_CLEAR_REMOTE:
        return CONMON_LOCAL_VALID;

    case CONMON_LOCAL_OPCODE_CONNECT:
        /* Connect exists only as a request and its response, so an event form is a status error. */
        if (is_event)
            return CONMON_LOCAL_STATUS_INVALID_STATUS;
        if (is_request) {
            /* The client name starts at byte 10 and must be terminated within the bytes present. */
            int n = bounded_name(msg, s, 10);
            if (n < 0)
                return s < 11 ? CONMON_LOCAL_STATUS_INVALID_SIZE : CONMON_LOCAL_STATUS_INVALID_DATA;
            /* For a name of length 5 the message must hold at least 16 bytes, the name plus its
               NUL after the 10-byte header. */
            return s >= 11 + (size_t)n ? CONMON_LOCAL_VALID : CONMON_LOCAL_STATUS_INVALID_SIZE;
        }
        /* Older connect responses have a fixed prefix with the network count at byte 54, and the
           total must be exactly that prefix plus whole old-format records. */
        if (h.vers < CONMON_LOCAL_VERSION_NETWORKS) {
            if (s < CONMON_LOCAL_CONNECT_RESPONSE_RECORDS_OLD)
                return CONMON_LOCAL_STATUS_INVALID_SIZE;
            size_t count = conmon_local_get_u16(msg + 54);
            return s == CONMON_LOCAL_CONNECT_RESPONSE_RECORDS_OLD +
                            CONMON_LOCAL_NETWORK_RECORD_SIZE_OLD * count
                       ? CONMON_LOCAL_VALID
                       : CONMON_LOCAL_STATUS_INVALID_SIZE;
        } else {
            if (s < CONMON_LOCAL_CONNECT_RESPONSE_RECORDS)
                return CONMON_LOCAL_STATUS_INVALID_SIZE;
            /* Newer responses describe their own record layout: count at 310, record size at 312
               and first-record offset at 314, so the exact-size check uses those values rather
               than the known record size. */
            size_t count = conmon_local_get_u16(msg + 310);
            size_t rsize = conmon_local_get_u16(msg + 312);
            size_t roff = conmon_local_get_u16(msg + 314);
            return s == roff + count * rsize ? CONMON_LOCAL_VALID
                                             : CONMON_LOCAL_STATUS_INVALID_SIZE;
        }

    case CONMON_LOCAL_OPCODE_SET_DANTE_DEVICE_NAME:
    case CONMON_LOCAL_OPCODE_DANTE_DEVICE_NAME_CHANGED:
        /* 42 bytes is the 10-byte header plus a 32-byte name field; longer messages pass. */
        return s >= 42 ? CONMON_LOCAL_VALID : CONMON_LOCAL_STATUS_INVALID_SIZE;

    case CONMON_LOCAL_OPCODE_SET_REMOTE_CONTROL_ALLOWED:
        /* The allowed flag is one 16-bit word after the header. */
        return s >= 12 ? CONMON_LOCAL_VALID : CONMON_LOCAL_STATUS_INVALID_SIZE;

    case CONMON_LOCAL_OPCODE_REGISTER:
    case CONMON_LOCAL_OPCODE_DEREGISTER:
        if (is_event)
            return CONMON_LOCAL_STATUS_INVALID_STATUS;
        /* A registration response carries no further fields to check. */
        if (!is_request)
            return CONMON_LOCAL_VALID;
        if (s < reg_min)
            return CONMON_LOCAL_STATUS_INVALID_SIZE;
        /* Channel type must be a known type and the direction no higher than the Rx code. */
        if (conmon_local_get_u16(msg + 10) >= CONMON_NUM_CHANNEL_TYPES ||
            conmon_local_get_u16(msg + 12) > CONMON_CHANNEL_DIRECTION_RX)
            return CONMON_LOCAL_STATUS_INVALID_DATA;
        return CONMON_LOCAL_VALID;

    case CONMON_LOCAL_OPCODE_SUBSCRIBE:
    case CONMON_LOCAL_OPCODE_UNSUBSCRIBE: {
        if (is_event)
            return CONMON_LOCAL_STATUS_INVALID_STATUS;
        if (!is_request) {
            /* Only a subscribe response with more than the header is treated as a subscription
               list; an unsubscribe response or a bare subscribe reply passes as is. */
            if (h.opcode == CONMON_LOCAL_OPCODE_SUBSCRIBE && s > 10)
                return subscription_list_rule(msg, s, h.vers);
            return CONMON_LOCAL_VALID;
        }
        if (s < reg_min)
            return CONMON_LOCAL_STATUS_INVALID_SIZE;
        uint16_t type = conmon_local_get_u16(msg + 10);
        /* Type 0, which conmon_channel_type_name names "control", and unknown types are refused
           for subscriptions. */
        if (type < 1 || type >= CONMON_NUM_CHANNEL_TYPES)
            return CONMON_LOCAL_STATUS_INVALID_DATA;
        /* The device name follows the channel type in older versions and the port word in newer
           ones. */
        size_t name_at = h.vers < CONMON_LOCAL_VERSION_PORTS ? 12 : 14;
        if (bounded_name(msg, s, name_at) < 0)
            return CONMON_LOCAL_STATUS_INVALID_DATA;
        return CONMON_LOCAL_VALID;
    }

    case CONMON_LOCAL_OPCODE_SEND_MESSAGE: {
        if (is_event)
            return CONMON_LOCAL_STATUS_INVALID_STATUS;
        if (!is_request)
            return CONMON_LOCAL_VALID;
        /* Requests shorter than 36 bytes are refused before any per-type layout is considered. */
        if (s < 36)
            return CONMON_LOCAL_STATUS_INVALID_SIZE;
        uint16_t type = conmon_local_get_u16(msg + 10);
        size_t offset = CONMON_LOCAL_SEND_MONITORING_OFFSET;
        if (type >= CONMON_NUM_CHANNEL_TYPES)
            return CONMON_LOCAL_STATUS_INVALID_DATA;
        /* Control messages carry timeouts and a target name at byte 20 before the embedded
           message, so they need 76 bytes and use the control offset. */
        if (type == CONMON_CHANNEL_TYPE_CONTROL) {
            if (s < 76)
                return CONMON_LOCAL_STATUS_INVALID_SIZE;
            if (bounded_name(msg, s, 20) < 0)
                return CONMON_LOCAL_STATUS_INVALID_DATA;
            offset = CONMON_LOCAL_SEND_CONTROL_OFFSET;
        }
        /* For send requests a short embedded message is reported as INVALID_DATA rather than
           INVALID_SIZE, unlike the other embedded-message checks. */
        return embedded_message_rule(msg, s, offset, CONMON_LOCAL_STATUS_INVALID_DATA);
    }

    case CONMON_LOCAL_OPCODE_SEND_MESSAGE_TO_DDM: {
        if (is_event)
            return CONMON_LOCAL_STATUS_INVALID_STATUS;
        if (!is_request)
            return CONMON_LOCAL_VALID;
        if (s < 40)
            return CONMON_LOCAL_STATUS_INVALID_SIZE;
        uint16_t type = conmon_local_get_u16(msg + 10);
        /* As with subscriptions, type 0 is refused for messages sent to the DDM. */
        if (type < 1 || type >= CONMON_NUM_CHANNEL_TYPES)
            return CONMON_LOCAL_STATUS_INVALID_DATA;
        return embedded_message_rule(msg, s, CONMON_LOCAL_SEND_DDM_OFFSET,
                                     CONMON_LOCAL_STATUS_INVALID_SIZE);
    }

    case CONMON_LOCAL_OPCODE_NETWORKS_CHANGED: {
        /* Network changes only travel as events from the server. */
        if (!is_event)
            return CONMON_LOCAL_STATUS_INVALID_STATUS;
        int old = h.vers < CONMON_LOCAL_VERSION_NETWORKS;
        if (s < (old ? 12u : 16u))
            return CONMON_LOCAL_STATUS_INVALID_SIZE;
        size_t count = conmon_local_get_u16(msg + 10);
        /* Exact size rule: an old-version event with 2 networks must be 12 plus twice the old
           record size, no more and no less. */
        size_t need = old ? 12 + CONMON_LOCAL_NETWORK_RECORD_SIZE_OLD * count
                          : 16 + CONMON_LOCAL_NETWORK_RECORD_SIZE * count;
        return s == need ? CONMON_LOCAL_VALID : CONMON_LOCAL_STATUS_INVALID_SIZE;
    }

    case CONMON_LOCAL_OPCODE_DNS_DOMAIN_NAME_CHANGED:
        /* At least 266 bytes are needed; longer messages pass. */
        return s >= 266 ? CONMON_LOCAL_VALID : CONMON_LOCAL_STATUS_INVALID_SIZE;

    case CONMON_LOCAL_OPCODE_CHANNEL_MESSAGE:
        if (!is_event)
            return CONMON_LOCAL_STATUS_INVALID_STATUS;
        if (s < 40)
            return CONMON_LOCAL_STATUS_INVALID_SIZE;
        /* The embedded message must start at the fixed channel message offset and fit entirely
           within the received bytes. */
        return embedded_message_rule(msg, s, CONMON_LOCAL_CHANNEL_MESSAGE_OFFSET,
                                     CONMON_LOCAL_STATUS_INVALID_SIZE);

    case CONMON_LOCAL_OPCODE_NAMED_CHANNEL_MESSAGE:
        if (!is_event)
            return CONMON_LOCAL_STATUS_INVALID_STATUS;
        if (s < 72)
            return CONMON_LOCAL_STATUS_INVALID_SIZE;
        /* The named form has a device name field before the embedded message, hence the larger
           72-byte minimum. */
        return embedded_message_rule(msg, s, CONMON_LOCAL_NAMED_CHANNEL_MESSAGE_OFFSET,
                                     CONMON_LOCAL_STATUS_INVALID_SIZE);

    case CONMON_LOCAL_OPCODE_LEGACY_METERING_ADDRESSES:
        if (!is_event)
            return CONMON_LOCAL_STATUS_INVALID_STATUS;
        if (s < 20)
            return CONMON_LOCAL_STATUS_INVALID_SIZE;
        /* Two counts, at bytes 14 and 16, give 16-byte and 8-byte entries after a 20-byte prefix;
           counts of 2 and 1 require exactly 20 + 32 + 8 = 60 bytes. */
        return s == 20 + 16 * (size_t)conmon_local_get_u16(msg + 14) +
                        8 * (size_t)conmon_local_get_u16(msg + 16)
                   ? CONMON_LOCAL_VALID
                   : CONMON_LOCAL_STATUS_INVALID_SIZE;

    case CONMON_LOCAL_OPCODE_SUBSCRIPTIONS_CHANGED:
        if (!is_event)
            return CONMON_LOCAL_STATUS_INVALID_STATUS;
        /* Subscription change events share the list layout of subscribe responses. */
        return subscription_list_rule(msg, s, h.vers);

    default:
        /* Opcodes not listed here are not understood, which is distinct from an understood opcode
           with a bad body. */
        return CONMON_LOCAL_STATUS_NOT_SUPPORTED;
    }
}

/* ---- Requests --------------------------------------------------------------------------------- */

#define CHECK_BUF(need)                                                                           \
    do {                                                                                          \
        if (!buf || !out_size)                                                                    \
            return AUD_ERR_INVALIDPARAMETER;                                                      \
        if ((need) > 0xFFFF)                                                                      \
            return AUD_ERR_INVALIDPARAMETER;                                                      \
        if (capacity < (size_t)(need))                                                            \
            return AUD_ERR_NOBUFS;                                                                \
    } while (0)

aud_error_t conmon_local_write_empty(uint8_t* buf, size_t capacity, uint16_t vers,
                                     uint16_t seqnum, uint16_t opcode, uint16_t status,
                                     uint16_t* out_size)
{
    /* Every writer starts with CHECK_BUF: NULL buf or out_size is a parameter error, as is a size
       above 0xFFFF that the 16-bit size field could not hold, and too little capacity is NOBUFS. */
    CHECK_BUF(CONMON_LOCAL_HEADER_SIZE);
    header(buf, vers, CONMON_LOCAL_HEADER_SIZE, seqnum, opcode, status);
    *out_size = CONMON_LOCAL_HEADER_SIZE;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_write_response(uint8_t* buf, size_t capacity, uint16_t vers,
                                        uint16_t seqnum, uint16_t opcode, uint16_t status,
                                        uint16_t* out_size)
{
    /* A response without a body has the same layout as any header-only message; the caller chooses
       the status word. */
    return conmon_local_write_empty(buf, capacity, vers, seqnum, opcode, status, out_size);
}

aud_error_t conmon_local_write_connect_request(uint8_t* buf, size_t capacity, uint16_t vers,
                                               uint16_t seqnum, const char* name,
                                               uint16_t keepalive, uint16_t* out_size)
{
    /* At most 31 characters are counted, matching what put_name keeps in the 32-byte field. */
    size_t n = name_length(name, CONMON_NAME_LENGTH - 1);
    /* From the keepalive version the message has a fixed 44 bytes; before it the declared size
       covers only the name and its NUL, so a 5-character name gives 16. */
    size_t size = vers >= CONMON_LOCAL_VERSION_KEEPALIVE ? 44 : 11 + n;
    /* Capacity must cover the whole 32-byte name field even when the declared size is shorter,
       because put_name always writes all 32 bytes from offset 10. */
    CHECK_BUF(vers >= CONMON_LOCAL_VERSION_KEEPALIVE ? 44 : 42);
    put_name(buf + 10, CONMON_NAME_LENGTH, name);
    if (vers >= CONMON_LOCAL_VERSION_KEEPALIVE)
        conmon_local_put_u16(buf + 42, keepalive);
    header(buf, vers, size, seqnum, CONMON_LOCAL_OPCODE_CONNECT, CONMON_LOCAL_STATUS_REQUEST);
    *out_size = (uint16_t)size;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_read_connect_request(const uint8_t* msg, size_t len,
                                              conmon_local_connect_request_t* out)
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (len < 11 || bounded_name(msg, len, 10) < 0)
        return AUD_ERR_INVALIDDATA;
    /* The name points into msg, so it stays valid only as long as the message buffer does. */
    out->name = (const char*)(msg + 10);
    out->keepalive = 0;
    /* The keepalive word is read only when the sender's version has it and the bytes are present;
       otherwise it stays 0. */
    if (conmon_local_get_u16(msg) >= CONMON_LOCAL_VERSION_KEEPALIVE && len >= 44)
        out->keepalive = conmon_local_get_u16(msg + 42);
    return AUD_SUCCESS;
}

aud_error_t conmon_local_write_device_name_message(uint8_t* buf, size_t capacity, uint16_t vers,
                                                   uint16_t seqnum, uint16_t opcode,
                                                   uint16_t status, const char* name,
                                                   uint16_t* out_size)
{
    /* Fixed 42 bytes: header plus a 32-byte name, used for both the set-name request and the
       name-changed event. */
    CHECK_BUF(42);
    put_name(buf + 10, CONMON_NAME_LENGTH, name);
    header(buf, vers, 42, seqnum, opcode, status);
    *out_size = 42;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_write_remote_control_allowed(uint8_t* buf, size_t capacity,
                                                      uint16_t vers, uint16_t seqnum,
                                                      uint16_t allowed, uint16_t* out_size)
{
    CHECK_BUF(12);
    conmon_local_put_u16(buf + 10, allowed);
    header(buf, vers, 12, seqnum, CONMON_LOCAL_OPCODE_SET_REMOTE_CONTROL_ALLOWED,
           CONMON_LOCAL_STATUS_REQUEST);
    *out_size = 12;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_write_registration(uint8_t* buf, size_t capacity, uint16_t vers,
                                            uint16_t seqnum, uint16_t opcode,
                                            uint16_t channel_type, uint16_t direction,
                                            uint16_t port, uint16_t* out_size)
{
    /* The port word exists only from CONMON_LOCAL_VERSION_PORTS, which makes the message 16 bytes
       instead of 14. */
    size_t size = vers >= CONMON_LOCAL_VERSION_PORTS ? 16 : 14;
    CHECK_BUF(size);
    conmon_local_put_u16(buf + 10, channel_type);
    conmon_local_put_u16(buf + 12, direction);
    if (vers >= CONMON_LOCAL_VERSION_PORTS)
        conmon_local_put_u16(buf + 14, port);
    header(buf, vers, size, seqnum, opcode, CONMON_LOCAL_STATUS_REQUEST);
    *out_size = (uint16_t)size;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_read_registration(const uint8_t* msg, size_t len,
                                           conmon_local_registration_t* out)
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    /* Channel type and direction are returned without range checks; conmon_local_validate is where
       those are refused. */
    if (len < 14)
        return AUD_ERR_INVALIDDATA;
    out->channel_type = conmon_local_get_u16(msg + 10);
    out->direction = conmon_local_get_u16(msg + 12);
    out->port = 0;
    /* Older versions or short messages report port 0. */
    if (conmon_local_get_u16(msg) >= CONMON_LOCAL_VERSION_PORTS && len >= 16)
        out->port = conmon_local_get_u16(msg + 14);
    return AUD_SUCCESS;
}

aud_error_t conmon_local_write_subscription(uint8_t* buf, size_t capacity, uint16_t vers,
                                            uint16_t seqnum, uint16_t opcode,
                                            uint16_t channel_type, uint16_t port,
                                            const char* device_name, uint16_t* out_size)
{
    int ports = vers >= CONMON_LOCAL_VERSION_PORTS;
    size_t n = name_length(device_name, CONMON_NAME_LENGTH - 1);
    size_t name_at = ports ? 14 : 12;
    /* The size covers the name, its NUL and ten more zero bytes: with ports and the name "amp",
       size is 25 + 3 = 28, the name fills bytes 14 to 16 and bytes 17 to 27 are zeroed. */
    size_t size = (ports ? 25 : 23) + n;
    CHECK_BUF(size);
    conmon_local_put_u16(buf + 10, channel_type);
    if (ports)
        conmon_local_put_u16(buf + 12, port);
    if (n)
        memcpy(buf + name_at, device_name, n);
    /* the NUL and ten further bytes without meaning */
    memset(buf + name_at + n, 0, size - name_at - n);
    header(buf, vers, size, seqnum, opcode, CONMON_LOCAL_STATUS_REQUEST);
    *out_size = (uint16_t)size;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_read_subscription(const uint8_t* msg, size_t len,
                                           conmon_local_subscription_t* out)
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    /* The version word decides whether a port word sits at byte 12, which moves the name from byte
       12 to byte 14. */
    int ports = conmon_local_get_u16(msg) >= CONMON_LOCAL_VERSION_PORTS;
    size_t name_at = ports ? 14 : 12;
    /* The name must be terminated within the message, so device_name can be used as a C string
       directly. */
    if (len < 12 || bounded_name(msg, len, name_at) < 0)
        return AUD_ERR_INVALIDDATA;
    out->channel_type = conmon_local_get_u16(msg + 10);
    out->port = ports ? conmon_local_get_u16(msg + 12) : 0;
    out->device_name = (const char*)(msg + name_at);
    return AUD_SUCCESS;
}

aud_error_t conmon_local_write_send_message(uint8_t* buf, size_t capacity, uint16_t vers,
                                            uint16_t seqnum, uint16_t channel_type,
                                            uint32_t timeout_seconds,
                                            uint32_t timeout_microseconds,
                                            const char* target_name, uint16_t message_class,
                                            const conmon_vendor_id_t* vendor, const void* body,
                                            uint16_t body_size, uint16_t* out_size)
{
    /* An oversize body is refused before any pointer or buffer check, reported as TRUNCATED. */
    if (body_size > CONMON_MESSAGE_MAX_BODY_SIZE)
        return AUD_ERR_TRUNCATED;
    if (body_size && !body)
        return AUD_ERR_INVALIDPARAMETER;
    /* Only the control type uses the longer layout with timeouts and a target name; every other
       type puts the embedded message at the monitoring offset. */
    int control = channel_type == CONMON_CHANNEL_TYPE_CONTROL;
    size_t offset = control ? CONMON_LOCAL_SEND_CONTROL_OFFSET : CONMON_LOCAL_SEND_MONITORING_OFFSET;
    /* Total size is the chosen offset plus the embedded head and body. */
    size_t size = offset + CONMON_MESSAGE_HEAD_SIZE + body_size;
    CHECK_BUF(size);
    conmon_local_put_u16(buf + 10, channel_type);
    if (control) {
        conmon_local_put_u32(buf + 12, timeout_seconds);
        conmon_local_put_u32(buf + 16, timeout_microseconds);
        /* The target name is cut to 31 characters and zero-filled across its 32-byte field. */
        put_name(buf + 20, CONMON_NAME_LENGTH, target_name);
    }
    /* the body may already sit in place (built there by the caller): move, don't copy */
    if (body_size && body != buf + offset + CONMON_MESSAGE_HEAD_SIZE)
        memmove(buf + offset + CONMON_MESSAGE_HEAD_SIZE, body, body_size);
    /* Written after the body is in place; the embedded head has sequence number 0 and, with a NULL
       source, a zero process and device id. */
    conmon_message_head_write(buf + offset, message_class, body_size, 0, NULL, vendor);
    /* The outer header is written last, once every field it does not overlap is set. */
    header(buf, vers, size, seqnum, CONMON_LOCAL_OPCODE_SEND_MESSAGE, CONMON_LOCAL_STATUS_REQUEST);
    *out_size = (uint16_t)size;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_write_send_message_to_ddm(uint8_t* buf, size_t capacity, uint16_t vers,
                                                   uint16_t seqnum, uint16_t channel_type,
                                                   uint16_t message_class,
                                                   const conmon_vendor_id_t* vendor,
                                                   const void* body, uint16_t body_size,
                                                   uint16_t* out_size)
{
    if (body_size > CONMON_MESSAGE_MAX_BODY_SIZE)
        return AUD_ERR_TRUNCATED;
    if (body_size && !body)
        return AUD_ERR_INVALIDPARAMETER;
    size_t offset = CONMON_LOCAL_SEND_DDM_OFFSET;
    size_t size = offset + CONMON_MESSAGE_HEAD_SIZE + body_size;
    CHECK_BUF(size);
    conmon_local_put_u16(buf + 10, channel_type);
    /* Bytes 12 to 15 get the fixed values shown, whatever the arguments. */
    conmon_local_put_u16(buf + 12, 0);
    buf[14] = 0;
    buf[15] = 1;
    /* Unlike conmon_local_write_send_message there is no skip when the body already sits at its
       destination; memmove handles that case as a copy onto itself. */
    if (body_size)
        memmove(buf + offset + CONMON_MESSAGE_HEAD_SIZE, body, body_size);
    conmon_message_head_write(buf + offset, message_class, body_size, 0, NULL, vendor);
    header(buf, vers, size, seqnum, CONMON_LOCAL_OPCODE_SEND_MESSAGE_TO_DDM,
           CONMON_LOCAL_STATUS_REQUEST);
    *out_size = (uint16_t)size;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_read_send_message(const uint8_t* msg, size_t len,
                                           conmon_local_send_message_t* out)
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (len < 36)
        return AUD_ERR_INVALIDDATA;
    /* Clearing first means timeouts stay 0 for every layout without timeout fields. */
    memset(out, 0, sizeof *out);
    uint16_t opcode = conmon_local_get_u16(msg + 6);
    out->channel_type = conmon_local_get_u16(msg + 10);
    /* target_name always points at a string: a static literal unless a control message supplies
       one. */
    out->target_name = "";
    size_t offset = CONMON_LOCAL_SEND_MONITORING_OFFSET;
    /* The DDM form uses its own offset whatever the channel type; only the plain send form has the
       control layout. */
    if (opcode == CONMON_LOCAL_OPCODE_SEND_MESSAGE_TO_DDM) {
        offset = CONMON_LOCAL_SEND_DDM_OFFSET;
    } else if (out->channel_type == CONMON_CHANNEL_TYPE_CONTROL) {
        /* The control layout needs 76 bytes and a terminated target name at byte 20. */
        if (len < 76 || bounded_name(msg, len, 20) < 0)
            return AUD_ERR_INVALIDDATA;
        out->timeout_seconds = conmon_local_get_u32(msg + 12);
        out->timeout_microseconds = conmon_local_get_u32(msg + 16);
        out->target_name = (const char*)(msg + 20);
        offset = CONMON_LOCAL_SEND_CONTROL_OFFSET;
    }
    if (len < offset + CONMON_MESSAGE_HEAD_SIZE)
        return AUD_ERR_INVALIDDATA;
    /* The embedded head's big-endian size must cover at least a head and fit within len, so
       message_size and body_size below never exceed the received bytes. */
    uint16_t msize = get_be16(msg + offset + 2);
    if (msize < CONMON_MESSAGE_HEAD_SIZE || len < offset + msize)
        return AUD_ERR_INVALIDDATA;
    /* All returned pointers refer into msg; nothing is copied. */
    out->head = (const conmon_message_head_t*)(const void*)(msg + offset);
    out->message = msg + offset;
    out->message_size = msize;
    out->body = msg + offset + CONMON_MESSAGE_HEAD_SIZE;
    out->body_size = (uint16_t)(msize - CONMON_MESSAGE_HEAD_SIZE);
    return AUD_SUCCESS;
}

/* ---- Connect response and network lists ------------------------------------------------------ */

static void put_network(uint8_t* p, const conmon_network_t* n)
{
    /* New-format record: index at 0, reserved at 4, link flags at 8, MAC at 10, speed at 16, then
       address, netmask, gateway and DNS server at 20, 24, 28 and 32; the memset zeroes any record
       bytes past those. */
    memset(p, 0, CONMON_LOCAL_NETWORK_RECORD_SIZE);
    conmon_local_put_u32(p + 0, n->interface_index);
    conmon_local_put_u32(p + 4, n->reserved);
    conmon_local_put_u16(p + 8, n->link_flags);
    memcpy(p + 10, n->mac, 6);
    conmon_local_put_u32(p + 16, n->link_speed);
    put_addr(p + 20, n->address);
    put_addr(p + 24, n->netmask);
    put_addr(p + 28, n->gateway);
    put_addr(p + 32, n->dns_server);
}

static void get_network(const uint8_t* p, conmon_network_t* n)
{
    memset(n, 0, sizeof *n);
    /* Mirrors put_network field for field; addresses stay in network order. */
    n->interface_index = conmon_local_get_u32(p + 0);
    n->reserved = conmon_local_get_u32(p + 4);
    n->link_flags = conmon_local_get_u16(p + 8);
    memcpy(n->mac, p + 10, 6);
    n->link_speed = conmon_local_get_u32(p + 16);
    n->address = get_addr(p + 20);
    n->netmask = get_addr(p + 24);
    n->gateway = get_addr(p + 28);
    n->dns_server = get_addr(p + 32);
}

static void put_network_old(uint8_t* p, const conmon_network_t* n)
{
    /* The old record leaves its first 64 bytes zero and has no gateway or DNS server fields. */
    memset(p, 0, CONMON_LOCAL_NETWORK_RECORD_SIZE_OLD);
    conmon_local_put_u32(p + 64, n->interface_index);
    memcpy(p + 68, n->mac, 6);
    conmon_local_put_u16(p + 74, n->link_flags);
    conmon_local_put_u32(p + 76, n->link_speed);
    put_addr(p + 80, n->address);
    put_addr(p + 84, n->netmask);
}

static void get_network_old(const uint8_t* p, conmon_network_t* n)
{
    /* Clearing first leaves reserved, gateway and DNS server at 0, since the old record does not
       carry them. */
    memset(n, 0, sizeof *n);
    n->interface_index = conmon_local_get_u32(p + 64);
    memcpy(n->mac, p + 68, 6);
    n->link_flags = conmon_local_get_u16(p + 74);
    n->link_speed = conmon_local_get_u32(p + 76);
    n->address = get_addr(p + 80);
    n->netmask = get_addr(p + 84);
}

static uint16_t network_count(const conmon_networks_t* networks)
{
    if (!networks)
        return 0;
    /* A NULL list counts as empty, and more than CONMON_MAX_NETWORKS networks are cut to that
       limit. */
    return networks->num_networks < CONMON_MAX_NETWORKS ? networks->num_networks
                                                        : CONMON_MAX_NETWORKS;
}

aud_error_t conmon_local_write_connect_response(uint8_t* buf, size_t capacity, uint16_t vers,
                                                uint16_t seqnum,
                                                const conmon_local_connect_info_t* info,
                                                uint16_t* out_size)
{
    if (!info)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t count = network_count(&info->networks);
    /* Older versions use the short fixed prefix: no server flags, no domain name and no layout
       fields, with the count at byte 54. */
    if (vers < CONMON_LOCAL_VERSION_NETWORKS) {
        size_t size = CONMON_LOCAL_CONNECT_RESPONSE_RECORDS_OLD +
                      CONMON_LOCAL_NETWORK_RECORD_SIZE_OLD * (size_t)count;
        CHECK_BUF(size);
        /* Zeroing the whole message first leaves every field this layout does not set at zero. */
        memset(buf, 0, size);
        put_name(buf + 12, CONMON_NAME_LENGTH, info->dante_device_name);
        put_instance_id(buf + 44, &info->instance_id);
        conmon_local_put_u16(buf + 54, count);
        for (uint16_t i = 0; i < count; ++i)
            put_network_old(buf + CONMON_LOCAL_CONNECT_RESPONSE_RECORDS_OLD +
                                CONMON_LOCAL_NETWORK_RECORD_SIZE_OLD * i,
                            &info->networks.networks[i]);
        /* Written last so the header bytes carry the final size. */
        header(buf, vers, size, seqnum, CONMON_LOCAL_OPCODE_CONNECT, CONMON_LOCAL_STATUS_RESPONSE);
        *out_size = (uint16_t)size;
        return AUD_SUCCESS;
    }
    size_t size =
        CONMON_LOCAL_CONNECT_RESPONSE_RECORDS + CONMON_LOCAL_NETWORK_RECORD_SIZE * (size_t)count;
    CHECK_BUF(size);
    /* As in the old layout, the memset leaves the server version bytes zero when the version lacks
       them. */
    memset(buf, 0, size);
    conmon_local_put_u16(buf + 10, info->server_flags);
    put_name(buf + 12, CONMON_NAME_LENGTH, info->dante_device_name);
    put_name(buf + 44, CONMON_DOMAIN_NAME_LENGTH, info->dns_domain_name);
    put_instance_id(buf + 300, &info->instance_id);
    conmon_local_put_u16(buf + 310, count);
    /* Record size and first-record offset are sent explicitly, and readers locate records through
       these two words. */
    conmon_local_put_u16(buf + 312, CONMON_LOCAL_NETWORK_RECORD_SIZE);
    conmon_local_put_u16(buf + 314, CONMON_LOCAL_CONNECT_RESPONSE_RECORDS);
    /* Server version bytes 316 to 323 exist only from the keepalive version. */
    if (vers >= CONMON_LOCAL_VERSION_KEEPALIVE) {
        buf[316] = info->server_version.major;
        buf[317] = info->server_version.minor;
        conmon_local_put_u16(buf + 318, info->server_version.revision);
        conmon_local_put_u32(buf + 320, info->server_version.build);
    }
    for (uint16_t i = 0; i < count; ++i)
        put_network(buf + CONMON_LOCAL_CONNECT_RESPONSE_RECORDS +
                        CONMON_LOCAL_NETWORK_RECORD_SIZE * i,
                    &info->networks.networks[i]);
    header(buf, vers, size, seqnum, CONMON_LOCAL_OPCODE_CONNECT, CONMON_LOCAL_STATUS_RESPONSE);
    *out_size = (uint16_t)size;
    return AUD_SUCCESS;
}

static void copy_name_field(char* out, size_t out_len, const uint8_t* p, size_t field_len)
{
    /* Keeps at most out_len - 1 characters or the field length, whichever is smaller; out_len must
       be at least 1. */
    size_t max = out_len - 1 < field_len ? out_len - 1 : field_len;
    size_t n = 0;
    while (n < max && p[n])
        ++n;
    /* Zero-fills the rest of out, so the copy is always terminated even when the field had no NUL. */
    memcpy(out, p, n);
    memset(out + n, 0, out_len - n);
}

aud_error_t conmon_local_read_connect_response(const uint8_t* msg, size_t len,
                                               conmon_local_connect_info_t* out)
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof *out);
    /* The version word selects the layout, in the same way as the writer. */
    uint16_t vers = conmon_local_get_u16(msg);
    if (vers < CONMON_LOCAL_VERSION_NETWORKS) {
        if (len < CONMON_LOCAL_CONNECT_RESPONSE_RECORDS_OLD)
            return AUD_ERR_INVALIDDATA;
        copy_name_field(out->dante_device_name, CONMON_NAME_LENGTH, msg + 12, CONMON_NAME_LENGTH);
        get_instance_id(msg + 44, &out->instance_id);
        out->wire_network_count = conmon_local_get_u16(msg + 54);
        /* wire_network_count keeps the sender's count even when it exceeds CONMON_MAX_NETWORKS;
           only that many records are decoded. */
        for (uint16_t i = 0; i < out->wire_network_count && i < CONMON_MAX_NETWORKS; ++i) {
            size_t at = CONMON_LOCAL_CONNECT_RESPONSE_RECORDS_OLD +
                        (size_t)CONMON_LOCAL_NETWORK_RECORD_SIZE_OLD * i;
            if (at + CONMON_LOCAL_NETWORK_RECORD_SIZE_OLD > len)
                return AUD_ERR_INVALIDDATA;
            get_network_old(msg + at, &out->networks.networks[i]);
            /* num_networks grows one record at a time, so on a failed bounds check it reports the
               records decoded before the failure. */
            out->networks.num_networks = (uint16_t)(i + 1);
        }
        return AUD_SUCCESS;
    }
    if (len < CONMON_LOCAL_CONNECT_RESPONSE_RECORDS)
        return AUD_ERR_INVALIDDATA;
    out->server_flags = conmon_local_get_u16(msg + 10);
    copy_name_field(out->dante_device_name, CONMON_NAME_LENGTH, msg + 12, CONMON_NAME_LENGTH);
    copy_name_field(out->dns_domain_name, CONMON_DOMAIN_NAME_LENGTH, msg + 44,
                    CONMON_DOMAIN_NAME_LENGTH);
    get_instance_id(msg + 300, &out->instance_id);
    out->wire_network_count = conmon_local_get_u16(msg + 310);
    /* Record size and offset come from the message, not from the known layout. */
    size_t rsize = conmon_local_get_u16(msg + 312);
    size_t roff = conmon_local_get_u16(msg + 314);
    if (vers >= CONMON_LOCAL_VERSION_KEEPALIVE) {
        out->server_version.major = msg[316];
        out->server_version.minor = msg[317];
        out->server_version.revision = conmon_local_get_u16(msg + 318);
        out->server_version.build = conmon_local_get_u32(msg + 320);
    }
    /* records shorter than the known layout carry nothing we can read */
    if (out->wire_network_count && rsize < CONMON_LOCAL_NETWORK_RECORD_SIZE)
        return AUD_ERR_INVALIDDATA;
    for (uint16_t i = 0; i < out->wire_network_count && i < CONMON_MAX_NETWORKS; ++i) {
        /* Records larger than the known size are stepped over by the sender's size: with a
           first-record offset R and record size 48, record 1 starts at R + 48 and only its leading
           known bytes are read. */
        size_t at = roff + rsize * i;
        if (at + CONMON_LOCAL_NETWORK_RECORD_SIZE > len)
            return AUD_ERR_INVALIDDATA;
        get_network(msg + at, &out->networks.networks[i]);
        out->networks.num_networks = (uint16_t)(i + 1);
    }
    return AUD_SUCCESS;
}

aud_error_t conmon_local_write_networks_changed(uint8_t* buf, size_t capacity, uint16_t vers,
                                                uint16_t seqnum,
                                                const conmon_networks_t* networks,
                                                uint16_t* out_size)
{
    uint16_t count = network_count(networks);
    if (vers < CONMON_LOCAL_VERSION_NETWORKS) {
        /* Old event: count at byte 10 and records from byte 12. */
        size_t size = 12 + CONMON_LOCAL_NETWORK_RECORD_SIZE_OLD * (size_t)count;
        CHECK_BUF(size);
        conmon_local_put_u16(buf + 10, count);
        for (uint16_t i = 0; i < count; ++i)
            put_network_old(buf + 12 + CONMON_LOCAL_NETWORK_RECORD_SIZE_OLD * i,
                            &networks->networks[i]);
        header(buf, vers, size, seqnum, CONMON_LOCAL_OPCODE_NETWORKS_CHANGED,
               CONMON_LOCAL_STATUS_EVENT);
        *out_size = (uint16_t)size;
        return AUD_SUCCESS;
    }
    size_t size = 16 + CONMON_LOCAL_NETWORK_RECORD_SIZE * (size_t)count;
    CHECK_BUF(size);
    conmon_local_put_u16(buf + 10, count);
    /* Newer events also carry the record size at 12 and the first-record offset, 16, at 14. */
    conmon_local_put_u16(buf + 12, CONMON_LOCAL_NETWORK_RECORD_SIZE);
    conmon_local_put_u16(buf + 14, 16);
    for (uint16_t i = 0; i < count; ++i)
        put_network(buf + 16 + CONMON_LOCAL_NETWORK_RECORD_SIZE * i, &networks->networks[i]);
    header(buf, vers, size, seqnum, CONMON_LOCAL_OPCODE_NETWORKS_CHANGED, CONMON_LOCAL_STATUS_EVENT);
    *out_size = (uint16_t)size;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_read_networks_changed(const uint8_t* msg, size_t len,
                                               conmon_networks_t* out, uint16_t* out_wire_count)
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (len < 12)
        return AUD_ERR_INVALIDDATA;
    memset(out, 0, sizeof *out);
    /* Unlike conmon_local_read_connect_response, this reader takes record size and start from the
       version, not from the words at 12 and 14. */
    int old = conmon_local_get_u16(msg) < CONMON_LOCAL_VERSION_NETWORKS;
    uint16_t count = conmon_local_get_u16(msg + 10);
    if (out_wire_count)
        *out_wire_count = count;
    size_t first = old ? 12 : 16;
    size_t rsize = old ? CONMON_LOCAL_NETWORK_RECORD_SIZE_OLD : CONMON_LOCAL_NETWORK_RECORD_SIZE;
    /* Decodes at most CONMON_MAX_NETWORKS records and fails on the first one that would run past
       len; out_wire_count still reports the sender's count. */
    for (uint16_t i = 0; i < count && i < CONMON_MAX_NETWORKS; ++i) {
        size_t at = first + rsize * i;
        if (at + rsize > len)
            return AUD_ERR_INVALIDDATA;
        if (old)
            get_network_old(msg + at, &out->networks[i]);
        else
            get_network(msg + at, &out->networks[i]);
        out->num_networks = (uint16_t)(i + 1);
    }
    return AUD_SUCCESS;
}

/* ---- Names ------------------------------------------------------------------------------------ */

aud_error_t conmon_local_write_device_name_changed(uint8_t* buf, size_t capacity, uint16_t vers,
                                                   uint16_t seqnum, const char* name,
                                                   uint16_t* out_size)
{
    return conmon_local_write_device_name_message(buf, capacity, vers, seqnum,
                                                  CONMON_LOCAL_OPCODE_DANTE_DEVICE_NAME_CHANGED,
                                                  CONMON_LOCAL_STATUS_EVENT, name, out_size);
}

aud_error_t conmon_local_write_domain_name_changed(uint8_t* buf, size_t capacity, uint16_t vers,
                                                   uint16_t seqnum, const char* name,
                                                   uint16_t* out_size)
{
    /* Header plus the full domain name field, so the size is fixed whatever the name's length. */
    size_t size = 10 + CONMON_DOMAIN_NAME_LENGTH;
    CHECK_BUF(size);
    put_name(buf + 10, CONMON_DOMAIN_NAME_LENGTH, name);
    header(buf, vers, size, seqnum, CONMON_LOCAL_OPCODE_DNS_DOMAIN_NAME_CHANGED,
           CONMON_LOCAL_STATUS_EVENT);
    *out_size = (uint16_t)size;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_read_name(const uint8_t* msg, size_t len, char* out, size_t max_length)
{
    if (!msg || !out || !max_length)
        return AUD_ERR_INVALIDPARAMETER;
    if (len < 10)
        return AUD_ERR_INVALIDDATA;
    /* The field is taken as everything after the header, so an unterminated name ending at the
       message end still yields a terminated copy of at most max_length - 1 characters. */
    copy_name_field(out, max_length, msg + 10, len - 10);
    return AUD_SUCCESS;
}

/* ---- Channel messages ------------------------------------------------------------------------- */

static aud_error_t check_message(const uint8_t* message, size_t message_size)
{
    /* The embedded message must be at least a head and no larger than CONMON_MESSAGE_MAX_SIZE. */
    if (!message || message_size < CONMON_MESSAGE_HEAD_SIZE ||
        message_size > CONMON_MESSAGE_MAX_SIZE)
        return AUD_ERR_INVALIDPARAMETER;
    /* The head's own size field must equal message_size; a 30-byte buffer whose head says 28 is
       refused. */
    if (get_be16(message + 2) != message_size)
        return AUD_ERR_INVALIDPARAMETER;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_write_channel_message(uint8_t* buf, size_t capacity, uint16_t vers,
                                               uint16_t seqnum, uint16_t channel_type,
                                               uint16_t direction, uint8_t flags,
                                               const uint8_t* message, size_t message_size,
                                               uint16_t* out_size)
{
    aud_error_t result = check_message(message, message_size);
    if (result != AUD_SUCCESS)
        return result;
    size_t size = CONMON_LOCAL_CHANNEL_MESSAGE_OFFSET + message_size;
    CHECK_BUF(size);
    /* The message is moved before the fields at bytes 10 to 15 and the header are written, so a
       message already lying at the start of buf is relocated before those bytes are overwritten. */
    memmove(buf + CONMON_LOCAL_CHANNEL_MESSAGE_OFFSET, message, message_size);
    conmon_local_put_u16(buf + 10, channel_type);
    conmon_local_put_u16(buf + 12, direction);
    buf[14] = 0;
    /* Byte 14 is always zero and byte 15 carries the flags. */
    buf[15] = flags;
    header(buf, vers, size, seqnum, CONMON_LOCAL_OPCODE_CHANNEL_MESSAGE, CONMON_LOCAL_STATUS_EVENT);
    *out_size = (uint16_t)size;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_write_named_channel_message(uint8_t* buf, size_t capacity,
                                                     uint16_t vers, uint16_t seqnum,
                                                     uint16_t channel_type, uint16_t direction,
                                                     const char* device_name,
                                                     const uint8_t* message, size_t message_size,
                                                     uint16_t* out_size)
{
    aud_error_t result = check_message(message, message_size);
    if (result != AUD_SUCCESS)
        return result;
    size_t size = CONMON_LOCAL_NAMED_CHANNEL_MESSAGE_OFFSET + message_size;
    CHECK_BUF(size);
    memmove(buf + CONMON_LOCAL_NAMED_CHANNEL_MESSAGE_OFFSET, message, message_size);
    conmon_local_put_u16(buf + 10, channel_type);
    conmon_local_put_u16(buf + 12, direction);
    buf[14] = 0;
    buf[15] = 0;
    /* The device name field sits between the fixed fields and the embedded message, cut to 31
       characters and zero-filled. */
    put_name(buf + 16, CONMON_NAME_LENGTH, device_name);
    header(buf, vers, size, seqnum, CONMON_LOCAL_OPCODE_NAMED_CHANNEL_MESSAGE,
           CONMON_LOCAL_STATUS_EVENT);
    *out_size = (uint16_t)size;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_read_channel_message(const uint8_t* msg, size_t len,
                                              conmon_local_channel_message_t* out)
{
    /* A message shorter than the header is a parameter error here, whereas the layout failures
       below are data errors. */
    if (!msg || !out || len < CONMON_LOCAL_HEADER_SIZE)
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof *out);
    /* The opcode chooses between the named and unnamed layouts; any other opcode is read as the
       unnamed form. */
    int named = conmon_local_get_u16(msg + 6) == CONMON_LOCAL_OPCODE_NAMED_CHANNEL_MESSAGE;
    size_t offset =
        named ? CONMON_LOCAL_NAMED_CHANNEL_MESSAGE_OFFSET : CONMON_LOCAL_CHANNEL_MESSAGE_OFFSET;
    if (len < offset + CONMON_MESSAGE_HEAD_SIZE)
        return AUD_ERR_INVALIDDATA;
    /* The embedded head's size must cover a head and fit in len, so body_size never reaches past
       the received bytes. */
    uint16_t msize = get_be16(msg + offset + 2);
    if (msize < CONMON_MESSAGE_HEAD_SIZE || len < offset + msize)
        return AUD_ERR_INVALIDDATA;
    out->channel_type = conmon_local_get_u16(msg + 10);
    out->direction = conmon_local_get_u16(msg + 12);
    if (named) {
        /* device_name is set only for a non-empty name terminated within its 32-byte field;
           otherwise it stays NULL from the memset. */
        if (msg[16] && memchr(msg + 16, 0, CONMON_NAME_LENGTH))
            out->device_name = (const char*)(msg + 16);
    } else {
        /* Only the unnamed form has a flags byte; the named form reports flags 0. */
        out->flags = msg[15];
    }
    out->head = (const conmon_message_head_t*)(const void*)(msg + offset);
    out->body = msg + offset + CONMON_MESSAGE_HEAD_SIZE;
    out->body_size = (uint16_t)(msize - CONMON_MESSAGE_HEAD_SIZE);
    return AUD_SUCCESS;
}

/* ---- Subscription lists ----------------------------------------------------------------------- */

static void put_subscription_record(uint8_t* p, uint16_t vers,
                                    const conmon_subscription_record_t* r)
{
    /* The record size comes from the version, so the memset clears the whole record, including
       fields a version does not write. */
    size_t rsize = vers < CONMON_LOCAL_VERSION_PORTS ? CONMON_LOCAL_SUBSCRIPTION_RECORD_SIZE_OLD
                                                    : CONMON_LOCAL_SUBSCRIPTION_RECORD_SIZE;
    /* Common part: flags at 0, channel type at 2, name at 4, instance id at 36 and status at 46. */
    memset(p, 0, rsize);
    conmon_local_put_u16(p + 0, r->flags);
    conmon_local_put_u16(p + 2, r->channel_type);
    put_name(p + 4, CONMON_NAME_LENGTH, r->device_name);
    put_instance_id(p + 36, &r->instance_id);
    conmon_local_put_u16(p + 46, r->status);
    if (vers < CONMON_LOCAL_VERSION_PORTS)
        return;
    conmon_local_put_u16(p + 48, r->port);
    /* The two connection mask bytes are written only from CONMON_LOCAL_VERSION_CONN_MASKS; earlier
       versions keep them zero. */
    if (vers >= CONMON_LOCAL_VERSION_CONN_MASKS) {
        p[50] = r->connection_mask;
        p[51] = r->connection_mask2;
    }
    conmon_local_put_u16(p + 52, r->address_count);
    conmon_local_put_u16(p + 54, r->address_valid_mask);
    /* CONMON_MAX_NETWORKS address entries of 8 bytes each from byte 56: the address, a port at +4,
       and two zero bytes; entry 1 starts at 64 with its port at 68. */
    for (int i = 0; i < CONMON_MAX_NETWORKS; ++i) {
        put_addr(p + 56 + 8 * i, r->addresses[i].address);
        conmon_local_put_u16(p + 60 + 8 * i, r->addresses[i].port);
    }
}

aud_error_t conmon_local_write_subscription_list(uint8_t* buf, size_t capacity, uint16_t vers,
                                                 uint16_t seqnum, uint16_t opcode,
                                                 uint16_t status, uint16_t direction,
                                                 const conmon_subscription_record_t* records,
                                                 uint16_t count, uint16_t* out_size)
{
    /* A NULL record array is allowed only with a count of 0. */
    if (count && !records)
        return AUD_ERR_INVALIDPARAMETER;
    int old = vers < CONMON_LOCAL_VERSION_PORTS;
    /* The old layout has no direction word, so records begin at 12; a new-version list of 2
       records is 16 plus twice the record size. */
    size_t first = old ? 12 : 16;
    size_t rsize = old ? CONMON_LOCAL_SUBSCRIPTION_RECORD_SIZE_OLD
                       : CONMON_LOCAL_SUBSCRIPTION_RECORD_SIZE;
    size_t size = first + rsize * count;
    CHECK_BUF(size);
    conmon_local_put_u16(buf + 10, count);
    /* The direction word and a zero word fill bytes 12 to 15 only in the newer layout. */
    if (!old) {
        conmon_local_put_u16(buf + 12, direction);
        conmon_local_put_u16(buf + 14, 0);
    }
    for (uint16_t i = 0; i < count; ++i)
        put_subscription_record(buf + first + rsize * i, vers, &records[i]);
    /* The caller picks opcode and status, so this one writer serves both subscribe responses and
       subscription change events. */
    header(buf, vers, size, seqnum, opcode, status);
    *out_size = (uint16_t)size;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_read_subscription_list(const uint8_t* msg, size_t len,
                                                conmon_local_subscription_list_t* out)
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (len < 12)
        return AUD_ERR_INVALIDDATA;
    /* Only the list header is decoded here; records are read one at a time later through
       conmon_local_read_subscription_record using the fields set here. */
    out->vers = conmon_local_get_u16(msg);
    out->count = conmon_local_get_u16(msg + 10);
    /* Older lists carry no direction, so the direction is reported as Rx. */
    if (out->vers < CONMON_LOCAL_VERSION_PORTS) {
        out->direction = CONMON_CHANNEL_DIRECTION_RX;
        out->record_size = CONMON_LOCAL_SUBSCRIPTION_RECORD_SIZE_OLD;
        out->first_record = 12;
    } else {
        if (len < 16)
            return AUD_ERR_INVALIDDATA;
        out->direction = conmon_local_get_u16(msg + 12);
        out->record_size = CONMON_LOCAL_SUBSCRIPTION_RECORD_SIZE;
        out->first_record = 16;
    }
    /* All count records must fit in len, so any index below count is in bounds for the same msg
       and len. */
    if (len < out->first_record + (size_t)out->record_size * out->count)
        return AUD_ERR_INVALIDDATA;
    return AUD_SUCCESS;
}

aud_error_t conmon_local_read_subscription_record(const uint8_t* msg, size_t len,
                                                  const conmon_local_subscription_list_t* list,
                                                  uint16_t index,
                                                  conmon_subscription_record_t* out)
{
    /* An index at or past the list's count is a parameter error, not a data error. */
    if (!msg || !list || !out || index >= list->count)
        return AUD_ERR_INVALIDPARAMETER;
    /* The record is located through the list's first_record and record_size, so it must be read
       with the same message the list was built from; the bounds are rechecked against len. */
    size_t at = list->first_record + (size_t)list->record_size * index;
    if (at + list->record_size > len)
        return AUD_ERR_INVALIDDATA;
    const uint8_t* p = msg + at;
    memset(out, 0, sizeof *out);
    out->flags = conmon_local_get_u16(p + 0);
    out->channel_type = conmon_local_get_u16(p + 2);
    copy_name_field(out->device_name, CONMON_NAME_LENGTH, p + 4, CONMON_NAME_LENGTH);
    get_instance_id(p + 36, &out->instance_id);
    out->status = conmon_local_get_u16(p + 46);
    /* Short records stop after the status word; port, masks and addresses stay 0. */
    if (list->vers < CONMON_LOCAL_VERSION_PORTS) {
        /* the short record has no address block, whatever its flags say */
        out->flags &= (uint16_t)~CONMON_SUBSCRIPTION_FLAG_ADDRESSES;
        return AUD_SUCCESS;
    }
    out->port = conmon_local_get_u16(p + 48);
    /* Mask bytes are read only from the version that defines them; earlier records report them as
       0. */
    if (list->vers >= CONMON_LOCAL_VERSION_CONN_MASKS) {
        out->connection_mask = p[50];
        out->connection_mask2 = p[51];
    }
    /* The address block is decoded only when the record's flags say it is present; otherwise
       count, mask and addresses stay zero. */
    if (out->flags & CONMON_SUBSCRIPTION_FLAG_ADDRESSES) {
        out->address_count = conmon_local_get_u16(p + 52);
        out->address_valid_mask = conmon_local_get_u16(p + 54);
        for (int i = 0; i < CONMON_MAX_NETWORKS; ++i) {
            out->addresses[i].address = get_addr(p + 56 + 8 * i);
            out->addresses[i].port = conmon_local_get_u16(p + 60 + 8 * i);
        }
    }
    return AUD_SUCCESS;
}
