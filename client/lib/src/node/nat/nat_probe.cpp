// The NAT prober: three phases of sealed binding requests to the probe servers.
//   1. mapping: one BIND_REQ per server from the shared socket;
//   2. allocation: one BIND_REQ to server 0 from each of several fresh sockets;
//   3. filtering: a BOUNCE_REQ to servers 1 and 2 from the shared socket, asking each to send a
//      binding response to the socket kept from phase 2, whose mapping they have never seen.
// Every phase is a set of transactions on one retransmission schedule; a phase ends when none
// is active, and its decision (nat_classify.cpp) fills the result. The event-driven run lives on
// the node's loop; qix_natprobe_run does the same on the caller's thread.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include "crypto/crypto.h"
#include "node/nat/nat.h"
#include "node/core/node.h"
#include "platform/bytes.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/sys.h"

constexpr int SENDS = 4;
// Offsets from the start of the transaction. The gaps double, 200, 400 and 800 ms, and the last
// send still has 800 ms for its answer before GIVE_UP_MS.
constexpr int64_t SEND_AT_MS[SENDS] = {0, 200, 600, 1400};
constexpr int64_t GIVE_UP_MS = 2200;
constexpr int64_t BOUNCE_WAIT_MS = 600; // for the bounced answer after the bounce's own answer
constexpr int64_t ALLOC_SPREAD_MS = 200;
// The filtering phase takes two entries per server after server 0, the allocation phase one per
// socket.
constexpr int MAX_TXN = 32;
constexpr int IF_LOOKED_AT = 64;
constexpr int ALLOC_DEFAULT = 8;

enum { PH_MAPPING = 1, PH_ALLOC = 2, PH_FILTER = 3, PH_DONE = 4 };
enum { TX_PENDING = 0, TX_ANSWERED = 1, TX_GIVEN_UP = -1 };

// One request with all its retransmissions. They share the id, so an answer to any of them settles
// it, and the first answer is the one that counts. In the filtering phase two entries form a pair:
// the bounce request, which is sent, and the dep entry, which only waits on the kept socket.
struct txn {
    int fd;
    sockaddr_in dst;
    uint8_t id[QIX_PKT_ID];
    int64_t start; // monotonic ms
    int sends;
    int state;
    uint8_t type;
    // Follows the ticket in the payload; only bounce requests carry it.
    uint8_t extra[QIX_BOUNCE_TARGET];
    uint8_t extra_len;
    int dep;     // answered through its partner's bounce; never sent
    int partner; // -1 none
    // Monotonic ms, like start. For a bounce request it also starts the shorter wait of its
    // partner.
    int64_t answer_ms;
    // All zero until the transaction is answered.
    sockaddr_in mapped;
    uint32_t rtt;
    int64_t server_off;
};

// Lives from new_run to free_run. It owns the sockets in alloc_fd and, in the event-driven run,
// the timer; cfg.sock stays with whoever supplied it. The table tx is reused by each phase, so a
// phase's end function must read it before the next phase starts.
struct qix_natprobe {
    qix_loop *loop; // null in the blocking variant
    qix_natprobe_cfg cfg;
    qix_siv_keys keys;
    qix_natprobe_cb cb;
    void *arg;
    int phase;
    int kept; // the socket kept from phase 2; -1 none
    int nsrv;
    txn tx[MAX_TXN];
    int ntx;
    // Entry i belongs with tx[i] during phase 2 and with res.alloc_local[i]. It turns to -1 once
    // the socket is closed.
    int alloc_fd[QIX_NATPROBE_ALLOC_MAX];
    int nalloc;
    qix_timer *timer;
    qix_nat_result res;
    int bounce_answered[2], bounced[2]; // servers 1 and 2
};

// ---- transactions -------------------------------------------------------------------------

static const char *addr_text(const sockaddr_in *a, char *buf, size_t size)
{
    return qix_addr_str(reinterpret_cast<const sockaddr *>(a), buf, size);
}

static int same_v4(const sockaddr_in *a, const sockaddr_in *b)
{
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

// Returns the index, or -1 when the table is full. The zeroed entry is pending with no sends, and
// nothing goes out until step reaches start, which may lie in the future.
static int add_txn(qix_natprobe *run, int fd, const sockaddr_in *dst, uint8_t type, int64_t start)
{
    if (run->ntx >= MAX_TXN)
        return -1;
    txn *t = &run->tx[run->ntx];
    memset(t, 0, sizeof *t);
    t->fd = fd;
    t->dst = *dst;
    qix_random(t->id, sizeof t->id);
    t->start = start;
    t->type = type;
    t->partner = -1;
    return run->ntx++;
}

static void send_txn(qix_natprobe *run, txn *t)
{
    uint8_t payload[QIX_TICKET_BYTES + QIX_BOUNCE_TARGET];
    memcpy(payload, run->cfg.ticket, QIX_TICKET_BYTES);
    memcpy(payload + QIX_TICKET_BYTES, t->extra, t->extra_len);
    size_t plen = QIX_TICKET_BYTES + t->extra_len;
    size_t total = qix_rand_range(QIX_BIND_MIN_BYTES, QIX_BIND_MAX_BYTES);
    // Low 32 bits of the corrected clock. take_answer subtracts the returned field from the same
    // clock to get the round trip.
    uint32_t field = (uint32_t)(qix_unix_ms() + run->cfg.clock_offset);
    uint8_t buf[QIX_PKT_MAX];
    // Counted before sealing, so a failed seal still uses up a slot of the schedule; the loop in
    // resend would otherwise never end.
    t->sends++;
    if (qix_pkt_seal(&run->keys, 0, t->type, t->id, field, payload, plen, total, buf) < 0)
        return;
    char a[QIX_ADDR_TEXT];
    QIX_LOGD("natprobe: fd %d -> %s %s #%d (%zu bytes)", t->fd, addr_text(&t->dst, a, sizeof a),
             t->type == QIX_PKT_BOUNCE_REQ ? "BOUNCE_REQ" : "BIND_REQ", t->sends, total);
    qix_udp_send(t->fd, buf, total, reinterpret_cast<const sockaddr *>(&t->dst));
}

// Sends what is due; returns the next time it needs attention.
static int64_t resend(qix_natprobe *run, txn *t, int64_t now)
{
    // Catches up when the caller wakes late. With start 1000, one send done and now 1650, the
    // sends due at 1200 and 1600 go out together and 2400 is returned.
    while (t->sends < SENDS && now >= t->start + SEND_AT_MS[t->sends])
        send_txn(run, t);
    return t->sends < SENDS ? t->start + SEND_AT_MS[t->sends] : t->start + GIVE_UP_MS;
}

// One pass over the transactions: 1 while any is active, with *next the earliest time one
// needs attention.
static int step(qix_natprobe *run, int64_t now, int64_t *next)
{
    int active = 0;
    *next = INT64_MAX;
    for (int i = 0; i < run->ntx; i++) {
        txn *t = &run->tx[i];
        const txn *p = t->partner >= 0 ? &run->tx[t->partner] : nullptr;
        int64_t age = now - t->start, due = INT64_MAX;
        if (t->state == TX_PENDING && !t->dep) {
            // Both conditions are needed: after a long stall the remaining sends still go out
            // before the transaction can be given up.
            if (t->sends >= SENDS && age >= GIVE_UP_MS) {
                t->state = TX_GIVEN_UP;
                continue;
            }
            due = resend(run, t, now);
        } else if (t->state == TX_PENDING) {
            int64_t until = t->start + GIVE_UP_MS;
            // Once the server has acknowledged the bounce, the bounced answer gets 600 ms more but
            // never beyond the common limit. Acknowledged 100 ms after the start, the wait ends at
            // 700; acknowledged at 1900, it ends at 2200 and not 2500.
            if (p && p->state == TX_ANSWERED && p->answer_ms + BOUNCE_WAIT_MS < until)
                until = p->answer_ms + BOUNCE_WAIT_MS;
            if (now >= until) {
                t->state = TX_GIVEN_UP;
                continue;
            }
            due = until;
        } else if (p && p->state == TX_PENDING && age < GIVE_UP_MS && !t->dep) {
            due = resend(run, t, now); // the bounce, until its bounced answer comes
            if (due > t->start + GIVE_UP_MS)
                due = t->start + GIVE_UP_MS;
        } else {
            continue;
        }
        active = 1;
        if (due < *next)
            *next = due;
    }
    return active;
}

// Matches an answer read from fd; 1 when it answered a pending transaction.
static int take_answer(qix_natprobe *run, int fd, const uint8_t *data, size_t len,
                       const sockaddr_in *from)
{
    char a[QIX_ADDR_TEXT], m[QIX_ADDR_TEXT];
    uint8_t plain[QIX_PKT_MAX];
    qix_pkt v;
    qix_bind_resp r;
    // The length test comes first because plain holds only QIX_PKT_MAX bytes.
    if (len > QIX_PKT_MAX || qix_pkt_open(&run->keys, 1, data, len, plain, &v) < 0 ||
        qix_bind_resp_parse(&v, &r) < 0 || r.family != 4) {
        QIX_LOGD("natprobe: fd %d <- %s %zu bytes: not a valid BIND_RESP", fd,
                 addr_text(from, a, sizeof a), len);
        return 0;
    }
    for (int i = 0; i < run->ntx; i++) {
        txn *t = &run->tx[i];
        // State, socket, id and source must all match. A second answer caused by a retransmission
        // therefore ends as a stray and cannot replace the first mapping.
        if (t->state != TX_PENDING || t->fd != fd || memcmp(t->id, v.id, QIX_PKT_ID) != 0 ||
            !same_v4(&t->dst, from))
            continue;
        int64_t unix_now = qix_unix_ms();
        t->state = TX_ANSWERED;
        t->answer_ms = qix_mono_ms();
        t->mapped = {};
        t->mapped.sin_family = AF_INET;
        t->mapped.sin_port = htons(r.port);
        memcpy(&t->mapped.sin_addr, r.addr, 4);
        // The field is set anew for each send, so this times the send that was answered and not
        // the first one. The unsigned subtraction survives a wrap: sent at 4294967290 and read at
        // 34 gives 40 ms.
        t->rtt = (uint32_t)(unix_now + run->cfg.clock_offset) - v.field;
        // Compares the server's time with the local clock half a round trip ago. With unix_now
        // 10000, rtt 40 and server_ms 10500 the offset is 10500 - 9980 = 520. It is relative to
        // the raw local clock, without cfg.clock_offset.
        t->server_off = (int64_t)r.server_ms - (unix_now - (int64_t)(t->rtt / 2));
        QIX_LOGD("natprobe: fd %d <- %s BIND_RESP mapped %s rtt %d ms", fd,
                 addr_text(from, a, sizeof a), addr_text(&t->mapped, m, sizeof m), (int)t->rtt);
        return 1;
    }
    QIX_LOGD("natprobe: fd %d <- %s stray BIND_RESP", fd, addr_text(from, a, sizeof a));
    return 0;
}

// ---- phases -------------------------------------------------------------------------------

static int host_has_v4(const in_addr *addr)
{
    // Only the first IF_LOOKED_AT entries are looked at; an address beyond them counts as not
    // present.
    qix_if_addr list[IF_LOOKED_AT];
    int n = qix_if_list(list, IF_LOOKED_AT);
    for (int i = 0; i < n; i++)
        if (list[i].family == AF_INET && memcmp(list[i].addr, addr, 4) == 0)
            return 1;
    return 0;
}

// Adds the servers in order, so tx[s] belongs to server s, which end_mapping relies on. Nothing is
// sent here; the next step does that.
static void start_mapping(qix_natprobe *run, int64_t now)
{
    run->phase = PH_MAPPING;
    run->ntx = 0;
    for (int s = 0; s < run->nsrv; s++)
        add_txn(run, run->cfg.sock, &run->cfg.servers[s], QIX_PKT_BIND_REQ, now);
}

// 0 to go on, -1 when server 0 never answered.
static int end_mapping(qix_natprobe *run)
{
    qix_nat_result *r = &run->res;
    for (int s = 0; s < run->nsrv; s++) {
        const txn *t = &run->tx[s];
        r->answered[s] = t->state == TX_ANSWERED;
        r->mapped_addr[s] = t->mapped;
        r->rtt[s] = t->rtt;
        r->sends[s] = (uint32_t)t->sends;
    }
    r->clock_offset = run->tx[0].server_off;
    r->clock_valid = 1;
    if (!r->answered[0])
        return -1;
    // Server 0 saw the socket's own port on an address that this host holds, so no translation
    // took place on the way.
    r->open = ntohs(r->mapped_addr[0].sin_port) == r->local_port &&
              host_has_v4(&r->mapped_addr[0].sin_addr);
    qix_nat_decide_mapping(r, run->nsrv);
    return 0;
}

static void alloc_read_cb(qix_loop *loop, int fd, int events, void *arg);

// Closes the sockets of phase 2 except keep. With keep = -1 it closes them all, since entries that
// are already closed are skipped first.
static void close_alloc(qix_natprobe *run, int keep)
{
    for (int i = 0; i < run->nalloc; i++) {
        int fd = run->alloc_fd[i];
        if (fd < 0 || fd == keep)
            continue;
        // Has to come before the close: the system may hand out the same descriptor number again
        // while the loop still watches it.
        if (run->loop)
            qix_loop_del(run->loop, fd);
        qix_sock_close(fd);
        run->alloc_fd[i] = -1;
    }
}

// Binds to port 0 so that the system picks a fresh port, then asks which one it was. On failure
// the socket is closed and *port is not set.
static int open_alloc_socket(qix_natprobe *run, uint16_t *port)
{
    int fd = qix_udp_socket(AF_INET, 0);
    if (fd < 0)
        return -1;
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    sockaddr_in got = {};
    socklen_t glen = sizeof got;
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&got), &glen) != 0 ||
        (run->loop && qix_loop_add(run->loop, fd, QIX_EV_READ, alloc_read_cb, run) != 0)) {
        qix_sock_close(fd);
        return -1;
    }
    *port = ntohs(got.sin_port);
    return fd;
}

// 0 with the phase running, -1 when no socket opened.
static int start_alloc(qix_natprobe *run, int64_t now)
{
    run->phase = PH_ALLOC;
    run->ntx = 0;
    int want = run->cfg.alloc_sockets < QIX_NATPROBE_ALLOC_MAX ? run->cfg.alloc_sockets
                                                                : QIX_NATPROBE_ALLOC_MAX;
    for (int k = 0; k < want; k++) {
        uint16_t port;
        int fd = open_alloc_socket(run, &port);
        // Running out of sockets is no failure; the phase goes on with those already open. With
        // fewer than three answers qix_nat_decide_alloc leaves the allocation unknown.
        if (fd < 0)
            break;
        run->alloc_fd[run->nalloc] = fd;
        run->res.alloc_local[run->nalloc] = port;
        run->nalloc++;
        // Staggers the first sends in socket order, so that the mapped ports can be read as a
        // sequence. Eight sockets start 25 ms apart, at 0, 25 and so on up to 175 ms.
        add_txn(run, fd, &run->cfg.servers[0], QIX_PKT_BIND_REQ, now + k * ALLOC_SPREAD_MS / want);
    }
    run->res.nalloc = (uint32_t)run->nalloc;
    return run->nalloc > 0 ? 0 : -1;
}

// Packs the answered ports into mapped and local without gaps, still in socket order, since the
// decision looks at differences between neighbours. The first socket that got an answer is kept
// for the filtering phase.
static void end_alloc(qix_natprobe *run)
{
    qix_nat_result *r = &run->res;
    uint16_t mapped[QIX_NATPROBE_ALLOC_MAX], local[QIX_NATPROBE_ALLOC_MAX];
    int k = 0;
    for (int i = 0; i < run->nalloc; i++) {
        const txn *t = &run->tx[i];
        r->alloc_answered[i] = t->state == TX_ANSWERED;
        r->alloc_mapped[i] = ntohs(t->mapped.sin_port);
        if (!r->alloc_answered[i])
            continue;
        if (run->kept < 0)
            run->kept = run->alloc_fd[i];
        mapped[k] = r->alloc_mapped[i];
        local[k] = r->alloc_local[i];
        k++;
    }
    // If no socket was answered, kept is still -1 and this closes them all.
    close_alloc(run, run->kept);
    qix_nat_decide_alloc(r, mapped, local, k);
}

// Reads the transactions of phase 2, so it works only until the table is refilled. Once end_alloc
// has chosen a socket, there is an entry to find.
static const sockaddr_in *kept_mapping(const qix_natprobe *run)
{
    for (int i = 0; i < run->nalloc; i++)
        if (run->alloc_fd[i] == run->kept)
            return &run->tx[i].mapped;
    return nullptr;
}

static void start_filter(qix_natprobe *run, int64_t now)
{
    // A copy and not a pointer, because the add_txn calls below overwrite the entry it comes from.
    const sockaddr_in kept = *kept_mapping(run);
    run->phase = PH_FILTER;
    run->ntx = 0;
    for (int s = 1; s < run->nsrv; s++) {
        // For each server, b asks for the bounce from the shared socket, and d stands for the
        // answer expected on the kept one. The order b, d fixes the indexes that end_filter uses.
        int b = add_txn(run, run->cfg.sock, &run->cfg.servers[s], QIX_PKT_BOUNCE_REQ, now);
        int d = add_txn(run, run->kept, &run->cfg.servers[s], QIX_PKT_BIND_REQ, now);
        txn *bt = &run->tx[b];
        // The target is the family, the little-endian port, the four address bytes and the id of
        // d, 7 + QIX_PKT_ID bytes. Carrying the id of d is what lets take_answer match the bounced
        // answer to it.
        bt->extra[0] = 4;
        store16_le(bt->extra + 1, ntohs(kept.sin_port));
        memcpy(bt->extra + 3, &kept.sin_addr, 4);
        memcpy(bt->extra + 7, run->tx[d].id, QIX_PKT_ID);
        bt->extra_len = QIX_BOUNCE_TARGET;
        bt->partner = d;
        run->tx[d].dep = 1;
        run->tx[d].partner = b;
    }
}

static void end_filter(qix_natprobe *run)
{
    for (int s = 1; s < run->nsrv; s++) {
        // Server 1 has entries 0 and 1, server 2 has 2 and 3. With only two servers the flags of
        // server 2 stay 0.
        const txn *b = &run->tx[2 * (s - 1)], *d = &run->tx[2 * (s - 1) + 1];
        run->bounce_answered[s - 1] = b->state == TX_ANSWERED;
        run->bounced[s - 1] = d->state == TX_ANSWERED;
    }
    run->res.filter =
        (uint8_t)qix_nat_decide_filter(run->bounce_answered[0], run->bounced[0], run->bounced[1]);
}

static void finish_result(qix_natprobe *run)
{
    qix_nat_result *r = &run->res;
    // Covers runs with too few allocation answers: if the shared socket kept its port towards
    // server 0, that is taken as port preservation.
    if (r->alloc == QIX_ALLOC_UNKNOWN && ntohs(r->mapped_addr[0].sin_port) == r->local_port)
        r->alloc = QIX_ALLOC_PRESERVE;
    r->at = (uint32_t)(qix_unix_ms() / 1000);
}

// Moves past every phase that has ended: 1 while the run goes on, 0 when it is finished (ok in
// *ok).
static int advance(qix_natprobe *run, int64_t *next, int *ok)
{
    for (;;) {
        int64_t now = qix_mono_ms();
        // step also does the sending, so a phase that was just started gets its first sends out
        // when the loop comes round, before the caller waits.
        if (step(run, now, next))
            return 1;
        switch (run->phase) {
        case PH_MAPPING:
            if (end_mapping(run) < 0) {
                *ok = 0;
                return 0;
            }
            // Without allocation sockets the run ends here with the mapping alone; filtering needs
            // a socket from phase 2.
            if (run->cfg.alloc_sockets > 0 && start_alloc(run, now) == 0)
                continue;
            break;
        case PH_ALLOC:
            end_alloc(run);
            // Needs a second server to bounce from and a kept socket whose mapping is known.
            if (run->cfg.filter_test && run->nsrv >= 2 && run->kept >= 0) {
                start_filter(run, now);
                continue;
            }
            break;
        case PH_FILTER:
            end_filter(run);
            break;
        }
        finish_result(run);
        *ok = 1;
        return 0;
    }
}

// ---- the event-driven run -----------------------------------------------------------------

static void free_run(qix_natprobe *run)
{
    if (run->loop)
        qix_timer_cancel(run->loop, run->timer);
    run->kept = -1;
    close_alloc(run, -1);
    qix_wipe(&run->keys, sizeof run->keys);
    qix_wipe(&run->cfg, sizeof run->cfg);
    free(run);
}

static void timer_cb(qix_loop *loop, void *arg);

// Moves the run on after an answer or a timeout and sets the timer for the next deadline. When the
// run is finished it frees it, so callers must not touch run afterwards.
static void drive(qix_natprobe *run)
{
    int64_t next;
    int ok;
    qix_timer_cancel(run->loop, run->timer);
    run->timer = nullptr;
    if (advance(run, &next, &ok)) {
        run->timer = qix_timer_add(run->loop, next - qix_mono_ms(), timer_cb, run);
        return;
    }
    // Copied out because the run is freed before the callback. The callback thus finds the handle
    // already gone and must not cancel it; the result it gets lives only for the duration of the
    // call.
    qix_nat_result res = run->res;
    qix_natprobe_cb cb = run->cb;
    void *arg = run->arg;
    free_run(run);
    cb(ok, ok ? &res : nullptr, arg);
}

static void timer_cb(qix_loop *loop, void *arg)
{
    (void)loop;
    auto *run = static_cast<qix_natprobe *>(arg);
    // This timer has just fired, so drive must not cancel it again.
    run->timer = nullptr;
    drive(run);
}

static int input(qix_natprobe *run, int fd, const uint8_t *data, size_t len, const sockaddr *from)
{
    if (from->sa_family != AF_INET)
        return 0;
    return take_answer(run, fd, data, len, reinterpret_cast<const sockaddr_in *>(from));
}

static void alloc_read_cb(qix_loop *loop, int fd, int events, void *arg)
{
    (void)loop;
    (void)events;
    auto *run = static_cast<qix_natprobe *>(arg);
    int got = 0;
    // The bound keeps one busy socket from holding up the loop.
    for (int i = 0; i < 64; i++) {
        uint8_t buf[QIX_PKT_MAX];
        sockaddr_storage from;
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &flen);
        if (n < 0)
            break;
        got |= input(run, fd, buf, (size_t)n, reinterpret_cast<sockaddr *>(&from));
    }
    // Comes after the last read, because drive may close this socket and free the run.
    if (got)
        drive(run);
}

// The socket of -1 makes qix_natprobe_run open its own. qix_natprobe_start needs a real one, since
// new_run refuses a negative descriptor.
void qix_natprobe_cfg_init(qix_natprobe_cfg *cfg)
{
    memset(cfg, 0, sizeof *cfg);
    cfg->alloc_sockets = ALLOC_DEFAULT;
    cfg->filter_test = 1;
    cfg->sock = -1;
}

// Shared by both variants; a null loop marks the blocking one. Returns null without a server,
// without a bound socket it can query, or without memory.
static qix_natprobe *new_run(qix_loop *loop, const qix_natprobe_cfg *cfg)
{
    sockaddr_in local = {};
    socklen_t llen = sizeof local;
    if (cfg->nservers < 1 || cfg->sock < 0 ||
        getsockname(cfg->sock, reinterpret_cast<sockaddr *>(&local), &llen) != 0)
        return nullptr;
    auto *run = static_cast<qix_natprobe *>(calloc(1, sizeof(qix_natprobe)));
    if (!run)
        return nullptr;
    run->loop = loop;
    run->cfg = *cfg;
    // Servers beyond the size of the result arrays are ignored.
    run->nsrv = cfg->nservers < QIX_NATPROBE_SERVERS ? cfg->nservers : QIX_NATPROBE_SERVERS;
    run->kept = -1;
    run->res.local_port = ntohs(local.sin_port);
    qix_siv_derive(&run->keys, cfg->probe_key, QIX_LABEL_PROBE);
    return run;
}

// The handle is valid until the callback is called or the run is cancelled. Returns null when the
// run could not be set up, and then the callback is never called.
qix_natprobe *qix_natprobe_start(qix_loop *loop, const qix_natprobe_cfg *cfg, qix_natprobe_cb cb,
                                 void *arg)
{
    qix_natprobe *run = new_run(loop, cfg);
    if (!run)
        return nullptr;
    run->cb = cb;
    run->arg = arg;
    start_mapping(run, qix_mono_ms());
    int64_t next;
    // Calls step and not drive, so the callback cannot run before the caller has the handle.
    step(run, qix_mono_ms(), &next); // the first sends go out now
    run->timer = qix_timer_add(loop, next - qix_mono_ms(), timer_cb, run);
    return run;
}

// For datagrams that the owner of the shared socket has read. Returns 1 when the datagram came
// from a probe server while the shared socket is in use by the probe, even if it answered nothing;
// 0 leaves it to the caller.
int qix_natprobe_input(qix_natprobe *run, int fd, const uint8_t *data, size_t len,
                       const sockaddr *from)
{
    if (!run || fd != run->cfg.sock || (run->phase != PH_MAPPING && run->phase != PH_FILTER) ||
        from->sa_family != AF_INET)
        return 0;
    const auto *f = reinterpret_cast<const sockaddr_in *>(from);
    int known = 0;
    for (int s = 0; s < run->nsrv; s++)
        known |= same_v4(f, &run->cfg.servers[s]);
    if (!known)
        return 0;
    if (input(run, fd, data, len, from))
        drive(run);
    // run may already be freed here, so nothing of it is read.
    return 1;
}

// Ends the run without calling the callback.
void qix_natprobe_cancel(qix_natprobe *run)
{
    if (run)
        free_run(run);
}

// ---- the blocking variant -----------------------------------------------------------------

static void wait_answers(qix_natprobe *run, int64_t until)
{
    pollfd p[1 + QIX_NATPROBE_ALLOC_MAX];
    int n = 0;
    p[n++] = {run->cfg.sock, POLLIN, 0};
    for (int i = 0; i < run->nalloc; i++)
        if (run->alloc_fd[i] >= 0)
            p[n++] = {run->alloc_fd[i], POLLIN, 0};
    int64_t wait = until - qix_mono_ms();
    if (poll(p, (nfds_t)n, wait > 0 ? (int)wait : 0) <= 0)
        return;
    for (int i = 0; i < n; i++) {
        if (!(p[i].revents & POLLIN))
            continue;
        uint8_t buf[QIX_PKT_MAX];
        sockaddr_storage from;
        socklen_t flen = sizeof from;
        ssize_t got = recvfrom(p[i].fd, buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr *>(&from), &flen);
        if (got >= 0)
            input(run, p[i].fd, buf, (size_t)got, reinterpret_cast<sockaddr *>(&from));
    }
}

// Runs the same phases on the caller's thread. *result is written only on success, and a socket
// passed in the configuration stays open.
int qix_natprobe_run(const qix_natprobe_cfg *cfg, qix_nat_result *result)
{
    if (cfg->nservers < 1)
        return -1;
    qix_natprobe_cfg c = *cfg;
    int own = -1;
    if (c.sock < 0) {
        own = qix_udp_socket(AF_INET, 0);
        sockaddr_in any = {};
        any.sin_family = AF_INET;
        if (own < 0 || bind(own, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
            qix_sock_close(own);
            return -1;
        }
        c.sock = own;
    }
    qix_natprobe *run = new_run(nullptr, &c);
    if (!run) {
        qix_sock_close(own);
        return -1;
    }
    start_mapping(run, qix_mono_ms());
    int64_t next;
    int ok = 0;
    while (advance(run, &next, &ok))
        wait_answers(run, next);
    if (ok)
        *result = run->res;
    free_run(run);
    qix_sock_close(own);
    return ok ? 0 : -1;
}
