// The engine: the library core behind the public interface. It owns its loop (or a child loop of
// a shared runtime), the node with its calls, the callee state of a device, the direct listener,
// the module states and the event queue, and runs all of them on one thread.
//
// 1. Creation (create.cpp, identity.cpp, setup.cpp) runs on the creating thread and undoes all
//    it built on failure.
// 2. Begin, the end steps (run.cpp) and every callback run on the engine thread.
// 3. Public calls reach that thread through the dispatch of api.cpp; the fields marked "API
//    lock" are read and written only under it.
// 4. Freeing (run.cpp) runs once no loop thread runs the engine any more.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "crypto/crypto.h"
#include "engine/core/local.h"
#include "node/callee/callee.h"
#include "node/media/media.h"
#include "node/core/node.h"
#include "platform/conf.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "qix/module.h"
#include "qix/qix.h"
#include "tunnel/policy.h"

struct qix_direct;
struct qix_out;
struct qix_peers;
struct qix_peers_cbs;
struct qix_call_info;

constexpr const char *QIX_LIB_VERSION = "0.1.3";
constexpr size_t QIX_OPTIONS_SIZE = 104, QIX_OPTIONS_MIN = 56;
constexpr size_t QIX_CALLBACKS_SIZE = 80, QIX_CALLBACKS_MIN = 72;
constexpr size_t QIX_SETUP_SIZE = 192, QIX_SETUP_MIN = 188;
constexpr size_t QIX_EVENT_SIZE = 88;
constexpr size_t QIX_APP_TEXT_MAX = 32;
constexpr size_t QIX_ENGINE_PATH_MAX = 1023;
constexpr int QIX_HW_ITEMS_MAX = 8;
constexpr size_t QIX_SERIAL_MAX = 64;
constexpr size_t QIX_DEVICE_PW_MAX = 63;
constexpr size_t QIX_ACCT_NAME_MAX = 127;

// ---- public API synchronisation ---------------------------------------------------------------
struct qix_api_sync {
    std::mutex lock;             // the API lock
    std::condition_variable cv;  // every change under the lock is followed by notify_all
    std::atomic<int32_t> in_flight{0};
    int32_t destroying = 0;
};

// A body posted to the engine thread by a caller on another thread.
typedef int (*qix_api_body)(qix_engine *e, void *arg);
struct qix_api_job {
    qix_engine *e;
    qix_api_body body;
    void *arg;
    int32_t result;
    int32_t done;  // API lock
    int32_t state; // API lock: 0 caller waiting, 1 caller gone, -1 not run
};

// ---- typed event queue ------------------------------------------------------------------------
struct qix_ev_node;
struct qix_ev_queue {
    qix_ev_node *head, *tail;
    qix_timer *flush_t;
    int32_t flushing;
    int32_t started;
};

// ---- device identity (the device credential, or the model credential for enrolment) -----------
struct qix_model_id {
    uint8_t chain[QIX_CERT_BYTES]; // the model's two certificates
    uint32_t chain_len;
    uint8_t sign_sk[64];           // Ed25519 secret of the model's identity
    char serial[QIX_SERIAL_MAX + 1];
    char labels[QIX_HW_ITEMS_MAX][16];
    uint8_t hashes[QIX_HW_ITEMS_MAX][16];
    int32_t count;
    uint8_t fp[32];                // the hardware fingerprint
    uint8_t model_key[32];         // the model certificate's second key: enters the enrolment
};

// ---- sessions and media streams (sessions.cpp) -------------------------------------------------
constexpr int QIX_SESSIONS_MAX = 256;
constexpr int QIX_MEDIA_MAX = 64;
// A frame's bytes: QIX_MEDIA_FRAME_MAX (node/media/media.h), less over the relay over WebSocket.
constexpr uint64_t QIX_MEDIA_FRAME_MAX_WS = QIX_MEDIA_RELAY_FRAME_MAX;

// One session: a call that came up (state 3) until it ends.
struct qix_session_ent {
    uint32_t id;
    qix_call *call;
    uint32_t peer_id;   // 0 when no peer of the table owns the call
    uint64_t context;   // the peer's application context
    uint64_t number;    // remote device number, 0 for a peer known only by key
    uint32_t direction; // 1 outgoing, 0 incoming
    uint32_t path;      // qix_path_code of the call's path
};

struct qix_media_ent {
    uint32_t id;
    uint32_t session;
    qix_call *call;
    uint64_t frame_max;
    uint32_t stream;
};

// The calls the status documents and reactions read. Tests put fake calls behind it; null
// slots of the engine's record mean the node's own calls.
struct qix_calls_view {
    qix_call *(*first)(qix_engine *e);
    qix_call *(*next)(qix_engine *e, qix_call *call);
    void (*info)(qix_call *call, qix_call_info *out);
    const char *(*label)(qix_call *call);
    // A control event on the call: 0 sent, -1 not (a view without it sends nothing).
    int (*ctl_event)(qix_call *call, const char *type, const char *data);
};

struct qix_engine {
    // 1. options
    int32_t role;
    uint32_t flags;
    char app_name[QIX_APP_TEXT_MAX + 1];
    char app_ver[QIX_APP_TEXT_MAX + 1];
    qix_callbacks cbs;
    // 2. logging
    qix_log_ctx log;
    qix_log_ctx *log_prev; // the context current before creation or teardown swapped ours in
    // 3. configuration: the file, the overrides and the working result; local.json
    qix_conf conf_file, conf_over, conf;
    qix_conf over_keys;     // the keys of the overrides (values empty): they hold over settings
    qix_out conf_warnings;  // what the configuration file's check warned about, a line each
    qix_local local;
    // 4. paths
    char conf_dir[QIX_ENGINE_PATH_MAX + 1];
    char data_dir[QIX_ENGINE_PATH_MAX + 1];
    char *acct_cert_path, *node_json_path, *state_path;
    // 5. identity
    uint8_t seed[32];       // wiped once the identity and the callee have it
    qix_identity id;
    uint64_t number;        // 0 without one
    char password[QIX_DEVICE_PW_MAX + 1];
    int32_t has_cred, has_model;
    qix_model_id *model;    // with a model credential only
    uint8_t acct_cert[QIX_CERT_BYTES];
    uint32_t acct_cert_len;
    char acct_name[QIX_ACCT_NAME_MAX + 1]; // from "account_get": e-mail, phone or name
    // 6. node, callee, direct listener
    qix_callee *callee;     // a device only
    qix_node node;
    int32_t node_up;        // qix_node_init succeeded and the node was not stopped
    qix_node_cfg node_cfg;
    qix_policy policy;      // what direct callers of an engine that is no device may reach
    qix_res *pub;           // published resources: room for QIX_RES_LIST_MAX (pub.cpp)
    int32_t pub_count;
    qix_direct *direct;
    qix_loop *loop;
    qix_peers *peers;       // the peer table (peers.h)
    // 7. modules
    const qix_module *mods[QIX_MODULES_MAX];
    int32_t mod_count;
    int32_t mods_created;   // modules whose create succeeded, in order
    int32_t mods_ready;     // the created mark: every module was created
    void *mod_state[QIX_MODULES_MAX];
    // 8. events
    qix_ev_queue evq;
    // 9. run state
    int64_t start_time;     // Unix seconds, 0 while not running
    int32_t step;
    int64_t sig_end_by;     // monotonic ms: the end of the wait for the platform's end of the link
    int32_t stopped;
    // 10. API state (API lock)
    qix_api_sync *api;
    int32_t started, running, stop_req, ended;
    int32_t engine_tid;     // thread running the loop, 0 none
    int32_t excl, excl_tid; // a caller runs a body itself while the engine is not running
    pthread_t thread;
    int32_t has_thread;
    qix_runtime *runtime;
    int32_t slot;
    // 11. sessions (engine thread) and media streams (changed under the API lock)
    qix_session_ent *sess;
    int32_t sess_count, sess_cap;
    uint32_t sess_next;
    qix_media_ent media[QIX_MEDIA_MAX];
    int32_t media_count;
    uint32_t media_next;
    uint32_t mq_frames;          // media frames queued for the engine thread (API lock)
    uint64_t mq_bytes;           // ... and their bytes
    const qix_calls_view *calls; // null: the node's calls
    // 12. enrolment
    qix_enroll_material *enroll; // with a model credential and no number
};

// ---- creation and identity --------------------------------------------------------------------
// Each writes its message into err and returns -1 on failure.
int qix_engine_identity(qix_engine *e, char *err, size_t err_len);
int qix_setup_conf(const qix_setup *setup, int role, const char *data_dir, qix_conf *conf,
                   char *err, size_t err_len);
const char *qix_setup_key_taken(const qix_conf *conf);
void qix_engine_model_free(qix_engine *e);
// The identity's texts, read apart from any file: a device credential ("QIXD1.": its number
// and seed), node.json ({"number":"...","password":"..."}: a nonzero number and the password)
// and a model credential ("QIXV2.": its chain, model key and signing secret into m, and the
// model seed). 0, or -1 with nothing taken.
int qix_identity_cred(const char *cred, uint64_t *number, uint8_t seed[32]);
int qix_identity_node_json(const char *text, size_t len, uint64_t *number,
                           char password[QIX_DEVICE_PW_MAX + 1]);
int qix_identity_model_cred(const char *text, qix_model_id *m, uint8_t seed[32]);
struct qix_host_info;
// Tests: the source of the host's card addresses and machine id (null: the real one).
void qix_engine_host_info_set(void (*fn)(qix_host_info *));

// ---- run and teardown -------------------------------------------------------------------------
void qix_engine_begin(qix_engine *e);
int64_t qix_engine_end_step(qix_engine *e); // ms before the next step, -1 when ended
int qix_engine_run(qix_engine *e);
void qix_engine_free(qix_engine *e);
qix_loop *qix_engine_loop(qix_engine *e);

// ---- modules ----------------------------------------------------------------------------------
void qix_mods_take(qix_engine *e);
int qix_mods_create(qix_engine *e, char *err, size_t err_len);
void qix_mods_begin(qix_engine *e);
int qix_mods_end(qix_engine *e, int phase);
void qix_mods_destroy(qix_engine *e);
void qix_mods_login(qix_engine *e);
void qix_mods_event(qix_engine *e, const char *type, const qix_json_doc *doc, int data);
void qix_mods_account(qix_engine *e, int on);
void qix_mods_call_state(qix_engine *e, qix_call *call, int state, const char *reason);
void qix_mods_peer_up(qix_engine *e, qix_peer *peer, qix_call *call);
void qix_mods_peer_done(qix_engine *e, qix_peer *peer, const char *reason);
void qix_mods_peer_fwd(qix_engine *e, qix_peer *peer, int fwd, int up, const char *reason);
void qix_mods_peer_opened(qix_engine *e, qix_peer *peer, uint64_t mapping, uint16_t port,
                          const char *client);
void qix_mods_peer_conn(qix_engine *e, qix_peer *peer, qix_call *call, uint64_t mapping,
                        uint16_t port, const char *client, int64_t start, int64_t end,
                        const qix_sublink_stats *stats);
void qix_mods_peer_refused(qix_engine *e, qix_peer *peer, uint64_t mapping, uint16_t port,
                           const char *client, const char *reason, int was_open);
void qix_mods_peer_removed(qix_engine *e);
void qix_mods_nick_set(qix_engine *e, const char *device, const char *nick);
void qix_mods_fwds_saved(qix_engine *e, const local_device *dev);
void qix_mods_status_json(qix_engine *e, qix_out *out, int *first);
void qix_mods_status_text(qix_engine *e, qix_out *out);
int qix_mods_sig_busy(qix_engine *e);
int qix_mods_peer_removing(qix_engine *e, qix_peer *peer);
// 1 when a module owns argv[0] and ran it (exit code in *code), else 0.
int qix_mods_cmd(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user,
                 qix_out *out, int *code);
void qix_mods_conf_set(qix_engine *e, const char *key, const char *value);
int qix_mods_check(qix_engine *e, const char *key, const char *value, qix_out *out);
int qix_mod_key_known(qix_engine *e, const char *key);
int qix_mods_registered_key(const char *key); // a key of a registered module (no engine needed)
void qix_mods_registry_clear(void); // tests: forgets every registration

// ---- events -----------------------------------------------------------------------------------
int qix_events_typed(const qix_engine *e);
void qix_ev_queue(qix_engine *e, const qix_event *ev);
void qix_ev_simple(qix_engine *e, uint32_t type, const char *text);
void qix_events_start(qix_engine *e);
void qix_events_flush(qix_engine *e);
void qix_events_stop(qix_engine *e);
void qix_events_clear(qix_engine *e);
int qix_end_code(const char *reason, int removed);
// The current context and state of the event's peer or forward (reactions_peers.cpp).
void qix_events_refresh(qix_engine *e, qix_event *ev);
// A named JSON event (or event 16 with typed events). Texts inserted into the JSON must be
// escaped by the caller: build them with qix_jmembers (engine/cmd/jmembers.h) and hand the result
// to qix_emit_json, which passes it on whole.
void qix_emit(qix_engine *e, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void qix_emit_json(qix_engine *e, const char *name, const char *json);

// ---- sessions, media streams, account (sessions.cpp, reactions.cpp) ---------------------------
uint32_t qix_session_of(qix_engine *e, qix_call *call);  // session id, or 0
qix_call *qix_session_call(qix_engine *e, uint32_t id);  // null for none (and for 0)
const qix_session_ent *qix_session_find(qix_engine *e, uint32_t id);
// A new entry for a call that came up; null when the table is full or memory ran out.
qix_session_ent *qix_session_add(qix_engine *e, qix_call *call);
// Removes the call's entry into *out; 0, or -1 when it has none.
int qix_session_remove(qix_engine *e, qix_call *call, qix_session_ent *out);
void qix_sessions_free(qix_engine *e);
// The session's JSON object (the session callback's document and the sessions document).
void qix_session_info_out(qix_engine *e, qix_call *call, qix_out *out);
// Media entries: each takes the API lock itself.
uint32_t qix_media_add(qix_engine *e, uint32_t session, qix_call *call, uint32_t stream); // 0 full
int qix_media_find(qix_engine *e, uint32_t id, qix_media_ent *out);  // 0, or -1 (0 finds none)
int qix_media_by_stream(qix_engine *e, qix_call *call, uint32_t stream, qix_media_ent *out);
void qix_media_forget(qix_engine *e, uint32_t id);
// The calls as the documents see them (the view of the engine, else the node's).
qix_call *qix_engine_call_first(qix_engine *e);
qix_call *qix_engine_call_next(qix_engine *e, qix_call *call);
void qix_engine_call_info(qix_engine *e, qix_call *call, qix_call_info *out);
const char *qix_engine_call_label(qix_engine *e, qix_call *call);
int qix_engine_call_event(qix_engine *e, qix_call *call, const char *type, const char *data);
int qix_path_code_of(const char *text);

void qix_random_password(char out[10]);
// Takes number as the device's: node.json, the callee state, the node. 0, or -1 (message in err).
int qix_become_node(qix_engine *e, uint64_t number, char *password_out, char *err, size_t err_len);
// The enrolment material from the model credential, for the node (identity.cpp).
int qix_engine_enroll_material(qix_engine *e); // 0, or -1 (no memory)
void qix_engine_enroll_free(qix_engine *e);
// Installs the engine's hooks into its node (account certificate, account lost, UDP ready).
void qix_engine_hooks(qix_engine *e);

// ---- commands ---------------------------------------------------------------------------------
int qix_cmd_builtin(const char *word);
int qix_cmd_run(qix_engine *e, int argc, const char **argv, qix_out *out, qix_cmd_done done,
                void *user);

// ---- platform requests and the account session (requests.cpp, account.cpp) -------------------
// Sends a request of the relayed set; messages go to out, each ending with a line feed. 0 sent,
// -1 refused (type outside the set, bad data, data that would not fit one signalling message
// with its envelope), -3 not logged in or not sent, -6 no memory. done runs once per sent
// request, on the engine thread.
int qix_plat_request(qix_engine *e, const char *type, const char *data, int sign,
                     qix_request_done done, void *arg, qix_out *out);
int qix_plat_relayed(const char *type); // 1 for a type of the relayed set, else 0
// Writes the account certificate to account.cert (0600). 0, or -1 (logged).
int qix_save_account_cert(qix_engine *e);
// Deletes account.cert and clears the account name, certificate and id; reports "account".
void qix_forget_account(qix_engine *e);
// Clears the account name and asks the platform for it again when an account is logged in.
void qix_account_info(qix_engine *e);
void qix_ev_account(qix_engine *e); // event 5, or the "account" JSON event

// ---- API --------------------------------------------------------------------------------------
int qix_api_init(qix_engine *e); // 0, or -1
void qix_api_fini(qix_engine *e);
void qix_api_lock(qix_engine *e);
void qix_api_unlock(qix_engine *e);
// Runs body(e, arg) on the engine's thread (or on the caller's while the engine is not running)
// and returns its result; -1 for a null engine, -3, -6.
int qix_api_op(qix_engine *e, qix_api_body body, void *arg);
// The same without posting: QIX_EFULL when the engine runs on another thread.
int qix_api_op_here(qix_engine *e, qix_api_body body, void *arg);
// Counts a caller in (0, or -3 while the engine is being destroyed) and out again (returns
// result): qix_destroy waits for every caller counted in.
int qix_api_enter(qix_engine *e);
int qix_api_leave(qix_engine *e, int result);
int32_t qix_thread_id(void);

// ---- shared runtime ---------------------------------------------------------------------------
qix_loop *qix_runtime_child(qix_runtime *rt, int32_t *slot);
void qix_runtime_leave(qix_runtime *rt, int32_t slot);
int32_t qix_runtime_slot_tid(qix_runtime *rt, int32_t slot);
int32_t qix_runtime_slots(const qix_runtime *rt);
extern const qix_loop_child_ops rt_fns;

extern const qix_node_cbs k_node_cbs; // reactions.cpp
extern const qix_peers_cbs k_peers_cbs; // reactions.cpp

// ---- peers ------------------------------------------------------------------------------------
// Once the engine has begun: direct peers connect, and with the node logged in the others start.
void qix_start_peers(qix_engine *e);
// Creation: the table, and the peers saved in local.json (with their forwards). 0, or -1 with
// the message in err.
int qix_engine_peers_make(qix_engine *e, char *err, size_t err_len);
void qix_engine_peers_load(qix_engine *e);
// 1 for a saved peer, 8 for a platform peer, else 0.
uint32_t qix_ops_flags(qix_engine *e, const qix_peer *p);
// Writes (save 1) or clears (0) the peer's device entry in local.json: saved flag, connect mode,
// idle, key (key_file, else the key itself) and the saved forwards. 0, -8 (no entry can be
// made), -9 (local.json not written).
int qix_ops_record(qix_engine *e, qix_peer *p, int save, const char *key_file);

// ---- small helpers shared by the engine's files -----------------------------------------------
// snprintf into err (cut to err_len) and -1: the one message of a refusal.
int qix_engine_fail(char *err, size_t err_len, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
