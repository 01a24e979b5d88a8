// Control messages between the two ends of a call: small JSON objects in the tunnel's control
// units. A request {"v":1,"type":T,"id":"cN","data":D} holds one of four slots until the reply
// {"v":1,"type":T,"reply_to":"cN","status":S[,"error":E],"data":D} frees it; events carry no id.
#include <cstdio>
#include <cstring>

#include "node/call/call.h"
#include "platform/log.h"
#include "platform/text.h"

constexpr size_t TYPE_MAX = 31;
// Room for the longest id made here, "c4294967295": 11 characters and the terminator.
constexpr size_t ID_TEXT_BYTES = 16;

static int tunnel_ok(const qix_call *call)
{
    // Does not look at the peer's silence, so control messages may still be sent while new
    // sub-connections are refused.
    return call && !call->ended && call->tun && qix_tunnel_is_ready(call->tun);
}

// Returns -1 when every slot is taken, without queueing the request. A slot counts as free while
// its cb is null, so a request made with a null cb is sent but reserves nothing, and its reply is
// dropped. Nothing here times out a slot: it stays taken until a matching reply arrives.
int qix_call_ctl_request(qix_call *call, const char *type, const char *data, qix_call_ctl_cb cb,
                         void *arg)
{
    if (!tunnel_ok(call) || !type)
        return -1;
    call_ctl_slot *slot = nullptr;
    for (auto &s : call->ctl)
        if (!s.cb) {
            slot = &s;
            break;
        }
    if (!slot)
        return -1;
    uint32_t id = call->ctl_next + 1;
    char id_text[ID_TEXT_BYTES];
    snprintf(id_text, sizeof id_text, "c%u", id);
    if (qix_tunnel_ctl_send(call->tun, type, id_text, nullptr, nullptr, nullptr, data) < 0)
        return -1;
    // The number and the slot are taken only after the send succeeded, so a failed request uses up
    // neither.
    call->ctl_next = id;
    *slot = {id, cb, arg};
    return 0;
}

int qix_call_ctl_event(qix_call *call, const char *type, const char *data)
{
    if (!tunnel_ok(call) || !type)
        return -1;
    return qix_tunnel_ctl_send(call->tun, type, nullptr, nullptr, nullptr, nullptr, data) < 0 ? -1 : 0;
}

int qix_call_ctl_reply(qix_call *call, const char *type, const qix_json_doc *request,
                       const char *status, const char *error, const char *data)
{
    char id[ID_TEXT_BYTES];
    // The request's own id goes back as reply_to. An event has no id, so trying to reply to one
    // returns -1.
    if (!tunnel_ok(call) || !type || !request || !status ||
        qix_json_get_str(request, 0, "id", id, sizeof id) < 0)
        return -1;
    return qix_tunnel_ctl_send(call->tun, type, nullptr, id, status, error, data) < 0 ? -1 : 0;
}

// "c" and a number; 0 for anything else (no request has id 0).
static uint32_t reply_id(const qix_json_doc *doc)
{
    char rt[ID_TEXT_BYTES];
    if (qix_json_get_str(doc, 0, "reply_to", rt, sizeof rt) < 0 || rt[0] != 'c' || !rt[1])
        return 0;
    uint64_t n = 0;
    for (const char *p = rt + 1; *p; p++) {
        // Testing n before the multiplication keeps it far from overflowing 64 bits however many
        // digits come. After "c429496729" one more digit is still let in, and the check after the
        // loop turns 4294967296 and above into 0.
        if (*p < '0' || *p > '9' || n > UINT32_MAX / 10)
            return 0;
        n = n * 10 + (uint64_t)(*p - '0');
    }
    return n > UINT32_MAX ? 0 : (uint32_t)n;
}

static void take_reply(qix_call *call, const qix_json_doc *doc)
{
    uint32_t id = reply_id(doc);
    for (auto &s : call->ctl) {
        // Replies with an unknown id, or repeated after the slot was freed, match nothing and are
        // dropped silently.
        if (!s.cb || s.id != id || id == 0)
            continue;
        // The slot is copied out and cleared before the callback runs, so the callback can send
        // its next request even if all the other slots are taken.
        qix_call_ctl_cb cb = s.cb;
        void *arg = s.arg;
        s = call_ctl_slot{};
        cb(call, doc, qix_json_eq(doc, qix_json_get(doc, 0, "status"), "ok"), arg);
        return;
    }
}

static void peer_close(qix_call *call, const qix_json_doc *doc)
{
    char reason[QIX_CALL_REASON_MAX + 1] = "closed";
    int data = qix_json_get(doc, 0, "data");
    // Written again because the failed read may have changed the buffer. A missing or unreadable
    // reason still ends the call, as "closed".
    if (qix_json_get_str(doc, data, "reason", reason, sizeof reason) < 0)
        snprintf(reason, sizeof reason, "closed");
    QIX_LOGI("call %s: peer closed the session (%s)", call->id_text, reason);
    call_end(call, reason);
}

// Why the device refuses a sub-connection's target ("target_refused") or could not reach it
// ("target_failed"): {"sub", "target", "why"}, all present, or the message is dropped.
static void target_refused(qix_call *call, const qix_json_doc *doc)
{
    qix_node *node = call->node;
    int data = qix_json_get(doc, 0, "data");
    int64_t sub = 0;
    char target[QIX_TUN_HOST_MAX + 8], why[QIX_CALL_REFUSED_WHY_MAX + 1];
    // The lower bound rejects 0 and the upper one makes the cast to uint32_t below lossless.
    if (data < 0 || qix_json_get_int(doc, data, "sub", 1, UINT32_MAX, &sub) < 0 ||
        qix_json_get_str(doc, data, "target", target, sizeof target) < 0 ||
        qix_json_get_str(doc, data, "why", why, sizeof why) < 0)
        return;
    // The peer's words reach logs and terminals: control characters and the like as escapes.
    char target_shown[sizeof target], why_shown[sizeof why];
    qix_text_shown(target, target_shown, sizeof target_shown);
    qix_text_shown(why, why_shown, sizeof why_shown);
    // Both texts live on this stack frame, so the callback must copy what it wants to keep.
    if (node->cbs.on_target_refused)
        node->cbs.on_target_refused(node, call, (uint32_t)sub, target_shown, why_shown,
                                    node->cbs_arg);
}

// Calling side: 1 when the message was one of its own.
static int caller_input(qix_call *call, const char *type, const qix_json_doc *doc)
{
    qix_node *node = call->node;
    if (strcmp(type, "reverse_closed") == 0) {
        call_rev_closed(call, doc);
        return 1;
    }
    if (strcmp(type, "resources") == 0) {
        // The message counts as handled even without a callback, so the peer gets no
        // "unsupported_type" for it.
        if (node->cbs.on_resources)
            node->cbs.on_resources(node, call, doc, qix_json_get(doc, 0, "data"), node->cbs_arg);
        return 1;
    }
    if (strcmp(type, "target_refused") == 0 || strcmp(type, "target_failed") == 0) {
        target_refused(call, doc);
        return 1;
    }
    return 0;
}

// Answering side: 1 when handled (answered or given to the callee, which answers itself).
static int callee_input(qix_call *call, const char *type, const qix_json_doc *doc)
{
    qix_node *node = call->node;
    if (strcmp(type, "reverse_listen") == 0) {
        call_rev_listen(call, doc);
        return 1;
    }
    if (strcmp(type, "reverse_close") == 0) {
        call_rev_close_req(call, doc);
        return 1;
    }
    if (strcmp(type, "grant_update") == 0) {
        call_grant_update(call, doc);
        return 1;
    }
    // A control callback takes over everything not matched above, unknown types included, and must
    // then answer requests itself. Without one, the 0 below leads to the error reply in
    // call_ctl_input().
    if (node->callee_ops.control) {
        node->callee_ops.control(node, call, doc, node->callee);
        return 1;
    }
    return 0;
}

void call_ctl_input(qix_call *call, const qix_json_doc *doc)
{
    char type[TYPE_MAX + 1];
    if (qix_json_get_str(doc, 0, "type", type, sizeof type) < 0)
        return;
    // Tested before the type is acted on: a reply carries its request's type and would otherwise
    // be run as a new request. It is also not answered itself, so the two ends cannot keep sending
    // each other errors.
    if (qix_json_get(doc, 0, "reply_to") >= 0) {
        take_reply(call, doc);
        return;
    }
    if (strcmp(type, "close") == 0) {
        peer_close(call, doc);
        return;
    }
    int handled = call->caller ? caller_input(call, type, doc) : callee_input(call, type, doc);
    // A handler may have ended the call, so that is checked again. Events of an unknown type have
    // no id and are ignored without a reply.
    if (!handled && !call->ended && qix_json_get(doc, 0, "id") >= 0)
        qix_call_ctl_reply(call, type, doc, "error", "unsupported_type", nullptr);
}
