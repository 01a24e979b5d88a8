// Modules: extensions compiled into the application and registered once, before the first
// engine is created. The registry is process-wide; every engine copies it when it is created and
// calls the modules' slots on its own thread at fixed points of its life. A module keeps its
// data for one engine as that engine's module state (qix_mod_state).
//
// Every slot except name may be null. No slot may destroy the engine.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qix/qix.h"

struct qix_peer;
struct qix_call;
struct qix_out;
struct qix_json_doc;
struct qix_sublink_stats;
struct local_device;

constexpr int QIX_MODULES_MAX = 8;

// A command of a module: handler(engine, argc, argv with the command word first, done, user,
// out) returns an exit code, or a negative code when it answers later through done.
typedef int (*qix_module_cmd_fn)(qix_engine *e, int argc, const char *const *argv,
                                 qix_cmd_done done, void *user, qix_out *out);
struct qix_module_cmd {
    const char *word; // null or "" ends the table
    qix_module_cmd_fn handler;
};

struct qix_module {
    const char *name;
    int (*create)(qix_engine *e, char *err, size_t err_len); // negative fails the engine
    void (*begin)(qix_engine *e);
    int (*end)(qix_engine *e, int phase); // phases 0, 1, 2: the ms the module still needs
    void (*destroy)(qix_engine *e);
    void (*login)(qix_engine *e);
    void (*event)(qix_engine *e, const char *type, const qix_json_doc *doc, int data);
    int (*sig_busy)(qix_engine *e);
    void (*account)(qix_engine *e, int on);
    void (*call_state)(qix_engine *e, qix_call *call, int state, const char *reason);
    void (*peer_up)(qix_engine *e, qix_peer *peer, qix_call *call);
    void (*peer_done)(qix_engine *e, qix_peer *peer, const char *reason);
    void (*peer_fwd)(qix_engine *e, qix_peer *peer, int fwd, int up, const char *reason);
    void (*peer_opened)(qix_engine *e, qix_peer *peer, uint64_t mapping, uint16_t port,
                        const char *client);
    void (*peer_conn)(qix_engine *e, qix_peer *peer, qix_call *call, uint64_t mapping,
                      uint16_t port, const char *client, int64_t start, int64_t end,
                      const qix_sublink_stats *stats);
    void (*peer_refused)(qix_engine *e, qix_peer *peer, uint64_t mapping, uint16_t port,
                         const char *client, const char *reason, int was_open);
    int (*peer_removing)(qix_engine *e, qix_peer *peer);
    void (*peer_removed)(qix_engine *e);
    void (*nick_set)(qix_engine *e, const char *device, const char *nick);
    void (*fwds_saved)(qix_engine *e, const local_device *dev);
    const qix_module_cmd *cmds;
    void (*status_json)(qix_engine *e, qix_out *out, int *first);
    void (*status_text)(qix_engine *e, qix_out *out);
    const char *const *conf_keys; // ended by null or ""
    // 0 accepts the value; any other answer refuses it, with the message written to out.
    int (*conf_check)(qix_engine *e, const char *key, const char *value, qix_out *out);
    void (*conf_set)(qix_engine *e, const char *key, const char *value);
};

// 0, or -1: null, empty name, registry full, name taken, a command row without handler, a
// command word that is built in or taken, a key that is a configuration key or taken.
int qix_register_module(const qix_module *m);
void *qix_mod_state(qix_engine *e, const qix_module *m); // null for a module the engine lacks
void qix_mod_set_state(qix_engine *e, const qix_module *m, void *state);
// Writes "," unless *first is set, then "\"key\":", and clears *first.
void qix_mod_jkey(qix_out *out, int *first, const char *key);
