// The daemon's file-sharing state and the functions its files share. Application loop only.
#pragma once
#include <cstdint>
#include <sys/types.h>

#include "app.h"
#include "ctl.h"
#include "files.h"

struct qix_timer;
struct files_state;

struct files_share {
    char name[FILES_NAME_MAX + 1];
    char *dir;                     // absolute; at most FILES_DIR_MAX bytes
    char user[FILES_NAME_MAX + 1]; // whose file server serves it
    char desc[FILES_DESC_MAX + 1];
    int port;                      // where that server last served it; 0 when never
    char refused[FILES_ERR_MAX + 1]; // why the engine refused its resource; "" when it did not
    int64_t refused_at;            // loop ms of that refusal
};

struct files_served {
    char name[FILES_NAME_MAX + 1];
    int port;
    char error[FILES_ERR_MAX + 1];
};

// One user's file server, as its lease requests show it.
struct files_server {
    files_state *owner;
    int in_use;
    char user[FILES_NAME_MAX + 1];
    long pid;           // its process (from its lease requests; 0 when it gives none)
    int64_t last_seen;  // loop ms of its last lease request
    int parked;         // a lease request of it waits for news
    uint64_t parked_id; // that request's id
    qix_timer *park_timer;
    int nserved;
    files_served served[FILES_MAX_SHARES];
};

struct files_browse {
    int in_use, delivered;
    int64_t id;
    int64_t created;
    uint64_t req_id; // the waiting "/v1/cmd" request
    char user[FILES_NAME_MAX + 1];
    char *path;
};

struct files_published {
    char name[FILES_NAME_MAX + 1];
    int port;
    int confirmed; // the engine answered that it published it (0: its answer is awaited)
};

// A user's lease credential: the token of files-lease-USER.token, good on the lease route only
// for that user's name, from a process of that user's uid.
struct files_cred {
    char user[FILES_NAME_MAX + 1];
    char token[QIX_CTL_TOKEN_MAX + 1];
};

struct files_state {
    app_ctx *owner;
    char state_file[APP_PATH_SIZE];
    int nshares;
    files_share shares[FILES_MAX_SHARES];
    int64_t revision;
    files_server servers[FILES_MAX_USERS];
    int npub;
    files_published published[FILES_MAX_SHARES];
    char own_user[FILES_NAME_MAX + 1];
    int spawn;
    // The caller check of the current request.
    int check;
    char caller[FILES_NAME_MAX + 1];
    int elevated;
    int64_t last_start;
    files_browse browse[FILES_MAX_BROWSE];
    int64_t browse_ids;
    pid_t child; // the file server this daemon started, or 0
    char exe[APP_PATH_SIZE]; // the program it runs (this one; tests put another)
    qix_timer *tick;
    int ncreds;
    files_cred creds[FILES_MAX_SHARES];
    uint64_t serial; // tells this state from a later one at the same address (engine answers)
};

// files_main.cpp
int64_t files_now(files_state *s);
int files_alive(files_state *s, const files_server *fs);
files_server *files_server_of(files_state *s, const char *user); // the live slot, or null
// 0, or -1 when files.json could not be written (and logged so, unless quiet).
int files_save(files_state *s, bool quiet = false);
void files_publish(files_state *s);  // publish and withdraw as the servers report
void files_spawn(files_state *s);    // starts the own user's file server when it may
// After add or del: saved, then published. done says what changed ("NAME: no longer shared"),
// logged as "files DONE", or with the failed write in the same line. As files_save.
int files_changed(files_state *s, const char *done);
// Keeps the tick running while it has work (shares, servers, their child, a browse); with none
// it stops, and whatever brings work calls this.
void files_tick_arm(files_state *s);
// A resource of that name published by the engine and not by this daemon's shares: 1, else 0.
int files_published_elsewhere(files_state *s, const char *name);
void files_engine(files_state *s, int argc, const char *const *argv); // an engine command
// The state of a share as the status and "files ls" tell it: "serving" (its resource is
// published), "error" (with the text in *error), "starting" or "waiting"; the port it serves.
const char *files_share_state(files_state *s, const files_share *sh, int *port, const char **error);
// The slot's lease reply (with the browse requests it delivers) as a late reply of id.
void files_lease_answer(files_state *s, files_server *fs, uint64_t id);
void files_unpark(files_state *s, files_server *fs); // answers a parked request now
// files_lease.cpp
void files_caller_check(files_state *s, const qix_ctl_request *req);
int files_lease_route(files_state *s, const qix_ctl_request *req, qix_out *out);
void files_creds_ensure(files_state *s, const char *user); // a lease credential for user
// The user whose lease credential is token, or null.
const char *files_cred_user(files_state *s, const char *token);
// files_cmd.cpp
int files_cmd_route(files_state *s, const qix_ctl_request *req, qix_out *out);
