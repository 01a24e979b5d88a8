// Running forwards: start (a listener here, a reverse mapping on the device, or a module's up),
// retry with back-off, report, stop; the reverse mappings' answers; the steps the peer table runs
// for all forwards of a peer (start, stop, session end, network change, free).
//
// A reverse request carries the table, the peer id and the forward id, never the forward's
// record: the record's slot may hold another forward by the time the answer comes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "engine/peers/fwd_internal.h"
#include "node/call/call.h"
#include "node/nat/nat.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"

namespace {

struct rev_arg {
    qix_peers *table;
    uint32_t peer_id;
    uint32_t fwd_id;
};

uint32_t draw(uint32_t n) { return qix_rand_range(0, n); }

void retry_fire(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *f = static_cast<qix_forward *>(arg);
    f->retry_t = nullptr;
    fwd_start(f);
}

void rev_done(qix_call *call, uint32_t port, uint32_t listen_id, const char *error, void *arg);

// The device's policy refuses the reverse forward f: not retried, but asked again once a list of
// the device's allows its port (fwd_heard.cpp).
void rev_refused(qix_forward *f)
{
    f->refused = 1;
    // What the device would have to publish: the port, on every address with "lan:".
    snprintf(f->reason, sizeof f->reason, "refused: the device publishes no reverse %s%d",
             strcmp(f->bind_host, "0.0.0.0") ? "" : "lan:", (int)f->bind_port);
}

void start_reverse(qix_forward *f)
{
    qix_call *call = qix_peer_call(f->peer);
    if (!call || qix_call_state(call) != QIX_CALL_UP || f->asked)
        return;
    auto *a = static_cast<rev_arg *>(malloc(sizeof(rev_arg)));
    if (a)
        *a = rev_arg{ptable(f->peer), qix_peer_id(f->peer), f->id};
    if (!a || qix_call_reverse(call, f->bind_host, (uint32_t)f->bind_port, f->target_host,
                               (uint16_t)f->target_port, (int)f->udp, rev_done, a) != 0) {
        free(a);
        fwd_retry(f, "request failed");
        return;
    }
    f->asked = 1;
    f->refused = 0;
}

void start_kind(qix_forward *f)
{
    const qix_kind_pair *m = f->mod;
    char err[QIX_FWD_ERR_MAX] = "";
    if (m->kind->up && m->kind->up(m->arg, f->id, f->text, err, sizeof err) < 0) {
        fwd_retry(f, err[0] ? err : "error");
        return;
    }
    f->up = 1;
    f->retry_delay = 0;
    const char *name = m->kind->name ? m->kind->name(m->arg) : "";
    QIX_LOGI("%s: -%c %s: through %s", qix_peer_name(f->peer), f->kind, f->text, name ? name : "");
    fwd_report(f, 1, nullptr);
}

void start_listen(qix_forward *f)
{
    qix_peer *p = f->peer;
    int type = f->udp ? SOCK_DGRAM : SOCK_STREAM;
    char err[QIX_FWD_REASON_MAX + 1] = "";
    int in_use = 0;
    int fd = listen_on(f->bind_host, f->bind_port, type, err, sizeof err, &in_use);
    if (fd < 0 && !in_use && !strcmp(f->bind_host, "::")) {
        QIX_LOGW("%s: %s: no IPv6 here (%s), listening on IPv4 only", qix_peer_name(p), f->text, err);
        snprintf(f->bind_host, sizeof f->bind_host, "0.0.0.0");
        fd = listen_on(f->bind_host, f->bind_port, type, err, sizeof err, &in_use);
    }
    if (fd >= 0 && qix_loop_add(tloop(ptable(p)), fd, QIX_EV_READ, f->udp ? udp_cb : accept_cb, f) != 0) {
        qix_sock_close(fd);
        fd = -1;
        snprintf(err, sizeof err, "cannot listen: no room in the loop");
    }
    if (fd < 0) {
        fwd_retry(f, err);
        return;
    }
    f->fd = fd;
    f->paused = 0;
    int port = qix_sock_local_port(fd);
    f->local_port = port > 0 ? port : f->bind_port;
    f->up = 1;
    f->retry_delay = 0;
    if (f->socks)
        QIX_LOGI("%s: SOCKS5 proxy on %s:%d", qix_peer_name(p), f->bind_host, f->local_port);
    else
        QIX_LOGI("%s: forwarding %s%s:%d -> %s:%d on the callee", qix_peer_name(p),
                 f->udp ? "UDP " : "", f->bind_host, f->local_port, f->target_host, f->target_port);
    fwd_judge(f);
    fwd_report(f, 1, nullptr);
}

// The answer to a reverse request; see the file's comment for why it goes by ids.
void rev_done(qix_call *call, uint32_t port, uint32_t listen_id, const char *error, void *arg)
{
    rev_arg a = *static_cast<rev_arg *>(arg);
    free(arg);
    qix_peer *p = qix_peers_by_id(a.table, a.peer_id);
    if (!p || qix_peer_call(p) != call)
        return; // the session is gone; its mappings went with it
    qix_forward *f = fwd_by_id(p, a.fwd_id);
    if (!f) { // deleted meanwhile: close what the device opened for it
        if (port != QIX_REVERSE_FAILED)
            qix_call_reverse_close(call, listen_id);
        return;
    }
    f->asked = 0;
    if (port == QIX_REVERSE_FAILED && error && !strcmp(error, "forbidden")) {
        rev_refused(f);
        QIX_LOGW("%s: %s: refused by the device's policy", qix_peer_name(p), f->text);
        fwd_report(f, 0, f->reason);
        return;
    }
    if (port == QIX_REVERSE_FAILED) {
        fwd_retry(f, error && *error ? error : "refused by the callee");
        return;
    }
    f->listen_id = listen_id;
    f->callee_port = (int32_t)port;
    f->local_port = (int32_t)port;
    f->up = 1;
    f->retry_delay = 0;
    QIX_LOGI("%s: reverse mapping: callee %s:%d -> %s:%d here", qix_peer_name(p), f->bind_host,
             f->callee_port, f->target_host, f->target_port);
    fwd_report(f, 1, nullptr);
}

} // namespace

void qix_peers_reverse_closed(qix_peers *t, const qix_call *call, uint32_t listen_id,
                              const char *reason)
{
    for (qix_peer *p = qix_peers_first(t); p; p = qix_peer_next(p)) {
        if (qix_peer_call(p) != call)
            continue;
        for (int i = 0; i < qix_peer_nfwd(p); i++) {
            qix_forward *f = qix_peer_forward_at(p, i);
            if (!f || !f->reverse || !f->up || f->listen_id != listen_id)
                continue;
            f->up = 0;
            f->listen_id = 0;
            f->local_port = 0;
            if (strcmp(reason, "forbidden") != 0) {
                fwd_retry(f, "closed by the device");
                return;
            }
            rev_refused(f);
            QIX_LOGW("%s: %s: closed by the device: its published resources no longer allow "
                     "the port",
                     qix_peer_name(p), f->text);
            fwd_report(f, 0, f->reason);
            fwd_judge(f); // a list that allows the port again asks again
            return;
        }
        return;
    }
}

namespace {

// Reports when the state, the port or the error class changed since the last report.
void report_as(qix_forward *f, int up, uint32_t cls)
{
    f->err_class = up ? (uint32_t)QIX_FWD_ERR_NONE : cls;
    int32_t state = up ? QIX_FWD_UP : (f->retry_t || f->refused) ? QIX_FWD_FAILED : QIX_FWD_WAITING;
    if (state == f->rep_state && f->local_port == f->rep_port && (int32_t)f->err_class == f->rep_class)
        return;
    f->rep_state = state;
    f->rep_port = f->local_port;
    f->rep_class = (int32_t)f->err_class;
    fwd_cb_state(f, up, state == QIX_FWD_UP ? nullptr : f->reason);
}

// Reports the state as it stands, keeping the error class.
void fwd_changed(qix_forward *f)
{
    report_as(f, (int)f->up, f->refused ? (uint32_t)QIX_FWD_ERR_POLICY : f->err_class);
}

} // namespace

void fwd_start(qix_forward *f)
{
    if (!f || !f->in_use || f->up || f->retry_t)
        return;
    if (f->pub && ptable(f->peer)->closing)
        return; // public ports are being stopped
    if (f->quota_closed)
        return; // closed until the quota is back (qix_peer_forward_drain opens it then)
    if (f->reverse)
        start_reverse(f);
    else if (f->mod)
        start_kind(f);
    else
        start_listen(f);
}

void fwd_retry(qix_forward *f, const char *reason)
{
    if (!f->in_use || f->retry_t)
        return;
    int32_t wait = qix_fwd_backoff(&f->retry_delay, draw);
    if (reason != f->reason)
        snprintf(f->reason, sizeof f->reason, "%s", reason ? reason : "");
    f->retry_due = fwd_now() + (uint64_t)wait;
    char shown[QIX_FWD_TEXT_MAX + 8];
    QIX_LOGW("%s: %s: %s, again in %d s", qix_peer_name(f->peer), fwd_shown(f, shown, sizeof shown),
             f->reason, (wait + 999) / 1000);
    f->retry_t = qix_timer_add(tloop(ptable(f->peer)), wait, retry_fire, f);
    fwd_report(f, 0, f->reason);
}

void fwd_report(qix_forward *f, int up, const char *reason)
{
    if (reason && !up && reason != f->reason)
        snprintf(f->reason, sizeof f->reason, "%s", reason);
    report_as(f, up, qix_fwd_err_class(reason, (int)f->reverse, (int)f->refused));
}

void fwd_stop(qix_forward *f)
{
    qix_peer *p = f->peer;
    qix_loop *loop = tloop(ptable(p));
    if (f->retry_t) {
        qix_timer_cancel(loop, f->retry_t);
        f->retry_t = nullptr;
    }
    if (f->udp && !f->reverse) {
        wait_drop_fwd(p, f->id, 0);
        if (f->fd >= 0 && qix_peer_call(p))
            qix_call_udp_forget(qix_peer_call(p), f->fd);
    }
    if (f->mod && f->up && f->mod->kind->down)
        f->mod->kind->down(f->mod->arg, f->id);
    if (f->fd >= 0) {
        qix_loop_del(loop, f->fd);
        qix_sock_close(f->fd);
        f->fd = -1;
    }
    f->up = 0;
    if (!f->reverse)
        f->local_port = 0;
}

void qix_fwds_start(qix_peer *p)
{
    for (int i = 0; i < pfw(p).used; i++)
        if (qix_forward *f = qix_peer_forward_at(p, i))
            fwd_start(f);
    pfw(p).started = 1;
}

void qix_fwds_stop(qix_peer *p)
{
    for (int i = 0; i < pfw(p).used; i++)
        if (qix_forward *f = qix_peer_forward_at(p, i))
            fwd_stop(f);
    pfw(p).started = 0;
}

void qix_fwds_free(qix_peer *p)
{
    qix_peer_fwds &fw = pfw(p);
    free(fw.heard);
    fw.heard = nullptr;
    for (int i = 0; i < QIX_FWD_MAX; i++) {
        qix_forward *f = fw.slot[i];
        if (!f)
            continue;
        free(f->allow);
        qix_wipe(f, sizeof *f);
        free(f);
        fw.slot[i] = nullptr;
    }
    fw.used = 0;
}

void qix_fwds_session_end(qix_peer *p)
{
    qix_loop *loop = tloop(ptable(p));
    for (int i = 0; i < pfw(p).used; i++) {
        qix_forward *f = pfw(p).slot[i];
        if (!f || !f->reverse)
            continue;
        if (f->retry_t) {
            qix_timer_cancel(loop, f->retry_t);
            f->retry_t = nullptr;
        }
        f->up = 0;
        f->asked = 0;
        f->local_port = 0;
        if (f->in_use)
            fwd_changed(f);
    }
    qix_fwds_heard_end(p);
}

void qix_fwds_net_changed(qix_peer *p)
{
    qix_loop *loop = tloop(ptable(p));
    for (int i = 0; i < pfw(p).used; i++) {
        qix_forward *f = qix_peer_forward_at(p, i);
        if (!f || !f->retry_t)
            continue;
        qix_timer_cancel(loop, f->retry_t);
        f->retry_t = nullptr;
        f->retry_delay = 0;
        fwd_start(f);
    }
}
