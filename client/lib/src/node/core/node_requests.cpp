// Requests to the platform and the reports of ended calls.
//
// A request holds one of 16 slots from a successful send until its reply, the loss of the link
// or the node's stop; each ends by exactly one callback, made after the slot is free.
// Call-end reports wait in 32 records (free, to be sent, sent) so that a call that ended while
// the node was offline is reported after the next login.
#include "node/core/node.h"

#include <cstdio>
#include <cstring>

#include "platform/log.h"

constexpr size_t END_BODY_BYTES = 160;

int qix_node_request(qix_node *node, const char *type, const char *data, qix_node_reply_fn cb,
                     void *arg)
{
    qix_node_req *free_slot = nullptr;
    for (auto &slot : node->reqs) {
        if (!slot.cb) {
            free_slot = &slot;
            break;
        }
    }
    if (!free_slot || !cb)
        return -1;
    int num = qix_node_send(node, type, 1, data);
    if (num < 0)
        return -1;
    free_slot->num = num;
    free_slot->cb = cb;
    free_slot->arg = arg;
    node_expect_start(node, 0);
    return 0;
}

void qix_node_cancel_requests(qix_node *node, void *arg)
{
    for (auto &slot : node->reqs)
        if (slot.cb && slot.arg == arg)
            slot = qix_node_req{};
}

void node_requests_fail(qix_node *node)
{
    for (auto &slot : node->reqs) {
        if (!slot.cb)
            continue;
        qix_node_reply_fn cb = slot.cb;
        void *arg = slot.arg;
        slot = qix_node_req{};
        cb(node, nullptr, 0, arg);
    }
}

// ---- call-end reports ---------------------------------------------------------------------

static void copy_cut(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

static void end_reply(qix_node *node, const qix_json_doc *doc, int ok, void *arg)
{
    (void)ok;
    auto *rec = static_cast<qix_call_end_rec *>(arg);
    if (!doc) {
        rec->state = QIX_END_TO_SEND; // the next login sends it again
        return;
    }
    *rec = qix_call_end_rec{};
    node_call_ends_send(node);
}

static int send_end(qix_node *node, qix_call_end_rec *rec)
{
    char body[END_BODY_BYTES];
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "call_id", rec->call_id);
    qix_jw_kstr(&w, "reason", rec->reason);
    qix_jw_kint(&w, "ago_ms", qix_mono_ms() - rec->end_ms);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) < 0)
        return -1;
    return qix_node_request(node, "call_end", body, end_reply, rec);
}

void node_call_ends_send(qix_node *node)
{
    if (!node->logged_in)
        return;
    for (auto &rec : node->ends) {
        if (rec.state != QIX_END_TO_SEND)
            continue;
        if (send_end(node, &rec) < 0)
            return; // no slot or no channel: the rest waits
        rec.state = QIX_END_SENT;
    }
}

void qix_node_call_end(qix_node *node, const char *call_id, const char *reason)
{
    qix_call_end_rec *rec = nullptr;
    for (auto &r : node->ends) {
        if (r.state == QIX_END_FREE) {
            rec = &r;
            break;
        }
    }
    for (int i = 0; !rec && i < QIX_NODE_CALL_ENDS; i++)
        if (node->ends[i].state == QIX_END_TO_SEND)
            rec = &node->ends[i];
    if (!rec) {
        QIX_LOGD("call %s: ended (%s), not reported: %d reports await the platform", call_id,
                 reason, QIX_NODE_CALL_ENDS);
        return;
    }
    copy_cut(rec->call_id, sizeof rec->call_id, call_id);
    copy_cut(rec->reason, sizeof rec->reason, reason);
    rec->end_ms = qix_mono_ms();
    rec->state = QIX_END_TO_SEND;
    if (!node->logged_in) {
        QIX_LOGI("call %s: ended (%s), the platform is told after the next login", rec->call_id,
                 rec->reason);
        return;
    }
    node_call_ends_send(node);
}
