// What the node hands to the call layer: signalling messages it does not handle itself, every
// datagram of its UDP sockets, and the losses of the link and of sockets.
//
// A datagram is offered in this order; the first stage that takes it consumes it:
//   1. a running NAT probe,
//   2. the answer to a direct connection's first message,
//   3. AnLiu, by conversation id, to the calls of that conversation,
//   4. a path check of a live direct path,
//   5. the calls' UDP relays,
//   6. the calls' punch runs.
// Stage 3 takes a datagram only when a call of that conversation exists: almost any datagram
// has some conversation id, and the later stages must still see theirs.
#include <cstdio>
#include <cstring>

#include "node/call/call.h"
#include "platform/bytes.h"
#include "platform/log.h"

// Every stage is in place from the start; tests replace single slots.
qix_call_plugins call_plugins = {.nat_probe = node_nat_input,
                                 .path_check = call_path_check_input,
                                 .relay_input = call_relay_input,
                                 .punch_input = call_punch_input,
                                 .incoming = call_incoming,
                                 .accepted = call_accepted,
                                 .handshake = call_handshake,
                                 .punch_msg = call_punch_msg,
                                 .relay_switch = call_relay_switch,
                                 .relay_setup = call_relay_setup,
                                 .write_nat = node_nat_write_all};

constexpr size_t ERROR_MAX = 31;
constexpr size_t REPLY_TO_MAX = 23;
constexpr size_t PUNCH_REPLY_BYTES = 2048;
// Only datagrams of exactly this length are offered to the path_check slot.
constexpr size_t PATH_CHECK_BYTES = 22;

// ---- signalling ---------------------------------------------------------------------------

static void punch_request(qix_node *node, const qix_json_doc *doc)
{
    char id[QIX_SIG_TYPE_MAX + 1];
    // The id is sent back in the reply, so a request whose id is not a string or does not fit gets
    // no answer.
    if (qix_json_get_str(doc, 0, "id", id, sizeof id) < 0 || !call_plugins.write_nat)
        return;
    char data[PUNCH_REPLY_BYTES];
    qix_jw w;
    qix_jw_init(&w, data, sizeof data);
    qix_jw_obj(&w);
    // The slot writes its members into the object opened above; the object is closed here, so the
    // slot must leave it open.
    if (call_plugins.write_nat(node, &w) < 0)
        return;
    qix_jw_end(&w);
    if (qix_jw_finish(&w) < 0)
        return; // does not fit: nothing is sent
    qix_node_reply(node, "punch_request", id, "ok", nullptr, data);
}

// Returns 0 with *out set, or -1 with *out untouched when the id is missing, empty or not purely
// decimal digits.
static int account_of(const qix_json_doc *doc, int data, uint64_t *out)
{
    char text[24];
    if (qix_json_get_str(doc, data, "account_id", text, sizeof text) < 1)
        return -1;
    uint64_t v = 0;
    for (const char *p = text; *p; p++) {
        // The limit is checked before the multiplication, so v * 10 + 9 still fits whatever the
        // digit is. With v at most 1844674407370955160, the largest id accepted is
        // 18446744073709551609; the six values above it are refused too.
        if (*p < '0' || *p > '9' || v > (UINT64_MAX - 9) / 10)
            return -1;
        v = v * 10 + (uint64_t)(*p - '0');
    }
    *out = v;
    return 0;
}

static void revoke(qix_node *node, const qix_json_doc *doc, int data)
{
    uint64_t account;
    int64_t before;
    int owner = 0;
    // A message without a usable account or time is dropped with no reply.
    if (account_of(doc, data, &account) < 0 ||
        qix_json_get_int(doc, data, "before", 0, INT64_MAX, &before) < 0)
        return;
    qix_json_bool(doc, qix_json_get(doc, data, "owner"), &owner);
    // The time and the owner flag go only to the callee's own handler. The loop below does not
    // look at them: it ends the running calls of the account whatever the time says, and does so
    // even when no handler is set.
    if (node->callee_ops.revoke)
        node->callee_ops.revoke(node, account, before, owner, node->callee);
    for (qix_call *c = node->calls; c; c = c->next) {
        // Ends only calls where this node is the called side and the caller got in by a grant of
        // this account; calls placed from here and calls let in by other means go on. The walk
        // reads c->next after call_end, so call_end must leave the call in the list.
        if (c->ended || c->caller || c->auth != QIX_AUTH_GRANT || c->grant_account != account)
            continue;
        QIX_LOGI("call %s: revoked", c->id_text);
        call_end(c, "revoked");
    }
    char id[QIX_SIG_TYPE_MAX + 1];
    // The reply comes last, after the handler and the calls are done, and is sent even if no call
    // matched. A message without an id is still carried out, just not answered.
    if (qix_json_get_str(doc, 0, "id", id, sizeof id) >= 0)
        qix_node_reply(node, "revoke", id, "ok", nullptr, nullptr);
}

static void bind_committed(qix_node *node, const qix_json_doc *doc, int data)
{
    uint64_t account;
    uint8_t op[16];
    // The operation id must decode to exactly 16 bytes, since the handler gets a bare pointer with
    // no length.
    if (account_of(doc, data, &account) < 0 ||
        qix_json_get_b64(doc, data, "operation_id", op, sizeof op) != (int)sizeof op)
        return;
    if (node->callee_ops.bind_committed)
        node->callee_ops.bind_committed(node, account, op, node->callee);
}

static void rejected(qix_call *call, const qix_json_doc *doc, int data)
{
    char err[ERROR_MAX + 1] = "";
    qix_json_get_str(doc, data, "error", err, sizeof err);
    QIX_LOGW("call %s: rejected (%s)", call->id_text, err);
    // The known codes differ only in the hint they log; each rejection ends the call in the same
    // way, with the code as its reason. A missing code leaves the reason empty.
    if (strcmp(err, "no_path") == 0)
        QIX_LOGW("UDP is unusable here and only callers logged in to an account get a relay: log "
                 "in to an account, or check that UDP is not blocked");
    else if (strcmp(err, "secure_plan") == 0)
        QIX_LOGW("connect_mode secure on one side: relays only, which takes a caller's account "
                 "with a paid plan (set connect_mode p2p allows direct paths)");
    else if (strcmp(err, "quota") == 0)
        QIX_LOGW("this month's traffic of the account is used up: no relay, and no direct path "
                 "either, until next month or a larger plan");
    call_close_local(call, err);
}

static void ended_by_peer(qix_call *call, const qix_json_doc *doc, int data)
{
    char reason[QIX_CALL_REASON_MAX + 1] = "closed";
    // The default is written again because a failed read may have left part of a string in the
    // buffer.
    if (qix_json_get_str(doc, data, "reason", reason, sizeof reason) < 0)
        strcpy(reason, "closed");
    QIX_LOGI("call %s: ended by the peer (%s)", call->id_text, reason);
    call_close_local(call, reason);
}

// A message about one call, by its "call_id".
static void call_message(qix_node *node, const char *type, const qix_json_doc *doc, int data)
{
    uint8_t id[16];
    // A call id is exactly 16 bytes; a shorter or unreadable one matches no call and the message
    // is dropped.
    if (qix_json_get_b64(doc, data, "call_id", id, sizeof id) != (int)sizeof id)
        return;
    qix_call *call = call_find_id(node, id);
    // Messages may arrive after a call is over, so those for an unknown or ended call are ignored.
    if (!call || call->ended)
        return;
    const qix_call_plugins &p = call_plugins;
    if (strcmp(type, "call_accepted") == 0) {
        // Only the side that placed the call takes this, and only while it waits for the answer;
        // in any later state it is ignored.
        if (call->caller && call->state == QIX_CALL_CALLING && p.accepted)
            p.accepted(call, doc, data);
    } else if (strcmp(type, "call_rejected") == 0) {
        // Unlike the acceptance, a rejection is taken in whatever state the caller's call is, as
        // long as it has not ended.
        if (call->caller)
            rejected(call, doc, data);
    } else if (strcmp(type, "handshake") == 0) {
        // Taken only by the called side and only for a call that uses PAKE; with any other kind of
        // auth the message is dropped.
        if (!call->caller && call->auth == QIX_AUTH_PAKE && p.handshake)
            p.handshake(call, doc, data);
    } else if (strcmp(type, "punch_start") == 0 || strcmp(type, "punch_info") == 0) {
        // Both types share one slot, which gets the type to tell them apart.
        if (p.punch_msg)
            p.punch_msg(call, type, doc, data);
    } else if (strcmp(type, "relay_switch") == 0) {
        if (qix_json_get(doc, data, "relay") >= 0 && p.relay_switch)
            p.relay_switch(call, doc, data);
    } else if (strcmp(type, "call_ended") == 0) {
        ended_by_peer(call, doc, data);
    }
}

// The platform's answer to a "call" request: only a refusal matters.
static void call_refused(qix_node *node, const qix_json_doc *doc)
{
    char reply_to[REPLY_TO_MAX + 1];
    // A status of ok needs no action here, and an answer without reply_to cannot be matched to a
    // call.
    if (qix_json_get_str(doc, 0, "reply_to", reply_to, sizeof reply_to) < 0 ||
        qix_json_eq(doc, qix_json_get(doc, 0, "status"), "ok"))
        return;
    char err[ERROR_MAX + 1] = "error";
    qix_json_get_str(doc, 0, "error", err, sizeof err);
    for (qix_call *c = node->calls; c; c = c->next) {
        char req[16];
        // Rebuilds the request id from the number kept in the call: req_num 7 gives r7, which must
        // equal reply_to. The format has to stay the same as the one used when the request is
        // sent, or no refusal would find its call. 16 bytes are enough for the letter, a sign and
        // ten digits.
        snprintf(req, sizeof req, "r%d", (int)c->req_num);
        // The state is part of the match, so a late refusal cannot end a call that has moved on.
        if (c->ended || !c->caller || c->state != QIX_CALL_CALLING || strcmp(req, reply_to) != 0)
            continue;
        QIX_LOGW("call %s: rejected by the platform (%s)", c->id_text, err);
        call_close_local(c, err);
        return;
    }
}

void node_dispatch(qix_node *node, const char *type, const qix_json_doc *doc, int data)
{
    // The order of the tests matters. Types with a handler of their own come first, whether or not
    // they carry a call_id; what is left goes to its call if it names one, and otherwise to the
    // application as an event. A punch_request without an id is not handled by its own branch and
    // falls through to those last two.
    if (strcmp(type, "incoming") == 0) {
        if (call_plugins.incoming)
            call_plugins.incoming(node, doc, data);
    } else if (strcmp(type, "punch_request") == 0 && qix_json_get(doc, 0, "id") >= 0) {
        punch_request(node, doc);
    } else if (strcmp(type, "revoke") == 0) {
        revoke(node, doc, data);
    } else if (strcmp(type, "bind_committed") == 0) {
        bind_committed(node, doc, data);
    } else if (strcmp(type, "call") == 0) {
        call_refused(node, doc);
    } else if (qix_json_get(doc, data, "call_id") < 0) {
        // An answer to a request that nothing above took is dropped; only messages without
        // reply_to are events.
        if (qix_json_get(doc, 0, "reply_to") < 0 && node->cbs.on_event)
            node->cbs.on_event(node, type, doc, data, node->cbs_arg);
    } else {
        call_message(node, type, doc, data);
    }
}

void node_sig_lost(qix_node *node)
{
    for (qix_call *c = node->calls; c; c = c->next)
        if (!c->ended && c->state != QIX_CALL_UP && !c->direct)
            call_close_local(c, "signaling lost");
}

// ---- datagrams ------------------------------------------------------------------------------

static int on_path(const qix_call *call, int fd, const sockaddr *from)
{
    // Both the socket and the address must match the current path; the same peer seen through
    // another socket is not on it.
    return call->path_up && call->path_fd == fd &&
           call_addr_eq(from, reinterpret_cast<const sockaddr *>(&call->peer));
}

// A direct session's authenticated datagram from another address of its peer, on its socket:
// the session follows the peer there.
static int roams(const qix_call *call, int fd)
{
    // The address is not compared here: anl_stage and node_udp_input_opened ask this only after
    // on_path has said no and the session has accepted the datagram.
    return call->direct && call->path_up && !call->ended && call->path_fd == fd;
}

// Stage 3: 1 when a call of the conversation exists (it is consumed even when refused).
static int anl_stage(qix_node *node, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    uint32_t conv;
    // Not an AnLiu datagram, so the later stages get their turn.
    if (anl_peek_conv(data, (long)len, &conv) != 0)
        return 0;
    int found = 0;
    for (qix_call *c = node->conv[call_conv_bucket(conv)]; c; c = c->conv_next) {
        // Several calls can share a bucket, so the conversation itself is compared too. An ended
        // call still takes input while it is closing.
        if (c->conv != conv || (c->ended && !c->closing))
            continue;
        found = 1;
        int path = on_path(c, fd, from);
        // Asked before the session sees the data: when call_drop_p2p returns nonzero, the datagram
        // is consumed without being fed.
        if (path && call_drop_p2p(c))
            return 1;
        // 0 means the session accepted the datagram. If it refuses, the walk goes on, as another
        // call may have the same conversation id; when all refuse, found is still 1 and the
        // datagram is consumed.
        if (call_anl_feed(c, data, len) == 0) {
            // Only an accepted datagram counts as a sign of life or moves the path, because
            // conversation id and source address alone prove nothing about the sender. Ended is
            // tested again since the feed itself may have ended the call.
            if (path && !c->ended)
                c->last_rx = qix_mono_ms();
            else if (roams(c, fd))
                direct_roamed(c, from);
            return 1;
        }
    }
    return found;
}

int node_udp_input_opened(qix_node *node, int fd, const uint8_t *plain, size_t len,
                          const sockaddr *from, uint64_t gen)
{
    // The conversation id sits at byte 12, little-endian, so plain must hold at least 16 bytes.
    uint32_t conv = load32_le(plain + 12);
    for (qix_call *c = node->conv[call_conv_bucket(conv)]; c; c = c->conv_next) {
        // gen names the session whose key opened the datagram. A call whose session has been
        // replaced since then has another anl_gen and does not match, so the plain data cannot
        // reach a session it was not opened for.
        if (c->conv != conv || c->anl_gen != gen || (c->ended && !c->closing))
            continue;
        int path = on_path(c, fd, from);
        if (path && call_drop_p2p(c))
            return 1;
        // Unlike in anl_stage, a refusal here ends the search as well, because the generation has
        // already singled out the call.
        if (call_anl_feed_opened(c, plain, len) == 0 && !c->ended) {
            if (path)
                c->last_rx = qix_mono_ms();
            else if (roams(c, fd))
                direct_roamed(c, from);
        }
        return 1;
    }
    return 1; // its transport is gone: nothing else takes an authentic datagram of it
}

// Opens as many datagrams as possible from the start of a buffer in one go. data holds datagrams
// of seg bytes back to back, the last one perhaps shorter: 2500 bytes with seg 1200 are 1200, 1200
// and 100. Returns how many it dealt with, at most QIX_OPEN_RUN, and gen needs room for that many.
// gen[k] is the generation of the session that opened datagram k, or 0 if it was not opened.
size_t node_udp_open_run(qix_node *node, uint8_t *data, size_t len, size_t seg, uint64_t gen[])
{
    uint8_t *bufs[QIX_OPEN_RUN];
    uint32_t lens[QIX_OPEN_RUN];
    size_t n = 0;
    uint32_t conv = 0, next;
    for (size_t off = 0; off < len && n < QIX_OPEN_RUN; off += seg) {
        size_t l = len - off < seg ? len - off : seg;
        // The run stops at the first datagram that is not AnLiu or belongs to another
        // conversation, since one key serves the whole run: conversations 5, 5, 9 give n = 2.
        if (anl_peek_conv(data + off, (long)l, &next) != 0 || (n && next != conv))
            break;
        conv = next;
        bufs[n] = data + off;
        lens[n] = (uint32_t)l;
        gen[n++] = 0;
    }
    // Returning 1 rather than 0 makes sure that a caller which advances by the result gets past
    // this datagram.
    if (n == 0) { // not a datagram of a call: it goes as received
        gen[0] = 0;
        return 1;
    }
    for (qix_call *c = node->conv[call_conv_bucket(conv)]; c; c = c->conv_next) {
        // Stricter than the input functions: an ended call is skipped even while closing. A
        // generation of 0 is skipped too, since 0 in gen stands for not opened.
        if (c->conv != conv || c->ended || !c->anl || !c->anl_gen)
            continue;
        anl_seal_key key;
        anl_open_key_get(c->anl, &key);
        uint8_t ok[QIX_OPEN_RUN];
        anl_open_many(&key, (uint32_t)n, bufs, lens, ok);
        // The key is a copy on the stack, wiped as soon as the run is through.
        qix_wipe(&key, sizeof key);
        // Each datagram is judged alone: ok of 1, 0, 1 with generation 7 gives 7, 0, 7, and one
        // bad datagram does not spoil the rest.
        for (size_t k = 0; k < n; k++)
            gen[k] = ok[k] ? c->anl_gen : 0;
        // Only the first matching call is tried. Datagrams of another call with the same
        // conversation id keep generation 0.
        break;
    }
    return n;
}

// Stages 4 to 6 ask each live call in turn.
typedef int (*call_stage)(qix_call *call, int fd, const uint8_t *data, size_t len,
                          const sockaddr *from);

static int each_call(qix_node *node, call_stage fn, int fd, const uint8_t *data, size_t len,
                     const sockaddr *from)
{
    // An empty slot takes nothing, so the datagram passes on to the next stage.
    if (!fn)
        return 0;
    // The first call that takes the datagram ends the walk. A stage that returns 0 must leave its
    // call in the list, because c->next is read afterwards.
    for (qix_call *c = node->calls; c; c = c->next)
        if (!c->ended && fn(c, fd, data, len, from))
            return 1;
    return 0;
}

int node_udp_input(qix_node *node, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    const qix_call_plugins &p = call_plugins;
    // Each stage returns nonzero when it has consumed the datagram, so the order of these tests is
    // the order of precedence. The probe slot is asked only while a probe is running.
    if (node->nat.probe && p.nat_probe && p.nat_probe(node, fd, data, len, from))
        return 1;
    if (direct_answer_input(node, fd, data, len, from))
        return 1;
    if (anl_stage(node, fd, data, len, from))
        return 1;
    // The length test comes first and spares the walk over all calls for datagrams that cannot be
    // a path check.
    if (len == PATH_CHECK_BYTES && each_call(node, p.path_check, fd, data, len, from))
        return 1;
    if (each_call(node, p.relay_input, fd, data, len, from))
        return 1;
    return each_call(node, p.punch_input, fd, data, len, from);
}

// ---- installation ---------------------------------------------------------------------------

static int auth_op(qix_call *call) { return call ? call->auth : 0; }

static void check_paths_op(qix_node *node)
{
    // The calls' paths are checked first, then the direct connections are told, both with the same
    // reason text.
    qix_node_check_paths(node, "network change");
    direct_net_changed(node, "network change");
}

void qix_calls_attach(qix_node *node)
{
    // The node reaches this layer through this table. It starts zeroed, so an operation not
    // assigned below is null; a new one has to be filled in here to take effect.
    qix_node_call_ops ops = {};
    ops.dispatch = node_dispatch;
    ops.udp_input = node_udp_input;
    ops.udp_input_opened = node_udp_input_opened;
    ops.udp_open_run = node_udp_open_run;
    ops.sig_lost = node_sig_lost;
    ops.check_paths = check_paths_op;
    ops.repunch = qix_node_repunch_now;
    ops.lost_fd = qix_node_calls_lost_fd;
    ops.free_all = node_calls_free;
    ops.call_auth = auth_op;
    ops.ctl_reply = qix_call_ctl_reply;
    qix_node_set_call_ops(node, &ops);
}
