// The tunnel's records and the helpers its files share. Not for use outside the tunnel (tests
// read the records).
//
// Lifetime rule: a helper that may free its sub-connection returns SUB_GONE (-1) when it did,
// else 0; its caller must not touch the sub-connection after SUB_GONE.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "platform/log_gate.h"
#include "tunnel/tunnel.h"

struct qix_timer;
struct qix_resolve_job;

constexpr int SUB_GONE = -1;
constexpr int REASON_MAX = 32;
constexpr size_t SUB_FLUSH_NOW = 65536; // queued bytes written at once rather than on the next pass
constexpr uint32_t TUN_PEER_SEEN_IDS = 1024;
// The opener's deadlines: a local SOCKS client's greeting, and the far side's replies (its own
// target connect gives up after 10 s).
constexpr uint32_t TUN_GREETING_MS = 10000;
constexpr uint32_t TUN_REPLY_MS = 30000;
// While the session's peer does not answer, the far side's reply cannot come: the deadline of a
// reply looks again this often, and counts only the time since the peer was last found silent.
constexpr uint32_t TUN_SILENT_LOOK_MS = 1000;
// An opener keeps what goes out before the far side's reply (its request, and at most this many
// bytes of its local side, which is not read further meanwhile), to send it again should the
// peer refuse the open for want of a place (tunnel_place.cpp).
constexpr uint32_t TUN_KEPT_BYTES = QIX_TUN_UNIT_MAX;
// How often the sockets that nothing reads are looked at for an end that is gone
// (tunnel_gone.cpp).
constexpr int64_t TUN_GONE_CHECK_MS = 5000;
// The windows that this side grants on all sub-connections of a tunnel together, which bound
// what the tunnel may have to hold for its local sides: a window doubles only within it.
constexpr uint64_t TUN_WINDOWS_MAX_BYTES = 64ull << 20;

enum { DIR_UP = 0, DIR_DOWN = 1 }; // up: local side to tunnel; down: tunnel to local side

struct qix_rate_group {
    uint32_t id;      // nonzero
    uint32_t rate;    // bytes per second; 0 = unlimited
    int64_t tokens[2]; // per direction
    int64_t last_ms;
};

struct qix_rev_fwd {
    uint32_t id;
    char host[QIX_TUN_HOST_MAX + 1];
    uint16_t port;
};

struct qix_sub {
    qix_sub *next;
    qix_tunnel *tun;
    uint32_t id;      // on the wire
    uint32_t open_id; // what its owner knows it by: its first id (an open sent again takes another)
    int fd; // -1: virtual, or no socket yet
    int state;
    uint8_t peer_opened;

    // SOCKS5 bytes: the request on the far side, the replies on the opener.
    uint8_t socks[QIX_TUN_SOCKS_BUF];
    uint32_t socks_len;
    uint8_t strip_left;  // -D opener: method-reply bytes still to strip
    uint8_t look_reply;  // -D opener: watching the CONNECT reply go by
    uint8_t look_first;  // its first byte, once seen
    uint8_t look_n;

    int64_t credit;      // bytes this side may still send
    uint32_t window;     // bytes the peer may have towards us
    uint32_t uncredited; // delivered but not credited back

    // Write queue towards the local side: bytes [wq_off, wq_off + wq_len) of wq.
    uint8_t *wq;
    qix_sub *flush_next; // in the tunnel's list of queues to write on the next pass
    uint8_t flush_due;
    size_t wq_off, wq_len, wq_cap;

    uint8_t eof_sent;     // this side sent FIN
    uint8_t peer_fin;
    uint8_t shut;         // local send direction shut
    uint8_t closed_first; // 0 none, 1 this side, 2 the peer
    uint32_t events;      // wanted: QIX_EV_READ, QIX_EV_WRITE
    char reason[REASON_MAX];

    // Far side: target handling.
    uint8_t rev_match;
    qix_timer *timer; // far side: the connect timer; opener: its deadline (socks_deadline)
    int64_t silent_at; // opener: monotonic ms its peer was last found silent while it waited; 0
    // Opener, until the far side's first reply byte: what went out (kept_len bytes of kept, the
    // kept_req bytes of the request first), or keep 0 once it cannot all be sent again; the wait
    // for a place, its next try, and the state that try goes back to.
    uint8_t keep;
    uint8_t *kept;
    uint32_t kept_len, kept_req;
    qix_timer *again_t;
    int64_t again_ms;
    int again_state;
    qix_resolve_job *job;
    sockaddr_storage addrs[QIX_TUN_MAX_ADDRS];
    socklen_t addr_lens[QIX_TUN_MAX_ADDRS];
    int naddrs, next_addr;
    int last_rep; // reply for the last connect error
    char target[QIX_TUN_HOST_MAX + 8]; // the request's target as logged: ADDR:PORT or NAME:PORT
                                       // (a -D opener: its client's, once read)

    uint64_t bytes_up, bytes_down;
    int64_t t_open, t_established, t_first_byte; // monotonic ms; 0 = not yet

    qix_tunnel_vops vops; // used when has_vops
    void *vctx;
    uint8_t has_vops;

    qix_rate_group *group;
};

struct qix_tunnel {
    qix_loop *loop;
    int caller;
    tun_io io;
    qix_call *call;
    qix_policy *policy;

    qix_sub *subs;
    int nsubs;
    uint32_t next_id;
    uint32_t peer_high; // highest id the peer used
    // The peer's ids below peer_high that it used (opened, or closed before we saw them), one
    // bit per id of its parity over the last TUN_PEER_SEEN_IDS of them: a first unit that
    // overtook an older opener's is still a new sub-connection, late data for an ended one is
    // not.
    uint64_t peer_seen[TUN_PEER_SEEN_IDS / 64];

    uint8_t *rbuf; // control input
    size_t rlen, rcap;

    uint8_t hello_sent, hello_recv;
    uint32_t peer_window;
    int peer_max_sublinks;

    uint8_t paused, broken;

    qix_rate_group groups[QIX_TUN_MAX_GROUPS];
    int ngroups;
    qix_tunnel_budget *budget;
    qix_timer *rate_timer;
    uint64_t bytes_up, bytes_down;

    qix_rev_fwd revs[QIX_TUN_MAX_REV];
    int nrevs;

    qix_log_gate refusals; // the far side's log of the targets it refused or could not reach
    qix_log_gate gone_log;  // the log of sub-connections ended because an end is gone
    qix_timer *gone_timer;  // runs while a socket is not read (tunnel_gone.cpp)
    uint64_t windows;      // the windows of all sub-connections (TUN_WINDOWS_MAX_BYTES)

    qix_timer *vpoll_timer;
    uint8_t in_poll;
    qix_sub *flush_head;  // write queues due on the next pass (sub_flush_soon)
    qix_timer *flush_timer;
    // qix_tunnel_free has run. While an entry point is on the stack (depth > 0) the memory
    // stays until the outermost one returns, so code under a callback may still look at it.
    uint8_t freed;
    uint32_t depth;

    uint8_t unit[QIX_TUN_DATA_HDR + QIX_TUN_READ_MAX]; // read buffer with room for the id
};

// Held by every entry point that may reach a callback: a tunnel freed from inside one (a
// virtual endpoint may do that) is destroyed only when the outermost entry point returns.
struct tun_busy {
    qix_tunnel *t;
    explicit tun_busy(qix_tunnel *tun) : t(tun) { t->depth++; }
    ~tun_busy();
    tun_busy(const tun_busy &) = delete;
    tun_busy &operator=(const tun_busy &) = delete;
};

// ---- tunnel_units.cpp ---------------------------------------------------------------------------
int tun_break(qix_tunnel *t, const char *reason); // always -1
void tun_destroy(qix_tunnel *t);                  // the memory only
int tun_send_ctrl(qix_tunnel *t, int type, const uint8_t *payload, size_t len);
// A data unit whose payload starts at unit + 4 (the id is written here). 0 also when the
// tunnel is broken (nothing is sent); -1 when the transport refused it.
int tun_send_unit(qix_tunnel *t, uint32_t id, uint8_t *unit, size_t payload_len);
int tun_send_data(qix_tunnel *t, uint32_t id, const uint8_t *payload, size_t len);
int tun_send_close(qix_tunnel *t, uint32_t id, int reason);
int tun_send_credit(qix_tunnel *t, uint32_t id, uint32_t bytes);
int tun_peer_parity(const qix_tunnel *t, uint32_t id); // 1 when the peer numbers this id

// ---- tunnel_sub.cpp -----------------------------------------------------------------------------
qix_sub *sub_find(const qix_tunnel *t, uint32_t id);      // by its id on the wire
qix_sub *sub_find_open(const qix_tunnel *t, uint32_t id); // by the id its opener returned
qix_sub *sub_new(qix_tunnel *t, uint32_t id, int peer_opened);
void sub_set_reason(qix_sub *s, const char *reason); // only when none is set
void sub_free(qix_sub *s, int abort);
int sub_reset(qix_sub *s, int close_reason); // sends close unless broken, frees; SUB_GONE
int sub_queue(qix_sub *s, const uint8_t *data, size_t len); // 0, or -1 out of memory
int sub_flush(qix_sub *s);      // writes the queue towards the local side
// Writes a socket's queue on the loop's next pass, or at once when it holds SUB_FLUSH_NOW bytes:
// the data of every datagram read in one pass then leaves in one system call (a virtual
// endpoint's queue is written at once).
int sub_flush_soon(qix_sub *s);
int sub_send_fin(qix_sub *s);   // marks and sends FIN; resets when the unit is refused
int sub_maybe_done(qix_sub *s); // frees once FIN went both ways and all was written
void sub_io(qix_sub *s, int events);
void sub_watch(qix_sub *s, uint32_t want); // the socket's watch follows the wanted events
void vpoll_schedule(qix_tunnel *t);

// ---- tunnel_socks.cpp ---------------------------------------------------------------------------
struct socks_req {
    uint8_t cmd, atyp;
    uint8_t addr[16];
    char name[QIX_TUN_HOST_MAX + 1];
    uint16_t port;
};
// Greeting + CONNECT request for host:port into out (at least 265 bytes); its length, or -1 for
// an empty or over-255-character name.
int socks_build_request(const char *host, uint16_t port, uint8_t *out);
// A greeting: its length (> 0) with *no_auth set when method 0 is offered, 0 when more bytes
// are needed, -1 when VER is not 5.
int socks_parse_greeting(const uint8_t *b, size_t n, int *no_auth);
// A request: its length (> 0), 0 when more bytes are needed, -1 when VER or RSV is wrong, -2
// for an unknown ATYP. A name is zero-terminated (length 0 possible).
int socks_parse_request(const uint8_t *b, size_t n, socks_req *r);
// The request's target: host as text (a name or an address), and the target as the logs show
// it ("ADDR:PORT", "[V6]:PORT", a name escaped).
void socks_target(const socks_req *r, char *host, size_t host_size, char *shown, size_t shown_size);
// A -D opener: the first bytes its client sends after the greeting are its request; the target
// is noted (s->target) when they read as one.
void socks_note_request(qix_sub *s, const uint8_t *data, size_t len);
int socks_far_input(qix_sub *s);     // states 0-1: runs the parser over the SOCKS buffer
int socks_reply_input(qix_sub *s, const uint8_t **data, size_t *len); // state 5
int socks_strip_input(qix_sub *s, const uint8_t **data, size_t *len); // -D opener, state 4
int socks_local_greeting(qix_sub *s); // state 6
// Arms (or with 0 cancels) the opener's deadline for the local greeting (state 6) or for the
// far side's replies; on expiry the sub-connection is reset with the reason "no_reply",
// or freed when the peer never heard of it.
void socks_deadline(qix_sub *s, uint32_t ms);

// ---- tunnel_place.cpp ---------------------------------------------------------------------------
// The opener keeps what it sends before the reply: the request at the open, or a -D opener's
// greeting with its client's request (0, or -1 out of memory: nothing is kept, and a refusal
// ends the sub-connection as before), then what it reads from its local side (within
// place_read_max).
int place_keep_request(qix_sub *s, const uint8_t *req, size_t len);
void place_keep(qix_sub *s, const uint8_t *data, size_t len);
void place_drop(qix_sub *s);           // a reply byte came, or it ends: nothing more is kept
uint32_t place_read_max(const qix_sub *s); // what may be read from the local side now
// 1 for an open of ours that the far side has not answered yet (no reply byte): the peer may not
// count it, and a refusal of it for want of a place may be waited out.
int place_unanswered(const qix_sub *s);
// The peer refused the open for want of a place: 0 when it waits for one, -1 when it cannot.
int place_wait(qix_sub *s);
// The opener's deadline ran out while it waited for a place: logged, freed. SUB_GONE.
int place_gave_up(qix_sub *s);

// ---- tunnel_far.cpp -----------------------------------------------------------------------------
int far_request(qix_sub *s, const socks_req *r); // the parsed request: check, resolve, connect
int far_connected(qix_sub *s);                    // writable in state 3
int socks_fail(qix_sub *s, int rep);              // failure reply, FIN, free: SUB_GONE
void far_release(qix_sub *s);                     // cancels the timer and the look-up

// ---- tunnel_flow.cpp ----------------------------------------------------------------------------
void sub_events(qix_sub *s);
void tun_events_all(qix_tunnel *t);
int64_t flow_allowance(qix_sub *s, int dir, int64_t n);
void flow_account(qix_sub *s, int dir, size_t n);
int flow_credit_back(qix_sub *s, size_t n); // SUB_GONE when the credit unit was refused
void flow_after_send(qix_tunnel *t);        // pause on a deep transport backlog
// The group with this id; absent, with create, a new one with full buckets at rate (null when
// 16 exist).
qix_rate_group *flow_group(qix_tunnel *t, uint32_t id, int create, uint32_t rate);
void flow_cancel_timers(qix_tunnel *t);

// ---- tunnel_gone.cpp ----------------------------------------------------------------------------
// The sub-connection's socket may not be read now: the sweep runs until every socket is.
void gone_watch(qix_sub *s);
void gone_cancel(qix_tunnel *t);

// ---- tunnel_sock_linux.cpp ----------------------------------------------------------------------
int tsock_prepare(int fd); // non-blocking, TCP_NODELAY, keepalive, unsent bound; 0, or -1
int tsock_read(int fd, uint8_t *buf, size_t n);    // > 0, 0 end, -1 would block, -2 error
int tsock_write(int fd, const uint8_t *b, size_t n); // >= 0 (0 would block), -2 error
void tsock_shut_wr(int fd);
void tsock_close(int fd, int abort); // abort: linger 0, so the close sends a reset
// Why the socket's other end is gone ("it reset the connection", "it stopped answering": the
// keepalive went unanswered), or null while it is not. An end that closed in order is not gone.
const char *tsock_gone(int fd);
// A non-blocking connect started: the socket, or -1 with *rep the reply for the failure.
int tsock_connect(const sockaddr *sa, socklen_t len, int *rep);
int tsock_connect_result(int fd); // 0 connected, else the reply for the socket's error
