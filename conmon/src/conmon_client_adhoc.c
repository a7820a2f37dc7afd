/* The ad-hoc request path: without a domain manager every request is built in the outgoing
 * buffer and goes straight to the local server. */
#include "conmon_client_private.h"

#include <string.h>

/* Stores the environment and the owning client. Every request function below reaches the client's
   tx buffer, config and local connection through this pointer, so this must run before any of
   them. */
void conmon_client_adhoc_init(conmon_client_adhoc_t* adhoc, aud_env_t* env,
                              conmon_client_t* client)
{
    adhoc->env = env;
    adhoc->client = client;
}

/* This is the shared tail of every request. It sends only when building succeeded, so a build
   error is returned unchanged and nothing reaches the socket. A build error or a send error is
   logged at failure_level under the name fn, and the same code is returned to the caller. */
static aud_error_t send_built(conmon_client_adhoc_t* adhoc, const char* fn,
                              aud_log_level_t failure_level, aud_error_t built,
                              conmon_client_response_fn* response_fn,
                              conmon_client_request_id_t* out_request_id)
{
    char eb[AUD_ERRBUF_LEN];
    aud_error_t result = built;
    if (result == AUD_SUCCESS)
        result = conmon_client_local_send_request(&adhoc->client->local, response_fn,
                                                  out_request_id);
    if (result != AUD_SUCCESS)
        aud_log(adhoc->env, failure_level, "%s: error sending message: %s", fn,
                aud_error_message(result, eb));
    return result;
}

/* Expands to the first four arguments of each conmon_local_write_* call: the client's outgoing
   buffer, its full size, the configured protocol version and a zero. Each request overwrites
   tx_buf, so a message has to be sent before the next one is built. */
#define OUT adhoc->client->tx_buf, sizeof adhoc->client->tx_buf, \
            adhoc->client->config.protocol_version, 0

aud_error_t conmon_client_adhoc_register_control_messages(
    conmon_client_adhoc_t* adhoc, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, int registering)
{
    uint16_t size = 0;
    /* registering picks REGISTER or DEREGISTER. Control registration always uses the receive
       direction and port 0; the monitoring variant below takes both from the caller. */
    aud_error_t built = conmon_local_write_registration(
        OUT, registering ? CONMON_LOCAL_OPCODE_REGISTER : CONMON_LOCAL_OPCODE_DEREGISTER,
        CONMON_CHANNEL_TYPE_CONTROL, CONMON_CHANNEL_DIRECTION_RX, 0, &size);
    return send_built(adhoc, "conmon_client_adhoc_register_control_messages", AUD_LOG_DEBUG, built,
                      response_fn, out_request_id);
}

aud_error_t conmon_client_adhoc_register_monitoring_messages(
    conmon_client_adhoc_t* adhoc, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, uint16_t channel_type, uint16_t direction,
    uint16_t port, int registering)
{
    uint16_t size = 0;
    aud_error_t built = conmon_local_write_registration(
        OUT, registering ? CONMON_LOCAL_OPCODE_REGISTER : CONMON_LOCAL_OPCODE_DEREGISTER,
        channel_type, direction, port, &size);
    return send_built(adhoc, "conmon_client_adhoc_register_monitoring_messages", AUD_LOG_DEBUG,
                      built, response_fn, out_request_id);
}

aud_error_t conmon_client_adhoc_subscribe(conmon_client_adhoc_t* adhoc,
                                          conmon_client_response_fn* response_fn,
                                          conmon_client_request_id_t* out_request_id,
                                          uint16_t opcode, uint16_t channel_type, uint16_t port,
                                          const char* device_name)
{
    uint16_t size = 0;
    /* opcode is passed through unchanged, so this one function serves whatever subscription opcode
       the caller names. */
    aud_error_t built =
        conmon_local_write_subscription(OUT, opcode, channel_type, port, device_name, &size);
    return send_built(adhoc, "conmon_client_adhoc_subscribe", AUD_LOG_DEBUG, built, response_fn,
                      out_request_id);
}

aud_error_t conmon_client_adhoc_send_control_message(
    conmon_client_adhoc_t* adhoc, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, const char* target_name, uint16_t message_class,
    const conmon_vendor_id_t* vendor_id, const uint8_t* body, uint16_t body_size,
    const aud_utime_t* timeout)
{
    uint16_t size = 0;
    /* A missing timeout or a negative field becomes 0 before the unsigned cast. For example, {-1,
       5} is sent as seconds 0 and microseconds 5, and NULL is sent as 0 and 0. */
    uint32_t seconds = timeout && timeout->seconds > 0 ? (uint32_t)timeout->seconds : 0;
    uint32_t microseconds =
        timeout && timeout->microseconds > 0 ? (uint32_t)timeout->microseconds : 0;
    aud_error_t built = conmon_local_write_send_message(
        OUT, CONMON_CHANNEL_TYPE_CONTROL, seconds, microseconds, target_name, message_class,
        vendor_id, body, body_size, &size);
    return send_built(adhoc, "conmon_client_adhoc_send_control_message", AUD_LOG_DEBUG, built,
                      response_fn, out_request_id);
}

aud_error_t conmon_client_adhoc_send_monitoring_message(
    conmon_client_adhoc_t* adhoc, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, uint16_t channel_type, uint16_t message_class,
    const conmon_vendor_id_t* vendor_id, const uint8_t* body, uint16_t body_size)
{
    uint16_t size = 0;
    /* Monitoring messages carry no timeout (0, 0) and no target name (NULL). Otherwise the message
       is built the same way as a control message. */
    aud_error_t built = conmon_local_write_send_message(OUT, channel_type, 0, 0, NULL,
                                                        message_class, vendor_id, body, body_size,
                                                        &size);
    return send_built(adhoc, "conmon_client_adhoc_send_monitoring_message", AUD_LOG_DEBUG, built,
                      response_fn, out_request_id);
}

aud_error_t conmon_client_adhoc_send_monitoring_message_to_ddm(
    conmon_client_adhoc_t* adhoc, conmon_client_response_fn* response_fn,
    conmon_client_request_id_t* out_request_id, uint16_t channel_type, uint16_t message_class,
    const conmon_vendor_id_t* vendor_id, const uint8_t* body, uint16_t body_size)
{
    uint16_t size = 0;
    aud_error_t built = conmon_local_write_send_message_to_ddm(
        OUT, channel_type, message_class, vendor_id, body, body_size, &size);
    return send_built(adhoc, "conmon_client_adhoc_send_monitoring_message_to_ddm", AUD_LOG_DEBUG,
                      built, response_fn, out_request_id);
}

aud_error_t conmon_client_adhoc_send_noop(conmon_client_adhoc_t* adhoc,
                                          conmon_client_response_fn* response_fn,
                                          conmon_client_request_id_t* out_request_id)
{
    uint16_t size = 0;
    /* This request is built like conmon_client_adhoc_send_empty, but a failure is logged at error
       level rather than debug. */
    aud_error_t built = conmon_local_write_empty(OUT, CONMON_LOCAL_OPCODE_NULL,
                                                 CONMON_LOCAL_STATUS_REQUEST, &size);
    return send_built(adhoc, "conmon_client_adhoc_send_noop", AUD_LOG_ERROR, built, response_fn,
                      out_request_id);
}

aud_error_t conmon_client_adhoc_send_empty(conmon_client_adhoc_t* adhoc, const char* caller,
                                           conmon_client_response_fn* response_fn,
                                           conmon_client_request_id_t* out_request_id,
                                           uint16_t opcode)
{
    uint16_t size = 0;
    aud_error_t built =
        conmon_local_write_empty(OUT, opcode, CONMON_LOCAL_STATUS_REQUEST, &size);
    /* caller supplies the name used in the failure log, so an error is attributed to the public
       function that wraps this generic empty request. */
    return send_built(adhoc, caller, AUD_LOG_DEBUG, built, response_fn, out_request_id);
}
