// The library's public interface: an application creates an engine from a qix_options record,
// runs it on a thread of its own (qix_start), on the calling thread (qix_run) or on a shared
// runtime's thread, calls it from any thread and destroys it.
//
// Threads. An engine is single-threaded: its callbacks and every body of a public call run on
// its loop thread. A call from another thread is posted there and the caller waits; a call from
// the engine thread (inside a callback) runs at once; while the engine is not running, the
// caller runs the body itself, one caller at a time.
//
// Records. Every record that crosses this interface starts with a 64-bit size: the size of the
// caller's layout. Initialise it with its *_init_size function and sizeof; the library copies
// only what both layouts hold, so fields a caller lacks take their defaults and an output record
// is cut or zero-extended to the caller's size.
//
// Results. 0 or a non-negative count on success, else one of the QIX_E* codes. Calls that take
// an error buffer clear it on entry and write one message when they refuse.
#pragma once
#include <cstddef>
#include <cstdint>

struct qix_engine;
struct qix_runtime;

// ---- result codes ---------------------------------------------------------------------------
enum {
    QIX_EARG = -1,       // bad argument, record not initialised, target refused
    QIX_ENOTFOUND = -2,  // no such peer, forward, session, media stream, key or password
    QIX_ESTATE = -3,     // destroying, ended, stopped before the call ran, or state forbids it
    QIX_ENOTHERE = -4,   // not allowed on this engine (saving with the no-save flags, role)
    QIX_ESIZE = -5,      // output too small or payload too large
    QIX_ENOMEM = -6,     // no memory, or the job could not be posted
    QIX_ENOTMADE = -7,   // the engine thread or the object could not be made
    QIX_EFULL = -8,      // a table or queue at its limit
    QIX_EUNSAVED = -9,   // in effect, but a state file could not be written
    QIX_EEXISTS = -10,   // the name or object is taken
    QIX_EMODULE = -11,   // managed by a module
};

enum { QIX_ROLE_DAEMON = 0, QIX_ROLE_LOCAL = 1, QIX_ROLE_DIRECT = 2 };
enum { QIX_OPT_NO_SAVED_SETTINGS = 1, QIX_OPT_NO_SAVED_OBJECTS = 2 };
enum { QIX_PERSIST = 1 };
enum { QIX_CONNECT_KEEP = 0, QIX_CONNECT_ONCE = 1, QIX_CONNECT_ON_DEMAND = 2 };

// ---- events ---------------------------------------------------------------------------------
enum qix_event_type {
    QIX_EV_ONLINE = 1,
    QIX_EV_OFFLINE = 2,
    QIX_EV_ENROLLED = 3,
    QIX_EV_ENROLL_FAILED = 4,
    QIX_EV_ACCOUNT = 5,
    QIX_EV_PEER_CHANGED = 6,
    QIX_EV_PEER_GONE = 7,
    QIX_EV_FORWARD_STATE = 8,
    QIX_EV_FORWARD_GONE = 9,
    QIX_EV_FORWARD_REFUSED = 10,
    QIX_EV_SESSION_UP = 11,
    QIX_EV_SESSION_CLOSED = 12,
    QIX_EV_RESOURCES = 13,
    QIX_EV_NETWORK = 14,
    QIX_EV_PLATFORM = 15,
    QIX_EV_EMITTED = 16,
    QIX_EV_STOPPED = 17,
};

// A typed event; texts live only during the callback.
struct qix_event {
    uint64_t size;       // 88
    uint32_t type;       // qix_event_type
    uint32_t peer_id;
    uint32_t forward_id;
    uint32_t session_id;
    uint64_t context;    // the application's context of the peer or forward
    uint64_t number;     // remote device number (7, 11, 12), account id (1, 5), enrolled number (3)
    uint32_t state;      // peer state (6) or forward state (8)
    uint32_t direction;  // 1 outgoing, 0 incoming (11, 12)
    uint32_t path;       // path code (11, 12)
    int32_t code;        // end code (12); 1 (7); failure class of a failed forward (8)
    int32_t ms;          // retry delay (4); the peer's wait (6)
    uint32_t pad0;
    const char *text;    // reason, error or data text; "" when absent
    const char *name;    // platform event type (15) or emitted name (16); "" when absent
    const char *json;    // platform data (15) or emitted text (16); may be null
};

// ---- callbacks ------------------------------------------------------------------------------
// Every slot may be null and runs on the engine thread with user first. With event_typed set,
// events come only as qix_event records; otherwise event gets a name and a JSON text.
struct qix_callbacks {
    uint64_t size; // 80; an input must declare at least 72
    void *user;
    void (*log)(void *user, int level, const char *line);
    void (*event)(void *user, const char *name, const char *json);
    void (*session)(void *user, uint32_t session, int up, const char *json);
    void (*app_data)(void *user, uint32_t session, const uint8_t *data, size_t len);
    int (*media_open)(void *user, uint32_t session, uint32_t media, uint32_t kind);
    void (*media_frame)(void *user, uint32_t media, const uint8_t *data, size_t len, uint32_t a,
                        uint32_t b, uint32_t c);
    void (*media_closed)(void *user, uint32_t media);
    void (*event_typed)(void *user, const qix_event *ev);
};

// ---- configuration as a record --------------------------------------------------------------
struct qix_setup {
    uint64_t size;                 // 192; an input must declare at least 188
    const uint8_t (*roots)[32];    // platform root keys
    int32_t root_count;            // 1 or 2
    uint32_t pad0;
    const uint8_t *serverlist;     // a signed server list, 1 byte to 1 MiB
    uint64_t serverlist_len;
    const char *serverlist_file;   // or a file holding one
    const char *serverlist_saved;  // "" means off
    const char *server_url;        // a fixed signalling server
    const uint8_t *server_pub;     // its 32-byte key
    const char *doh_servers;
    const char *cred;
    const char *password;
    const char *model_cred;
    const char *serial;
    const char *hw_info;
    const char *model;
    const char *direct_host;       // null: all addresses
    uint16_t direct_port;          // 0: no direct listener
    uint16_t pad1[3];
    const uint8_t *direct_psk;     // 32 bytes
    uint32_t udp_port;             // 0..65535
    uint32_t no_portmap;
    uint32_t secure;
    uint32_t max_calls;            // 0..4096
    int32_t punch_lead_ms;         // -1 (not set) ..5000
    uint32_t punch_sockets;        // 0..4096
    uint32_t no_host_report;
    uint32_t no_hosted_trust;
    uint32_t peer_idle_s;          // 0..86400
    uint32_t pad2;
};

// ---- creation -------------------------------------------------------------------------------
struct qix_options {
    uint64_t size;          // 104; an input must declare at least 56
    const char *conf_dir;
    const char *data_dir;   // overrides the "dir" key
    const char *conf_file;  // default "qix.conf"
    const char *overrides;  // "key = value" lines applied over the file
    int32_t role;           // QIX_ROLE_*
    int32_t log_level;      // 0..4, or -1: the configuration's log_level
    const qix_callbacks *callbacks;
    const char *app_name;   // default "libqix"
    const char *app_ver;    // default the library version
    uint32_t no_log_ring;
    uint32_t pad0;
    qix_runtime *runtime;   // a shared runtime to run on, or null
    const qix_setup *setup; // configuration without a file, or null
    uint32_t flags;         // QIX_OPT_*
    uint32_t pad1;
};

// ---- records of the operations --------------------------------------------------------------
struct qix_peer_opt {
    uint64_t size;          // 96
    uint32_t target;        // 1 by device number, 2 direct
    uint32_t pad0;
    uint64_t number;
    const char *host;       // direct
    uint16_t port;          // direct
    uint16_t pad1[3];
    const uint8_t *key;     // direct: 32-byte pre-shared key
    const char *password;   // 1..127 bytes, or null
    uint32_t connect;       // QIX_CONNECT_*
    int32_t idle_ms;
    uint32_t flags;         // QIX_PERSIST
    uint32_t pad2;
    const char *name;       // at most 32 bytes, or null
    const char *nick;
    uint64_t context;
};

struct qix_peer_info {
    uint64_t size;          // 552
    uint32_t target;
    uint32_t pad0;
    uint64_t number;
    char host[256];
    uint16_t port;
    char label[33];
    char nick[129];
    uint32_t connect;
    uint32_t flags;         // 1 saved, 8 managed by a module
    uint32_t saved_on_disk;
    uint32_t state;         // 0 on demand .. 5 finished
    uint32_t problem;
    uint32_t retry_in_ms;
    uint32_t end_code;
    char last_reason[64];
    uint32_t session;
    uint32_t forwards;
    uint64_t context;
};

struct qix_forward_opt {
    uint64_t size;          // 64
    uint32_t kind;          // 1 local, 2 SOCKS5, 3 remote
    uint32_t protocol;      // 0 TCP, 1 UDP
    const char *bind_host;
    uint16_t bind_port;
    uint16_t pad0[3];
    const char *target_host;
    uint16_t target_port;
    uint16_t pad1;
    uint32_t flags;         // QIX_PERSIST
    uint64_t context;
    uint64_t reserved;      // zero
};

struct qix_forward_info {
    uint64_t size;          // 504
    uint32_t peer_id;
    uint32_t kind;          // 1 local, 2 SOCKS5, 3 remote, 0 a module's kind
    uint32_t protocol;
    uint32_t flags;         // 1 saved, 8 managed by a module
    uint32_t saved_on_disk;
    char bind_host[64];
    uint16_t listen_port;
    char target_host[256];
    uint16_t target_port;
    uint32_t state;         // 0 waiting, 1 up, 2 failed
    uint32_t error;
    char state_text[64];
    uint32_t connections;   // open connections; a UDP forward's live flows
    uint32_t refused;
    char refusal[64];
    uint64_t context;
};

struct qix_resource {
    uint64_t size;          // 80; an input must declare at least 76
    uint32_t type;          // 1 tcp, 2 udp, 3 net, 4 socks, 5 reverse
    uint32_t pad0;
    const char *name;
    const char *service;
    const char *address;
    uint16_t port;
    uint16_t pad1[3];
    const char *rule;
    const char *path;
    const char *description;
    uint32_t flags;         // QIX_PERSIST
    uint32_t pad2;
};

struct qix_resource_info {
    uint64_t size;          // 624; elements must be at least 618
    uint32_t type;
    uint32_t flags;         // 1 saved, 2 from the configuration file
    uint32_t saved_on_disk;
    char name[65];
    char service[16];
    char address[64];
    uint16_t port;
    char rule[64];
    char path[129];
    char description[257];
};

struct qix_pairing_info {
    uint64_t size;          // 48
    uint8_t key[32];
    uint64_t paired_at;     // Unix seconds
};

struct qix_node_info {
    uint64_t size;          // 144
    uint64_t number;
    uint32_t role;
    uint32_t online;
    uint32_t server;
    uint32_t pad0;
    uint64_t account;
    uint32_t enrolling;
    uint32_t nat_mapping;
    uint32_t nat_filtering;
    char public_addr[64];
    uint16_t udp_port;
    uint16_t pad1;
    uint64_t started;       // Unix seconds
    uint32_t peers;
    uint32_t sessions;
    uint32_t unsaved;
    uint32_t pad2;
};

struct qix_session_info {
    uint64_t size;          // 72
    uint32_t peer_id;
    uint32_t pad0;
    uint64_t remote_number;
    uint32_t caller;
    uint32_t path;
    char call_id[40];
};

struct qix_media_opt {
    uint64_t size;          // 48; an input must declare at least 44
    uint32_t kind;          // 0..999
    uint32_t priority;      // 0..3; 4 or more counts as 1
    int32_t max_age_ms;     // negative: 500
    uint32_t stream_value;
    int32_t repair_count;   // used when not negative
    int32_t repair_ratio;   // used when above 0, at most 100
    uint32_t group;         // at most 16
    uint32_t reserved;      // zero; the media layer does not read it
    uint32_t flag;
    uint32_t pad0;
};

struct qix_media_stats_rec {
    uint64_t size;          // 48
    uint8_t stats[40];      // the media layer's figures
};

// ---- initialisers ---------------------------------------------------------------------------
// Each zeroes size bytes of the record, copies the defaults up to min(size, full size) and
// stores size in the first field; nothing for a null record or a size below 8.
void qix_init_sized(void *record, size_t size, const void *defaults, size_t full);
void qix_options_init_size(qix_options *o, size_t size);
void qix_callbacks_init_size(qix_callbacks *c, size_t size);
void qix_setup_init_size(qix_setup *s, size_t size);
void qix_peer_opt_init_size(qix_peer_opt *o, size_t size);
void qix_peer_info_init_size(qix_peer_info *o, size_t size);
void qix_forward_opt_init_size(qix_forward_opt *o, size_t size);
void qix_forward_info_init_size(qix_forward_info *o, size_t size);
void qix_resource_init_size(qix_resource *o, size_t size);
void qix_node_info_init_size(qix_node_info *o, size_t size);
void qix_session_info_init_size(qix_session_info *o, size_t size);
void qix_media_opt_default_size(qix_media_opt *o, size_t size);

#define qix_options_init(o) qix_options_init_size((o), sizeof *(o))
#define qix_callbacks_init(c) qix_callbacks_init_size((c), sizeof *(c))
#define qix_setup_init(s) qix_setup_init_size((s), sizeof *(s))
#define qix_peer_opt_init(o) qix_peer_opt_init_size((o), sizeof *(o))
#define qix_peer_info_init(o) qix_peer_info_init_size((o), sizeof *(o))
#define qix_forward_opt_init(o) qix_forward_opt_init_size((o), sizeof *(o))
#define qix_forward_info_init(o) qix_forward_info_init_size((o), sizeof *(o))

// ---- version and names ----------------------------------------------------------------------
const char *qix_version(void); // "0.1.3"
int qix_api_version(void);     // 1
int qix_app_name_valid(const char *name); // 1..32 of a-z 0-9 . _ -: 1, else 0
int qix_app_ver_valid(const char *ver);   // 1..32 of '!'..'~': 1, else 0

// ---- lifecycle ------------------------------------------------------------------------------
// 0 with *out set, or -1 (bad argument or configuration), -6, -7; *out is null on failure and
// err holds one message. A null err, a zero err_len or a null out gives -1 without a message.
int qix_create(const qix_options *opt, qix_engine **out, char *err, size_t err_len);
// Runs the engine on a thread of its own. 0, or -1, -3 (destroying, started before, stop
// requested, called from inside a body run without a thread), -6 (runtime attach), -7 (thread).
int qix_start(qix_engine *e);
// Runs the engine on the calling thread until it has ended. 0, or -1, -3 (as qix_start, and for
// an engine on a shared runtime).
int qix_run(qix_engine *e);
void qix_stop(qix_engine *e);    // asks the engine to stop; any thread, callbacks included
// Stops the engine, waits for its thread and every call in flight, frees it. Refused (logged)
// from a callback of the same engine. Null is ignored.
void qix_destroy(qix_engine *e);
void qix_free(void *p);          // frees a text the library returned

// ---- commands -------------------------------------------------------------------------------
// done(user, exit code, output text): exit codes 0 done, 1 failed, 2 usage, 3 not saved.
typedef void (*qix_cmd_done)(void *user, int code, const char *text);
// Runs one command line on the engine thread; done gets its result (later, for a module's
// pending command). 0, or -1 (argc below 1, argv null), -6, -3.
int qix_command(qix_engine *e, int argc, const char *const *argv, qix_cmd_done done, void *user);

// ---- queries and settings -------------------------------------------------------------------
// Documents as JSON text, freed with qix_free; null when the engine is null, being destroyed or
// ended, or memory ran out.
char *qix_status_json(qix_engine *e);
char *qix_config_json(qix_engine *e);
// {"lines": the newest whole log lines that fit in bytes (16384 when below 1, and never more)}.
char *qix_log_json(qix_engine *e, int bytes);
// The public ports: {"open": public connections, "closing": bool, "mappings": [{"mapping_id",
// "port", "listening", "conns"}]}. A non-zero closing first closes every public listener for
// good (the node is stopping); open connections run to their end.
char *qix_public_json(qix_engine *e, int closing);
// A setting's value ("(hidden)" for secrets). 0, or -1 (null key or buffer, size 0), -2 (not a
// configuration key), -5 (cut to the buffer), -3.
int qix_config_get(qix_engine *e, const char *key, char *buf, size_t size);
// 0 set and in effect, 1 set for the next start, -1 refused, -4 save asked of an engine whose
// application keeps its settings, -9 in effect but not saved, -7 other refusal, -6, -3. The
// refusal's message goes into err.
int qix_config_set(qix_engine *e, const char *key, const char *value, int save, char *err,
                   size_t err_size);

// ---- platform requests ----------------------------------------------------------------------
// done(arg, status, reply): status 1 when the platform answered "ok", else 0; reply is the
// platform's reply envelope as JSON text, or null when the link went down first.
typedef void (*qix_request_done)(void *arg, int status, const char *reply);
// Sends one request of the fixed set an application may send (account, device, share, mapping,
// hosted and sign-in requests) over the node's platform session; data is a JSON object as text
// or null; with sign the node's key and its signature over the session are added to it. done
// runs on the engine thread once per sent request. 0 sent, -1 (null type, a type outside the
// set, data that is no JSON object, data that with its signature and envelope would not fit one
// signalling message of 32768 bytes), -3 (not logged in, cannot send, stopped), -6.
int qix_request(qix_engine *e, const char *type, const char *data, int sign, qix_request_done done,
                void *arg);

// ---- peers ----------------------------------------------------------------------------------
// Peer options of qix_peer_setopt: CONNECT, IDLE (ms, at most 86400000) and SAVED take a
// pointer to a uint32_t and length 4; LABEL, NICK and PASSWORD take text and length 0; CONTEXT
// takes the value itself as the pointer and length 0.
enum {
    QIX_PEER_OPT_CONNECT = 1,
    QIX_PEER_OPT_IDLE = 2,
    QIX_PEER_OPT_SAVED = 3,
    QIX_PEER_OPT_LABEL = 4,
    QIX_PEER_OPT_NICK = 5,
    QIX_PEER_OPT_CONTEXT = 6,
    QIX_PEER_OPT_PASSWORD = 7,
};
// 0 with *id set, or -1, -4, -7, -8, -9 (made, but local.json not written), -10 (the target
// is a peer already: *id is that peer's, or the name is taken); err holds the message.
int qix_peer_create(qix_engine *e, const qix_peer_opt *opt, uint32_t *id, char *err,
                    size_t err_size);
int qix_peer_remove_id(qix_engine *e, uint32_t id); // 0, -2, -11, -9
// The peer whose target, number or name is text: 0 with *id, -1, -2 (*id 0).
int qix_peer_find(qix_engine *e, const char *text, uint32_t *id);
// Ids in creation order; *count is the whole count. 0, -1, -5 (more than cap).
int qix_peer_list(qix_engine *e, uint32_t *ids, uint32_t cap, uint32_t *count);
int qix_peer_get(qix_engine *e, uint32_t id, qix_peer_info *info); // 0, -1, -2
// Wakes the peer: an on-demand or waiting peer starts its session now. 0, -2, -11, -3 (the
// engine has not started).
int qix_peer_connect_now(qix_engine *e, uint32_t id);
int qix_peer_setopt(qix_engine *e, uint32_t id, int option, const void *value, size_t len);

// The sessions as a JSON array of session objects; freed with qix_free, null as above.
char *qix_sessions_json(qix_engine *e);

// ---- published resources ----------------------------------------------------------------
// Publishes (or replaces by name) a resource; flags QIX_PERSIST keeps it in local.json. 0, or
// -1 (a bad record, with the message), or the publisher's refusal (-4, -6, -7, -8, -9, -11).
int qix_resource_put(qix_engine *e, const qix_resource *res, char *err, size_t err_size);
int qix_resource_remove(qix_engine *e, const char *name); // 0, -1, -2, -6, -7, -9, -11
// The engine's published resources (peer 0) or those a peer announced, one element of elem
// bytes (at least 618) each; the count is stored even beyond cap. 0, -5, -1, -2 (no such peer).
int qix_resource_list_size(qix_engine *e, uint32_t peer, qix_resource_info *arr, size_t elem,
                           size_t cap, size_t *count);

// ---- sessions, the node, pairing ------------------------------------------------------------
// 0 none or unknown (also for null), 1 "direct" or "p2p", 2 a path beginning with "relay",
// 3 "ws relay".
int qix_path_code(const char *text);
// One application message of at most 16384 bytes on a session. 0, or -1 (data null with a
// length), -5 (too long), -2 (no such session), -3 (the call refused it, or wrong state).
int qix_session_send(qix_engine *e, uint32_t session, const void *data, size_t len);
int qix_session_get(qix_engine *e, uint32_t session, qix_session_info *out); // 0, -1, -2
// The ids of the sessions up, in the engine's order; the count is stored even beyond cap.
// 0, or -5 (more than cap), -1 (count null, ids null with a capacity).
int qix_session_list(qix_engine *e, uint32_t *ids, size_t cap, size_t *count);
int qix_node_get(qix_engine *e, qix_node_info *out); // 0, or -1 (null record)
// Resets the node's UDP side and retries the peers. 0, or -3 before the engine started.
int qix_network_changed(qix_engine *e);
int qix_save(qix_engine *e); // writes local.json: 0, or -9
// The device's pairing password, its paired callers and its owner binding. Each returns -3 on
// an engine without a device number. Get: 0, -1 (buffer null, size not 1..1048576), -5 (does
// not fit). Set: 0, -1 (8 to 127 bytes of UTF-8 text), -9 (in effect, not saved).
int qix_pairing_password_get(qix_engine *e, char *buf, size_t size);
int qix_pairing_password_set(qix_engine *e, const char *password, char *err, size_t err_size);
// One element of elem bytes (at least 48) per paired key. 0, or -5, -1.
int qix_pairing_list_size(qix_engine *e, qix_pairing_info *arr, size_t elem, size_t cap,
                          size_t *count);
// A paired key, or every key with null. 0, -2 (not paired), -9 (in effect, not saved).
int qix_pairing_remove(qix_engine *e, const uint8_t key[32]);
int qix_owner_reset(qix_engine *e); // 0, or -9 (in effect, not saved)

// ---- media streams --------------------------------------------------------------------------
// Numbered streams of frames (audio, video, any deadline-bound data) on a session. A frame is 1
// to 4 MiB (2 MiB on a session over the relay over WebSocket); at most 64 streams per engine.
// Opens a stream with the options (null: the defaults of qix_media_opt_default). The media id,
// or 0 with *err (may be null): -3 (engine null, destroying or ended; or the stream could not
// be opened), -1 (options under 44 bytes, kind above 999), -2 (no such session), -8 (64
// streams open), -6 (no memory); the call's own code where it gives one.
uint32_t qix_media_open(qix_engine *e, uint32_t session, const qix_media_opt *opt, int *err);
// Sends a frame (flags bit 0: a key frame), from any thread without waiting: from another
// thread than the running engine's the frame is copied and queued (at most 4096 frames and
// 16 MiB per engine). 0 sent or queued; -1 (data null or length 0), -5 (too long for the
// stream), -2 (unknown media id), -3 (ended), -8 (the queue is full), -6 (no memory); on the
// engine thread, the call's result.
int qix_media_send(qix_engine *e, uint32_t media, uint32_t flags, const void *data, size_t len);
// The stream's figures into the first 48 bytes of *out. 0, -1 (null, or size under 48), -2, -3.
int qix_media_stats_get(qix_engine *e, uint32_t media, qix_media_stats_rec *out);
// Closes a stream this side opened. 0 (the id is forgotten), -2, -3, or the call's result.
int qix_media_close(qix_engine *e, uint32_t media);

// ---- shared runtime -------------------------------------------------------------------------
// A few loop threads that host engines created with qix_options.runtime. threads below 1: one
// per processor. Null on failure.
qix_runtime *qix_runtime_new(int threads);
// 0, or -3 while an engine of the runtime is alive (nothing changes then). Null gives 0.
int qix_runtime_free(qix_runtime *rt);

// ---- forwards of peers ----------------------------------------------------------------------
// A forward of the peer peer_id: kind 1 local (-L), 2 SOCKS5 (-D), 3 remote (-R); protocol 1 is
// UDP (kinds 1 and 3). 0 with *id set; -1 refused (message in err), -2 no such peer, -4 saving
// not allowed here, -7 it could not listen (its error in err) or could not be made, -8 the peer
// has its 16 forwards, -9 in effect (*id set) but local.json not written, -11 a module's peer.
int qix_forward_create(qix_engine *e, uint32_t peer_id, const qix_forward_opt *opt, uint32_t *id,
                       char *err, size_t err_size);
int qix_forward_remove(qix_engine *e, uint32_t forward_id); // 0, -2, -11, -9
// Ids of the forwards of one peer (peer_id 0: of all peers, in table order). 0, or -5 when
// capacity is short (the first capacity ids written, *count the full count); -1, -2.
int qix_forward_list(qix_engine *e, uint32_t peer_id, uint32_t *ids, size_t capacity,
                     size_t *count);
int qix_forward_get(qix_engine *e, uint32_t forward_id, qix_forward_info *info); // 0, -1, -2
// Option 1: the context (the pointer's value itself, length 0). 0, -1, -2.
int qix_forward_setopt(qix_engine *e, uint32_t forward_id, int option, const void *value,
                       size_t length);
