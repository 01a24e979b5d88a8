// The process-wide log sink for threads without a context: a ring of recent lines, the log
// file (rotated once to "<path>.1" past its size limit) and standard error. Every sink runs
// under g_lock; the level test and message formatting happen before, outside it.
#include "platform/log_internal.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "platform/sys.h"

namespace {

constexpr int64_t DEFAULT_LOG_MAX_BYTES = 10 * 1024 * 1024;
constexpr size_t LOG_PATH_BYTES = 1024;
constexpr size_t ECHO_SKIP_CHARS = 11; // "YYYY-MM-DD ": standard error shows the time of day

struct log_event {
    int level;
    const char *file;
    int line;
    const char *msg;
    int64_t unix_ms;
};

struct sink {
    void (*fn)(const log_event *ev, void *user);
    void *user;
    int min_level;
};

std::mutex g_lock; // guards everything below
int64_t g_log_max = DEFAULT_LOG_MAX_BYTES;
char g_log_path[LOG_PATH_BYTES]; // empty: no file path
FILE *g_logf;
int g_echo; // also echo to standard error while a file is open
int g_detached; // the terminal is gone: nothing more to standard error
char g_ring[QIX_LOG_RING_BYTES];
size_t g_ring_pos, g_ring_len;

// A log tells who connected from where and when: a new log file is private (0600). A symbolic
// link is not followed (another user's link would have a root daemon write where it points).
FILE *open_append(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "a");
    if (!f)
        close(fd);
    return f;
}

void replace_file(FILE *f)
{
    if (g_logf)
        fclose(g_logf);
    g_logf = f;
}

} // namespace

// Writes a line to standard error without its date. A line too short to carry one (a line
// that could not be formatted is just "\n") is written whole.
void log_echo(const char *line, size_t len)
{
    if (len > ECHO_SKIP_CHARS)
        fwrite(line + ECHO_SKIP_CHARS, 1, len - ECHO_SKIP_CHARS, stderr);
    else
        fwrite(line, 1, len, stderr);
    fflush(stderr);
}

namespace {

// Must hold g_lock. Past the limit the file moves to "<path>.1" (replacing an older one) and a
// new one is started; if that cannot be opened, file logging stops until the next open.
void rotate_if_full()
{
    long size = ftell(g_logf);
    if (size < 0 || size <= g_log_max)
        return;
    fclose(g_logf);
    char old[LOG_PATH_BYTES + 2];
    snprintf(old, sizeof old, "%s.1", g_log_path);
    remove(old);
    rename(g_log_path, old);
    g_logf = open_append(g_log_path);
}

void write_line(const log_event *ev, void *)
{
    char line[QIX_LOG_LINE_BYTES];
    size_t len = log_build_line(line, ev->level, ev->file, ev->line, ev->msg, ev->unix_ms);
    log_ring_append(g_ring, &g_ring_pos, &g_ring_len, line, len);
    if (!g_logf) {
        if (!g_detached)
            log_echo(line, len);
        return;
    }
    fwrite(line, 1, len, g_logf);
    fflush(g_logf);
    if (g_echo)
        log_echo(line, len);
    rotate_if_full();
}

const sink g_sinks[] = {{write_line, nullptr, QIX_LOG_TRACE}};

// Must hold g_lock. Opens path for appending; on success it becomes the log file and path.
int open_locked(const char *path)
{
    FILE *f = open_append(path);
    if (!f)
        return -1;
    replace_file(f);
    if (path != g_log_path)
        snprintf(g_log_path, sizeof g_log_path, "%s", path);
    return 0;
}

} // namespace

void log_sink_dispatch(int level, const char *file, int line, const char *msg)
{
    std::lock_guard<std::mutex> lk(g_lock);
    log_event ev = {level, file, line, msg, qix_unix_ms()};
    for (const sink &s : g_sinks)
        if (s.min_level <= level)
            s.fn(&ev, s.user);
}

size_t log_sink_recent(char *buf, size_t size)
{
    std::lock_guard<std::mutex> lk(g_lock);
    return log_ring_copy(g_ring, g_ring_pos, g_ring_len, buf, size);
}

int qix_log_open(const char *path, int64_t max_bytes)
{
    char abs[LOG_PATH_BYTES];
    if (!path || qix_abspath(path, abs, sizeof abs) != 0)
        return -1;
    std::lock_guard<std::mutex> lk(g_lock);
    if (open_locked(abs) != 0)
        return -1;
    if (max_bytes > 0)
        g_log_max = max_bytes;
    return 0;
}

int qix_log_open_app(const char *path, int64_t max_bytes) { return qix_log_open(path, max_bytes); }

int qix_log_open_daemon(const char *path)
{
    if (!path || strlen(path) >= LOG_PATH_BYTES)
        return -1;
    std::lock_guard<std::mutex> lk(g_lock);
    int rc = open_locked(path);
    g_echo = rc == 0;
    return rc;
}

// The detached daemon left its terminal: from now on no line goes to standard error.
void qix_log_detach_terminal(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    g_echo = 0;
    g_detached = 1;
}

void qix_log_reopen(void)
{
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_log_path[0])
        open_locked(g_log_path);
}
