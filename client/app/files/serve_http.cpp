// The file server's answers, for the share of the listening socket:
//   1. who asks: only a connection made by a process of this server's user or of root (the
//      peer socket's owner in the kernel's TCP tables; a forward's connection is its daemon's),
//      and only with a Host that is an address literal or localhost, so that a web page whose
//      name was pointed at this machine reads nothing (403);
//   2. a request that a page of another site made through the user's browser is refused (403)
//      unless it is a top-level navigation, and every reply says it is for its own origin only
//      (Cross-Origin-Resource-Policy), so that such a page can neither run a shared script nor
//      learn a shared image;
//   3. GET and HEAD only (405 with Allow); a share that could not be opened gives 503;
//   4. the target read into a path inside the share (serve_path.cpp): 400 or 404;
//   5. a folder named without its final '/' is redirected (301, the query kept) to a location
//      built from the path's segments, so it always begins with a single '/';
//   6. a folder gets its page (serve_list.cpp); a file is streamed, whole or one byte range.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ctl.h"
#include "httpd.h"
#include "platform/log.h"
#include "serve.h"

constexpr size_t RANGE_MAX = 128;       // bytes of the Range header read
constexpr size_t DISPOSITION_MAX = 1100; // bytes of the Content-Disposition line
constexpr size_t HOST_MAX = 300;         // bytes of the Host header read

static serve_share *g_shares;
static void (*g_changed)(void);

void serve_set_shares(serve_share *shares, void (*changed)(void))
{
    g_shares = shares;
    g_changed = changed;
}

struct ctype_row {
    const char *ext, *type;
};

static const ctype_row CTYPES[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"log", "text/plain; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"apk", "application/vnd.android.package-archive"},
    {"dmg", "application/x-apple-diskimage"},
    {"exe", "application/vnd.microsoft.portable-executable"},
    {"msi", "application/x-msi"},
    {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
};

const char *serve_ctype(const char *name)
{
    const char *dot = strrchr(name, '.');
    if (dot)
        for (const ctype_row &r : CTYPES)
            if (strcasecmp(dot + 1, r.ext) == 0)
                return r.type;
    return "application/octet-stream";
}

void serve_html(qix_out *out, const char *s, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        switch (s[i]) {
        case '"': qix_out_write(out, "&quot;", 6); break;
        case '&': qix_out_write(out, "&amp;", 5); break;
        case '\'': qix_out_write(out, "&#39;", 5); break;
        case '<': qix_out_write(out, "&lt;", 4); break;
        case '>': qix_out_write(out, "&gt;", 4); break;
        default: qix_out_write(out, s + i, 1);
        }
    }
}

struct file_stream {
    int fd;
};

static size_t stream_read(void *arg, char *buf, size_t room)
{
    file_stream *f = static_cast<file_stream *>(arg);
    ssize_t n;
    do
        n = read(f->fd, buf, room);
    while (n < 0 && errno == EINTR);
    return n > 0 ? (size_t)n : 0; // a file that shrank ends the connection
}

static void stream_done(void *arg)
{
    file_stream *f = static_cast<file_stream *>(arg);
    close(f->fd);
    free(f);
}

static int disposition_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("!#$&+-.^_`|~", c) != nullptr;
}

static void file_headers(qix_out *h, const char *name, time_t mtime)
{
    char date[64];
    struct tm tm;
    gmtime_r(&mtime, &tm);
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    qix_out_printf(h, "Accept-Ranges: bytes\r\nLast-Modified: %s\r\n", date);
    size_t start = h->len;
    qix_out_printf(h, "Content-Disposition: inline; filename*=UTF-8''");
    static const char HEX[] = "0123456789ABCDEF";
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        if (h->len - start + 3 > DISPOSITION_MAX)
            break;
        if (disposition_char(*p)) {
            qix_out_write(h, p, 1);
        } else {
            char e[3] = {'%', HEX[*p >> 4], HEX[*p & 15]};
            qix_out_write(h, e, 3);
        }
    }
    qix_out_write(h, "\r\n", 2);
}

// Reads a whole decimal number at *p; 0, or -1. One past 2^64 - 1 reads as 2^64 - 1, which
// every range treats alike (beyond any file).
static int number(const char **p, uint64_t *v)
{
    const char *s = *p;
    if (*s < '0' || *s > '9')
        return -1;
    uint64_t n = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        uint64_t d = (uint64_t)(*s - '0');
        n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
    }
    *p = s;
    *v = n;
    return 0;
}

// The range of "bytes=..." on a file of size bytes: 1 with [a, b], 0 when no range applies
// (the whole file), -1 when it cannot be satisfied.
static int range_of(const qix_http_request *req, uint64_t size, uint64_t *a, uint64_t *b)
{
    char text[RANGE_MAX + 1];
    if (!qix_http_header(req, "Range", text, sizeof text))
        return 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    if (strncmp(p, "bytes=", 6) != 0 || strchr(p, ','))
        return 0;
    p += 6;
    if (*p == '-') {
        p++;
        uint64_t n;
        if (number(&p, &n) != 0 || *p || n == 0 || size == 0)
            return -1;
        *a = n >= size ? 0 : size - n;
        *b = size - 1;
        return 1;
    }
    uint64_t first, last = size ? size - 1 : 0;
    if (number(&p, &first) != 0 || *p != '-')
        return -1;
    p++;
    if (*p) {
        if (number(&p, &last) != 0 || *p || last < first)
            return -1;
        if (size && last > size - 1)
            last = size - 1;
    }
    if (first >= size)
        return -1;
    *a = first;
    *b = last;
    return 1;
}

static void send_file(qix_http_conn *c, const qix_http_request *req, const serve_target *t, int fd,
                      const struct stat *st)
{
    uint64_t size = (uint64_t)st->st_size, a = 0, b = 0;
    int r = range_of(req, size, &a, &b);
    if (r < 0) {
        char extra[64];
        snprintf(extra, sizeof extra, "Content-Range: bytes */%" PRIu64 "\r\n", size);
        qix_http_head(c, 416, "text/plain; charset=utf-8", 0, extra);
        close(fd);
        return;
    }
    if (r > 0 && lseek(fd, (off_t)a, SEEK_SET) != (off_t)a) {
        qix_http_error(c, 403, "cannot read");
        close(fd);
        return;
    }
    file_stream *f = static_cast<file_stream *>(malloc(sizeof *f));
    qix_out h{};
    file_headers(&h, t->last, st->st_mtime);
    if (r > 0)
        qix_out_printf(&h, "Content-Range: bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64 "\r\n", a, b,
                       size);
    if (!f || h.failed) {
        free(f);
        qix_out_free(&h);
        close(fd);
        qix_http_error(c, 503, "no memory");
        return;
    }
    f->fd = fd;
    uint64_t len = r > 0 ? b - a + 1 : size;
    qix_http_head(c, r > 0 ? 206 : 200, serve_ctype(t->last), len, h.data);
    qix_out_free(&h);
    qix_http_stream(c, len, stream_read, stream_done, f);
}

// The location of a folder named without its final '/': its segments as they were read, each
// percent-encoded again, then '/' and the query. It begins with one '/' and a segment, never
// with "//", which a browser would take for another site.
static void redirect(qix_http_conn *c, const serve_target *t)
{
    static const char HEX[] = "0123456789ABCDEF";
    qix_out h{};
    qix_out_write(&h, "Location: /", 11);
    for (const unsigned char *p = (const unsigned char *)t->rel; *p; p++) {
        if (*p == '/' || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') ||
            (*p >= '0' && *p <= '9') || strchr("-._~!$&'()*+,;=@", *p)) {
            qix_out_write(&h, p, 1);
        } else {
            char e[3] = {'%', HEX[*p >> 4], HEX[*p & 15]};
            qix_out_write(&h, e, 3);
        }
    }
    qix_out_printf(&h, "/%s\r\n", t->query ? t->query : "");
    if (h.failed)
        qix_http_error(c, 503, "no memory");
    else
        qix_http_head(c, 301, "text/plain; charset=utf-8", 0, h.data);
    qix_out_free(&h);
}

// A Host that names this machine by address: an IPv4 or bracketed IPv6 literal or localhost,
// with or without a port. A DNS name may have been pointed here by a web page.
static int host_literal(const char *host)
{
    char name[HOST_MAX + 1];
    const char *port;
    if (host[0] == '[') {
        const char *close = strchr(host, ']');
        if (!close || (size_t)(close - host - 1) > HOST_MAX)
            return 0;
        snprintf(name, sizeof name, "%.*s", (int)(close - host - 1), host + 1);
        in6_addr a6;
        if (inet_pton(AF_INET6, name, &a6) != 1)
            return 0;
        port = close + 1;
    } else {
        const char *colon = strchr(host, ':');
        size_t n = colon ? (size_t)(colon - host) : strlen(host);
        snprintf(name, sizeof name, "%.*s", (int)n, host);
        in_addr a4;
        if (strcasecmp(name, "localhost") != 0 && inet_pton(AF_INET, name, &a4) != 1)
            return 0;
        port = host + n;
    }
    if (*port == 0)
        return 1;
    if (*port++ != ':' || !*port || strlen(port) > 5)
        return 0;
    for (; *port; port++)
        if (*port < '0' || *port > '9')
            return 0;
    return 1;
}

// 1 when the connection was made by root or by this server's user. A peer that the tables do
// not list is another host's, which only a server listening beyond loopback can have.
static int peer_allowed(int fd)
{
    sockaddr_storage me{}, peer{};
    socklen_t ml = sizeof me, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&me), &ml) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0)
        return 0;
    long uid = qix_tcp_owner(&peer, &me);
    if (uid >= 0)
        return uid == 0 || uid == (long)geteuid();
    if (me.ss_family != AF_INET)
        return 0;
    const sockaddr_in *m = reinterpret_cast<const sockaddr_in *>(&me);
    return (ntohl(m->sin_addr.s_addr) >> 24) != 127;
}

// Whether a browser's request may be served: one that the browser says a page of another site
// made (a page of another port of this address is the same site, not the same origin) only when
// it is the user following a link, a top-level navigation. Without the header (not a browser,
// or one that does not tell) it may.
static int fetch_allowed(const qix_http_request *req)
{
    char site[32], mode[32], dest[32];
    if (!qix_http_header(req, "Sec-Fetch-Site", site, sizeof site) ||
        (strcmp(site, "cross-site") != 0 && strcmp(site, "same-site") != 0))
        return 1;
    return qix_http_header(req, "Sec-Fetch-Mode", mode, sizeof mode) &&
           strcmp(mode, "navigate") == 0 &&
           qix_http_header(req, "Sec-Fetch-Dest", dest, sizeof dest) &&
           strcmp(dest, "document") == 0;
}

void serve_request(void *, qix_http_conn *c, const qix_http_request *req)
{
    serve_share *sh = &g_shares[req->user];
    if (serve_share_recheck(sh) && g_changed)
        g_changed();
    char host[HOST_MAX + 1];
    if (!qix_http_header(req, "Host", host, sizeof host)) {
        qix_http_error(c, 400, "no Host header");
        return;
    }
    if (!host_literal(host) || !peer_allowed(req->fd)) {
        QIX_LOGD("files %s: %s %s: refused (another user, or Host %s)", sh->name, req->method,
                 req->target, host);
        qix_http_error(c, 403, "refused");
        return;
    }
    if (!fetch_allowed(req)) {
        QIX_LOGD("files %s: %s %s: refused (a page of another site)", sh->name, req->method,
                 req->target);
        qix_http_error(c, 403, "refused");
        return;
    }
    if (strcmp(req->method, "GET") != 0 && strcmp(req->method, "HEAD") != 0) {
        static const char body[] = "405 Method Not Allowed\n";
        qix_http_send(c, 405, "text/plain; charset=utf-8", "Allow: GET, HEAD\r\n", body,
                      sizeof body - 1);
        return;
    }
    if (sh->root_fd < 0) {
        qix_http_error(c, 503, "not served");
        return;
    }
    serve_target t;
    int st = serve_target_read(req->target, &t);
    if (st != 0) {
        QIX_LOGD("files %s: %s: a target that no share holds (%d)", sh->name, req->method, st);
        qix_http_error(c, st, "bad target");
        return;
    }
    int fd;
    struct stat s;
    const char *why;
    if (serve_open(sh, t.rel, &fd, &s, &why) != 0) {
        QIX_LOGD("files %s: %s %s: %s", sh->name, req->method, req->target, why);
        qix_http_error(c, 404, why);
        return;
    }
    QIX_LOGD("files %s: %s %s", sh->name, req->method, req->target);
    if (S_ISREG(s.st_mode)) {
        send_file(c, req, &t, fd, &s);
        return;
    }
    if (!t.slash && t.nseg > 0)
        redirect(c, &t);
    else
        serve_list_page(c, sh, &t, fd);
    close(fd);
}
