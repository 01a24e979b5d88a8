// Reverse mappings: the calling side asks the answering side to listen on a port there and to
// send every accepted connection back through the tunnel to a target seen from the caller.
//
// Calling side: a request record lives from "reverse_listen" until its done callback, which
// runs exactly once: with the reply, after REPLY_WAIT_MS without one, or when the call ends.
// Answering side: up to 16 listeners per call, each checked against the access policy when it
// opens, for every accepted connection, and again when the published resources change. A port
// that another direct session of the same listener (the same key) holds passes to the new
// session only once the holder is known to be gone; meanwhile the request waits, and a holder
// that lives keeps its port, the asking caller being told that another session of this key
// holds it (not "conflict", which means something else holds the port).
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "node/call/call.h"
#include "node/udp/udpf.h"
#include "platform/log.h"
#include "tunnel/policy.h"

constexpr int64_t REPLY_WAIT_MS = 30000;
constexpr size_t REQUEST_BYTES = 512;
constexpr size_t REPLY_BYTES = 64;
constexpr size_t ERROR_MAX = 31;
constexpr size_t BIND_MAX = 63;
constexpr int LISTEN_BACKLOG = 32;
constexpr int IF_MAX = 32;
constexpr int64_t LAN_LOG_MS = 60000;
constexpr int64_t HOLDER_LOOK_MS = 100;
// A silent holder keeps its port at least this long (a cut link may come back); within the
// caller's wait for the reply (REPLY_WAIT_MS).
constexpr int64_t HOLDER_WAIT_MS = 20000;
constexpr size_t REQ_ID_MAX = 23;

struct call_rev_req {
    call_rev_req *next;
    qix_call *call;
    char host[QIX_TUN_HOST_MAX + 1];
    uint16_t port;
    int udp;
    uint32_t ctl_id; // the request's id while it holds a slot
    qix_timer *timer;
    qix_call_reverse_cb done;
    void *arg;
};

// ---- calling side ---------------------------------------------------------------------------

static void req_unlink(call_rev_req *r)
{
    for (call_rev_req **p = &r->call->rev_reqs; *p; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            return;
        }
}

// Unlinks, reports and frees; the slot and the timer are already released.
static void req_finish(call_rev_req *r, uint32_t port, uint32_t id, const char *error)
{
    req_unlink(r);
    qix_call *call = r->call;
    qix_call_reverse_cb done = r->done;
    void *arg = r->arg;
    free(r);
    if (error)
        done(call, QIX_REVERSE_FAILED, 0, error, arg);
    else
        done(call, port, id, nullptr, arg);
}

static void release_slot(call_rev_req *r)
{
    for (auto &s : r->call->ctl)
        if (s.cb && s.arg == r && s.id == r->ctl_id)
            s = call_ctl_slot{};
}

static void req_reply(qix_call *call, const qix_json_doc *doc, int ok, void *arg)
{
    auto *r = static_cast<call_rev_req *>(arg);
    qix_timer_cancel(call->node->loop, r->timer);
    r->timer = nullptr;
    int data = qix_json_get(doc, 0, "data");
    int64_t id = 0, port = 0;
    if (!ok || qix_json_get_int(doc, data, "listen_id", 1, UINT32_MAX, &id) < 0 ||
        qix_json_get_int(doc, data, "port", 1, 65535, &port) < 0) {
        char err[ERROR_MAX + 1] = "failed";
        if (qix_json_get_str(doc, 0, "error", err, sizeof err) < 1)
            strcpy(err, "failed");
        req_finish(r, 0, 0, strcmp(err, QIX_REVERSE_HELD) == 0 ? QIX_REVERSE_HELD_TEXT : err);
        return;
    }
    int added = r->udp ? qix_udpf_rev_add(call_udpf(call), (uint32_t)id, r->host, r->port)
                       : qix_tunnel_rev_add(call->tun, (uint32_t)id, r->host, r->port);
    if (added < 0) {
        qix_call_reverse_close(call, (uint32_t)id); // no use for the peer's listener then
        req_finish(r, 0, 0, "failed");
        return;
    }
    req_finish(r, (uint32_t)port, (uint32_t)id, nullptr);
}

static void req_timeout(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *r = static_cast<call_rev_req *>(arg);
    r->timer = nullptr;
    release_slot(r); // a late reply finds no request and is dropped
    QIX_LOGW("call %s: no answer to a reverse mapping request", r->call->id_text);
    req_finish(r, 0, 0, "timeout");
}

int qix_call_reverse(qix_call *call, const char *bind, uint32_t port, const char *target_host,
                     uint16_t target_port, int udp, qix_call_reverse_cb done, void *arg)
{
    if (!call || call->ended || !done || !target_host || strlen(target_host) > QIX_TUN_HOST_MAX ||
        port > 65535)
        return -1;
    if (udp) { // the caller's stream must be there for the peer's first datagram
        if (!call_udpf(call))
            return -1;
        qix_udpf_prepare(call->udpf);
    }
    char data[REQUEST_BYTES];
    qix_jw w;
    qix_jw_init(&w, data, sizeof data);
    qix_jw_obj(&w);
    qix_jw_kstr(&w, "bind", bind ? bind : "127.0.0.1");
    qix_jw_kint(&w, "port", port);
    qix_jw_kstr(&w, "target_host", target_host);
    qix_jw_kint(&w, "target_port", target_port);
    if (udp)
        qix_jw_kbool(&w, "udp", 1);
    qix_jw_end(&w);
    if (qix_jw_finish(&w) < 0)
        return -1;
    auto *r = static_cast<call_rev_req *>(calloc(1, sizeof(call_rev_req)));
    if (!r)
        return -1;
    r->call = call;
    snprintf(r->host, sizeof r->host, "%s", target_host);
    r->port = target_port;
    r->udp = udp ? 1 : 0;
    r->done = done;
    r->arg = arg;
    if (qix_call_ctl_request(call, "reverse_listen", data, req_reply, r) < 0) {
        free(r);
        return -1;
    }
    r->ctl_id = call->ctl_next;
    r->timer = qix_timer_add(call->node->loop, REPLY_WAIT_MS, req_timeout, r);
    r->next = call->rev_reqs;
    call->rev_reqs = r;
    return 0;
}

void call_rev_closed(qix_call *call, const qix_json_doc *doc)
{
    int64_t id;
    int data = qix_json_get(doc, 0, "data");
    if (qix_json_get_int(doc, data, "listen_id", 1, UINT32_MAX, &id) != 0)
        return;
    char reason[ERROR_MAX + 1] = "closed";
    if (qix_json_get_str(doc, data, "reason", reason, sizeof reason) < 1 ||
        strcmp(reason, "forbidden") != 0)
        strcpy(reason, "closed"); // the peer's own words are not passed on
    qix_tunnel_rev_del(call->tun, (uint32_t)id);
    qix_udpf_rev_del(call->udpf, (uint32_t)id);
    qix_node *node = call->node;
    if (node->cbs.on_reverse_closed)
        node->cbs.on_reverse_closed(node, call, (uint32_t)id, reason, node->cbs_arg);
}

void qix_call_reverse_close(qix_call *call, uint32_t listen_id)
{
    if (!call || call->ended)
        return;
    qix_tunnel_rev_del(call->tun, listen_id);
    qix_udpf_rev_del(call->udpf, listen_id);
    char data[REPLY_BYTES];
    snprintf(data, sizeof data, "{\"listen_id\":%u}", listen_id);
    qix_call_ctl_request(call, "reverse_close", data, nullptr, nullptr); // the reply is not needed
}

// ---- answering side: listeners --------------------------------------------------------------

static qix_policy *policy_of(const qix_call *call) { return call_policy(call); }

static void rev_accept(qix_loop *loop, int fd, int events, void *arg);

static void listener_close(qix_call *call, int i)
{
    qix_loop *loop = call->node->loop;
    call_rev_listener *l = &call->revs[i];
    call_rev_queue_drop(call, l->listen_id, "its port closed");
    if (l->udp)
        qix_udpf_forget_fd(call->udpf, l->fd);
    qix_loop_del(loop, l->fd);
    qix_sock_close(l->fd);
    int last = --call->nrevs;
    if (i != last) {
        call->revs[i] = call->revs[last];
        qix_loop_del(loop, call->revs[i].fd);
        qix_loop_add(loop, call->revs[i].fd, QIX_EV_READ, rev_accept, &call->revs[i]);
        call->revs[i].paused = 0; // read again: rev_accept pauses it while the queue is full
    }
    memset(&call->revs[last], 0, sizeof call->revs[last]);
}

static int still_allowed(const qix_call *call, const call_rev_listener *l)
{
    return qix_policy_reverse_ok(policy_of(call), l->listen_port, l->non_loopback);
}

static void refuse_off_lan(call_rev_listener *l, const sockaddr *peer)
{
    int64_t now = qix_mono_ms();
    if (l->last_lan_log && now - l->last_lan_log < LAN_LOG_MS)
        return;
    l->last_lan_log = now;
    char text[QIX_ADDR_TEXT];
    QIX_LOGW("call %s: reverse mapping port: %s is not on this host's LAN, refused",
             l->call->id_text, qix_addr_str(peer, text, sizeof text));
}

static void rev_accept(qix_loop *loop, int fd, int events, void *arg)
{
    (void)loop;
    (void)events;
    auto *l = static_cast<call_rev_listener *>(arg);
    qix_call *call = l->call;
    if (l->udp) {
        call_rev_udp_read(l);
        return;
    }
    for (;;) {
        if (call_rev_queue_full(call)) { // the next clients wait in the system's backlog
            call_rev_queue_pause(call);
            return;
        }
        sockaddr_storage peer;
        socklen_t plen = sizeof peer;
        int c = accept4(fd, reinterpret_cast<sockaddr *>(&peer), &plen, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0)
            return;
        if (call->ended || !still_allowed(call, l)) {
            qix_sock_close(c);
            continue;
        }
        if (l->non_loopback && !qix_policy_lan_peer(policy_of(call), reinterpret_cast<sockaddr *>(&peer))) {
            refuse_off_lan(l, reinterpret_cast<sockaddr *>(&peer));
            qix_sock_close(c);
            continue;
        }
        call_rev_queue_open(l, c); // or it waits for the peer, or for a place
    }
}

// The bind text as an address: 0 with *loopback set, or -1 when it is no address of this
// computer.
static int bind_addr(const char *text, uint16_t port, sockaddr_storage *out, int *loopback)
{
    if (qix_addr_literal(text, port, out) < 0)
        return -1;
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    *loopback = strcmp(text, "127.0.0.1") == 0 || strcmp(text, "::1") == 0;
    if (*loopback || strcmp(text, "0.0.0.0") == 0 || strcmp(text, "::") == 0)
        return 0;
    qix_if_addr ifs[IF_MAX];
    int n = qix_if_list(ifs, IF_MAX);
    const uint8_t *a = out->ss_family == AF_INET ? reinterpret_cast<uint8_t *>(&v4->sin_addr)
                                                 : reinterpret_cast<uint8_t *>(&v6->sin6_addr);
    size_t alen = out->ss_family == AF_INET ? 4 : 16;
    for (int i = 0; i < n; i++)
        if (ifs[i].family == out->ss_family && memcmp(ifs[i].addr, a, alen) == 0)
            return 0;
    return -1;
}

// A listening (or, for UDP, bound datagram) socket on the address; its port in *port. -1 on any
// failure.
static int open_listener(const sockaddr_storage *sa, int udp, uint16_t *port)
{
    int fd = qix_socket(sa->ss_family, udp ? SOCK_DGRAM : SOCK_STREAM, 0, 0);
    if (fd < 0)
        return -1;
    int one = 1, zero = 0;
    socklen_t len = sa->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (sa->ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_storage bound;
    socklen_t blen = sizeof bound;
    if (bind(fd, reinterpret_cast<const sockaddr *>(sa), len) != 0 || (!udp && listen(fd, LISTEN_BACKLOG) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &blen) != 0) {
        qix_sock_close(fd);
        return -1;
    }
    *port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return fd;
}

struct listen_req {
    char host[QIX_TUN_HOST_MAX + 1];
    int64_t target_port;
    char bind[BIND_MAX + 1];
    int64_t port;
    int udp;
};

// Reads the request; the refusal word, or null.
static const char *read_listen(const qix_json_doc *doc, listen_req *q)
{
    int data = qix_json_get(doc, 0, "data");
    if (qix_json_get_str(doc, data, "target_host", q->host, sizeof q->host) < 1 ||
        qix_json_get_int(doc, data, "target_port", 1, 65535, &q->target_port) < 0)
        return "bad_request";
    strcpy(q->bind, "127.0.0.1");
    q->port = 0;
    q->udp = 0;
    int b = qix_json_get(doc, data, "bind"), p = qix_json_get(doc, data, "port");
    int u = qix_json_get(doc, data, "udp");
    if ((b >= 0 && qix_json_str(doc, b, q->bind, sizeof q->bind) < 0) ||
        (p >= 0 && qix_json_int(doc, p, 0, 65535, &q->port) < 0) ||
        (u >= 0 && qix_json_bool(doc, u, &q->udp) < 0))
        return "bad_request";
    if (strcmp(q->bind, "localhost") == 0)
        strcpy(q->bind, "127.0.0.1");
    else if (!q->bind[0] || strcmp(q->bind, "*") == 0)
        strcpy(q->bind, "0.0.0.0");
    return nullptr;
}

static const char *open_mapping(qix_call *call, const listen_req *q, call_rev_listener *l)
{
    sockaddr_storage sa;
    int loopback = 0;
    if (bind_addr(q->bind, (uint16_t)q->port, &sa, &loopback) < 0)
        return "forbidden";
    if (!qix_policy_reverse_ok(policy_of(call), (uint32_t)q->port, !loopback))
        return "forbidden";
    if (call->nrevs >= QIX_CALL_REV_MAX)
        return "rate_limited";
    uint16_t port = 0;
    int fd = open_listener(&sa, q->udp, &port);
    if (fd < 0)
        return "conflict";
    *l = call_rev_listener{};
    l->call = call;
    l->fd = fd;
    snprintf(l->host, sizeof l->host, "%s", q->host);
    l->port = (uint16_t)q->target_port;
    l->listen_port = port;
    l->non_loopback = !loopback;
    l->udp = (uint8_t)q->udp;
    if (qix_loop_add(call->node->loop, fd, QIX_EV_READ, rev_accept, l) < 0) {
        qix_sock_close(fd);
        return "conflict";
    }
    l->listen_id = ++call->last_listen_id;
    call->nrevs++;
    return nullptr;
}

// ---- answering side: a port held by another session of the same key --------------------------

// A request for a port that another direct session of the same listener holds. The port passes
// only on evidence that the holder is gone: its session ended (its peer's close, its idle time),
// or a new session came from the very address of the holder's peer (that socket made a new
// handshake: the session there is gone). A holder that answers keeps its port, and so does one
// that stays silent through HOLDER_WAIT_MS (a cut link): the request is then refused with
// HELD_ERROR, and the caller asks again later.
struct call_rev_wait {
    call_rev_wait *next;
    qix_call *call;
    listen_req q;
    char id[REQ_ID_MAX + 1]; // the request's, for the reply
    uint8_t holder[16];      // the holding session's call id
    int64_t since;           // monotonic ms
    qix_timer *t;
};

static void listen_reply(qix_call *call, const char *id, const listen_req *q, const char *err,
                         const call_rev_listener *l)
{
    if (call->ended || !call->tun || !qix_tunnel_is_ready(call->tun))
        return;
    if (err) {
        qix_tunnel_ctl_send(call->tun, "reverse_listen", nullptr, id, "error", err, nullptr);
        return;
    }
    char reply[REPLY_BYTES];
    snprintf(reply, sizeof reply, "{\"listen_id\":%u,\"port\":%u}", l->listen_id, (unsigned)l->listen_port);
    qix_tunnel_ctl_send(call->tun, "reverse_listen", nullptr, id, "ok", nullptr, reply);
    QIX_LOGI("call %s: reverse mapping%s %s -> caller %s:%d", call->id_text, q->udp ? " (UDP)" : "",
             reply, q->host, (int)q->target_port);
}

// The listener of another direct session of the same key on the port asked for (an ended one
// too, whose listeners stay until it is freed); -1 when none.
static int port_holder(const qix_call *call, const listen_req *q, qix_call **holder)
{
    if (!call->direct || call->caller || !call->listener || q->port == 0)
        return -1;
    for (qix_call *o = call->node->calls; o; o = o->next) {
        if (o == call || !o->direct || o->caller || o->listener != call->listener)
            continue;
        for (int i = 0; i < o->nrevs; i++)
            if (o->revs[i].listen_port == (uint16_t)q->port && o->revs[i].udp == (uint8_t)q->udp) {
                *holder = o;
                return i;
            }
    }
    return -1;
}

// Why the holder is known to be gone, or null while it may live.
static const char *holder_gone(const qix_call *holder, const qix_call *call)
{
    if (holder->ended)
        return "its session ended";
    if (call_addr_eq(reinterpret_cast<const sockaddr *>(&holder->peer),
                     reinterpret_cast<const sockaddr *>(&call->peer)))
        return "its peer's address started this session";
    return nullptr;
}

static void take_over(qix_call *holder, int i, qix_call *call, const char *why)
{
    uint32_t id = holder->revs[i].listen_id;
    QIX_LOGI("call %s: reverse mapping port %u passes to session %s (%s)", holder->id_text,
             (unsigned)holder->revs[i].listen_port, call->id_text, why);
    if (!holder->ended) {
        char data[REPLY_BYTES];
        snprintf(data, sizeof data, "{\"listen_id\":%u,\"reason\":\"closed\"}", id);
        qix_call_ctl_event(holder, "reverse_closed", data);
    }
    listener_close(holder, i);
}

static void wait_free(call_rev_wait *w)
{
    for (call_rev_wait **p = &w->call->rev_wait; *p; p = &(*p)->next)
        if (*p == w) {
            *p = w->next;
            break;
        }
    qix_timer_cancel(w->call->node->loop, w->t);
    free(w);
}

// Opens the port now and answers (conflict when something else holds it); the wait is over.
static void wait_open(call_rev_wait *w)
{
    qix_call *call = w->call;
    call_rev_listener *l = &call->revs[call->nrevs < QIX_CALL_REV_MAX ? call->nrevs : 0];
    const char *err = open_mapping(call, &w->q, l);
    listen_reply(call, w->id, &w->q, err, l);
    wait_free(w);
}

static void wait_refuse(call_rev_wait *w, const qix_call *holder, const char *why)
{
    QIX_LOGI("call %s: reverse mapping port %u stays with session %s (%s)", w->call->id_text,
             (unsigned)w->q.port, holder->id_text, why);
    listen_reply(w->call, w->id, &w->q, QIX_REVERSE_HELD, nullptr);
    wait_free(w);
}

static void wait_look(qix_loop *loop, void *arg)
{
    auto *w = static_cast<call_rev_wait *>(arg);
    qix_call *call = w->call;
    w->t = nullptr;
    if (call->ended) {
        wait_free(w);
        return;
    }
    qix_call *holder = nullptr;
    int i = port_holder(call, &w->q, &holder);
    if (i < 0) {
        wait_open(w); // the holder let go
        return;
    }
    if (memcmp(holder->call_id, w->holder, sizeof w->holder) != 0 && !holder->ended) {
        wait_refuse(w, holder, "it took the port meanwhile");
        return;
    }
    if (const char *why = holder_gone(holder, call)) {
        take_over(holder, i, call, why);
        wait_open(w);
        return;
    }
    // The holder's peer heard since the request: a live session, which keeps its port.
    if (holder->last_rx > w->since || holder->check_answered > w->since) {
        wait_refuse(w, holder, "its peer answers");
        return;
    }
    if (qix_mono_ms() - w->since >= HOLDER_WAIT_MS) {
        wait_refuse(w, holder, "its peer is silent, but its session may still come back");
        return;
    }
    w->t = qix_timer_add(loop, HOLDER_LOOK_MS, wait_look, w);
}

// 1 when the request was taken care of: the port passed at once, or the request waits for the
// holder's fate; 0 when no session of the key holds the port.
static int wait_for_holder(qix_call *call, const qix_json_doc *doc, const listen_req *q)
{
    qix_call *holder = nullptr;
    int i = port_holder(call, q, &holder);
    if (i < 0)
        return 0;
    char id[REQ_ID_MAX + 1];
    if (qix_json_get_str(doc, 0, "id", id, sizeof id) < 0)
        return 0;
    if (call_rev_waiting(call) >= QIX_CALL_REV_MAX) // as many as its listeners could ever be
        return 0;
    auto *w = static_cast<call_rev_wait *>(calloc(1, sizeof(call_rev_wait)));
    if (!w)
        return 0;
    w->call = call;
    snprintf(w->id, sizeof w->id, "%s", id);
    w->q = *q;
    memcpy(w->holder, holder->call_id, sizeof w->holder);
    w->since = qix_mono_ms();
    w->next = call->rev_wait;
    call->rev_wait = w;
    if (const char *why = holder_gone(holder, call)) {
        take_over(holder, i, call, why);
        wait_open(w);
        return 1;
    }
    // Said for every request that waits: the holder may already be checking its silent peer.
    QIX_LOGI("call %s: reverse mapping port %u is held by session %s of the same key: %s", call->id_text,
             (unsigned)q->port, holder->id_text, holder->check_started ? "its peer is being checked" : "checking its peer");
    if (!holder->check_started)
        call_check_start(holder);
    w->t = qix_timer_add(call->node->loop, HOLDER_LOOK_MS, wait_look, w);
    return 1;
}

void call_rev_listen(qix_call *call, const qix_json_doc *doc)
{
    listen_req q;
    const char *err = read_listen(doc, &q);
    call_rev_listener *l = &call->revs[call->nrevs < QIX_CALL_REV_MAX ? call->nrevs : 0];
    if (!err)
        err = open_mapping(call, &q, l);
    if (err && !strcmp(err, "conflict") && wait_for_holder(call, doc, &q))
        return;
    if (err) {
        qix_call_ctl_reply(call, "reverse_listen", doc, "error", err, nullptr);
        return;
    }
    char reply[REPLY_BYTES];
    snprintf(reply, sizeof reply, "{\"listen_id\":%u,\"port\":%u}", l->listen_id, (unsigned)l->listen_port);
    qix_call_ctl_reply(call, "reverse_listen", doc, "ok", nullptr, reply);
    QIX_LOGI("call %s: reverse mapping%s %s -> caller %s:%d", call->id_text, q.udp ? " (UDP)" : "",
             reply, q.host, (int)q.target_port);
}

void call_rev_close_req(qix_call *call, const qix_json_doc *doc)
{
    int64_t id;
    if (qix_json_get_int(doc, qix_json_get(doc, 0, "data"), "listen_id", 1, UINT32_MAX, &id) == 0)
        for (int i = 0; i < call->nrevs; i++)
            if (call->revs[i].listen_id == (uint32_t)id) {
                listener_close(call, i);
                break;
            }
    qix_call_ctl_reply(call, "reverse_close", doc, "ok", nullptr, nullptr);
}

void qix_node_reverse_recheck(qix_node *node)
{
    for (qix_call *c = node->calls; c; c = c->next) {
        for (int i = c->nrevs - 1; i >= 0 && !c->ended; i--) {
            if (still_allowed(c, &c->revs[i]))
                continue;
            uint32_t id = c->revs[i].listen_id;
            char data[REPLY_BYTES];
            snprintf(data, sizeof data, "{\"listen_id\":%u,\"reason\":\"forbidden\"}", id);
            qix_call_ctl_event(c, "reverse_closed", data);
            QIX_LOGI("call %s: reverse mapping %u closed: the published resources no longer allow it",
                     c->id_text, id);
            listener_close(c, i);
        }
    }
}

int call_rev_waiting(const qix_call *call)
{
    int n = 0;
    for (const call_rev_wait *w = call->rev_wait; w; w = w->next)
        n++;
    return n;
}

// ---- the end of a call ----------------------------------------------------------------------

void call_rev_free(qix_call *call)
{
    call_rev_queue_free(call);
    while (call->rev_wait)
        wait_free(call->rev_wait);
    while (call->nrevs > 0)
        listener_close(call, call->nrevs - 1);
    while (call->rev_reqs) {
        call_rev_req *r = call->rev_reqs;
        qix_timer_cancel(call->node->loop, r->timer);
        r->timer = nullptr;
        release_slot(r);
        req_finish(r, 0, 0, "closed");
    }
}
