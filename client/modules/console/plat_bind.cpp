// "bind NUMBER [-p PASSWORD]": binds a device to the account logged in here, with the device's
// consent asked over a live session to it. The platform opens the operation ("bind_begin"), the
// device signs it ("bind_approve" over the session), the platform checks the proof and commits
// ("bind_commit"). One bind at a time; it ends at the latest after 25 s.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "console.h"
#include "engine/core/engine.h"
#include "engine/peers/peers.h"
#include "node/core/node.h"
#include "plat.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "qix/call.h"

// Carries one bind through a chain of callbacks that all receive the same plat_bind. qix_plat_bind
// makes the record and finds or creates the peer; once a session is up, begin() starts the chain
// begin_reply, approve_reply, commit_reply. Each failure, the timer and the success meet in end(),
// which reports the result once and then frees the record. The exception is a bind whose approval
// is still out: it moves from the console state's bind slot to the lingering list, because the
// call still holds a pointer to it. After end() a caller must not touch the record.
struct plat_bind {
    qix_engine *e;
    qix_cmd_done done;
    void *user;
    uint64_t number;
    qix_peer *peer;
    int created;       // the peer was made for this bind
    qix_call *call;    // the session the approval is asked on
    int approving;     // "bind_approve" is out
    int finished;
    qix_timer *timer;
    char op_id[64];
    qix_out out;
    plat_bind *next;   // the lingering list
};

namespace {

constexpr int64_t BIND_MS = 25000;

qix_loop *loop_of(plat_bind *b) { return b->e->node.loop; }

void unlinger(plat_bind *b)
{
    console_state *s = console_state_of(b->e);
    // Walking the links rather than the records lets the head and a middle entry be unhooked in
    // the same way; a record not on the list changes nothing.
    for (plat_bind **p = s ? &s->lingering : nullptr; p && *p; p = &(*p)->next)
        if (*p == b) {
            *p = b->next;
            return;
        }
}

void bind_free(plat_bind *b)
{
    qix_out_free(&b->out);
    delete b;
}

struct removal {
    qix_engine *e;
    qix_peer *peer;
};

// The temporary peer goes on the loop's next pass, outside the callbacks that ended the bind.
void remove_peer(qix_loop *, void *arg)
{
    removal *r = static_cast<removal *>(arg);
    // The stored peer pointer is only compared with the live list, never followed, since the peer
    // may have gone before this pass. The tag test spares a peer that is no longer temporary.
    for (qix_peer *p = r->e->peers ? qix_peers_first(r->e->peers) : nullptr; p; p = qix_peer_next(p))
        if (p == r->peer && qix_peer_tag(p) == QIX_PEER_TAG_TEMP) {
            qix_peers_remove(r->e->peers, p);
            break;
        }
    delete r;
}

void end(plat_bind *b, int code, const char *msg)
{
    if (b->finished)
        return;
    // Set before done runs, so that a nested call of end() returns at once and the result is
    // reported only once.
    b->finished = 1;
    if (msg)
        qix_out_printf(&b->out, "%s\n", msg);
    // The text belongs to the record's buffer, which bind_free releases, so done has to use or
    // copy it during the call.
    b->done(b->user, code, b->out.data ? b->out.data : "");
    if (b->timer) {
        qix_timer_cancel(loop_of(b), b->timer);
        b->timer = nullptr;
    }
    // Replies of the node still due for this record are cancelled before it is freed; otherwise
    // bind_begin or bind_commit could answer into freed memory.
    qix_node_cancel_requests(&b->e->node, b);
    console_state *s = console_state_of(b->e);
    if (s && s->bind == b)
        s->bind = nullptr;
    // A peer made for this bind goes in every case, also while the approval is out: ending its
    // session ends the request with it.
    if (b->created) {
        removal *r = new (std::nothrow) removal{b->e, b->peer};
        // The removal belongs to the timer once that is made, and remove_peer deletes it; without
        // a timer it is deleted here.
        if (r && !qix_timer_add(loop_of(b), 0, remove_peer, r))
            delete r;
    }
    if (b->approving && s) {
        // The record waits for the reply (or the end of its session) on the lingering list.
        b->next = s->lingering;
        s->lingering = b;
        return;
    }
    bind_free(b);
}

void timeout(qix_loop *, void *arg)
{
    plat_bind *b = static_cast<plat_bind *>(arg);
    // The timer has fired, so it is forgotten first and end() does not cancel it again.
    b->timer = nullptr;
    end(b, 1, "bind: timed out");
}

// type: the request that failed; what: how the message names it.
void fail_with(plat_bind *b, const char *type, const char *what, const qix_json_doc *doc)
{
    char err[1024], msg[1100];
    plat_err(type, doc, err, sizeof err);
    snprintf(msg, sizeof msg, "%s failed: %s", what, err);
    end(b, 1, msg);
}

void commit_reply(qix_node *, const qix_json_doc *doc, int ok, void *arg)
{
    plat_bind *b = static_cast<plat_bind *>(arg);
    // A missing document, a refusal and a reply without data all become -1 and take the same
    // failure path.
    int data = doc && ok ? qix_json_get(doc, 0, "data") : -1;
    if (data < 0) {
        fail_with(b, "bind_commit", "bind_commit", doc);
        return;
    }
    qix_out_printf(&b->out, "bound: ");
    plat_device_line(doc, data, &b->out);
    QIX_LOGI("bound to %" PRIu64 " (command line)", b->number);
    end(b, 0, nullptr);
}

void approve_reply(qix_call *, const qix_json_doc *doc, int ok, void *arg)
{
    plat_bind *b = static_cast<plat_bind *>(arg);
    b->approving = 0;
    // The bind ended while the approval was out, so end() left the record on the lingering list.
    // This reply was the last holder: it unhooks and frees the record, and done is not called
    // again.
    if (b->finished) {
        unlinger(b);
        bind_free(b);
        return;
    }
    if (!ok) {
        fail_with(b, "bind_approve", "bind_approve (the device refused)", doc);
        return;
    }
    int data = qix_json_get(doc, 0, "data");
    char proof[128];
    int64_t key_gen;
    // The proof must not be empty, and key_gen must fit 32 unsigned bits, 0 to 4294967295;
    // otherwise nothing is sent to the platform.
    if (data < 0 || qix_json_get_str(doc, data, "proof", proof, sizeof proof) < 1 ||
        qix_json_get_int(doc, data, "key_gen", 0, 4294967295LL, &key_gen) < 0) {
        end(b, 1, "bind: bad proof from the device");
        return;
    }
    char body[320];
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "operation_id", b->op_id);
    qix_jw_kstr(&w, "proof", proof);
    qix_jw_kint(&w, "key_gen", key_gen);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) < 0 || qix_node_request(&b->e->node, "bind_commit", body, commit_reply, b) < 0)
        end(b, 1, "bind: cannot send bind_commit");
}

void begin_reply(qix_node *, const qix_json_doc *doc, int ok, void *arg)
{
    plat_bind *b = static_cast<plat_bind *>(arg);
    int data = doc && ok ? qix_json_get(doc, 0, "data") : -1;
    char challenge[64], account[32];
    int64_t expires;
    // The operation id is kept in the record because approve_reply needs it again for bind_commit.
    // The other values are only passed on to the device.
    if (data < 0 || qix_json_get_str(doc, data, "operation_id", b->op_id, sizeof b->op_id) < 1 ||
        qix_json_get_str(doc, data, "challenge", challenge, sizeof challenge) < 1 ||
        qix_json_get_str(doc, data, "account_id", account, sizeof account) < 1 ||
        qix_json_get_int(doc, data, "expires", INT64_MIN, INT64_MAX, &expires) < 0) {
        fail_with(b, "bind_begin", "bind_begin", doc);
        return;
    }
    char body[256];
    qix_jw w;
    qix_jw_init(&w, body, sizeof body);
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "operation_id", b->op_id);
    qix_jw_kstr(&w, "account_id", account);
    qix_jw_kstr(&w, "challenge", challenge);
    qix_jw_kint(&w, "expires", expires);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) < 0 || qix_call_ctl_request(b->call, "bind_approve", body, approve_reply, b) < 0) {
        end(b, 1, "bind: the session to the device is gone");
        return;
    }
    // Set only after the request went out. From here on the call holds the record, so end() parks
    // it instead of freeing it.
    b->approving = 1;
}

void begin(plat_bind *b, qix_call *call)
{
    // A set call also marks the bind as begun: later peer events then neither start it twice nor
    // end it.
    b->call = call;
    char body[64];
    // The longest 64-bit number has 20 digits, which makes 36 characters with the JSON around it,
    // so 64 bytes suffice.
    snprintf(body, sizeof body, "{\"device_id\":\"%" PRIu64 "\"}", b->number);
    if (qix_node_request(&b->e->node, "bind_begin", body, begin_reply, b) < 0)
        end(b, 1, "bind: cannot send bind_begin");
}

} // namespace

int qix_plat_bind(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
                  qix_out *out)
{
    uint64_t number;
    const char *password;
    if (qix_plat_bind_words(argc, argv, &number, &password, out) != 0)
        return 2;
    console_state *s = console_state_of(e);
    if (!s)
        return 1;
    // The slot is tested before anything is allocated, so a second command leaves the running bind
    // untouched.
    if (s->bind) {
        qix_out_printf(out, "a binding is in progress\n");
        return 1;
    }
    if (plat_check(e, "log in to an account first (qix account login)", out))
        return 1;
    plat_bind *b = new (std::nothrow) plat_bind();
    if (!b)
        return 1;
    *b = plat_bind{e, done, user, number, nullptr, 0, nullptr, 0, 0, nullptr, "", {}, nullptr};
    char key[24];
    snprintf(key, sizeof key, "%" PRIu64, number);
    // A peer that exists already is used as it is and outlives the bind. The password goes only
    // into a peer created here, which is tagged temporary and removed by end().
    qix_peer *p = qix_peers_find(e->peers, key);
    if (!p) {
        qix_peer_params pp = {};
        pp.number = number;
        pp.password = password;
        pp.connect = QIX_CONNECT_ONCE;
        char err[160];
        int code = 0;
        p = qix_peers_create(e->peers, &pp, err, sizeof err, &code);
        if (!p) {
            qix_out_printf(out, "%s\n", err);
            delete b;
            return 1;
        }
        qix_peer_set_tag(p, QIX_PEER_TAG_TEMP);
        b->created = 1;
    }
    b->peer = p;
    s->bind = b;
    const char *ms = getenv("QIX_TEST_BIND_MS");
    b->timer = qix_timer_add(loop_of(b), ms ? atoi(ms) : BIND_MS, timeout, b);
    qix_call *call = qix_peer_call(p);
    if (call && qix_call_state(call) == QIX_CALL_UP) {
        // begin() may fail at once, call done and free the record, so nothing below may use b
        // after it. The return is still -1, as the result went through done.
        begin(b, call);
    } else if (b->created) {
        qix_peers_start(e->peers);
        qix_peers_on_login(e->peers);
    }
    return -1;
}

void qix_plat_peer_up(qix_engine *e, qix_peer *peer, qix_call *call)
{
    console_state *s = console_state_of(e);
    plat_bind *b = s ? s->bind : nullptr;
    if (b && b->peer == peer && !b->call && !b->finished)
        begin(b, call);
}

void qix_plat_peer_done(qix_engine *e, qix_peer *peer, const char *reason)
{
    console_state *s = console_state_of(e);
    plat_bind *b = s ? s->bind : nullptr;
    // This counts only while no session was used. After begin() the replies and the timer decide
    // how the bind ends.
    if (!b || b->peer != peer || b->call || b->finished)
        return;
    char msg[120];
    snprintf(msg, sizeof msg, "bind: no session to the device (%s)", reason ? reason : "");
    end(b, 1, msg);
}

// A lingering bind whose session ended will never hear its approval: it goes now.
void plat_bind_call_ended(qix_engine *e, qix_call *call)
{
    console_state *s = console_state_of(e);
    for (plat_bind **p = s ? &s->lingering : nullptr; p && *p;) {
        plat_bind *b = *p;
        if (b->call == call) {
            *p = b->next;
            bind_free(b);
        } else {
            p = &b->next;
        }
    }
}

// Every bind of the engine goes with the module.
void plat_bind_free_all(qix_engine *e)
{
    console_state *s = console_state_of(e);
    if (!s)
        return;
    if (plat_bind *b = s->bind) {
        if (b->timer)
            qix_timer_cancel(loop_of(b), b->timer);
        qix_node_cancel_requests(&e->node, b);
        s->bind = nullptr;
        // A bind with its approval out joins the lingering list, which the loop below empties. No
        // approval reply may arrive after that, as its record is gone.
        if (!b->approving)
            bind_free(b);
        else {
            b->next = s->lingering;
            s->lingering = b;
        }
    }
    while (plat_bind *b = s->lingering) {
        s->lingering = b->next;
        bind_free(b);
    }
}
