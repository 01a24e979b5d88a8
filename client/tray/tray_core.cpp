// The tray core's record and texts: finding the console program, running one of its commands,
// the console's address, the state line, the tooltip and the line of one port mapping.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/sys.h"
#include "platform/text.h"
#include "tray.h"

static const char *const SYSTEM_DIRS[] = {"/usr/bin", "/usr/local/bin"};
static const char TAIL_FMT[] = "\n…另有 %d 个";

int64_t tray_ms(void) { return qix_mono_ms(); }

void tray_cut(char *out, size_t size, const char *src, size_t max)
{
    if (!size)
        return;
    if (max > size - 1)
        max = size - 1;
    size_t n = 0;
    while (src[n]) {
        uint32_t cp;
        size_t len = strlen(src + n);
        size_t step = qix_utf8_next(src + n, len < 4 ? len : 4, &cp);
        if (n + step > max)
            break;
        n += step;
    }
    memcpy(out, src, n);
    out[n] = 0;
}

static bool is_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

void tray_find_qix(const char *tray_path, const char *const *dirs, int n, char *out, size_t size)
{
    char dir[1001];
    const char *slash = strrchr(tray_path, '/');
    if (slash)
        snprintf(dir, sizeof dir, "%.*s", (int)(slash - tray_path), tray_path);
    else
        snprintf(dir, sizeof dir, ".");
    char path[1100];
    snprintf(path, sizeof path, "%s/qix", dir);
    if (!is_file(path))
        snprintf(path, sizeof path, "%s/../app/qix", dir);
    for (int i = 0; i < n && !is_file(path); i++)
        snprintf(path, sizeof path, "%s/qix", dirs[i]);
    if (!is_file(path))
        snprintf(path, sizeof path, "qix");
    snprintf(out, size, "%s", path);
}

void tray_init(tray_core *t, const char *tray_path, const char *conf)
{
    memset(t, 0, sizeof *t);
    qix_sys_init();
    if (conf)
        snprintf(t->conf, sizeof t->conf, "%s", conf);
    passwd pw, *res = nullptr;
    char buf[2048];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res)
        tray_cut(t->user, sizeof t->user, pw.pw_name, sizeof t->user - 1);
    tray_find_qix(tray_path, SYSTEM_DIRS, (int)(sizeof SYSTEM_DIRS / sizeof *SYSTEM_DIRS), t->qix,
                  sizeof t->qix);
}

// The console program's words: the program, "-c" CONF when set, then words; the count.
static int qix_words(const tray_core *t, const char **argv, std::initializer_list<const char *> words)
{
    int n = 0;
    argv[n++] = t->qix;
    if (t->conf[0]) {
        argv[n++] = "-c";
        argv[n++] = t->conf;
    }
    for (const char *w : words)
        if (w)
            argv[n++] = w;
    argv[n] = nullptr;
    return n;
}

int tray_qix(const tray_core *t, char *out, size_t size, const char *verb, const char *arg,
             const char *arg2)
{
    const char *argv[8];
    qix_words(t, argv, {verb, arg, arg ? arg2 : nullptr});
    const char *env = getenv("QIX_TEST_TRAY_RUN_MS");
    int deadline = env && atoi(env) > 0 ? atoi(env) : TRAY_RUN_MS;
    int rc = tray_run(argv, out, size, deadline);
    if (size) {
        size_t len = strlen(out);
        while (len > 0 && strchr("\r\n \t", out[len - 1]))
            out[--len] = 0;
    }
    return rc;
}

void tray_describe(const tray_state *st, char *out, size_t size)
{
    switch (st->state) {
    case TRAY_NEVER:
        snprintf(out, size, "qix 还没有运行过");
        break;
    case TRAY_DOWN:
        snprintf(out, size, "qix 未运行");
        break;
    case TRAY_RUNNING:
        snprintf(out, size, st->direct ? "运行中（仅直连，未配置平台）" : "运行中，未连接平台");
        break;
    case TRAY_ONLINE:
        if (st->login[0] || st->account[0])
            snprintf(out, size, "在线（%s）", st->login[0] ? st->login : st->account);
        else
            snprintf(out, size, "在线（未登录）");
        break;
    default:
        snprintf(out, size, "qix …");
    }
}

// Characters (code points) of a UTF-8 text.
static int chars(const char *s)
{
    int n = 0;
    for (; *s; s++)
        n += ((unsigned char)*s & 0xc0) != 0x80;
    return n;
}

void tray_tooltip(const tray_state *st, char *out, size_t size, int limit)
{
    char text[2048], tail[64];
    tray_describe(st, text, sizeof text);
    int total = st->mappings, lines = total < TRAY_MAX_LINES ? total : TRAY_MAX_LINES;
    int shown = 0;
    if (st->state == TRAY_RUNNING || st->state == TRAY_ONLINE) {
        for (; shown < lines; shown++) {
            int now = chars(text), line = 1 + chars(st->lines[shown]);
            int room = 0; // the tail that must still fit after this line
            if (shown + 1 < total) {
                snprintf(tail, sizeof tail, TAIL_FMT, total - shown - 1);
                room = chars(tail);
            }
            if (now + line + room > limit)
                break;
            size_t len = strlen(text);
            snprintf(text + len, sizeof text - len, "\n%s", st->lines[shown]);
        }
        if (total > shown) {
            snprintf(tail, sizeof tail, TAIL_FMT, total - shown);
            if (chars(text) + chars(tail) <= limit) {
                size_t len = strlen(text);
                snprintf(text + len, sizeof text - len, "%s", tail);
            }
        }
    }
    tray_cut(out, size, text, size ? size - 1 : 0);
}

// ---- mapping lines ------------------------------------------------------------------------

// A host as a forward names it: an IPv6 address (any host holding ':') in brackets.
static void host_text(const char *host, char *out, size_t size)
{
    snprintf(out, size, strchr(host, ':') ? "[%s]" : "%s", host);
}

// The forward's spec text: [BIND:]PORT[:HOST:HOSTPORT][/udp] for local, socks and remote, else
// the mapping's own "spec"; the letter goes to *letter.
static void spec_of(const tray_mapping *m, char *letter, char *out, size_t size)
{
    const char *kind = m->kind ? m->kind : "";
    *letter = strcmp(kind, "local") == 0    ? 'L'
              : strcmp(kind, "socks") == 0  ? 'D'
              : strcmp(kind, "remote") == 0 ? 'R'
              : kind[0]                     ? kind[0]
                                            : '?';
    bool builtin = strcmp(kind, "local") == 0 || strcmp(kind, "socks") == 0 ||
                   strcmp(kind, "remote") == 0;
    if (!builtin) {
        snprintf(out, size, "%s", m->spec ? m->spec : "");
        return;
    }
    char h[80];
    int n = 0;
    const char *listen = m->listen_host && m->listen_host[0] ? m->listen_host : "127.0.0.1";
    if (strcmp(listen, "127.0.0.1") != 0) {
        if (strcmp(listen, "0.0.0.0") == 0)
            snprintf(h, sizeof h, "*");
        else
            host_text(listen, h, sizeof h);
        n = snprintf(out, size, "%s:", h);
    }
    if (n >= 0 && (size_t)n < size)
        n += snprintf(out + n, size - (size_t)n, "%lld", (long long)m->port);
    if (m->target_host && m->target_host[0] && n >= 0 && (size_t)n < size) {
        host_text(m->target_host, h, sizeof h);
        n += snprintf(out + n, size - (size_t)n, ":%s:%lld", h, (long long)m->target_port);
    }
    if (m->proto && strcmp(m->proto, "udp") == 0 && n >= 0 && (size_t)n < size)
        snprintf(out + n, size - (size_t)n, "/udp");
}

// Splits spec at the colons outside brackets into at most four parts; their count.
static int split(const char *spec, char parts[4][128])
{
    int n = 0, depth = 0;
    size_t len = 0;
    for (const char *p = spec;; p++) {
        if (*p == 0 || (*p == ':' && depth == 0 && n < 3)) {
            parts[n][len] = 0;
            n++;
            len = 0;
            if (*p == 0)
                return n;
            continue;
        }
        depth += *p == '[' ? 1 : *p == ']' && depth > 0 ? -1 : 0;
        if (len < 127)
            parts[n][len++] = *p;
    }
}

// Copies src into out cut to max bytes on a character boundary.
static const char *cut(char *out, size_t size, const char *src, size_t max)
{
    tray_cut(out, size, src, max);
    return out;
}

void tray_mapping_line(const char *node, const tray_mapping *m, char *out, size_t size)
{
    char letter, spec[200], parts[4][128];
    spec_of(m, &letter, spec, sizeof spec);
    int n = split(spec, parts);
    char a[48], b[48], c[48], d[48], line[512];
    cut(a, sizeof a, node, 40);
    if (letter == 'L' && n >= 3)
        snprintf(line, sizeof line, "%s  %s → %s:%s", a, cut(b, sizeof b, parts[n - 3], 8),
                 cut(c, sizeof c, parts[n - 2], 40), cut(d, sizeof d, parts[n - 1], 8));
    else if (letter == 'R' && n >= 3)
        snprintf(line, sizeof line, "%s  远端 %s → 本机 %s:%s", a,
                 cut(b, sizeof b, parts[n - 3], 8), cut(c, sizeof c, parts[n - 2], 30),
                 cut(d, sizeof d, parts[n - 1], 8));
    else if (letter == 'D')
        snprintf(line, sizeof line, "%s  SOCKS %s", a, cut(b, sizeof b, spec, 40));
    else
        snprintf(line, sizeof line, "%s  -%c %s", a, letter, cut(b, sizeof b, spec, 40));
    const char *status = m->status ? m->status : "";
    if (status[0] && strncmp(status, "up", 2) != 0) {
        size_t len = strlen(line);
        snprintf(line + len, sizeof line - len, "（%s）",
                 strncmp(status, "retry", 5) == 0 ? "重试中" : "未建立");
    }
    tray_cut(out, size, line, 127);
}

int tray_files_server(const tray_core *t, int64_t *last_ms)
{
    int64_t now = tray_ms();
    if (*last_ms && now - *last_ms < TRAY_FILES_AGAIN_MS)
        return 0;
    *last_ms = now;
    const char *state = getenv("XDG_STATE_HOME");
    const char *home = getenv("HOME");
    std::string dir = state && state[0] == '/' ? std::string(state)
                                               : std::string(home ? home : "") + "/.local/state";
    std::string log = dir + "/qix/files.log";
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/qix").c_str(), 0700);
    std::string parent = std::to_string(getpid());
    const char *argv[12];
    qix_words(t, argv, {"files-serve", "--parent", parent.c_str(), "--log", log.c_str()});
    return tray_spawn(argv) == 0 ? 1 : -1;
}
