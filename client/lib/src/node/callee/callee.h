// The callee: a device's answering side. It decides who may open a session (pairing password,
// paired keys, account grants, the owner binding) and keeps what that needs in its state file,
// which a second process (a console command) may change: every operation first reloads the
// file when its modification time moved.
//
// Times of the lockout and the owner binding are the platform's time in seconds (the node's
// clock corrected by its offset), the time base in which calls compare them; without a node,
// local time.
#pragma once
#include <cstddef>
#include <cstdint>

#include "node/core/node.h"
#include "tunnel/policy.h"

constexpr int QIX_CALLEE_PAIRED_MAX = 256;
constexpr int QIX_CALLEE_REVOKES_MAX = 64;
constexpr size_t QIX_CALLEE_PASSWORD_MAX = 127;
constexpr size_t QIX_CALLEE_PASSWORD_MIN = 8;
constexpr size_t QIX_CALLEE_DEFAULT_PW_MAX = 63;
constexpr int QIX_CALLEE_FAILS_TO_LOCK = 5;
constexpr int64_t QIX_CALLEE_LOCK_FIRST_S = 900;
constexpr int64_t QIX_CALLEE_LOCK_MAX_S = 86400;
constexpr int64_t QIX_CALLEE_BIND_S = 600;       // a pending owner binding lives this long
constexpr int64_t QIX_CALLEE_GRANT_SLACK_S = 300; // clock slack of a grant's window
constexpr size_t QIX_CALLEE_STATE_BYTES = 65536;
constexpr size_t QIX_CALLEE_PATH_MAX = 1023;

struct qix_paired {
    uint8_t key[32];
    int64_t added; // Unix seconds
};

struct qix_revoke {
    uint64_t account;
    int64_t before; // grants of the account issued earlier are refused
};

struct qix_callee {
    char path[QIX_CALLEE_PATH_MAX + 1]; // the state file
    uint64_t number;
    uint8_t seed[32]; // the identity's seed; signing keys are derived when needed and wiped
    char default_pw[QIX_CALLEE_DEFAULT_PW_MAX + 1];
    char password[QIX_CALLEE_PASSWORD_MAX + 1];
    qix_paired paired[QIX_CALLEE_PAIRED_MAX];
    int32_t paired_count;
    int32_t fails;         // wrong passwords since the last lock or success
    int64_t locked_until;  // platform seconds; pairing refused before
    int64_t lock_secs;     // length of the last lock
    uint8_t cert[QIX_CERT_BYTES];
    uint64_t cert_len;
    uint64_t owner;        // account id, 0 none
    struct {
        uint64_t account;
        uint8_t op_id[16];
        int64_t until;     // platform seconds; 0 none
    } bind;
    int32_t owner_reset_pending;
    qix_revoke revokes[QIX_CALLEE_REVOKES_MAX];
    int32_t revoke_count;
    int32_t grants_accepted;
    int32_t hosted_trust;  // the engine's setting, kept with the pairing state
    // The state file as last read or written: modification time (ns), inode and size. A
    // replaced or rewritten file shows in one of them even within the clock's granularity.
    int64_t file_time;
    uint64_t file_ino;
    int64_t file_size;
    qix_policy policy;
    qix_callee_ops ops;
    qix_node *node;
};

// Zeroes the record, keeps the settings and loads the state file. 0, or -1 when the file is
// there but corrupt or cannot be read now (defaults are used then).
int qix_callee_init(qix_callee *c, const char *path, uint64_t number, const uint8_t seed[32],
                    const char *default_pw);
// Installs the operations into the node and the held certificate as the node's.
void qix_callee_attach(qix_callee *c, qix_node *node);
int qix_callee_save(qix_callee *c); // 0, or -1 (logged)
void qix_callee_on_login(qix_callee *c);
int qix_callee_password_set(qix_callee *c, const char *pw); // 0, -1 bad length or not UTF-8, -2 not saved
int qix_callee_unpair_key(qix_callee *c, const uint8_t *key); // 0, -1 not paired, -2 not saved
int qix_callee_owner_reset(qix_callee *c);                     // 0, or -2 not saved
void qix_callee_show(qix_callee *c, qix_out *out);
// "show", "passwd", "unpair", "owner-reset" with the words after it. 0 done, 1 failed (the
// message written), 2 usage written, -2 another word (nothing written).
int qix_callee_cmd(qix_callee *c, const char *word, int argc, const char *const *argv,
                   qix_out *out);

// Internal to the callee's files.
int callee_load(qix_callee *c);         // 0, or -1 corrupt
void callee_reload_if_changed(qix_callee *c);
int64_t callee_now(const qix_callee *c); // platform seconds
void callee_sync_paired(qix_callee *c);
int callee_grant_check(qix_node *node, const uint8_t *grant, size_t len, const uint8_t key[32],
                       uint64_t *account, qix_grant *out, void *ctx);
void callee_revoke(qix_node *node, uint64_t account, int64_t before, int owner, void *ctx);
void callee_bind_committed(qix_node *node, uint64_t account, const uint8_t op_id[16], void *ctx);
int callee_control(qix_node *node, qix_call *call, const qix_json_doc *doc, void *ctx);
