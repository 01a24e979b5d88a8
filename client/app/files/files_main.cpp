// The daemon's file sharing: its state, files.json, publishing the ports that the users' file
// servers report, the tick, and starting the own user's file server.
//   - A change of the shares (add, del) raises the revision, saves files.json, answers every
//     parked lease request, then publishes and withdraws.
//   - Every 2000 ms the tick gives up on old browse requests, publishes and withdraws, reaps
//     and (re)starts the own user's file server.
//   - A resource "tcp/http 127.0.0.1:PORT/" is published per share that its user's live file
//     server serves, and withdrawn when the share goes or the port changes. A share counts as
//     published only once the engine has answered so; a refusal is kept with its reason and
//     tried again after a while (not at every tick).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "files_state.h"
#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/loop.h"

// Two inputs are matched here: the list of shares, and the ports that live file servers report for
// them. files_changed and tick both lead to files_publish, which compares each share's reported
// port with the published list and sends the engine adds and dels, and then to files_spawn, which
// looks after one child process. An engine answer takes its own way back: pub_done fills a heap
// record, the loop runs pub_run, and that settles the entry if its state is still the live one.
// All of this shares one files_state, made by files_main_new and given up by files_main_free,
// which has to cancel the timers that carry its pointer before the memory goes.
extern char **environ;

constexpr int64_t TICK_FIRST_MS = 1000, TICK_MS = 2000;
constexpr int64_t ALIVE_MS = 35000;
constexpr int64_t BROWSE_GIVE_UP_MS = 10000;
constexpr int64_t START_AGAIN_MS = 10000;
constexpr int64_t REPUBLISH_MS = 10000; // a refused publication is asked for again after this
constexpr int LOAD_TOKENS = 400;

// The variable holds two numbers, "a,b". With "500,3000", which 0 gives 500 and any other value
// gives 3000. A lone "500" gives 0 for both, since the comma is required. 0 stands for "not set",
// so the caller falls back on its own constant.
int64_t files_test_ms(int which)
{
    const char *v = getenv("QIX_TEST_FILES_MS");
    if (!v)
        return 0;
    char *end;
    long long a = strtoll(v, &end, 10);
    if (*end != ',' || a < 1)
        return 0;
    long long b = strtoll(end + 1, nullptr, 10);
    if (which == 0)
        return a;
    return b >= 1 ? b : 0;
}

// The name is that of the effective user. The buffer is emptied first, so a failure leaves "",
// which is what files_main_new tests instead of the return value. A name that does not fit with
// its terminator is refused, not cut, because a cut name could match another user.
int files_os_user(char *out, size_t size)
{
    out[0] = 0;
    passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) != 0 || !res ||
        strlen(pw.pw_name) >= size)
        return -1;
    snprintf(out, size, "%s", pw.pw_name);
    return 0;
}

int64_t files_now(files_state *s) { return qix_loop_now(s->owner->loop); }

int files_alive(files_state *s, const files_server *fs)
{
    // A parked server is alive however long ago it was seen, as its request is still open here.
    // Otherwise the comparison is strict: with the 35000 ms window, a server last seen 34999 ms
    // ago is alive and one seen 35000 ms ago is not.
    int64_t window = files_test_ms(1) ? files_test_ms(1) : ALIVE_MS;
    return fs->in_use && (fs->parked || files_now(s) - fs->last_seen < window);
}

files_server *files_server_of(files_state *s, const char *user)
{
    // The first entry in use with this name decides. If it has gone quiet the result is null, the
    // same as for a user without an entry, so callers need no check of their own for age.
    for (files_server &fs : s->servers)
        if (fs.in_use && strcmp(fs.user, user) == 0)
            return files_alive(s, &fs) ? &fs : nullptr;
    return nullptr;
}

// ---- engine commands ----------------------------------------------------------------------

// A failed command's answer in one log line: its lines joined with "; ".
static void engine_done(void *, int code, const char *text)
{
    if (code == 0)
        return;
    std::string line = text && *text ? text : "a resource command failed";
    // Newlines at the end go first, or the join below would leave a dangling separator: "bad
    // port\nno such name\n" becomes "bad port; no such name".
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    for (size_t at; (at = line.find('\n')) != std::string::npos;)
        line.replace(at, 1, "; ");
    QIX_LOGW("files: %s", line.c_str());
}

// For commands whose outcome changes nothing in the state: engine_done gets no user pointer and
// can only log. An add that has to be confirmed goes through publish_one instead.
void files_engine(files_state *s, int argc, const char *const *argv)
{
    app_ctx *ctx = s->owner;
    if (ctx->api->command(ctx->core, argc, argv, engine_done, nullptr) != 0)
        QIX_LOGW("files: %s", "a resource command failed");
}

// The engine's answer to a "resource add" of a share, carried to the application loop. The
// state it was asked for may be gone by then: the live state and its serial tell.
struct pub_answer {
    qix_loop *loop;
    // Compared with the live state's serial, so an answer meant for a freed state is not applied
    // to a later one that may have a share of the same name.
    uint64_t serial;
    char name[FILES_NAME_MAX + 1];
    // Together with the name this picks the published entry. If a share moved from 8001 to 8002
    // while the engine was busy, the late answer for 8001 matches nothing and is dropped.
    int port;
    int code;
    char text[FILES_ERR_MAX + 1];
};

static files_state *g_live;     // the daemon's one state (application loop only)
static uint64_t g_serials;

static files_share *share_named(files_state *s, const char *name);

static void pub_run(qix_loop *, void *arg)
{
    pub_answer *a = static_cast<pub_answer *>(arg);
    files_state *s = g_live;
    files_published *p = nullptr;
    // The serial is tested before the entries are looked at. No match leaves p null, and then
    // neither branch below runs and only the record is freed.
    for (int i = 0; s && s->serial == a->serial && i < s->npub && !p; i++)
        if (strcmp(s->published[i].name, a->name) == 0 && s->published[i].port == a->port)
            p = &s->published[i];
    files_share *sh = p ? share_named(s, a->name) : nullptr;
    if (p && (a->code == 0 || a->code == 3)) { // 3: published, though not saved
        p->confirmed = 1;
        if (sh)
            sh->refused[0] = 0;
    } else if (p) {
        QIX_LOGW("files %s: not published: %s", a->name, a->text);
        if (sh) {
            // 16 is the 15 characters of "not published: " plus the terminator, so the engine's
            // text is cut to what still fits behind the prefix.
            snprintf(sh->refused, sizeof sh->refused, "not published: %.*s",
                     (int)(sizeof sh->refused - 16), a->text);
            sh->refused_at = files_now(s);
        }
        *p = s->published[--s->npub];
        files_save(s);
    }
    free(a);
}

static void pub_done(void *user, int code, const char *text)
{
    // This writes only to the record it was handed and leaves files_state to pub_run. It also owns
    // the record from here on: a successful post passes it to pub_run, which frees it, with free
    // named as the drop function, and a failed post frees it on the spot.
    pub_answer *a = static_cast<pub_answer *>(user);
    a->code = code;
    size_t n = text ? strcspn(text, "\n") : 0; // its first line
    snprintf(a->text, sizeof a->text, "%.*s", (int)n, n ? text : "the engine refused it");
    if (qix_loop_post_drop(a->loop, pub_run, free, a) != 0)
        free(a);
}

// Asks the engine to publish a share's port; its answer settles the published entry.
static void publish_one(files_state *s, const files_share *sh, int port)
{
    char target[32];
    snprintf(target, sizeof target, "127.0.0.1:%d/", port);
    // For this run only: a share's resource is saved with nothing but its share, which
    // publishes it again at every start (a resource saved in local.json while files.json could
    // not be written would outlive its share).
    const char *words[] = {"resource", "add", "tcp/http", target, sh->name, "--desc",
                           sh->desc[0] ? sh->desc : FILES_DEFAULT_DESC, "--temp"};
    pub_answer *a = static_cast<pub_answer *>(calloc(1, sizeof *a));
    app_ctx *ctx = s->owner;
    if (a) {
        a->loop = ctx->loop;
        a->serial = s->serial;
        a->port = port;
        // The name is copied because the share may be deleted, or its slot reused, before the
        // answer arrives.
        snprintf(a->name, sizeof a->name, "%s", sh->name);
    }
    // 8 is the number of entries in words and has to change with them. Once the command is taken,
    // the record belongs to pub_done and must not be touched here.
    if (!a || ctx->api->command(ctx->core, 8, words, pub_done, a) != 0) {
        if (!a)
            QIX_LOGW("files: %s", "a resource command failed");
        else
            pub_done(a, 1, "the engine did not take the command");
    }
}

// ---- files.json ---------------------------------------------------------------------------

int files_save(files_state *s, bool quiet)
{
    // The whole text is built in memory and written only if every append succeeded, so running out
    // of memory leaves the old file as it was. The number in each qix_out_write is the length of
    // its literal and must be kept in step with it.
    qix_out o{};
    qix_out_write(&o, "{\"shares\":[", 11);
    for (int i = 0; i < s->nshares; i++) {
        const files_share *sh = &s->shares[i];
        qix_out_printf(&o, "%s\n  {\"name\":", i ? "," : "");
        qix_out_json_str(&o, sh->name, strlen(sh->name));
        qix_out_write(&o, ",\"dir\":", 7);
        qix_out_json_str(&o, sh->dir, strlen(sh->dir));
        qix_out_write(&o, ",\"user\":", 8);
        qix_out_json_str(&o, sh->user, strlen(sh->user));
        if (sh->desc[0]) {
            qix_out_write(&o, ",\"desc\":", 8);
            qix_out_json_str(&o, sh->desc, strlen(sh->desc));
        }
        // Port 0 means that no port is known yet. It is left out, and load reads a missing port as
        // 0 again.
        if (sh->port)
            qix_out_printf(&o, ",\"port\":%d", sh->port);
        qix_out_write(&o, "}", 1);
    }
    qix_out_write(&o, "],\n\"published\":[", 16);
    // Names are listed whether confirmed or not, so that the next start can also withdraw a
    // resource whose answer had not come yet. Their ports are not kept, since load needs only the
    // name for a "resource del".
    for (int i = 0; i < s->npub; i++) {
        if (i)
            qix_out_write(&o, ",", 1);
        qix_out_json_str(&o, s->published[i].name, strlen(s->published[i].name));
    }
    qix_out_write(&o, "]}\n", 3);
    int rc = 0;
    if (o.failed || qix_file_write(s->state_file, o.data, o.len, 0600) != 0) {
        if (!quiet)
            QIX_LOGW("files: cannot write %s", s->state_file);
        rc = -1;
    }
    qix_out_free(&o);
    return rc;
}

static files_share *share_named(files_state *s, const char *name)
{
    for (int i = 0; i < s->nshares; i++)
        if (strcmp(s->shares[i].name, name) == 0)
            return &s->shares[i];
    return nullptr;
}

// A file that cannot be read means no shares, without a log line, as on a first start. One that
// does not parse, or whose top is not an object, also gives no shares but is logged.
static void load(files_state *s)
{
    char *text = nullptr;
    long n = qix_file_read(s->state_file, &text);
    if (n < 0) {
        free(text);
        return;
    }
    qix_json_tok *toks = static_cast<qix_json_tok *>(calloc(LOAD_TOKENS, sizeof *toks));
    qix_json_doc doc;
    int arr;
    if (!toks || qix_json_parse_file(&doc, text, (size_t)n, toks, LOAD_TOKENS) != 0 ||
        toks[0].type != QIX_JSON_OBJ) {
        QIX_LOGW("files: %s is not valid; no shares", s->state_file);
        free(toks);
        free(text);
        return;
    }
    if ((arr = qix_json_get(&doc, 0, "shares")) >= 0 && toks[arr].type == QIX_JSON_ARR) {
        char dir[FILES_DIR_MAX + 1];
        for (int i = 0; i < toks[arr].count && s->nshares < FILES_MAX_SHARES; i++) {
            int it = qix_json_item(&doc, arr, i);
            files_share sh{};
            int64_t port = 0;
            int pt = qix_json_get(&doc, it, "port");
            int dt = qix_json_get(&doc, it, "desc");
            // One bad entry is skipped and the others are kept. Name and dir must not be empty,
            // while desc and port may be missing but must be valid when present: a port of 70000
            // drops the whole entry.
            if (toks[it].type != QIX_JSON_OBJ ||
                qix_json_get_str(&doc, it, "name", sh.name, sizeof sh.name) < 1 ||
                qix_json_get_str(&doc, it, "dir", dir, sizeof dir) < 1 ||
                qix_json_get_str(&doc, it, "user", sh.user, sizeof sh.user) < 0 ||
                (dt >= 0 && qix_json_str(&doc, dt, sh.desc, sizeof sh.desc) < 0) ||
                (pt >= 0 && qix_json_int(&doc, pt, 0, 65535, &port) != 0))
                continue;
            sh.port = (int)port;
            // The share owns this copy of the path, and files_main_free releases it. dir itself is
            // a buffer that the next round overwrites.
            if (!(sh.dir = strdup(dir)))
                continue;
            s->shares[s->nshares++] = sh;
        }
    }
    // What an earlier run published is withdrawn; the file servers' reports publish it anew. A
    // resource whose share is gone goes for good, with a line.
    if ((arr = qix_json_get(&doc, 0, "published")) >= 0 && toks[arr].type == QIX_JSON_ARR) {
        // This has to follow the shares, because share_named decides whether the removal is logged
        // as that of a lost share. The names are not put into s->published, which stays empty, so
        // the first reports lead to fresh adds.
        for (int i = 0; i < toks[arr].count; i++) {
            char name[FILES_NAME_MAX + 1];
            if (qix_json_str(&doc, qix_json_item(&doc, arr, i), name, sizeof name) < 1)
                continue;
            if (!files_published_elsewhere(s, name))
                continue; // published for that run only
            if (!share_named(s, name))
                QIX_LOGI("files %s: a resource of a share that is gone: removed", name);
            const char *words[] = {"resource", "del", name};
            files_engine(s, 3, words);
        }
    }
    free(toks);
    free(text);
}

// ---- publishing ---------------------------------------------------------------------------

static int reported_port(files_state *s, const files_share *sh)
{
    // 0 covers three cases alike: no live server for the user, a server that does not list the
    // share, and one that lists it with port 0. files_publish takes each of them as "nothing to
    // publish".
    files_server *fs = files_server_of(s, sh->user);
    for (int i = 0; fs && i < fs->nserved; i++)
        if (strcmp(fs->served[i].name, sh->name) == 0)
            return fs->served[i].port;
    return 0;
}

// The first pass withdraws what no longer fits and the second adds what is missing, so a moved
// share is handled in one call. With an entry at 8001 and a report of 8002, the first pass deletes
// 8001, and the second stores 8002 in the share and asks for it. The file is saved once at the
// end, if something changed.
void files_publish(files_state *s)
{
    int changed = 0;
    for (int i = 0; i < s->npub;) {
        files_published *p = &s->published[i];
        files_share *sh = share_named(s, p->name);
        int port = sh ? reported_port(s, sh) : 0;
        // Entries are made only with a nonzero port, so the 0 of a deleted share or a silent
        // server differs from p->port and leads to a withdrawal.
        if (port == p->port) {
            i++;
            continue;
        }
        QIX_LOGI("files %s: withdrawn%s", p->name, port ? " (a new port)" : "");
        const char *words[] = {"resource", "del", p->name};
        files_engine(s, 3, words);
        // The name has to be used before this line overwrites the slot. i stays where it is,
        // because the entry moved in from the end has not been checked yet.
        s->published[i] = s->published[--s->npub];
        changed = 1;
    }
    for (int i = 0; i < s->nshares; i++) {
        files_share *sh = &s->shares[i];
        int port = reported_port(s, sh);
        if (port == 0)
            continue;
        if (port != sh->port) {
            // A port it had (the last run's, kept in files.json) was taken: a caller's saved
            // forward to the old port now reaches whatever took it.
            if (sh->port)
                QIX_LOGW("files %s: moved from port %d (taken) to %d: a caller's forward to "
                         "127.0.0.1:%d no longer reaches this share",
                         sh->name, sh->port, port, sh->port);
            // The port is kept even if the engine then refuses it. It goes into files.json and
            // into the lease reply, which tells the file server the port the share had.
            sh->port = port;
            changed = 1;
        }
        int published = 0;
        for (int k = 0; k < s->npub && !published; k++)
            published = strcmp(s->published[k].name, sh->name) == 0;
        // The wait applies only after a refusal: one refused at 50000 ms is asked for again from
        // 60000 ms on. A share that was never refused is asked for at once, as long as the list
        // has room.
        if (published || s->npub >= FILES_MAX_SHARES ||
            (sh->refused[0] && files_now(s) - sh->refused_at < REPUBLISH_MS))
            continue;
        QIX_LOGI("files %s: published (127.0.0.1:%d, %s)", sh->name, port, sh->dir);
        // Listed before it is asked for: the answer may come at once (it is posted, though).
        files_published *p = &s->published[s->npub++];
        *p = files_published{};
        snprintf(p->name, sizeof p->name, "%s", sh->name);
        p->port = port;
        publish_one(s, sh, port);
        changed = 1;
    }
    if (changed)
        files_save(s);
}

// ---- the own user's file server -----------------------------------------------------------

static int wants_server(files_state *s)
{
    // A server is wanted for the own user's shares, but also for a browse request alone, so a
    // folder can be looked through before the first share exists.
    for (int i = 0; i < s->nshares; i++)
        if (strcmp(s->shares[i].user, s->own_user) == 0)
            return 1;
    for (const files_browse &b : s->browse)
        if (b.in_use && strcmp(b.user, s->own_user) == 0)
            return 1;
    return 0;
}

void files_spawn(files_state *s)
{
    if (!s->spawn)
        return;
    if (s->child > 0) {
        // 0 means that the child still runs. Any other result, its exit or an error, clears the
        // pid so that a new start is possible. Being called at every tick is what reaps an ended
        // child.
        if (waitpid(s->child, nullptr, WNOHANG) == 0)
            return;
        s->child = 0;
    }
    // A live server of this user is enough, whoever started it. The wait since the last start
    // keeps a server that exits at once from being started again at every tick.
    if (files_server_of(s, s->own_user) || files_now(s) - s->last_start < START_AGAIN_MS ||
        !wants_server(s))
        return;
    // Set before the attempt, so a failed start waits just as long as one that worked.
    s->last_start = files_now(s);
    app_ctx *ctx = s->owner;
    const char *exe = s->exe;
    char pid[24], log[APP_PATH_SIZE];
    snprintf(pid, sizeof pid, "%ld", (long)getpid());
    snprintf(log, sizeof log, "%s/files.log", ctx->data_dir);
    const char *argv[] = {exe, "-c", ctx->conf_path, "--dir", ctx->data_dir, "files-serve",
                          "--parent", pid, "--user", s->own_user, "--log", log, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // This runs after 0 and 1 are opened and closes everything from 3 up, so the server does not
    // hold the daemon's sockets and files open. Descriptor 2 is inherited.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // The daemon holds the signals it reads; the server starts with none held.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    // Without this flag posix_spawn ignores the mask set above and the child inherits the daemon's
    // blocked signals.
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK);
    pid_t child;
    // posix_spawn returns the error number itself and does not report through errno. child has a
    // meaning only when rc is 0.
    int rc = posix_spawn(&child, exe, &fa, &at, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        QIX_LOGW("files: cannot start the file server (%d)", rc);
        return;
    }
    s->child = child;
    QIX_LOGI("files: started the file server for %s (log %s)", s->own_user, log);
}

// ---- changes and the tick -----------------------------------------------------------------

int files_changed(files_state *s, const char *done)
{
    // The order matters: the revision goes up before the parked requests are answered, so their
    // replies carry the new number and the new shares. A failed save does not undo the change in
    // memory; the caller learns of it from the return value. The timer is armed because the tick
    // stops when there is nothing to watch.
    files_tick_arm(s);
    s->revision++;
    int saved = files_save(s, true);
    if (saved == 0)
        QIX_LOGI("files %s", done);
    else
        QIX_LOGW("files %s, but cannot write %s: not saved yet", done, s->state_file);
    for (files_server &fs : s->servers)
        if (fs.in_use && fs.parked)
            files_unpark(s, &fs);
    files_publish(s);
    files_spawn(s);
    return saved;
}

static int tick_needed(const files_state *s)
{
    // As long as one of these holds, the tick arms itself again. A running child counts even
    // without shares, since files_spawn must still reap it.
    if (s->nshares || s->npub || s->child > 0)
        return 1;
    for (const files_browse &b : s->browse)
        if (b.in_use)
            return 1;
    for (const files_server &fs : s->servers)
        if (fs.in_use)
            return 1;
    return 0;
}

static void tick(qix_loop *loop, void *arg);

void files_tick_arm(files_state *s)
{
    // A null handle means that no timer is pending, so repeated calls do not stack up ticks.
    if (!s->tick)
        s->tick = qix_timer_add(s->owner->loop, TICK_MS, tick, s);
}

static void tick(qix_loop *loop, void *arg)
{
    (void)loop;
    files_state *s = static_cast<files_state *>(arg);
    // The timer has fired and its handle is spent. Unless it is cleared first, files_tick_arm
    // would take it for a pending one and the ticking would end.
    s->tick = nullptr;
    static const char late[] = "{\"code\":1,\"out\":\"the file server did not answer (it runs "
                               "while its user is logged in)\"}\n";
    for (files_browse &b : s->browse)
        if (b.in_use && files_now(s) - b.created > BROWSE_GIVE_UP_MS) {
            // The caller gets status 200 with code 1 in the body. Requests are looked at only once
            // per tick, so with a 2000 ms tick this comes somewhat after the 10000 ms are over.
            // The path belongs to the slot and is freed before the slot is reset.
            qix_ctl_reply(s->owner->ctl, b.req_id, 200, late, sizeof late - 1);
            free(b.path);
            b = files_browse{};
        }
    files_publish(s);
    files_spawn(s);
    if (tick_needed(s))
        files_tick_arm(s);
}

// ---- lease replies ------------------------------------------------------------------------

void files_lease_answer(files_state *s, files_server *fs, uint64_t id)
{
    qix_out o{};
    qix_out_printf(&o, "{\"rev\":%lld,\"shares\":[", (long long)s->revision);
    int first = 1;
    for (int i = 0; i < s->nshares; i++) {
        const files_share *sh = &s->shares[i];
        // A server learns only of its own user's shares and browse requests. Because others are
        // skipped, the commas follow first and not the index.
        if (strcmp(sh->user, fs->user) != 0)
            continue;
        qix_out_printf(&o, "%s{\"name\":", first ? "" : ",");
        qix_out_json_str(&o, sh->name, strlen(sh->name));
        qix_out_write(&o, ",\"dir\":", 7);
        qix_out_json_str(&o, sh->dir, strlen(sh->dir));
        if (sh->port)
            qix_out_printf(&o, ",\"port\":%d", sh->port);
        qix_out_write(&o, "}", 1);
        first = 0;
    }
    qix_out_write(&o, "],\"browse\":[", 12);
    first = 1;
    for (files_browse &b : s->browse) {
        if (!b.in_use || b.delivered || strcmp(b.user, fs->user) != 0)
            continue;
        qix_out_printf(&o, "%s{\"id\":%lld,\"path\":", first ? "" : ",", (long long)b.id);
        qix_out_json_str(&o, b.path, strlen(b.path));
        qix_out_write(&o, "}", 1);
        // Marked so that the next lease reply does not hand out the same request again. The slot
        // stays in use, which is why the tick can still give up on it.
        b.delivered = 1;
        first = 0;
    }
    qix_out_write(&o, "]}\n", 3);
    if (o.failed)
        qix_ctl_reply(s->owner->ctl, id, 500, "{\"error\":\"no memory\"}\n", 22);
    else
        qix_ctl_reply(s->owner->ctl, id, 200, o.data, o.len);
    qix_out_free(&o);
}

void files_unpark(files_state *s, files_server *fs)
{
    if (!fs->parked)
        return;
    fs->parked = 0;
    // With parked cleared, only last_seen keeps the server alive, so its window starts at this
    // reply. A request that had been parked for long would otherwise make its server look dead at
    // once.
    fs->last_seen = files_now(s);
    if (fs->park_timer)
        qix_timer_cancel(s->owner->loop, fs->park_timer);
    fs->park_timer = nullptr;
    files_lease_answer(s, fs, fs->parked_id);
}

// ---- life -----------------------------------------------------------------------------------

static const char *cred_who(void *s, const char *token)
{
    return files_cred_user(static_cast<files_state *>(s), token);
}

files_state *files_main_new(app_ctx *ctx)
{
    // The zeroed memory matters: null timers, paths and child let files_main_free work on a state
    // that is only partly set up, as it does below when the timer cannot be added.
    files_state *s = static_cast<files_state *>(calloc(1, sizeof *s));
    if (!s)
        return nullptr;
    s->owner = ctx;
    s->serial = ++g_serials;
    g_live = s;
    snprintf(s->state_file, sizeof s->state_file, "%s/files.json", ctx->data_dir);
    files_os_user(s->own_user, sizeof s->own_user);
    s->spawn = s->own_user[0] != 0;
    // Lets the first start go ahead at once: even with the loop clock at 0, 0 - (-10000) is 10000,
    // which is not below START_AGAIN_MS.
    s->last_start = -10000;
    ssize_t n = readlink("/proc/self/exe", s->exe, sizeof s->exe - 1);
    // readlink writes no terminator, which is why one byte was held back above. On an error n is
    // negative and the string becomes empty.
    s->exe[n > 0 ? n : 0] = 0;
    if (n <= 0)
        snprintf(s->exe, sizeof s->exe, "qix");
    load(s);
    for (int i = 0; i < s->nshares; i++)
        files_creds_ensure(s, s->shares[i].user);
    qix_ctl_set_cred(ctx->ctl, FILES_LEASE_PATH, cred_who, s);
    s->tick = qix_timer_add(ctx->loop, TICK_FIRST_MS, tick, s);
    if (!s->tick) {
        files_main_free(s);
        return nullptr;
    }
    return s;
}

void files_main_free(files_state *s)
{
    if (!s)
        return;
    qix_loop *loop = s->owner->loop;
    // Engine answers still queued in the loop then find no live state and only free their record.
    // The test leaves a newer state in place.
    if (g_live == s)
        g_live = nullptr;
    qix_ctl_set_cred(s->owner->ctl, nullptr, nullptr, nullptr);
    if (s->tick)
        qix_timer_cancel(loop, s->tick);
    for (files_server &fs : s->servers)
        if (fs.park_timer)
            qix_timer_cancel(loop, fs.park_timer);
    if (s->child > 0) {
        kill(s->child, SIGTERM);
        // Waits until the child has really ended, so it is not left as a zombie; the call takes as
        // long as the server needs to stop.
        waitpid(s->child, nullptr, 0);
    }
    for (int i = 0; i < s->nshares; i++)
        free(s->shares[i].dir);
    for (files_browse &b : s->browse)
        free(b.path);
    for (files_cred &c : s->creds)
        qix_wipe(c.token, sizeof c.token);
    free(s);
}

const char *files_share_state(files_state *s, const files_share *sh, int *port, const char **error)
{
    *port = 0;
    *error = nullptr;
    // No live server gives "waiting". A reported port gives "serving" only when a confirmed entry
    // has that same port: with 8001 reported but not yet confirmed, the state is "starting" and
    // *port stays 0. A stored refusal shows as "error" until a later add is confirmed. *error
    // points into the state, so use it before the state changes.
    files_server *fs = files_server_of(s, sh->user);
    const files_served *sv = nullptr;
    for (int k = 0; fs && k < fs->nserved; k++)
        if (strcmp(fs->served[k].name, sh->name) == 0)
            sv = &fs->served[k];
    if (!fs)
        return "waiting";
    if (sv && sv->port) {
        for (int k = 0; k < s->npub; k++)
            if (strcmp(s->published[k].name, sh->name) == 0 && s->published[k].port == sv->port &&
                s->published[k].confirmed) {
                *port = sv->port;
                return "serving";
            }
        if (sh->refused[0]) {
            *error = sh->refused;
            return "error";
        }
        return "starting";
    }
    if (sv && sv->error[0]) {
        *error = sv->error;
        return "error";
    }
    return "starting";
}

void files_status_member(files_state *s, qix_out *out)
{
    if (!s)
        return;
    // Appends a member of an object that the caller has open. It ends with a comma, so another
    // member must follow; with a null state nothing is written at all.
    qix_out_write(out, "\"files\":{\"self\":", 16);
    qix_out_json_str(out, s->own_user, strlen(s->own_user));
    qix_out_printf(out, ",\"spawn\":%s,\"users\":[", s->spawn ? "true" : "false");
    int first = 1;
    for (files_server &fs : s->servers)
        if (files_alive(s, &fs)) {
            if (!first)
                qix_out_write(out, ",", 1);
            qix_out_json_str(out, fs.user, strlen(fs.user));
            first = 0;
        }
    qix_out_write(out, "],\"shares\":[", 12);
    for (int i = 0; i < s->nshares; i++) {
        const files_share *sh = &s->shares[i];
        int port;
        const char *error;
        const char *state = files_share_state(s, sh, &port, &error);
        qix_out_printf(out, "%s{\"name\":", i ? "," : "");
        qix_out_json_str(out, sh->name, strlen(sh->name));
        qix_out_write(out, ",\"dir\":", 7);
        qix_out_json_str(out, sh->dir, strlen(sh->dir));
        qix_out_write(out, ",\"user\":", 8);
        qix_out_json_str(out, sh->user, strlen(sh->user));
        qix_out_printf(out, ",\"state\":\"%s\",\"port\":%d", state, port);
        if (error) {
            qix_out_write(out, ",\"error\":", 9);
            qix_out_json_str(out, error, strlen(error));
        }
        qix_out_write(out, "}", 1);
    }
    qix_out_write(out, "]},", 3);
}

int files_route(files_state *s, const qix_ctl_request *req, qix_out *out)
{
    // The lease path has to be tested before as_user, because it is the one path that a request
    // with a lease credential may reach here.
    if (strcmp(req->path, FILES_LEASE_PATH) == 0)
        return files_lease_route(s, req, out);
    if (req->as_user)
        return -1; // a lease credential opens nothing else (the listener never lets it by)
    return files_cmd_route(s, req, out);
}
