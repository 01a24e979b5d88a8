// Opening the web console in the user's browser without its credential on any command line:
// every local user may read the words of every process (ps), so xdg-open and the browser get
// only the name of a private redirect file, and the address inside carries a one-time code
// that the page trades for its own session credential. The file is removed once the page has
// taken the code, or once the code has expired.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

int qix_web_code(const char *address, const char *cred, char *out, size_t size, qix_out *err)
{
    if (size)
        out[0] = 0;
    qix_out reply{};
    int st = qix_ctl_http(address, cred, "POST", "/v1/web-code", "", &reply, CODE_HTTP_MS);
    int rc = st;
    if (st == 200) {
        qix_json_tok toks[8];
        qix_json_doc doc;
        rc = reply.data && qix_json_parse(&doc, reply.data, reply.len, toks, 8) == 0 &&
                     toks[0].type == QIX_JSON_OBJ &&
                     qix_json_get_str(&doc, 0, "code", out, size) > 0
                 ? 0
                 : -2;
        if (rc != 0)
            qix_out_printf(err, "bad reply from the control address\n");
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

// A private folder for the redirect file: $XDG_RUNTIME_DIR when it is a folder of this user
// that no one else may write, else a new folder (0700) made in the temporary folder, which
// *made tells.
int private_dir(char *out, size_t size, bool *made)
{
    *made = false;
    const char *rt = getenv("XDG_RUNTIME_DIR");
    struct stat st;
    if (rt && rt[0] == '/' && lstat(rt, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == geteuid() && (st.st_mode & 022) == 0) {
        snprintf(out, size, "%s", rt);
        return 0;
    }
    const char *tmp = getenv("TMPDIR");
    snprintf(out, size, "%s/qix-web-XXXXXX", tmp && tmp[0] == '/' ? tmp : "/tmp");
    if (!mkdtemp(out))
        return -1;
    *made = true;
    return 0;
}

// Whether the daemon still holds the code untraded: 1, 0, or -1 when it cannot tell.
int pending(const char *address, const char *cred, const char *code)
{
    char path[96];
    snprintf(path, sizeof path, "/v1/web-code?code=%s", code);
    qix_out reply{};
    int st = qix_ctl_http(address, cred, "GET", path, nullptr, &reply, CODE_HTTP_MS);
    int rc = -1;
    if (st == 200 && reply.data)
        rc = strstr(reply.data, "\"pending\":true") ? 1
             : strstr(reply.data, "\"pending\":false") ? 0
                                                       : -1;
    qix_out_free(&reply);
    return rc;
}

} // namespace

int qix_web_open(const char *address, const char *cred, const char *code, const char *page,
                 qix_out *err)
{
    char dir[1100], file[1200];
    bool made;
    if (private_dir(dir, sizeof dir, &made) != 0) {
        qix_out_printf(err, "cannot make a private folder for the console's address: %s\n",
                       strerror(errno));
        return -1;
    }
    snprintf(file, sizeof file, "%s/qix-web-XXXXXX.html", dir);
    int fd = mkstemps(file, 5); // 0600, a new file
    if (fd < 0) {
        qix_out_printf(err, "cannot write the console's address in %s: %s\n", dir, strerror(errno));
        if (made)
            rmdir(dir);
        return -1;
    }
    char url[400];
    snprintf(url, sizeof url, "http://%s/#code=%s%s%s", address, code, page ? "&to=" : "",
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
            // The page takes the code within the code's life, or it is no use any more.
            int64_t deadline = qix_mono_ms() + QIX_WEB_CODE_MS;
            int p;
            while ((p = pending(address, cred, code)) == 1 && qix_mono_ms() < deadline)
                qix_sleep_ms(PENDING_POLL_MS);
            if (p == 0)
                rc = 0;
            else if (p < 0)
                qix_out_printf(err, "qix stopped answering before the page took its code\n");
            else
                qix_out_printf(err, "the browser did not open the console within a minute\n");
        }
    }
    unlink(file);
    if (made)
        rmdir(dir);
    return rc;
}
