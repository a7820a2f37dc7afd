/* The local connection to the ConMon server: socket, states, connect handshake, keepalive and
 * connection time-out, loss of the server. */
#define _GNU_SOURCE
#include "conmon_client_private.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Indexed directly by conmon_client_state_t, so the order here must match the enum's numbering 0
   to 3. */
static const char* const k_state_names[] = {"NO_CONNECTION", "CONNECTING", "CONNECTED",
                                            "RECONNECT_PENDING"};

const char* conmon_client_state_name(conmon_client_state_t state)
{
    return (unsigned)state < 4 ? k_state_names[state] : "???";
}

static const char* errtext(aud_error_t code, char buf[AUD_ERRBUF_LEN])
{
    return aud_error_message(code, buf);
}

static int time_is_set(const aud_utime_t* t)
{
    /* A zero time means a timer is not armed. Every interval and deadline field in this file
       follows that convention. */
    return t->seconds != 0 || t->microseconds != 0;
}

static void time_clear(aud_utime_t* t)
{
    t->seconds = 0;
    t->microseconds = 0;
}

static aud_utime_t interval_ms(int64_t ms)
{
    /* Builds a duration by adding the millisecond count to a zero time, so the result is
       normalised by aud_utime_add_ms the same way deadlines are. */
    aud_utime_t t = {0, 0};
    aud_utime_add_ms(&t, ms);
    return t;
}

static void clear_slot(conmon_client_local_t* local)
{
    /* Zeroing resets in_use and drops the callback, so a cleared slot can be taken again by
       conmon_client_local_send_via_slot. */
    memset(&local->connection_slot, 0, sizeof local->connection_slot);
}

/* Clears the slot after a callback unless the callback has already reused it for a new
 * Connect (an application may reconnect from inside its response callback). */
static void clear_slot_if(conmon_client_local_t* local, uint16_t seqnum)
{
    /* Suppose the slot held seqnum 7 before the callback. If the slot is now free or still holds
       7, it is cleared. If a callback sent a new Connect as seqnum 8, the slot is left alone. */
    if (!local->connection_slot.in_use || local->connection_slot.seqnum == seqnum)
        clear_slot(local);
}

void conmon_client_local_init(conmon_client_local_t* local, aud_env_t* env,
                              conmon_client_t* client)
{
    memset(local, 0, sizeof *local);
    local->env = env;
    local->client = client;
    local->socket = CONMON_CLIENT_INVALID_SOCKET;
    local->state = CONMON_CLIENT_NO_CONNECTION;
    /* Sequence numbers start at 1, and conmon_client_local_send skips 0 on wraparound, because a
       zero seqnum field marks a message as not yet numbered. */
    local->seqnum = 1;
}

/* ---- Timers ---------------------------------------------------------------------------------- */

static void cancel_timers(conmon_client_local_t* local)
{
    /* Both the intervals and the deadlines are cleared. arm_timers then sets only the intervals
       that fit the new state, so a keepalive interval left from CONNECTED cannot keep firing after
       a state change. */
    time_clear(&local->keepalive_interval);
    time_clear(&local->timeout_interval);
    time_clear(&local->next_keepalive);
    time_clear(&local->next_timeout);
}

static void schedule(conmon_client_local_t* local, const aud_utime_t* interval, aud_utime_t* next)
{
    aud_utime_t now;
    /* If the clock cannot be read, the deadline keeps its old value. */
    if (aud_env_get_time(local->env, &now) != AUD_SUCCESS)
        return;
    *next = now;
    /* The interval is turned into whole milliseconds, and sub-millisecond parts are truncated. For
       example, {2, 500999} becomes 2500 ms past now. */
    aud_utime_add_ms(next, interval->seconds * 1000 + interval->microseconds / 1000);
}

void conmon_client_local_update_connection_timeout(conmon_client_local_t* local)
{
    /* Manual connections never get timers, so both update functions return early unless
       auto-connect is on. This one does nothing if no time-out interval is armed. */
    if (!local->auto_connect) {
        aud_log(local->env, AUD_LOG_DEBUG, "%s: finished (manually connected)\n",
                "conmon_client_local_update_connection_timeout");
        return;
    }
    if (!time_is_set(&local->timeout_interval))
        return;
    schedule(local, &local->timeout_interval, &local->next_timeout);
}

void conmon_client_local_update_keepalive_send_time(conmon_client_local_t* local)
{
    if (!local->auto_connect) {
        aud_log(local->env, AUD_LOG_DEBUG, "%s: finished (manually connected)\n",
                "conmon_client_local_update_keepalive_send_time");
        return;
    }
    if (!time_is_set(&local->keepalive_interval))
        return;
    /* Pushes the next keepalive one full interval past now. conmon_client_local_send calls this
       after each tracked send, so keepalives go out only after a quiet interval. */
    schedule(local, &local->keepalive_interval, &local->next_keepalive);
}

static void arm_timers(conmon_client_local_t* local)
{
    /* Runs after cancel_timers and after the state is set. RECONNECT_PENDING and CONNECTING arm
       only a time-out; only CONNECTED also arms keepalives. NO_CONNECTION leaves both cleared, so
       no timer fires. */
    switch (local->state) {
    case CONMON_CLIENT_RECONNECT_PENDING:
        local->timeout_interval = interval_ms(CONMON_CLIENT_RECONNECT_TIMEOUT_MS);
        break;
    case CONMON_CLIENT_CONNECTING:
        local->timeout_interval = interval_ms(CONMON_CLIENT_CONNECTING_TIMEOUT_MS);
        break;
    case CONMON_CLIENT_CONNECTED:
        local->timeout_interval = interval_ms(CONMON_CLIENT_CONNECTED_TIMEOUT_MS);
        local->keepalive_interval = interval_ms(CONMON_CLIENT_CONNECT_KEEPALIVE_MS);
        break;
    case CONMON_CLIENT_NO_CONNECTION:
        break;
    }
    conmon_client_local_update_connection_timeout(local);
    conmon_client_local_update_keepalive_send_time(local);
}

/* ---- States ---------------------------------------------------------------------------------- */

void conmon_client_local_to_state_inner(conmon_client_local_t* local,
                                        conmon_client_state_t state, int notify,
                                        const char* caller, const char* reason)
{
    /* A change to the current state does nothing, not even a notification. */
    if (state == local->state)
        return;
    aud_log(local->env, AUD_LOG_INFO, "%s(%s): %s->%s (%s)\n", "conmon_client_local_to_state_inner",
            caller ? caller : "???", conmon_client_state_name(local->state),
            conmon_client_state_name(state), reason ? reason : "???");
    conmon_client_t* client = local->client;
    /* Only auto-connect mode manages timers and honours notify. In manual mode the state changes
       without timers, and reaching CONNECTED always raises the connection-changed event, whatever
       notify says. */
    if (local->auto_connect) {
        cancel_timers(local);
        local->state = state;
        arm_timers(local);
        if (notify) {
            /* The application's state callback runs before the client event is raised. */
            if (client->connection_state_changed_fn)
                client->connection_state_changed_fn(client);
            conmon_client_raise_event(client, CONMON_CLIENT_EVENT_LOCAL_CONNECTION_CHANGED);
        }
    } else {
        local->state = state;
        if (state == CONMON_CLIENT_CONNECTED)
            conmon_client_raise_event(client, CONMON_CLIENT_EVENT_LOCAL_CONNECTION_CHANGED);
    }
}

/* ---- Pre-connect and socket ------------------------------------------------------------------ */

aud_error_t conmon_client_pre_connect(conmon_client_t* client)
{
    /* The request table is allocated on the first connect with req_capacity zeroed entries. It is
       then kept across later connects and disconnects. */
    if (!client->requests) {
        client->requests = calloc(client->req_capacity, sizeof *client->requests);
        if (!client->requests)
            return AUD_ERR_NOMEMORY;
        client->req_count = 0;
        client->req_next = 0;
    }
    /* A zero family means no server address was set. The default host and service "8900" are then
       resolved; AI_NUMERICHOST and AI_NUMERICSERV forbid any name lookup. */
    if (client->server_address.sin_family == 0) {
        const char* host = CONMON_LOCAL_DEFAULT_HOST;
        const char* service = "8900";
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_protocol = IPPROTO_UDP;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        struct addrinfo* found = NULL;
        int rc = getaddrinfo(host, service, &hints, &found);
        if (rc != 0 || !found) {
            /* EAI_SYSTEM means the cause is in errno. Any other getaddrinfo failure, or an empty
               result list, is reported as NOTFOUND. */
            aud_error_t result = rc == EAI_SYSTEM ? aud_error_get_last() : AUD_ERR_NOTFOUND;
            aud_log(client->env, AUD_LOG_ERROR, "%s: Unknown address %s port %s",
                    "conmon_client_pre_connect", host, service);
            if (found)
                freeaddrinfo(found);
            return result;
        }
        /* Only the first result is used, and only sizeof server_address bytes are copied; the
           AF_INET hints make that an IPv4 address. */
        memcpy(&client->server_address, found->ai_addr, sizeof client->server_address);
        freeaddrinfo(found);
    }
    /* A preset address with port 0 is given the default port. */
    if (client->server_address.sin_port == 0)
        client->server_address.sin_port = htons(CONMON_LOCAL_DEFAULT_PORT);
    return AUD_SUCCESS;
}

static void close_socket(conmon_client_local_t* local)
{
    if (local->socket != CONMON_CLIENT_INVALID_SOCKET) {
        /* the descriptor is released whatever close() says; there is nothing to retry */
        (void)close(local->socket);
        local->socket = CONMON_CLIENT_INVALID_SOCKET;
    }
}

static aud_error_t conmon_client_local_open_socket(conmon_client_local_t* local,
                                                   conmon_client_response_fn* response_fn,
                                                   int notify)
{
    static const char* const fn = "conmon_client_local_open_socket";
    conmon_client_t* client = local->client;
    char eb[AUD_ERRBUF_LEN];
    /* A client holds at most one socket. A second open fails with ISCONN and leaves the existing
       socket untouched. */
    if (local->socket != CONMON_CLIENT_INVALID_SOCKET) {
        aud_log(local->env, AUD_LOG_WARNING, "%s: Already connected", fn);
        return AUD_ERR_ISCONN;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    aud_error_t result = AUD_SUCCESS;
    /* If socket() or connect() fails, any descriptor is closed here and never stored, so
       local->socket stays invalid. */
    if (s < 0) {
        result = aud_error_get_last();
    } else if (connect(s, (const struct sockaddr*)&client->server_address,
                       sizeof client->server_address) != 0) {
        /* A connected UDP socket reports a port-unreachable answer as ECONNREFUSED on the next
         * receive by itself. IP_RECVERR would also queue each ICMP error on the error queue,
         * which keeps the socket readable for select() while recv() has nothing to give. */
        result = aud_error_get_last();
        (void)close(s);
    }
    if (result != AUD_SUCCESS) {
        aud_log(local->env, AUD_LOG_ERROR, "%s: Error initialising socket", fn);
        return result;
    }
    local->socket = s;
    aud_log(local->env, AUD_LOG_DEBUG, "%s: opened conmon client socket %d\n", fn, s);
    /* Failing to make the socket non-blocking is only a warning. The receive path passes
       MSG_DONTWAIT on each recv anyway. */
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0)
        aud_log(local->env, AUD_LOG_WARNING, "%s: Error making socket non-blocking: %s", fn,
                errtext(aud_error_get_last(), eb));
    aud_log(local->env, AUD_LOG_NOTICE,
            "%s: No event loop in env, assuming application is managing sockets", fn);
    /* The application learns of the new descriptor before the Connect goes out, so it can watch
       for the answer. */
    if (notify && client->sockets_changed_fn)
        client->sockets_changed_fn(client);

    /* Zeroing the buffer leaves the seqnum field at 0, so conmon_client_local_send stamps a fresh
       sequence number on the Connect. */
    memset(client->tx_buf, 0, sizeof client->tx_buf);
    uint16_t size = 0;
    result = conmon_local_write_connect_request(
        client->tx_buf, sizeof client->tx_buf, client->config.protocol_version, 0,
        client->config.name, local->auto_connect ? CONMON_LOCAL_KEEPALIVE_AUTO : 0, &size);
    /* The Connect is tracked in connection_slot rather than in the request table, and response_fn
       is stored there. */
    if (result == AUD_SUCCESS)
        result = conmon_client_local_send_via_slot(local, response_fn);
    /* If the Connect cannot be built or sent, the socket is closed again and the application is
       told. The client then has no socket, and the state has not changed. */
    if (result != AUD_SUCCESS) {
        close_socket(local);
        if (notify && client->sockets_changed_fn)
            client->sockets_changed_fn(client);
    }
    return result;
}

/* ---- Sending --------------------------------------------------------------------------------- */

aud_error_t conmon_client_local_send(conmon_client_local_t* local, int tracked)
{
    conmon_client_t* client = local->client;
    uint8_t* msg = client->tx_buf;
    /* The header fields read here are the total length at offset 2, the seqnum at 4, the opcode at
       6 and the status at 8, each 16 bits. */
    if (local->socket == CONMON_CLIENT_INVALID_SOCKET)
        return AUD_ERR_NOTCONN;
    /* A message that already carries a seqnum keeps it; only unnumbered ones take the next number.
       After 65535 the counter wraps to 0 and then steps on to 1. */
    if (conmon_local_get_u16(msg + 4) == 0) {
        conmon_local_set_seqnum(msg, local->seqnum);
        local->seqnum = (uint16_t)(local->seqnum + 1);
        if (local->seqnum == 0)
            local->seqnum = 1;
    }
    /* Exactly the length given in the header is sent, not the whole buffer. */
    size_t size = conmon_local_get_u16(msg + 2);
    ssize_t sent;
    /* The send is retried only when a signal interrupts it. MSG_NOSIGNAL stops a broken connection
       from raising SIGPIPE. */
    do {
        sent = send(local->socket, msg, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return aud_error_get_last();
    /* Untracked sends, such as disconnects and fire-and-forget messages, do not postpone the next
       keepalive. */
    if (tracked)
        conmon_client_local_update_keepalive_send_time(local);
    return AUD_SUCCESS;
}

aud_error_t conmon_client_local_send_via_slot(conmon_client_local_t* local,
                                              conmon_client_response_fn* response_fn)
{
    /* Only one slot request can be outstanding. A second one is refused before anything is sent. */
    if (local->connection_slot.in_use)
        return AUD_ERR_INVALIDSTATE;
    aud_error_t result = conmon_client_local_send(local, 1);
    if (result != AUD_SUCCESS)
        return result;
    const uint8_t* msg = local->client->tx_buf;
    local->connection_slot.in_use = 1;
    local->connection_slot.kind = CONMON_CLIENT_REQUEST_KIND_LOCAL;
    /* The seqnum and opcode are read back from tx_buf after sending, so the slot records the
       number that the send just stamped. */
    local->connection_slot.seqnum = conmon_local_get_u16(msg + 4);
    local->connection_slot.opcode = conmon_local_get_u16(msg + 6);
    local->connection_slot.callback = response_fn;
    local->connection_slot.context = 0;
    return AUD_SUCCESS;
}

aud_error_t conmon_client_local_send_request(conmon_client_local_t* local,
                                             conmon_client_response_fn* response_fn,
                                             conmon_client_request_id_t* out_request_id)
{
    conmon_client_t* client = local->client;
    uint8_t* msg = client->tx_buf;
    /* Only NO_CONNECTION is refused here. In CONNECTING or RECONNECT_PENDING without a socket, the
       send itself fails with NOTCONN. */
    if (local->state == CONMON_CLIENT_NO_CONNECTION)
        return AUD_ERR_NOTCONN;
    /* With neither a callback nor an id, nothing tracks the answer. If the server advertises
       support, the no-response bit is ORed into the status so the server need not reply. The send
       is untracked. */
    if (!response_fn && !out_request_id) {
        if (client->server_flags & CONMON_LOCAL_SERVER_FLAG_NO_RESPONSE)
            conmon_local_set_status(msg, (uint16_t)(conmon_local_get_u16(msg + 8) |
                                                    CONMON_LOCAL_FLAG_NO_RESPONSE));
        return conmon_client_local_send(local, 0);
    }
    /* A table entry is taken before sending and released if the send fails. A full table fails
       with NOBUFS and sends nothing. */
    conmon_client_request_t* request = conmon_client_request_take(client);
    if (!request)
        return AUD_ERR_NOBUFS;
    aud_error_t result = conmon_client_local_send(local, 1);
    if (result != AUD_SUCCESS) {
        conmon_client_request_release(client, request);
        return result;
    }
    request->seqnum = conmon_local_get_u16(msg + 4);
    request->opcode = conmon_local_get_u16(msg + 6);
    request->callback = response_fn;
    if (out_request_id)
        *out_request_id = request;
    return AUD_SUCCESS;
}

/* ---- Connecting ------------------------------------------------------------------------------ */

aud_error_t conmon_client_local_connect_inner(conmon_client_local_t* local,
                                              conmon_client_response_fn* response_fn, int notify)
{
    /* The steps run in order: prepare the address and table, open the socket and send the Connect,
       then enter CONNECTING. Any failure returns before the state changes. */
    aud_error_t result = conmon_client_pre_connect(local->client);
    if (result != AUD_SUCCESS)
        return result;
    result = conmon_client_local_open_socket(local, response_fn, notify);
    if (result != AUD_SUCCESS)
        return result;
    conmon_client_local_to_state_inner(local, CONMON_CLIENT_CONNECTING, notify,
                                       "conmon_client_local_connect_inner", "Connecting");
    return AUD_SUCCESS;
}

aud_error_t conmon_client_local_connect(conmon_client_local_t* local,
                                        conmon_client_response_fn* response_fn)
{
    static const char* const fn = "conmon_client_local_connect";
    /* A manual connect is refused while auto-connect is on, and in any state other than
       NO_CONNECTION. */
    if (local->auto_connect) {
        aud_log(local->env, AUD_LOG_WARNING, "%s: Invalid state auto-reconnect enabled", fn);
        return AUD_ERR_INVALIDSTATE;
    }
    if (local->state != CONMON_CLIENT_NO_CONNECTION) {
        aud_log(local->env, AUD_LOG_WARNING,
                "%s: Invalid state (Already connecting / connected)", fn);
        return AUD_ERR_INVALIDSTATE;
    }
    return conmon_client_local_connect_inner(local, response_fn, 0);
}

aud_error_t conmon_client_local_auto_connect(conmon_client_local_t* local)
{
    /* Enabling auto-connect a second time succeeds and does nothing. */
    if (local->auto_connect)
        return AUD_SUCCESS;
    if (local->state != CONMON_CLIENT_NO_CONNECTION)
        return AUD_ERR_INVALIDSTATE;
    local->auto_connect = 1;
    /* A failed first attempt still returns success. The client moves to RECONNECT_PENDING without
       notifying the application, and that state's time-out timer retries later. */
    if (conmon_client_local_connect_inner(local, NULL, 0) != AUD_SUCCESS)
        conmon_client_local_to_state_inner(local, CONMON_CLIENT_RECONNECT_PENDING, 0,
                                           "conmon_client_local_auto_connect",
                                           "Connection attempt failed");
    return AUD_SUCCESS;
}

/* ---- Disconnecting --------------------------------------------------------------------------- */

void conmon_client_local_disconnect_inner(conmon_client_local_t* local, int send_disconnect,
                                          aud_error_t error, int notify)
{
    static const char* const fn = "conmon_client_local_disconnect_inner";
    conmon_client_t* client = local->client;
    if (local->socket != CONMON_CLIENT_INVALID_SOCKET) {
        /* A Disconnect message is attempted only when a socket is open and send_disconnect is set. */
        if (send_disconnect) {
            uint16_t size = 0;
            conmon_local_write_empty(client->tx_buf, sizeof client->tx_buf,
                                     client->config.protocol_version, 0,
                                     CONMON_LOCAL_OPCODE_DISCONNECT, CONMON_LOCAL_STATUS_REQUEST,
                                     &size);
            /* If the server supports it, the Disconnect asks for no reply, because the socket is
               closed right after sending. */
            if (client->server_flags & CONMON_LOCAL_SERVER_FLAG_NO_RESPONSE)
                conmon_local_set_status(client->tx_buf, CONMON_LOCAL_FLAG_NO_RESPONSE);
            /* the server may be gone already: nothing to do about a failure here */
            (void)conmon_client_local_send(local, 0);
        }
        close_socket(local);
        if (notify && client->sockets_changed_fn)
            client->sockets_changed_fn(client);
    }
    /* Connection data is reset in both modes before the state change, so state callbacks already
       see the reset data. */
    conmon_client_reset_connection_data(client);
    if (local->auto_connect) {
        /* In auto mode any pending slot request is dropped without a callback, and the reconnect
           time-out takes over. */
        clear_slot(local);
        conmon_client_local_to_state_inner(local, CONMON_CLIENT_RECONNECT_PENDING, notify, fn,
                                           "auto-connection disconnected");
    } else {
        conmon_client_local_to_state_inner(local, CONMON_CLIENT_NO_CONNECTION, notify, fn,
                                           "manual connection disconnected");
        /* The slot fields are copied first because the callback may reuse or clear the slot.
           clear_slot_if then compares against the copied seqnum. */
        conmon_client_response_fn* callback = local->connection_slot.callback;
        int pending = local->connection_slot.in_use;
        uint16_t seqnum = local->connection_slot.seqnum;
        /* The waiting Connect callback runs only when notify is set. It receives error, for
           example TIMEDOUT after a time-out or the socket error passed in. */
        if (notify && pending && callback)
            callback(client, &local->connection_slot, error);
        clear_slot_if(local, seqnum);
    }
}

aud_error_t conmon_client_local_disconnect(conmon_client_local_t* local)
{
    static const char* const fn = "conmon_client_local_disconnect";
    aud_log(local->env, AUD_LOG_INFO, "%s: disconnecting", fn);
    /* The public disconnect always sends a Disconnect and never notifies. In auto mode the inner
       call leaves RECONNECT_PENDING; that is replaced by NO_CONNECTION and auto mode is switched
       off, so no retry fires. */
    conmon_client_local_disconnect_inner(local, 1, AUD_SUCCESS, 0);
    if (local->auto_connect) {
        conmon_client_local_to_state_inner(local, CONMON_CLIENT_NO_CONNECTION, 0, fn,
                                           "disabling auto-connection");
        local->auto_connect = 0;
    }
    return AUD_SUCCESS;
}

/* ---- Keepalive and time-out -------------------------------------------------------------------- */

static void conmon_client_local_send_keepalive(conmon_client_local_t* local)
{
    conmon_client_t* client = local->client;
    char eb[AUD_ERRBUF_LEN];
    uint16_t size = 0;
    conmon_local_write_empty(client->tx_buf, sizeof client->tx_buf,
                             client->config.protocol_version, 0, CONMON_LOCAL_OPCODE_NULL,
                             CONMON_LOCAL_STATUS_REQUEST, &size);
    /* A keepalive replaces any slot request still pending, such as an unanswered earlier
       keepalive, so send_via_slot does not refuse it. */
    if (local->connection_slot.in_use)
        clear_slot(local);
    /* The keepalive is tracked with no callback. Because the send is tracked, it also pushes the
       next keepalive one interval out. */
    aud_error_t result = conmon_client_local_send_via_slot(local, NULL);
    if (result != AUD_SUCCESS)
        aud_log(local->env, AUD_LOG_ERROR, "%s: error sending keepalive message: %s",
                "conmon_client_local_send_keepalive", errtext(result, eb));
}

static void conmon_client_local_process_connection_timeout(conmon_client_local_t* local)
{
    switch (local->state) {
    /* A CONNECTING or CONNECTED connection past its deadline is disconnected with TIMEDOUT and
       notifies. In auto mode that ends in RECONNECT_PENDING, which arms the reconnect time-out. */
    case CONMON_CLIENT_CONNECTING:
    case CONMON_CLIENT_CONNECTED:
        conmon_client_local_disconnect_inner(local, 1, AUD_ERR_TIMEDOUT, 1);
        break;
    case CONMON_CLIENT_RECONNECT_PENDING:
        /* a failed attempt leaves the time-out due: the next pass tries again */
        (void)conmon_client_local_connect_inner(local, NULL, 1);
        break;
    case CONMON_CLIENT_NO_CONNECTION:
        break;
    }
}

static void conmon_client_local_process_actions(conmon_client_local_t* local)
{
    static const char* const fn = "conmon_client_local_process_actions";
    aud_utime_t now;
    if (aud_env_get_time(local->env, &now) != AUD_SUCCESS)
        return;
    /* The time-out is checked before the keepalive. A time-out that disconnects clears
       next_keepalive through the state change, so no keepalive follows in the same pass. A
       deadline equal to now waits for the next pass because the comparison is strict. */
    if (time_is_set(&local->next_timeout) && aud_utime_compare(&local->next_timeout, &now) < 0) {
        aud_log(local->env, AUD_LOG_DEBUG, "%s: time to process connection timeout\n", fn);
        conmon_client_local_process_connection_timeout(local);
    }
    if (time_is_set(&local->next_keepalive) &&
        aud_utime_compare(&local->next_keepalive, &now) < 0) {
        aud_log(local->env, AUD_LOG_DEBUG, "%s: time to send keepalive\n", fn);
        conmon_client_local_send_keepalive(local);
    }
}

/* ---- Receiving --------------------------------------------------------------------------------- */

/* 1 when handled. */
static int conmon_client_local_on_socket_error(conmon_client_local_t* local, aud_error_t error)
{
    /* While connecting, a refusal or reset aborts the attempt in either mode. A manual caller's
       Connect callback gets the error; auto mode moves to RECONNECT_PENDING. */
    if (local->state == CONMON_CLIENT_CONNECTING) {
        aud_log(local->env, AUD_LOG_INFO,
                "%s: Got a CONNREFUSED while waiting for a connect response, aborting connect\n",
                "conmon_client_local_on_socket_error");
        conmon_client_local_disconnect_inner(local, 0, error, 1);
        return 1;
    }
    /* While connected, only auto mode handles the error. For a manual connection it is not handled
       here, and the caller logs and returns it. */
    if (local->state == CONMON_CLIENT_CONNECTED && local->auto_connect) {
        clear_slot(local);
        conmon_client_local_disconnect_inner(local, 0, error, 1);
        return 1;
    }
    return 0;
}

/* Each call reads at most one datagram, then processes the channels, then runs the auto-connect
   timers. The application has to call it repeatedly. */
aud_error_t conmon_client_process_sockets_inner(conmon_client_t* client)
{
    static const char* const fn = "conmon_client_process_sockets_inner";
    conmon_client_local_t* local = &client->local;
    char eb[AUD_ERRBUF_LEN];
    aud_error_t result = AUD_SUCCESS;

    if (local->socket != CONMON_CLIENT_INVALID_SOCKET) {
        /* MSG_TRUNC gives the datagram's real length, so a cut one is never taken as whole */
        ssize_t n =
            recv(local->socket, client->rx_buf, sizeof client->rx_buf, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            aud_error_t error = aud_error_get_last();
            /* An interrupted read returns at once and skips channels and timers for this pass. */
            if (error == AUD_ERR_INTERRUPTED)
                return error;
            /* An error reported as TIMEDOUT is treated as having nothing to read, and processing
               goes on to channels and timers. */
            if (error != AUD_ERR_TIMEDOUT) {
                if ((error == AUD_ERR_CONNREFUSED || error == AUD_ERR_CONNRESET) &&
                    conmon_client_local_on_socket_error(local, error))
                    return AUD_SUCCESS;
                aud_log(client->env, AUD_LOG_ERROR, "%s: Error reading local socket: %s", fn,
                        errtext(error, eb));
                return error;
            }
        } else if ((size_t)n > sizeof client->rx_buf) {
            aud_log(client->env, AUD_LOG_ERROR, "%s: dropped a message of %ld bytes (at most %u)",
                    fn, (long)n, (unsigned)sizeof client->rx_buf);
        } else if (n > 0) {
            conmon_client_process_local_message(client, client->rx_buf, (size_t)n);
        }
        /* A message handler may have marked the client for deletion. Channels and timers are then
           skipped so the client is not touched further. */
        if (client->delete_pending)
            return AUD_SUCCESS;
    }

    if (client->channels) {
        aud_error_t error = conmon_channels_process(client->channels);
        if (error != AUD_SUCCESS) {
            aud_log(client->env, AUD_LOG_ERROR, "%s: Error processing channels: %s", fn,
                    errtext(error, eb));
            return error;
        }
    }

    /* Timers run only in auto mode, because manual connections never arm them. */
    if (local->auto_connect && !client->delete_pending)
        conmon_client_local_process_actions(local);
    return result;
}

/* ---- Connect response ----------------------------------------------------------------------- */

void conmon_client_local_on_connect_response(conmon_client_local_t* local,
                                             conmon_client_request_t* request, const uint8_t* msg,
                                             size_t len, int* out_consumed)
{
    static const char* const fn = "conmon_client_local_on_connect_response";
    conmon_client_t* client = local->client;
    conmon_local_header_t h;
    conmon_local_read_header(msg, len, &h);
    /* Flag bits are masked off, so only the status code is compared below. */
    uint16_t status = h.status & CONMON_LOCAL_STATUS_MASK;
    *out_consumed = 0;

    /* This is the version fallback. The server rejected the size and reports a version older than
       keepalive support while the client speaks a newer one. The client adopts the server's
       version and resends the Connect in the slot with the same callback, and the response counts
       as consumed. */
    if (status == CONMON_LOCAL_STATUS_INVALID_SIZE &&
        client->config.protocol_version >= CONMON_LOCAL_VERSION_KEEPALIVE &&
        h.vers < CONMON_LOCAL_VERSION_KEEPALIVE && request == &local->connection_slot) {
        conmon_client_response_fn* callback = local->connection_slot.callback;
        /* The downgrade is stored in config, so every later message uses the server's version. */
        client->config.protocol_version = h.vers;
        clear_slot(local);
        memset(client->tx_buf, 0, sizeof client->tx_buf);
        uint16_t size = 0;
        aud_error_t result = conmon_local_write_connect_request(
            client->tx_buf, sizeof client->tx_buf, client->config.protocol_version, 0,
            client->config.name, local->auto_connect ? CONMON_LOCAL_KEEPALIVE_AUTO : 0, &size);
        if (result == AUD_SUCCESS)
            result = conmon_client_local_send_via_slot(local, callback);
        if (result == AUD_SUCCESS) {
            *out_consumed = 1;
            return;
        }
        /* could not retry: the slot is gone, so report to the waiting caller below */
        local->connection_slot.in_use = 1;
        local->connection_slot.callback = callback;
        request = &local->connection_slot;
    }

    /* Only a real response is checked against the slot. A body that cannot be parsed becomes
       INVALID_DATA and is then handled as a failed connect. */
    if (status == CONMON_LOCAL_STATUS_RESPONSE) {
        if (request != &local->connection_slot) {
            aud_log(local->env, AUD_LOG_NOTICE, "%s: connection handle mismatch, ignoring message!\n",
                    fn);
            return;
        }
        conmon_local_connect_info_t info;
        if (conmon_local_read_connect_response(msg, len, &info) != AUD_SUCCESS)
            status = CONMON_LOCAL_STATUS_INVALID_DATA;
        else
            conmon_client_set_ipc_connect_response_data(client, &info);
    }

    /* In auto mode the slot is always cleared. Success moves to CONNECTED with notification.
       Failure closes the socket, tells the application and moves to RECONNECT_PENDING for a later
       retry. */
    if (local->auto_connect) {
        clear_slot(local);
        if (status == CONMON_LOCAL_STATUS_RESPONSE) {
            conmon_client_local_to_state_inner(local, CONMON_CLIENT_CONNECTED, 1, fn,
                                               "auto-connection completed");
            return;
        }
        /* the retry opens a socket of its own: an open one would refuse it for good */
        close_socket(local);
        if (client->sockets_changed_fn)
            client->sockets_changed_fn(client);
        conmon_client_local_to_state_inner(local, CONMON_CLIENT_RECONNECT_PENDING, 1, fn,
                                           "auto-connection failed");
        return;
    }
    /* The seqnum is saved so clear_slot_if can tell whether the callback started a new Connect.
       The status is mapped to an error code by conmon_local_status_to_error. */
    uint16_t seqnum = local->connection_slot.seqnum;
    aud_error_t result = conmon_local_status_to_error(status);
    if (status == CONMON_LOCAL_STATUS_RESPONSE)
        conmon_client_local_to_state_inner(local, CONMON_CLIENT_CONNECTED, 1, fn,
                                           "manual connection completed");
    /* read after the state change: a callback it ran may have deleted the client */
    conmon_client_response_fn* callback = local->connection_slot.callback;
    /* The callback runs on failures too. A failed manual connect leaves the state as it was, and
       the caller decides what to do next. */
    if (callback)
        callback(client, &local->connection_slot, result);
    clear_slot_if(local, seqnum);
}
