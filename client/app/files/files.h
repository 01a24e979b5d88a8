// Read-only folder sharing, in two processes:
//   - the daemon's side (files_state): the shares of files.json, one slot per user's file
//     server, the lease route those servers poll, the resources published for their ports, the
//     "files" commands and folder browsing relayed to a file server;
//   - the file-server child ("files-serve"), run as the user who owns the folders: it leases
//     its list from the daemon, serves each folder over HTTP on its own loopback port, and
//     answers browsing questions. With --root it serves one folder by itself.
//
// Containment (the child faces every device allowed to reach a share): every path is opened
// from the share's root descriptor with openat2 and RESOLVE_BENEATH, so no symbolic link or ".."
// leaves the share; only regular files and folders are served (fstat); and the opened handle's
// real path must still lie under the share's real path, compared byte for byte.
//
// Threads: the daemon's side runs on the application loop only. The child runs its loop
// thread (HTTP, apply, timers) and a lease thread; they share the applied revision, the share
// report and the pending browse answers under one mutex, and the lease list reaches the loop
// only through its post queue.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/text.h"

struct app_ctx;
struct qix_ctl_request;
struct files_state;

constexpr int FILES_MAX_SHARES = 32;
constexpr int FILES_MAX_USERS = 8;     // file-server slots of a daemon
constexpr int FILES_MAX_BROWSE = 8;    // browse requests waiting at once
constexpr size_t FILES_NAME_MAX = 64;  // bytes of a share name and of a user name
constexpr size_t FILES_DESC_MAX = 159; // bytes of a description (under 160)
constexpr size_t FILES_ERR_MAX = 159;  // bytes of a file server's error text
constexpr size_t FILES_DIR_ADD_MAX = 1000; // bytes of a folder given to "files add"
constexpr size_t FILES_DIR_MAX = 2047;     // bytes of a folder read back or leased
constexpr size_t FILES_BROWSE_PATH_MAX = 2000;
constexpr size_t FILES_LEASE_BODY_MAX = 32768; // the largest lease body the daemon reads
constexpr int FILES_LEASE_TIMEOUT_MS = 30000;
constexpr const char *FILES_LEASE_PATH = "/v1/files/lease";
constexpr const char *FILES_DEFAULT_DESC = "文件共享（只读）";

// ---- daemon side (files_main.cpp, files_cmd.cpp, files_lease.cpp) ---------------------------
// Made by the daemon once its engine runs and its control interface is open; null when no
// memory. Loads files.json, withdraws what an earlier run published, arms the tick.
files_state *files_main_new(app_ctx *ctx);
void files_main_free(files_state *s); // null-safe; ends the file server it started
// The file-sharing routes: a status, 0 when the reply follows, -1 when the request is not one.
int files_route(files_state *s, const qix_ctl_request *req, qix_out *out);
// "files":{...}, (with its comma) for GET /v1/status; nothing for null.
void files_status_member(files_state *s, qix_out *out);
// The "files" command inside the daemon; its exit code with the text in out.
int files_cmd(files_state *s, int argc, const char *const *argv, qix_out *out);
// The command line's "files" command: forwarded to the running daemon; the exit status.
int app_files_forward(app_ctx *ctx, int argc, char **argv);

// ---- the file-server child (serve_main.cpp) ----------------------------------------------
int app_files_serve(app_ctx *ctx, int argc, char **argv); // the exit status

// ---- shared -------------------------------------------------------------------------------
// The account name of this process (effective uid) into out; 0, or -1 (out empty).
int files_os_user(char *out, size_t size);
// The lease credential file of a user in the data directory (see files_lease.cpp).
void files_lease_token_path(const char *data_dir, const char *user, char *out, size_t size);
// Milliseconds of QIX_TEST_FILES_MS "A,B": which 0 for A (the park time), 1 for B (the
// liveness window); 0 when unset or not usable.
int64_t files_test_ms(int which);
