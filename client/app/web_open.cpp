// Opening the web console in the user's browser without its credential on any command line:
// every local user may read the words of every process (ps), so xdg-open and the browser get
// only the name of a private redirect file, and the address inside carries a one-time code
// that the page trades for its own session credential. The file is removed once the page has
// taken the code, or once the code has expired; one that a killed opening left is removed by
// the next opening once its code is over.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app.h"
#include "crypto/crypto.h"
#include "ctl.h"
#include "platform/json.h"
#include "platform/sys.h"

constexpr int CODE_HTTP_MS = 3000;
constexpr int PENDING_POLL_MS = 200;
constexpr int64_t CODE_SLACK_MS = 2000; // the daemon's clock and ours, a reply under way
static const char FILE_PREFIX[] = "qix-web-";

int qix_web_code(const char *address, const char *cred, qix_web_ticket *out, qix_out *err)
{
    memset(out, 0, sizeof *out);
    qix_out reply{};
    int st = qix_ctl_http(address, cred, "POST", "/v1/web-code", "", &reply, CODE_HTTP_MS);
    int rc = st;
    if (st == 200) {
        qix_json_tok toks[16];
        qix_json_doc doc;
        rc = reply.data && qix_json_parse(&doc, reply.data, reply.len, toks, 16) == 0 &&
                     toks[0].type == QIX_JSON_OBJ &&
                     qix_json_get_str(&doc, 0, "code", out->code, sizeof out->code) > 0 &&
                     qix_json_get_str(&doc, 0, "console", out->console, sizeof out->console) > 0 &&
                     strncmp(out->console, "http://127.", 11) == 0 &&
                     qix_json_get_int(&doc, 0, "ttl_ms", 1, QIX_WEB_CODE_MS, &out->ttl_ms) == 0
                 ? 0
                 : -2;
        if (rc != 0) {
            qix_wipe(out, sizeof *out);
            qix_out_printf(err, "bad reply from the control address\n");
        }
    } else if (st == -2 || st > 0) {
        qix_out_printf(err, "%s%s", st == 401 ? "the token was refused: " : "",
                       reply.data && reply.len ? reply.data : "no reply\n");
    }
    if (reply.data)
        qix_wipe(reply.data, reply.len);
    qix_out_free(&reply);
    return rc;
}

namespace {

bool runtime_dir_ok(const char *rt)
{
    struct stat st;
    return rt && rt[0] == '/' && lstat(rt, &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & 022) == 0;
}

const char *tmp_dir(void)
{
    const char *tmp = getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

// Whether name in dir is an entry of ours, of the kind asked, untouched for longer than age_ms.
bool ours_and_old(int dir, const char *name, bool folder, int64_t age_ms)
{
    struct stat st;
    if (strncmp(name, FILE_PREFIX, sizeof FILE_PREFIX - 1) != 0 ||
        fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid() ||
        (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
        return false;
    int64_t age = qix_unix_ms() - ((int64_t)st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
    return age > age_ms;
}

// Removes the redirect files of folder that are older than age_ms (their code is over: an
// opening that was killed left them); with folders, also the private folders of the temporary
// folder that only held such files.
void sweep(const char *folder, int64_t age_ms, bool folders)
{
    DIR *d = opendir(folder);
    if (!d)
        return;
    int fd = dirfd(d);
    while (dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        if (!folders && n > 5 && strcmp(e->d_name + n - 5, ".html") == 0 &&
            ours_and_old(fd, e->d_name, false, age_ms))
            unlinkat(fd, e->d_name, 0);
        if (folders && ours_and_old(fd, e->d_name, true, age_ms)) {
            char sub[1200];
            snprintf(sub, sizeof sub, "%s/%s", folder, e->d_name);
            sweep(sub, age_ms, false);
            unlinkat(fd, e->d_name, AT_REMOVEDIR); // only when nothing else is left
        }
    }
    closedir(d);
}

// A private folder for the redirect file: $XDG_RUNTIME_DIR when it is a folder of this user
// that no one else may write, else a new folder (0700) made in the temporary folder, which
// *made tells.
int private_dir(char *out, size_t size, bool *made)
{
    *made = false;
    const char *rt = getenv("XDG_RUNTIME_DIR");
    if (runtime_dir_ok(rt)) {
        snprintf(out, size, "%s", rt);
        return 0;
    }
    snprintf(out, size, "%s/%sXXXXXX", tmp_dir(), FILE_PREFIX);
    if (!mkdtemp(out))
        return -1;
    *made = true;
    return 0;
}

// What became of the code: CTL_CODE_WAITING, CTL_CODE_TAKEN, CTL_CODE_GONE, or -2 when the
// daemon cannot tell.
int code_state(const char *address, const char *cred, const char *code)
{
    char path[96];
    snprintf(path, sizeof path, "/v1/web-code?code=%s", code);
    qix_out reply{};
    int st = qix_ctl_http(address, cred, "GET", path, nullptr, &reply, CODE_HTTP_MS);
    int rc = -2;
    qix_json_tok toks[8];
    qix_json_doc doc;
    int pending = 0, taken = 0;
    if (st == 200 && reply.data && qix_json_parse(&doc, reply.data, reply.len, toks, 8) == 0 &&
        toks[0].type == QIX_JSON_OBJ &&
        qix_json_bool(&doc, qix_json_get(&doc, 0, "pending"), &pending) == 0 &&
        qix_json_bool(&doc, qix_json_get(&doc, 0, "taken"), &taken) == 0)
        rc = pending ? CTL_CODE_WAITING : taken ? CTL_CODE_TAKEN : CTL_CODE_GONE;
    qix_out_free(&reply);
    return rc;
}

} // namespace

int qix_web_open(const qix_web_ticket *t, const char *address, const char *cred, const char *page,
                 qix_out *err)
{
    // What an opening that was killed left behind: files whose code is over by now.
    const char *rt = getenv("XDG_RUNTIME_DIR");
    if (runtime_dir_ok(rt))
        sweep(rt, t->ttl_ms + CODE_SLACK_MS, false);
    sweep(tmp_dir(), t->ttl_ms + CODE_SLACK_MS, true);
    char dir[1100], file[1200];
    bool made;
    if (private_dir(dir, sizeof dir, &made) != 0) {
        qix_out_printf(err, "cannot make a private folder for the console's address: %s\n",
                       strerror(errno));
        return -1;
    }
    snprintf(file, sizeof file, "%s/%sXXXXXX.html", dir, FILE_PREFIX);
    int fd = mkstemps(file, 5); // 0600, a new file
    if (fd < 0) {
        qix_out_printf(err, "cannot write the console's address in %s: %s\n", dir, strerror(errno));
        if (made)
            rmdir(dir);
        return -1;
    }
    char url[400];
    snprintf(url, sizeof url, "%s#code=%s%s%s", t->console, t->code, page ? "&to=" : "",
             page ? page : "");
    qix_out html{};
    qix_out_printf(&html,
                   "<!doctype html><meta charset=utf-8><meta name=referrer content=no-referrer>"
                   "<meta http-equiv=refresh content=\"0;url=%s\"><title>qix</title>"
                   "<p><a href=\"%s\">the qix console</a></p>\n",
                   url, url);
    qix_wipe(url, sizeof url);
    bool written = !html.failed && write(fd, html.data, html.len) == (ssize_t)html.len &&
                   fsync(fd) == 0;
    if (html.data)
        qix_wipe(html.data, html.len);
    qix_out_free(&html);
    close(fd);
    int rc = -1;
    if (!written) {
        qix_out_printf(err, "cannot write the console's address in %s\n", dir);
    } else {
        int opener = app_open_browser(file);
        if (opener != 0) {
            qix_out_printf(err, "no browser opened the console (xdg-open %s)\n",
                           opener < 0 ? "could not be run" : "failed");
        } else {
            // The page takes the code within the code's life, or it is no use any more; the
            // daemon tells which, and a little after the life we stop asking.
            int64_t deadline = qix_mono_ms() + t->ttl_ms + CODE_SLACK_MS;
            int state;
            while ((state = code_state(address, cred, t->code)) == CTL_CODE_WAITING &&
                   qix_mono_ms() < deadline)
                qix_sleep_ms(PENDING_POLL_MS);
            if (state == CTL_CODE_TAKEN)
                rc = 0;
            else if (state == -2)
                qix_out_printf(err, "qix stopped answering before the page took its address\n");
            else
                qix_out_printf(err, "the browser did not open the console within %lld s, and "
                                    "its address is no use now\n",
                               (long long)((t->ttl_ms + 999) / 1000));
        }
    }
    unlink(file);
    if (made)
        rmdir(dir);
    return rc;
}
