// The lease route, POST /v1/files/lease, which every user's file server polls:
//   1. the body {"user","rev","shares","browsed"} is read whole or refused (400);
//   2. who is asking: a file server may lease only for its own account (403);
//   3. the user's slot (8 at most, a dead one is taken over: 503 when all live); one user has
//      one file server: while the slot's process lives, another of the same user is refused
//      (409), so two of them never take turns at publishing their own ports;
//   4. its report replaces what the slot served, its browse answers go to the waiting
//      commands, and the ports are published or withdrawn;
//   5. the request is answered at once when there is news (another revision, a browse
//      question), else parked until a change or the park time.
//
// Lease credentials: a daemon run as root keeps, for each user whose folders it shares other
// than its own, a token file files-lease-USER.token owned by that user with mode 0600. It is
// good on this route only, for that user's name, from a process of that user's uid; the
// control token stays root's alone.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "platform/sys.h"
#include "files_state.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/loop.h"

constexpr int64_t PARK_MS = 20000;

static int error(qix_out *out, int status, const char *message)
{
    qix_out_write(out, "{\"error\":", 9);
    qix_out_json_str(out, message, strlen(message));
    qix_out_write(out, "}\n", 2);
    return status;
}

void files_caller_check(files_state *s, const qix_ctl_request *req)
{
    s->check = !(s->spawn && !getenv("QIX_TEST_CALLER_CHECK"));
    s->caller[0] = 0;
    s->elevated = 0;
    if (s->check && qix_ctl_caller(req, s->caller, sizeof s->caller, &s->elevated) != 0)
        s->caller[0] = 0;
}

// ---- lease credentials --------------------------------------------------------------------

void files_lease_token_path(const char *data_dir, const char *user, char *out, size_t size)
{
    snprintf(out, size, "%s/files-lease-%s.token", data_dir, user);
}

static files_cred *cred_slot(files_state *s, const char *user)
{
    for (int i = 0; i < s->ncreds; i++)
        if (strcmp(s->creds[i].user, user) == 0)
            return &s->creds[i];
    return s->ncreds < FILES_MAX_SHARES ? &s->creds[s->ncreds] : nullptr;
}

void files_creds_ensure(files_state *s, const char *user)
{
    if (geteuid() != 0 || !*user || strcmp(user, s->own_user) == 0 || strchr(user, '/'))
        return;
    passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwnam_r(user, &pw, buf, sizeof buf, &res) != 0 || !res || strcmp(pw.pw_name, user) != 0)
        return;
    files_cred *c = cred_slot(s, user);
    if (!c)
        return;
    char path[APP_PATH_SIZE];
    files_lease_token_path(s->owner->data_dir, user, path, sizeof path);
    struct stat st;
    char token[QIX_CTL_TOKEN_MAX + 1];
    int good = lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == pw.pw_uid &&
               (st.st_mode & 077) == 0 && qix_ctl_token(path, 0, token, sizeof token) == 0;
    if (!good) { // a new one, made as the control token is, then given to the user
        unlink(path);
        if (qix_ctl_token(path, 1, token, sizeof token) != 0 ||
            lchown(path, pw.pw_uid, pw.pw_gid) != 0) {
            QIX_LOGW("files: cannot give %s its lease credential %s", user, path);
            unlink(path);
            qix_wipe(token, sizeof token);
            return;
        }
    }
    if (c == &s->creds[s->ncreds])
        s->ncreds++;
    snprintf(c->user, sizeof c->user, "%s", user);
    snprintf(c->token, sizeof c->token, "%s", token);
    qix_wipe(token, sizeof token);
}

const char *files_cred_user(files_state *s, const char *token)
{
    size_t len = strlen(token);
    const char *who = nullptr;
    for (int i = 0; i < s->ncreds; i++) {
        const files_cred *c = &s->creds[i];
        if (strlen(c->token) != len || len == 0)
            continue;
        uint8_t diff = 0;
        for (size_t k = 0; k < len; k++)
            diff |= (uint8_t)(token[k] ^ c->token[k]);
        if (diff == 0)
            who = c->user;
    }
    return who;
}

// ---- the route ----------------------------------------------------------------------------

static void park_fire(qix_loop *, void *arg)
{
    files_server *fs = static_cast<files_server *>(arg);
    fs->park_timer = nullptr;
    files_unpark(fs->owner, fs);
}

// A process that no longer exists (one of another user that lives counts as living).
static int process_gone(long pid)
{
    return pid > 0 && kill((pid_t)pid, 0) != 0 && errno == ESRCH;
}

// The slot of user's file server pid: its own, else a free or dead one (its parked request
// answered first). Null with *taken set when another live file server of user holds it.
static files_server *slot_for(files_state *s, const char *user, long pid, int *taken)
{
    *taken = 0;
    for (files_server &fs : s->servers) {
        if (!fs.in_use || strcmp(fs.user, user) != 0)
            continue;
        if (fs.pid == pid)
            return &fs;
        if (files_alive(s, &fs) && !process_gone(fs.pid)) {
            *taken = 1;
            return nullptr;
        }
        // Its process ended: the new one takes its place.
        QIX_LOGI("files: the file server of %s is now process %ld", user, pid);
        files_unpark(s, &fs);
        fs.pid = pid;
        fs.nserved = 0;
        return &fs;
    }
    for (files_server &fs : s->servers) {
        if (fs.in_use && files_alive(s, &fs))
            continue;
        files_unpark(s, &fs);
        fs = files_server{};
        fs.owner = s;
        fs.in_use = 1;
        fs.pid = pid;
        files_tick_arm(s);
        snprintf(fs.user, sizeof fs.user, "%s", user);
        QIX_LOGI("files: the file server of %s is here", user);
        return &fs;
    }
    return nullptr;
}

static void take_report(files_state *s, files_server *fs, qix_json_doc *doc)
{
    qix_json_tok *toks = doc->toks;
    int arr = qix_json_get(doc, 0, "shares");
    fs->nserved = 0;
    for (int i = 0; arr >= 0 && toks[arr].type == QIX_JSON_ARR && i < toks[arr].count &&
                    fs->nserved < FILES_MAX_SHARES;
         i++) {
        int it = qix_json_item(doc, arr, i);
        files_served *e = &fs->served[fs->nserved];
        *e = files_served{};
        int64_t port = 0;
        if (qix_json_get_str(doc, it, "name", e->name, sizeof e->name) < 1)
            continue;
        if (qix_json_get_int(doc, it, "port", 0, 65535, &port) != 0)
            port = 0;
        e->port = (int)port;
        if (qix_json_get_str(doc, it, "error", e->error, sizeof e->error) < 0)
            e->error[0] = 0;
        fs->nserved++;
    }
    int br = qix_json_get(doc, 0, "browsed");
    for (int i = 0; br >= 0 && toks[br].type == QIX_JSON_ARR && i < toks[br].count; i++) {
        int it = qix_json_item(doc, br, i);
        int64_t id;
        if (qix_json_get_int(doc, it, "id", INT64_MIN, INT64_MAX, &id) != 0)
            continue;
        for (files_browse &b : s->browse) {
            if (!b.in_use || b.id != id || strcmp(b.user, fs->user) != 0)
                continue;
            qix_out o{};
            qix_out_write(&o, "{\"code\":0,\"out\":", 16);
            qix_out_json_str(&o, doc->text + toks[it].start, toks[it].end - toks[it].start);
            qix_out_write(&o, "}\n", 2);
            if (!o.failed)
                qix_ctl_reply(s->owner->ctl, b.req_id, 200, o.data, o.len);
            qix_out_free(&o);
            free(b.path);
            b = files_browse{};
        }
    }
}

static int waiting_browse(files_state *s, const char *user)
{
    for (const files_browse &b : s->browse)
        if (b.in_use && !b.delivered && strcmp(b.user, user) == 0)
            return 1;
    return 0;
}

int files_lease_route(files_state *s, const qix_ctl_request *req, qix_out *out)
{
    if (strcmp(req->method, "POST") != 0)
        return error(out, 405, "POST");
    int cap = (int)(req->body_len / 2 + 64);
    qix_json_tok *toks = static_cast<qix_json_tok *>(calloc((size_t)cap, sizeof *toks));
    if (!toks)
        return error(out, 500, "no memory");
    qix_json_doc doc;
    char user[FILES_NAME_MAX + 1];
    int64_t rev = -1, pid = 0;
    int rt = -1, pt = -1;
    if (req->body_len > FILES_LEASE_BODY_MAX ||
        qix_json_parse(&doc, req->body, req->body_len, toks, cap) != 0 ||
        toks[0].type != QIX_JSON_OBJ ||
        qix_json_get_str(&doc, 0, "user", user, sizeof user) < 1 ||
        ((rt = qix_json_get(&doc, 0, "rev")) >= 0 && qix_json_int(&doc, rt, -1, INT64_MAX, &rev) != 0) ||
        ((pt = qix_json_get(&doc, 0, "pid")) >= 0 && qix_json_int(&doc, pt, 0, INT32_MAX, &pid) != 0)) {
        free(toks);
        return error(out, 400, "body: {\"user\": \"...\", \"rev\": N, \"shares\": [...]}");
    }
    files_caller_check(s, req);
    int refused;
    if (req->as_user) { // a lease credential: its user only, from that user's processes
        char caller[FILES_NAME_MAX + 1];
        int elevated;
        refused = strcmp(user, req->as_user) != 0 ||
                  qix_ctl_caller(req, caller, sizeof caller, &elevated) != 0 ||
                  strcmp(caller, req->as_user) != 0;
    } else {
        refused = s->check && !s->elevated && (!s->caller[0] || strcmp(s->caller, user) != 0);
    }
    if (refused) {
        free(toks);
        return error(out, 403, "a file server of another user");
    }
    int taken;
    files_server *fs = slot_for(s, user, (long)pid, &taken);
    if (!fs) {
        free(toks);
        if (taken)
            return error(out, 409, "another file server of this user runs");
        return error(out, 503, "too many users' file servers");
    }
    fs->last_seen = files_now(s);
    take_report(s, fs, &doc);
    free(toks);
    files_publish(s);
    files_unpark(s, fs);
    if (rev == s->revision && !waiting_browse(s, user)) {
        int64_t park = files_test_ms(0) ? files_test_ms(0) : PARK_MS;
        fs->park_timer = qix_timer_add(s->owner->loop, park, park_fire, fs);
        if (fs->park_timer) {
            fs->parked = 1;
            fs->parked_id = req->id;
            return 0;
        }
    }
    files_lease_answer(s, fs, req->id);
    return 0;
}
