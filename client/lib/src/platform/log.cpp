// Logging front end: levels, the per-thread context with its ring and callback, line
// formatting, and copying out the newest lines of a ring. Lines of a thread without a context
// (or whose context has no callback) go on to the process-wide sink in log_sink.cpp.
#include "platform/log_internal.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/sys.h"

// Filters each message against one threshold, the context's level if the thread has one, else the
// global one. A context gets a finished line in its ring and callback, while the sink is handed
// the bare message and its level. The ring helpers take the buffer and counters as arguments and
// lock nothing, so the caller must keep other threads off that ring. Both tables are indexed by
// level and must keep the order of the enum.
static const char *const names[] = {"trace", "debug", "info", "warn", "error"};
static const char *const tags[] = {"TRACE", "DEBUG", "INFO ", "WARN ", "ERROR"};

// Borrowed, not owned: a context must stay alive until it is swapped out on this thread.
static thread_local qix_log_ctx *t_ctx;
// Relaxed order is enough, since no other data is published through the level.
static std::atomic<int> g_level{QIX_LOG_INFO};

static int clamp_level(int level)
{
    return level < QIX_LOG_TRACE ? QIX_LOG_TRACE : level > QIX_LOG_ERROR ? QIX_LOG_ERROR : level;
}

static const char *base_name(const char *file)
{
    if (!file)
        return "";
    const char *slash = strrchr(file, '/');
    return slash ? slash + 1 : file;
}

size_t log_build_line(char out[QIX_LOG_LINE_BYTES], int level, const char *file, int line,
                      const char *msg, int64_t unix_ms)
{
    int64_t secs = unix_ms / 1000;
    int ms = (int)(unix_ms % 1000);
    // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives 0 s and -1
    // ms, corrected to -1 s and 999 ms.
    if (ms < 0) {
        ms += 1000;
        secs--;
    }
    time_t t = (time_t)secs;
    struct tm tm;
    char when[32];
    int n = -1;
    // Must precede the lookup in tags, which has five entries.
    level = clamp_level(level);
    if (localtime_r(&t, &tm) && strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm) > 0) {
        if (level <= QIX_LOG_DEBUG)
            n = snprintf(out, QIX_LOG_LINE_BYTES, "%s.%03d %s %s (%s:%d)\n", when, ms, tags[level],
                         msg, base_name(file), line);
        else
            n = snprintf(out, QIX_LOG_LINE_BYTES, "%s.%03d %s %s\n", when, ms, tags[level], msg);
    }
    if (n < 0) {
        // Even a failed line has length 1, because qix_log_at overwrites out[len - 1].
        out[0] = '\n';
        out[1] = 0;
        return 1;
    }
    // snprintf returns the length it wanted, not what it stored. A cut line still ends in a
    // newline, which log_ring_copy needs to find line starts.
    if ((size_t)n >= QIX_LOG_LINE_BYTES) {
        out[QIX_LOG_LINE_BYTES - 2] = '\n';
        out[QIX_LOG_LINE_BYTES - 1] = 0;
        return QIX_LOG_LINE_BYTES - 1;
    }
    return (size_t)n;
}

void log_ring_append(char *ring, size_t *pos, size_t *fill, const char *bytes, size_t len)
{
    *fill = *fill + len > QIX_LOG_RING_BYTES ? QIX_LOG_RING_BYTES : *fill + len;
    if (len > QIX_LOG_RING_BYTES) { // only the tail survives
        bytes += len - QIX_LOG_RING_BYTES;
        len = QIX_LOG_RING_BYTES;
    }
    while (len > 0) {
        // Takes at most two passes: with pos 16380 and len 10, 4 bytes fill the end and 6 go to
        // the start, leaving pos at 6.
        size_t n = QIX_LOG_RING_BYTES - *pos;
        if (n > len)
            n = len;
        memcpy(ring + *pos, bytes, n);
        *pos = (*pos + n) % QIX_LOG_RING_BYTES;
        bytes += n;
        len -= n;
    }
}

size_t log_ring_copy(const char *ring, size_t pos, size_t fill, char *buf, size_t size)
{
    if (size == 0)
        return 0;
    buf[0] = 0;
    if (!ring)
        return 0;
    // Adding the ring size first keeps the unsigned subtraction from wrapping below zero.
    size_t start = (pos + QIX_LOG_RING_BYTES - fill) % QIX_LOG_RING_BYTES; // oldest byte
    size_t avail = fill;
    bool cut = false;
    if (avail > size - 1) {
        // Drops the oldest bytes: with fill 100 and size 41, start moves on by 60 and 40 bytes
        // remain.
        start = (start + avail - (size - 1)) % QIX_LOG_RING_BYTES;
        avail = size - 1;
        cut = true;
    }
    // A cut that lands right after a newline already starts a line; otherwise (and always in a
    // full ring, whose oldest line has been overwritten in part) skip the partial line.
    bool at_line = cut && ring[(start + QIX_LOG_RING_BYTES - 1) % QIX_LOG_RING_BYTES] == '\n';
    if (!at_line && (cut || fill == QIX_LOG_RING_BYTES)) {
        size_t i = 0;
        while (i < avail && ring[(start + i) % QIX_LOG_RING_BYTES] != '\n')
            i++;
        // No newline in the window means no whole line fits; buf already holds an empty string.
        if (i == avail)
            return 0;
        start = (start + i + 1) % QIX_LOG_RING_BYTES;
        avail -= i + 1;
    }
    size_t first = QIX_LOG_RING_BYTES - start;
    if (first > avail)
        first = avail;
    // The second copy has zero length unless the data wraps past the ring's end.
    memcpy(buf, ring + start, first);
    memcpy(buf + first, ring, avail - first);
    buf[avail] = 0;
    return avail;
}

void qix_log_at(int level, const char *file, int line, const char *fmt, ...)
{
    qix_log_ctx *ctx = t_ctx;
    // Tested before the clamp and before any formatting, so a dropped line costs little.
    if (level < (ctx ? ctx->level : g_level.load(std::memory_order_relaxed)))
        return;
    char msg[QIX_LOG_MSG_BYTES];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (n < 0) // the buffer's contents are unspecified then
        msg[0] = 0;
    level = clamp_level(level);
    if (ctx) {
        char out[QIX_LOG_LINE_BYTES];
        size_t len = log_build_line(out, level, file, line, msg, qix_unix_ms());
        if (ctx->ring)
            log_ring_append(ctx->ring, &ctx->ring_pos, &ctx->ring_len, out, len);
        if (ctx->fn) {
            // Done after the ring append, since the ring must keep the newline.
            out[len - 1] = 0; // the application gets the line without its newline
            ctx->fn(ctx->arg, level, out);
            return;
        }
    }
    log_sink_dispatch(level, file, line, msg);
}

int qix_log_on(int level)
{
    qix_log_ctx *ctx = t_ctx;
    return level >= (ctx ? ctx->level : g_level.load(std::memory_order_relaxed));
}

void qix_log_set_level(int level)
{
    if (level < QIX_LOG_TRACE || level > QIX_LOG_ERROR)
        return;
    // With a context current, the global level stays untouched.
    if (t_ctx)
        t_ctx->level = level;
    else
        g_level.store(level, std::memory_order_relaxed);
}

int qix_log_get_level(void)
{
    return t_ctx ? t_ctx->level : g_level.load(std::memory_order_relaxed);
}

int qix_log_level_parse(const char *text)
{
    if (!text)
        return -1;
    for (int i = 0; i < 5; i++)
        if (strcmp(text, names[i]) == 0)
            return i;
    return -1;
}

const char *qix_log_level_name(int level)
{
    return level >= QIX_LOG_TRACE && level <= QIX_LOG_ERROR ? names[level] : "?";
}

qix_log_ctx *qix_log_ctx_current(void) { return t_ctx; }

qix_log_ctx *qix_log_ctx_swap(qix_log_ctx *ctx)
{
    // Pass the returned pointer back in to restore the earlier context; null detaches the thread.
    qix_log_ctx *prev = t_ctx;
    t_ctx = ctx;
    return prev;
}

size_t qix_log_recent(char *buf, size_t size)
{
    qix_log_ctx *ctx = t_ctx;
    // A context without a ring yields an empty string, not the sink's lines.
    if (ctx) // only this thread touches its context's ring
        return log_ring_copy(ctx->ring, ctx->ring_pos, ctx->ring_len, buf, size);
    return log_sink_recent(buf, size);
}
