// The call record and what the call layer's files share. Public operations are in qix/call.h.
//
// Lifetime rules:
//   1. A call is in its node's list from creation until call_free, which runs only from the
//      0 ms free timer (or at node stop), never inside a callback that still holds the call.
//   2. Ending sets the ended flag first; state 4 is published at most once. Every handler that
//      calls out (AnLiu, the tunnel, the engine) checks the ended flag afterwards.
//   3. The AnLiu connection and the tunnel live from the end of the handshake to call_free.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "anliu/anliu.h"
#include "node/core/node.h"
#include "node/call/punch.h"
#include "crypto/cpace.h"
#include "crypto/noise.h"
#include "platform/loop.h"
#include "qix/call.h"
#include "crypto/siv.h"
#include "tunnel/tunnel.h"

struct qix_udpf;
struct qix_media;
struct qix_wsr;

// ---- protocol constants -------------------------------------------------------------------
constexpr int64_t QIX_CALL_SETUP_MS = 25000;
constexpr uint32_t QIX_CALL_MTU = 1200;
constexpr int32_t QIX_CALL_KEEPALIVE_MS = 15000;
constexpr int32_t QIX_CALL_IDLE_MS = 60000;
constexpr int64_t QIX_CALL_CLOSE_LINGER_MS = 2000; // an ended call waits this long for its close
constexpr int32_t QIX_CALL_WINDOW = 4096;    // segments, every stream of the call
constexpr int32_t QIX_CALL_DATA_TAG = 1;     // the caller's tunnel data stream
constexpr int32_t QIX_CALL_DATA_PRIORITY = 2;
constexpr int QIX_CALL_CTL_SLOTS = 4;
constexpr int QIX_CALL_REV_MAX = 16;         // reverse listeners per call
constexpr uint32_t QIX_CALL_RELAY_WINDOW = 1024; // relay sequences remembered below the highest
constexpr size_t QIX_CALL_REASON_MAX = 31;
constexpr size_t QIX_CALL_REFUSED_WHY_MAX = 319; // the device's word on a refused target
constexpr size_t QIX_CALL_ID_TEXT = 23;      // 22 characters of base64url and the terminator
constexpr size_t QIX_CALL_SECRET = 64;
constexpr int QIX_CALL_CONV_BUCKETS = 256;
constexpr size_t QIX_CALL_APP_MAX = 16384;
constexpr size_t QIX_CALL_DESC_MAX = 71;     // "%.32s %.32s"
constexpr size_t QIX_CALL_PASSWORD_MAX = 127;
constexpr size_t QIX_CALL_GRANT_MAX = 512;

// Key derivation labels over the session secret.
inline constexpr char QIX_LABEL_ANL_KEY[] = "qix anliu psk v1";
inline constexpr char QIX_LABEL_ANL_CONV[] = "qix anliu conv v1";
inline constexpr char QIX_LABEL_NOMINATE[] = "qix nominate v1";
inline constexpr char QIX_LABEL_PATH[] = "qix path v1";
inline constexpr uint8_t QIX_LABEL_PCHECK[12] = {'Q', 'I', 'X', '-', 'P', 'C', 'H', 'E', 'C', 'K', '-', '1'};

// The WebSocket relay of a call: encrypted records of a unit stream (type u8, length u16 LE,
// payload), one key per direction from the session secret and the sender's salt.
constexpr size_t QIX_WS_SALT = 16;
// Every salt a call received is kept: one seen before would bring back a key whose records a
// relay could replay. A legitimate peer sends one per pairing; a call offered more ends.
constexpr int QIX_WS_SALTS_MAX = 64;
constexpr size_t QIX_WS_RECORD_MAX = 65536; // plaintext of one record
constexpr int64_t QIX_WS_PAIR_MS = 30000;     // an assigned relay's time to carry the session
enum { QIX_WS_UNIT_CTRL = 0, QIX_WS_UNIT_DATA = 1, QIX_WS_UNIT_MEDIA = 2, QIX_WS_UNIT_UDP = 3 };

struct call_ws {
    qix_wsr *wsr;
    int32_t paired;    // the relay paired us at least once
    int32_t asked_own; // the caller asked for a relay on its own server
    uint8_t send_key[32], recv_key[32];
    int32_t send_ready, recv_ready;
    uint64_t send_ctr, recv_ctr;
    uint8_t *out;  // units waiting for the flush
    size_t out_len, out_cap;
    uint64_t out_total; // bytes ever written to the output
    uint8_t *in;   // an incomplete unit from earlier records
    size_t in_len, in_cap;
    qix_timer *flush_t;
    uint8_t salts[QIX_WS_SALTS_MAX][QIX_WS_SALT]; // every salt received
    int32_t nsalts;
    uint8_t early_salt[QIX_WS_SALT]; // arrived before the handshake ended
    int32_t early;
    // From each assignment: a relay that has not carried the session both ways by then (never
    // reached, never paired, no keys) ends a call that has no other transport; one opened beside
    // AnLiu is closed, and AnLiu goes on carrying the session.
    qix_timer *pair_t;
    // Opened beside AnLiu, which carries the session (and no connection: a session that carries
    // any does not take the relay) until the relay pairs, that is until the peer took it too; the
    // session takes no new connection meanwhile.
    int32_t opening;
    // A call that had a punched path or a UDP relay asks it again now and then, sealed checks as
    // before (through the UDP relay as its data): once the peer answers, the calling side leaves
    // the relay ("udp_back") as soon as the session carries nothing, and the session starts again.
    qix_timer *udp_t;
    int32_t udp_back; // UDP works again: the calling side leaves once the session carries nothing
    int32_t back_said; // what the wait to leave was logged for (BACK_SAID_ bits of call_wsr.cpp)
};

struct qix_direct;
struct call_pending;
struct call_rev_req;
struct call_rev_wait;
struct call_rev_queue;

// The refusal of a reverse port that another live session of the same direct key holds (the
// word on the wire), and how the asking side tells it.
inline constexpr char QIX_REVERSE_HELD[] = "held_by_another_session";
inline constexpr char QIX_REVERSE_HELD_TEXT[] = "another session of this key holds the port";

struct call_ctl_slot {
    uint32_t id;        // the request's "c%u"
    qix_call_ctl_cb cb; // null: the slot is free
    void *arg;
};

// One port opened on this side for the peer (answering side of a reverse mapping).
struct call_rev_listener {
    qix_call *call;
    uint32_t listen_id;
    int fd;
    char host[QIX_TUN_HOST_MAX + 1]; // target, as seen from the caller
    uint16_t port;
    uint16_t listen_port;
    uint8_t non_loopback;
    uint8_t udp;
    uint8_t paused; // not read while the call's waiting clients are at their bound
    int64_t last_lan_log; // monotonic ms
};

// A new handshake of a direct connection beside its silent session: the same first message
// resent (the listener answers it from its cache) until its timestamp ages, then a fresh one.
struct call_probe {
    qix_noise hs;
    uint8_t msg[256];
    size_t len;
    struct sockaddr_storage to; // where it goes, and the only source of its answer
    int64_t made, sent;         // monotonic ms: the message made, last sent; 0 made: none
    int64_t answered;           // monotonic ms; 0 none
    int32_t checked;            // a check went before the next send
    qix_timer *t;               // the resend, then the grace for the session to answer
    // Given up (the session answered) before its answer came: until then (monotonic ms) a late
    // answer still makes its session, which ends at once, closing the peer's side of it.
    int64_t late_until;
};

// Another address of the peer, from which an authenticated datagram of the session came: the
// session follows it there once it answers a check of its own.
struct call_roam {
    struct sockaddr_storage to;
    uint8_t id[8];
    int64_t sent; // monotonic ms of the last check sent there; 0: none pending
};

struct qix_call {
    // 1. links
    qix_call *next;      // the node's list, newest first
    qix_call *conv_next; // the node's conversation bucket
    qix_node *node;
    // 2. identity
    int32_t caller;
    int32_t state; // qix_call_state
    int32_t auth;  // qix_call_auth_mode
    uint8_t call_id[16];
    char id_text[QIX_CALL_ID_TEXT];
    uint64_t peer_number;
    uint64_t callee;
    int32_t req_num;   // "r%d" of the "call" request
    char incoming_id[24];
    // 3. handshake
    qix_noise hs;
    uint8_t peer_key[32]; // the peer's static key as authenticated
    int32_t hs_done;
    uint8_t secret[QIX_CALL_SECRET];
    uint8_t nominate[32];
    qix_cpace cpace;                       // pairing by password
    char password[QIX_CALL_PASSWORD_MAX + 1]; // wiped when the handshake ends
    uint8_t expect_key[32];                // caller, modes 1 and 3
    // 4. transport
    anl_conn *anl;
    uint64_t anl_gen; // its keys in the receiving table (call_in_key_add), 0: not there
    uint32_t conv;
    anl_stream *data;  // tag 1
    call_pending *pend_head, *pend_tail;
    size_t pend_bytes;
    qix_tunnel *tun;
    qix_udpf *udpf;   // UDP forwarding, made on first use
    qix_media *media; // media streams, made on first use
    qix_policy *policy; // the call's own (direct listener's), or null
    int32_t flush_pending;
    int64_t anl_due; // monotonic ms the service timer is due
    uint64_t authfail_seen;
    int64_t authfail_log_ms;
    // 5. timers
    qix_timer *anl_t;
    qix_timer *setup_t;
    qix_timer *retry_t; // direct connection's resend
    qix_timer *free_t;
    // 7. direct path
    int32_t path_up;
    int path_fd;
    int32_t own_fd;
    struct sockaddr_storage peer;
    int64_t path_start, last_rx;
    int64_t first_inflight; // monotonic ms data was first seen in flight; 0 none
    qix_siv_keys pcheck;
    int32_t pcheck_ready;
    int64_t check_started;  // monotonic ms of the outstanding check; 0 none
    int64_t check_answered;
    int64_t silent_since;   // monotonic ms the peer fell silent, for a check the silence started
    int64_t heard;          // monotonic ms the transport last took a datagram of the peer (any path)
    // Tunnel bytes received as last seen by the service pass, and when they last grew (monotonic
    // ms): a peer that falls silent right after sending data had a stream running to this side.
    uint64_t recv_seen;
    int64_t recv_moving;
    int64_t alive_log_ms;   // monotonic ms "direct path alive again" was last logged
    uint8_t check_id[8];
    int32_t standby_check;
    // A check of a punched path after the peer's stream stopped arriving (a pause or a cut): it
    // asks the path alone, and only a check unanswered for a while doubts the path.
    int32_t light_check;
    // The punched path's check went unanswered with nothing else to carry the session: the path
    // stays, still checked, and takes a new punched path or relay in its place.
    int32_t path_kept;
    int64_t paths_tried; // monotonic ms the other paths were last asked for, while nothing answers
    qix_timer *pcheck_t, *standby_t;
    // 8. punching rounds
    int32_t round;
    qix_punch *punch;
    int32_t punch_held;     // sockets held from the node's budget
    qix_punch_cfg pcfg;
    int32_t pcfg_valid;
    int32_t deferred;       // a round arrived before the handshake ended
    int32_t info_round, info_port; // a "punch_info" waiting for its round
    int32_t rounds_requested, backoff_step, nocand_skips;
    int32_t req_outstanding, waiting_ports, round_finished;
    qix_timer *punch_start_t, *linger_t, *repunch_t;
    // 6. UDP relay (and what of the WebSocket relay punching reads)
    uint8_t relay_id[8];
    struct sockaddr_in relay_addr[4];
    int32_t nrelay, relay_cur, relay_attempts;
    qix_siv_keys relay_keys;
    uint32_t relay_seq;
    // Sequences taken from the relay on this allocation: the highest, and one bit per sequence
    // of the QIX_CALL_RELAY_WINDOW below it, so that a replayed datagram does nothing.
    uint32_t relay_rx_top;
    int32_t relay_rx_any;
    uint64_t relay_rx_seen[QIX_CALL_RELAY_WINDOW / 64];
    int32_t relay_active, relay_bound, relay_retried, relay_requested;
    int32_t relay_only_punch_wait; // gave its UDP relay up to another call's punch
    int32_t waited_for_punch;
    // A relay-carried call whose peer fell silent binds again to learn whether the relay answers:
    // when that began (0: no check) and when the silence began.
    int64_t relay_check, relay_silent_since;
    int32_t ws_asked; // the WebSocket relay was asked for
    // The WebSocket relay was not asked for because the session carries connections: they wait
    // for its paths until the transport's idle time.
    int32_t ws_held;
    int32_t ws_mode; // on the WebSocket relay: AnLiu is gone for good
    call_ws ws;
    qix_timer *relay_wait_t, *relay_bind_t;
    // 9. reverse mappings and usage
    call_rev_listener revs[QIX_CALL_REV_MAX];
    int32_t nrevs;
    uint32_t last_listen_id;
    call_rev_req *rev_reqs; // calling side, until the reply
    call_rev_wait *rev_wait; // answering side: requests whose ports another session holds
    call_rev_queue *rev_queue; // answering side: clients of its ports that wait (call_rev_queue.cpp)
    qix_call_sublink_cb sublink_cb;
    void *sublink_arg;
    qix_call_udp_answer_cb udp_answer_cb; // the peer's answers to this side's UDP flows
    void *udp_answer_arg;
    uint64_t usage_up, usage_down;
    // 10. grant data: the grant sent (calling side, mode 3), or the account and the target
    // list of a hosted grant (answering side, mode 3; no list: every target allowed)
    uint64_t grant_account;
    int64_t grant_issued; // Unix seconds
    uint8_t *grant;       // heap
    size_t grant_len;
    int32_t grant_kind;
    // 11. caller description (answering side)
    char desc[QIX_CALL_DESC_MAX + 1];
    int32_t hosted;
    // control requests
    call_ctl_slot ctl[QIX_CALL_CTL_SLOTS];
    uint32_t ctl_next;
    // counters
    uint64_t bytes_sent, bytes_recv;
    int64_t up_ms; // monotonic; 0 before
    // direct connection
    qix_direct *listener; // answering side
    uint8_t first_msg[256];
    size_t first_len;
    int32_t attempts;
    // connecting side: the key, for a new handshake beside a silent session (direct_watch.cpp),
    // and the session made of that handshake that takes this one's place
    uint8_t psk[32];
    call_probe probe;
    call_roam roam;
    qix_call *successor; // held until it takes this session's place
    int32_t login_no;    // the node's count of logins when the call was made
    uint64_t rx_seen;   // bytes_recv at the last look, and when it last grew (monotonic ms)
    int64_t rx_data_ms;
    int64_t shown_ms;   // the last datagram sent to show the peer where this side is (monotonic)
    int64_t quiet_since; // the check of a peer whose data stopped: since when (monotonic; 0 none)
    // 12. flags
    int32_t ended;
    int32_t closing;     // ended, the transport kept until the peer acknowledges the close
    int64_t close_until; // monotonic ms the closing call is freed at the latest
    int32_t direct;
    int32_t secure;
    int32_t setup_rearmed;
    // A direct session made beside a silent one (direct_watch.cpp): its states are not published
    // until it takes the silent one's place; discard: it ends once up (its close tells the peer).
    int32_t held, discard;
};

// Stages of the datagram path and handlers of set-up messages that other parts of the call
// layer plug in; a null slot takes nothing. Process-wide, set at start-up (tests set it too).
struct qix_call_plugins {
    int (*nat_probe)(qix_node *node, int fd, const uint8_t *data, size_t len,
                     const struct sockaddr *from); // 1 when taken
    int (*path_check)(qix_call *call, int fd, const uint8_t *data, size_t len,
                      const struct sockaddr *from);
    int (*relay_input)(qix_call *call, int fd, const uint8_t *data, size_t len,
                       const struct sockaddr *from);
    int (*punch_input)(qix_call *call, int fd, const uint8_t *data, size_t len,
                       const struct sockaddr *from);
    void (*incoming)(qix_node *node, const qix_json_doc *doc, int data);
    void (*accepted)(qix_call *call, const qix_json_doc *doc, int data);
    void (*handshake)(qix_call *call, const qix_json_doc *doc, int data);
    void (*punch_msg)(qix_call *call, const char *type, const qix_json_doc *doc, int data);
    void (*relay_switch)(qix_call *call, const qix_json_doc *doc, int data);
    // The "relay" member of "incoming" (answering side) or "call_accepted" (calling side).
    void (*relay_setup)(qix_call *call, const qix_json_doc *doc, int data);
    // Writes the members "nat" and "cand" of an answer to "punch_request"; 0, or -1.
    int (*write_nat)(qix_node *node, qix_jw *w);
};
extern qix_call_plugins call_plugins;

// ---- call.cpp: the record, ending and freeing -----------------------------------------------
// A zeroed call in the node's list with a random id and the set-up timer armed; null when
// memory runs out.
qix_call *call_new(qix_node *node, int caller);
void call_end(qix_call *call, const char *reason);         // internal end: ended not checked
void call_close_local(qix_call *call, const char *reason); // peer or platform ended it
void call_set_state(qix_call *call, int state, const char *reason); // publishes it
void call_setup_arm(qix_call *call); // the set-up timer from now
void call_free(qix_call *call);
void call_free_later(qix_call *call); // on a 0 ms timer
// Frees what reaches the call through its I/O tables (UDP forwarder, media, tunnel); the
// pointers are cleared.
void call_io_free(qix_call *call);
void call_up(qix_call *call); // the tunnel's hellos are done
// Records the pairing of a finished password handshake; -1 after ending the call with "error"
// when the callee cannot keep the key (the caller must never believe it paired).
int call_paired(qix_call *call);
qix_call *call_find_id(qix_node *node, const uint8_t id[16]);
int call_live(const qix_call *call); // not ended
// The test setting QIX_TEST_DROP_P2P makes this path's traffic vanish now.
int call_drop_p2p(const qix_call *call);
int call_addr_eq(const struct sockaddr *a, const struct sockaddr *b); // family, port, address

// ---- call_setup.cpp: set-up through the platform ---------------------------------------------
// Handlers of "incoming" (answering side), "call_accepted" (calling side, state 1) and
// "handshake" (answering side, pairing).
void call_incoming(qix_node *node, const qix_json_doc *doc, int data);
void call_accepted(qix_call *call, const qix_json_doc *doc, int data);
void call_handshake(qix_call *call, const qix_json_doc *doc, int data);
// The common end of every handshake: the session secret, the peer's key, the transport. 0, or -1.
int call_finish_handshake(qix_call *call);
void call_setup_rearm(qix_call *call); // the set-up timer once more, at most once
// Answering side of a hosted grant: 1 when the target is one of the grant's targets.
int call_target_ok(qix_call *call, const char *host, uint16_t port);
void call_grant_update(qix_call *call, const qix_json_doc *doc); // the control request, answered

// ---- call_punch.cpp, call_path.cpp: punching rounds and the direct path ----------------------
void call_punch_msg(qix_call *call, const char *type, const qix_json_doc *doc, int data);
int call_punch_input(qix_call *call, int fd, const uint8_t *data, size_t len,
                     const struct sockaddr *from);
void call_punch_deferred(qix_call *call); // the transport started: a waiting round runs now
void call_punch_free(qix_call *call);     // timers, the run, the budget (call_free)
void call_repunch_schedule(qix_call *call);
void call_punch_request(qix_call *call);  // asks for a round now
int call_may_punch(const qix_call *call); // not relay-only, no QIX_NO_P2P
// Stage 4 of the datagram path.
int call_path_check_input(qix_call *call, int fd, const uint8_t *data, size_t len,
                          const struct sockaddr *from);
void call_path_up(qix_call *call, int fd, const struct sockaddr *peer); // a punched path
void call_path_down(qix_call *call);
void call_path_liveness(qix_call *call); // from the transport's service timer
// Milliseconds until an idle direct call's peer counts as silent (its keep-alive late), or a
// platform call's peer on its UDP path, so that a sleeping transport still wakes for the check;
// -1 when nothing is due.
int64_t call_path_idle_due_ms(qix_call *call);
// The silence of a platform call's peer last heard at `heard` (monotonic ms): the moment it counts
// from, with its bound in *limit; 0 when it cannot be told. Data of this side in flight:
// max(2 x the RTO, 3 s), at most 6 s (a blip's late samples inflate the RTO); idle: the peer's
// keep-alive late. With stream (a punched path, whose check the peer answers at once), the peer's
// data that stopped arriving counts as data in flight, and *streamed tells it. With note, what
// the transport shows now is recorded (the service pass); without, nothing changes (the wake-up).
int64_t call_peer_silence(qix_call *call, int64_t now, int64_t heard, int64_t *limit, bool note, bool stream,
                          bool *streamed);
// A sealed check of the path from now on, every 500 ms while unanswered; cleared by
// call_check_clear. call_check_send sends one request of it at once.
void call_check_start(qix_call *call);
void call_check_clear(qix_call *call);
void call_check_send(qix_call *call);
// A check request with its own id to another address of the peer (on the path's socket), and 1
// when data is the call's sealed answer to a check of that id.
void call_check_send_to(qix_call *call, const struct sockaddr *to, const uint8_t id[8]);
int call_check_answer_of(qix_call *call, const uint8_t *data, size_t len, const uint8_t id[8]);
// The moment from which the peer counts as silent, with the bound of that silence in *limit; 0
// when it is not measured (nothing in flight on a punched path).
int64_t call_silent_from(qix_call *call, int64_t now, int64_t *limit);
int64_t call_direct_idle_silent_ms(void); // an idle direct peer's keep-alive is late after this
void call_path_suspect(qix_call *call, const char *why);
// A check of a path that still counts as carrying the call (the UDP relay proved unreachable).
void call_path_check(qix_call *call, const char *why);
// The WebSocket relay's look at the punched path it replaced: on starts a check of it (the peer
// answers checks of its path on the relay too), off ends it. 1 while the check is answered.
int call_path_ask_again(qix_call *call, bool on);
// The path check of a call on the WebSocket relay, carried through its UDP relay: one request of
// the check outstanding now, and what arrives (a request answered, an answer recorded); 1 when
// data was a check.
void call_path_check_relayed(qix_call *call);
int call_path_take_relayed(qix_call *call, const uint8_t *data, size_t len);
// When the peer fell silent with a check outstanding that neither it nor any other UDP path has
// answered since (monotonic ms), or 0: the session has no working path now.
int64_t call_peer_silent_since(const qix_call *call);
void call_path_free(qix_call *call);
// Relay hooks that punching calls (no-ops while the call has no UDP relay).
void call_relay_after_punch(qix_call *call, int ok);
void call_relay_retry_bind(qix_call *call);
// Asks for the WebSocket relay: 1, or 0 without asking when the session carries connections
// (what exists is not traded for the relay; they wait for the session's paths).
int call_relay_ask_ws(qix_call *call);
// A call on the WebSocket relay asks its UDP relay again: a bind, and the path check outstanding
// carried as relay data (no-op without a UDP relay).
void call_relay_ask_again(qix_call *call);
// A call on the WebSocket relay: sends a path check as relay data to the current relay address.
void call_relay_send_check(qix_call *call, const uint8_t *data, size_t len);
void call_relay_release_standby(qix_call *call);
// From the transport's service pass on a call without a direct path: the peer silent with data in
// flight binds the UDP relay again to check it.
void call_relay_liveness(qix_call *call, int64_t now);
// call_relay.cpp: the "relay" member, relay datagrams in and out.
void call_relay_setup(qix_call *call, const qix_json_doc *doc, int data);
int call_relay_input(qix_call *call, int fd, const uint8_t *data, size_t len,
                     const struct sockaddr *from);
void call_relay_send(qix_call *call, const uint8_t *data, size_t len); // AnLiu output
void call_relay_free(qix_call *call);
void call_relay_switch(qix_call *call, const qix_json_doc *doc, int data);

// ---- call_wsr.cpp: the WebSocket relay --------------------------------------------------------
// A "relay" object of mode "ws": the call leaves AnLiu and opens the relay. Failing ends in the
// fallbacks of a relay that cannot be reached.
void call_wsr_assign(qix_call *call, const qix_json_doc *doc, int relay, const uint8_t relay_id[8]);
// Appends one unit to the relay output and arms the flush: 0, or -1 before the send key is
// ready or for 65536 bytes and more.
int call_wsr_unit(qix_call *call, int type, const uint8_t *data, size_t len);
size_t call_wsr_backlog(const qix_call *call); // output buffer plus the relay's unsent bytes
void call_wsr_flush_now(qix_call *call);         // seals and sends what waits (the close message)
// The handshake ended on a call that is on the relay already: an early salt, or the caller's
// paired step. 0, or -1.
int call_wsr_transport(qix_call *call);
void call_wsr_free(qix_call *call);
// What the session carries now: its tunnel's sub-connections, UDP flows and media streams. A
// move to or from the WebSocket relay would end each of them, so neither happens while any runs.
int call_carries(const qix_call *call);

// ---- call_anl.cpp: the transport ------------------------------------------------------------
// Derives the keys from the session secret and starts AnLiu and the tunnel. 0, or -1.
int call_start_transport(qix_call *call);
// A datagram of the call's conversation: 0 taken, negative when AnLiu refused it.
int call_anl_feed(qix_call *call, const uint8_t *data, size_t len);
int call_anl_feed_opened(qix_call *call, const uint8_t *plain, size_t len); // anl_input_opened
void call_kick(qix_call *call);
// The direct path is down, or checked after a silence: an active relay carries the datagrams too.
// A standby check only proves a working path before the relay goes, and a light one asks after a
// stopped stream: they send on the path alone.
inline bool call_path_doubted(const qix_call *call)
{
    return !call->path_up || (call->check_started && !call->standby_check && !call->light_check);
}
// The call's datagrams move to the relay because the direct path failed: the transport drops what
// it learnt of that path and resends what was in flight there.
void call_anl_path_failed(qix_call *call);
void call_anl_release(qix_call *call); // out of the conversation hash, connection released
void call_anl_flush_now(qix_call *call); // update and flush at once (the close message)
// After the close of an ended call: 1 when the call keeps its transport until the peer
// acknowledges the close (the call frees itself then, or at the latest after
// QIX_CALL_CLOSE_LINGER_MS), 0 when nothing waits and the caller frees it.
int call_anl_linger(qix_call *call);
size_t call_pending_bytes(const qix_call *call);
int call_write_data(qix_call *call, const uint8_t *unit, size_t len);
int call_write_ctrl(qix_call *call, const uint8_t *unit, size_t len);
uint32_t call_conv_bucket(uint32_t conv);
void call_pending_free(qix_call *call);

// ---- call_out_linux.cpp: datagrams leave in batches ------------------------------------------
// Queues one datagram; the queue goes out when full, when another socket is used and at
// call_out_flush (a queue of a few datagrams at once, a longer one through the thread's sending
// thread, which sends the queues in order).
void call_out_send(int fd, const uint8_t *data, size_t len, const struct sockaddr *to);
void call_out_flush(void);
// Waits until this thread's sending thread has sent every batch handed to it.
void call_out_drain(void);
// As call_out_send, for a datagram of a transport that leaves sealing to its sender: it is
// sealed with (a copy of) key just before it leaves, on the thread that sends it. One that
// cannot wait in a batch is sealed in place (data is the transport's, sent and then reused) and
// sent at once.
void call_out_send_unsealed(int fd, uint8_t *data, size_t len, const struct sockaddr *to,
                            const anl_seal_key *key);
// This thread's buffer of size bytes for a transport to build a datagram in, or null (one is
// out already, or size is more than a batch's slot). Given to call_out_send_unsealed it is
// queued where it lies and is no longer lent; otherwise call_out_give_back ends the loan (a
// no-op for a buffer that is not the lent one).
uint8_t *call_out_lend(size_t size);
void call_out_give_back(const uint8_t *buf);

// ---- call_in_linux.cpp: datagrams arrive through a receiving thread --------------------------
// The table of the transports' receiving keys: call_in_key_add puts a copy of conn's under
// (owner, conv) and returns its generation (0: none kept, the loop opens them itself);
// call_in_key_remove takes it out. Both on the loop's thread.
uint64_t call_in_key_add(const void *owner, uint32_t conv, const anl_conn *conn);
void call_in_key_remove(uint64_t gen);
struct call_in;
// A socket gets its receiving thread once a read pass fills its whole share with datagrams of at
// least this many bytes on average: bulk data, whose opening is worth a thread. A stream of
// acknowledgements (the sending side's) is not: there the hand-over costs more than it saves.
constexpr size_t QIX_BULK_DGRAM_BYTES = 1000;
struct call_in_ops {
    // One datagram, in the order read: opened with the keys of generation gen, which are still
    // in the table, or as received (gen 0).
    void (*input)(void *arg, int fd, const uint8_t *data, size_t len, const struct sockaddr *from,
                  uint64_t gen);
    // The socket broke (code): the thread reads it no more.
    void (*failed)(void *arg, int fd, int code);
    void (*done)(void *arg); // after the datagrams of one wake (null: nothing)
    // The trial (call_in_trial) ended. paid: the thread reads fd for the socket's life. Else the
    // thread has stopped, every datagram it read has reached input, and the owner reads fd on
    // the loop again; the receiver is freed when this returns (call_in_stop on it from inside
    // does nothing). Null: no trial, the thread stays.
    void (*trial)(void *arg, int fd, bool paid);
};
// A thread reads fd from now on and opens the datagrams of owner's calls: the receiver, or null
// when there can be none (then the caller reads fd itself). Its owner stops it with
// call_in_stop on the loop's thread before closing fd, from inside its callbacks too.
call_in *call_in_start(qix_loop *loop, int fd, const void *owner, const call_in_ops *ops, void *arg);
void call_in_stop(call_in *r); // null ignored
// Right after call_in_start: the thread is on trial against rate_before, the datagrams per
// second the loop took (call_in_gauge_pass). Once the trial's time has passed, the rate at which
// the thread's datagrams reached input since is judged (call_in_trial_verdict) and the owner
// told through ops->trial. Null r, rate 0 or no ops->trial: ignored.
void call_in_trial(call_in *r, uint64_t rate_before);
enum call_in_verdict { CALL_IN_TRIAL_PENDING, CALL_IN_TRIAL_PAYS, CALL_IN_TRIAL_FAILS };
// A trial that took dgrams datagrams in elapsed_ms (monotonic) against rate_before: pending
// while its time has not passed; then it pays when the rate is at least a tenth above.
call_in_verdict call_in_trial_verdict(uint64_t rate_before, uint64_t dgrams, int64_t elapsed_ms);
// Sockets get their receiving thread at their first read rather than at their first full batch
// (tests).
bool call_in_at_once(void);
void call_in_set_at_once(bool on);

// ---- call_io.cpp: the tunnel's table ---------------------------------------------------------
extern const tun_io call_tun_io;

// ---- call_ctl.cpp: control messages ---------------------------------------------------------
void call_ctl_input(qix_call *call, const qix_json_doc *doc);

// ---- call_reverse.cpp: reverse mappings ------------------------------------------------------
// Answering side: a "reverse_listen" or "reverse_close" request; calling side: "reverse_closed".
void call_rev_listen(qix_call *call, const qix_json_doc *doc);
void call_rev_close_req(qix_call *call, const qix_json_doc *doc);
void call_rev_closed(qix_call *call, const qix_json_doc *doc);
void call_rev_free(qix_call *call); // listeners closed, outstanding requests reported
int call_rev_waiting(const qix_call *call); // answering side: requests waiting for a holder

// ---- call_rev_queue.cpp: clients of reverse mapping ports that wait for the session ----------
// A client accepted on l: handed to the tunnel now (0), or waiting for the peer to answer or for
// a place (1), or closed with a log line (-1).
int call_rev_queue_open(call_rev_listener *l, int fd);
int call_rev_queue_full(const qix_call *call);  // 1: no more may wait; the ports are paused
int call_rev_queue_count(const qix_call *call); // clients that wait
void call_rev_queue_pause(qix_call *call);      // the call's TCP ports are not read for now
void call_rev_queue_kick(qix_call *call);       // a sub-connection ended: a place may be free
// Closes the waiting clients of the port listen_id (0: all), logging their count and why.
void call_rev_queue_drop(qix_call *call, uint32_t listen_id, const char *why);
void call_rev_queue_free(qix_call *call);       // at the call's end: all closed, logged

// ---- call_udp.cpp: UDP forwarding -------------------------------------------------------------
// The call's forwarder, made on first use once the transport exists; null otherwise.
qix_udpf *call_udpf(qix_call *call);
// A reverse UDP listener is readable: its datagrams go to the forwarder.
void call_rev_udp_read(call_rev_listener *l);
qix_policy *call_policy(const qix_call *call); // the call's own, else the callee's
// The policy of the call's tunnel: on the answering side of a platform call, which has none of
// its own, the callee's; the calling side's tunnel opens only what its own policy allows.
qix_policy *call_tunnel_policy(const qix_call *call);

// ---- call_media.cpp: media streams ----------------------------------------------------------
qix_media *call_media(qix_call *call); // made on first use once the transport exists

// ---- dispatch.cpp ---------------------------------------------------------------------------
void node_dispatch(qix_node *node, const char *type, const qix_json_doc *doc, int data);
int node_udp_input(qix_node *node, int fd, const uint8_t *data, size_t len,
                   const struct sockaddr *from);
// A run of datagrams of one size (receive offload) opened in place on the loop, as the
// receiving thread opens them: up to QIX_OPEN_RUN from data on that belong to one conversation
// are opened together with its call's keys. gen[k] is the keys' generation for datagram k when it
// opened (it then holds its plaintext, for node_udp_input_opened), 0 when it goes as received (no
// live call of that conversation, or not authentic: its bytes are as they were). Returns how many
// datagrams from data on it looked at: at least 1 when len > 0.
size_t node_udp_open_run(qix_node *node, uint8_t *data, size_t len, size_t seg, uint64_t gen[]);
// A datagram that the receiving thread opened with the keys of generation gen.
int node_udp_input_opened(qix_node *node, int fd, const uint8_t *plain, size_t len,
                          const struct sockaddr *from, uint64_t gen);
void node_sig_lost(qix_node *node);
void node_calls_free(qix_node *node);

// ---- direct connections ---------------------------------------------------------------------
constexpr size_t QIX_DIRECT_MSG_MIN = 56;   // first messages considered
constexpr size_t QIX_DIRECT_MSG_MAX = 256;
constexpr size_t QIX_DIRECT_HEAD = 32;      // bytes of a first message that key the answer cache
constexpr int QIX_DIRECT_CACHE = 128;
constexpr int64_t QIX_DIRECT_CACHE_MS = 120000;
constexpr int QIX_DIRECT_BUCKETS = 64;
constexpr int64_t QIX_DIRECT_TOKENS = 10;   // per source address, refilled at 5 per second
constexpr int64_t QIX_DIRECT_REFILL_PER_S = 5;
constexpr int QIX_DIRECT_SESSIONS = 64;     // live answering sessions
constexpr int64_t QIX_DIRECT_SKEW_MS = 60000;
constexpr size_t QIX_DIRECT_PAD_MAX = 64;   // random bytes after the timestamp
constexpr int QIX_DIRECT_RECV_BATCH = 16;       // messages per read
constexpr size_t QIX_DIRECT_RECV_BYTES = 65536; // one message: a datagram or a coalesced run
inline constexpr char QIX_DIRECT_PROLOGUE[] = "qix-direct-v1";

struct direct_answer {
    uint8_t head[QIX_DIRECT_HEAD]; // of the first message answered
    int64_t at_ms;                 // monotonic; 0 empty
    struct sockaddr_storage src;
    uint8_t answer[QIX_DIRECT_MSG_MAX];
    size_t len;
};

// A source address's token bucket, in thousandths of a token.
struct direct_bucket {
    struct sockaddr_storage addr; // family and address; port 0
    int64_t last_ms;              // monotonic; 0 empty
    int64_t milli;
};

struct qix_direct {
    qix_node *node;
    int fd;
    uint8_t key[32];
    qix_policy *policy;
    direct_answer cache[QIX_DIRECT_CACHE];
    uint32_t cache_next;
    direct_bucket rate[QIX_DIRECT_BUCKETS];
    call_in *reader; // its receiving thread, once it carried bulk data faster than the loop
    call_in_gauge gauge; // read it
    int32_t in_io;  // inside its read callback
    int32_t closed; // closed from inside the callback: freed when it returns
    char addr_text[QIX_ADDR_TEXT];
    uint8_t rbuf[QIX_DIRECT_RECV_BATCH][QIX_DIRECT_RECV_BYTES];
};

// Stage 2 of the datagram path: an answer to a direct call's first message, or to the new
// handshake of a silent session (direct_probe_input). 1 when taken.
int direct_answer_input(qix_node *node, int fd, const uint8_t *data, size_t len,
                        const struct sockaddr *from);
// The first message of a handshake with the key into hs and msg (at most 256 bytes); its length,
// or -1.
int direct_first_message(qix_noise *hs, const uint8_t key[32], uint8_t *msg, size_t size);
// A connecting call of its own for a finished handshake (the new session of a silent one): made,
// its transport started and state 2 published; null when that failed (nothing left behind but an
// ended call).
qix_call *direct_session_from(qix_node *node, int fd, const struct sockaddr *peer, qix_noise *hs,
                              const uint8_t key[32], int held);

// ---- direct_watch.cpp: a direct session's silences ----------------------------------------------
// From the transport's service pass of a direct call whose path is up.
void direct_watch_step(qix_call *call, int64_t now);
// The transport gave up: a direct session whose peer was silent for the idle time ends as the
// watch ends it (true), whichever of the two timers ran first; false for any other death.
bool direct_watch_idle_over(qix_call *call, int64_t now);
int direct_probe_input(qix_call *call, int fd, const uint8_t *data, size_t len,
                       const struct sockaddr *from);
// This computer's addresses changed (or it woke): every direct session shows the peer where it
// is now and checks it.
void direct_net_changed(qix_node *node, const char *why);
// An authenticated datagram of the session came from another address of the peer on the
// session's socket: that address is checked, and the session follows it there once it answers
// (direct_roam_answer). A datagram alone moves nothing: one withheld and sent from elsewhere
// would turn the session there.
void direct_roamed(qix_call *call, const struct sockaddr *from);
// 1 when data is the answer of the address checked by direct_roamed: the session moved there.
int direct_roam_answer(qix_call *call, int fd, const uint8_t *data, size_t len, const struct sockaddr *from);
void direct_watch_free(qix_call *call); // the probe's timer and state
int64_t direct_idle_due_ms(qix_call *call); // call_path_idle_due_ms of a direct call
// The idle time of every call's transport, and its keep-alive (QIX_TEST_IDLE_MS shortens both).
int32_t call_idle_ms(void);
int32_t call_keepalive_ms(void);
// The answer cache: 1 when the message was answered before (the answer resent: to its first
// source at once, to another for a token of that source), 0 when it is new.
int direct_cache_check(qix_direct *d, const uint8_t *msg, const struct sockaddr *from);
void direct_cache_put(qix_direct *d, const uint8_t *msg, const struct sockaddr *from,
                      const uint8_t *answer, size_t len);
// An IPv4 address written as IPv6 (::ffff:a.b.c.d) becomes the IPv4 address it is.
void qix_direct_unmap(struct sockaddr_storage *a);
// qix_direct_resolve that may also give port 0 (a listener on a port the system chooses).
int direct_resolve_any(const char *text, struct sockaddr_storage *out, int port0);
int direct_rate_take(qix_direct *d, const struct sockaddr *from); // 1 allowed, 0 dropped
// One datagram of the listener's socket: the sessions' own traffic first, else a first message.
void direct_input(qix_direct *d, const uint8_t *data, size_t len, const struct sockaddr *src);
