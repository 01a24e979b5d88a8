// Logging: one facility for the process. A line goes to the calling thread's log context (an
// engine's own level, ring and callback) or, without one, to the process-wide sink: a ring, the
// log file (rotated once to ".1" by size) and standard error.
#pragma once
#include <cstddef>
#include <cstdint>

enum { QIX_LOG_TRACE = 0, QIX_LOG_DEBUG = 1, QIX_LOG_INFO = 2, QIX_LOG_WARN = 3, QIX_LOG_ERROR = 4 };

constexpr size_t QIX_LOG_RING_BYTES = 16384;
constexpr size_t QIX_LOG_MSG_BYTES = 2048;  // a message longer than this is cut
constexpr size_t QIX_LOG_LINE_BYTES = 2300; // a whole line, terminator included

typedef void (*qix_log_fn)(void *arg, int level, const char *line); // line without newline

// An engine's log context; owned and filled by the engine, made current by its loop.
struct qix_log_ctx {
    qix_log_fn fn; // null: lines go to the ring only, then to the process-wide sink
    void *arg;
    int level;
    char *ring; // QIX_LOG_RING_BYTES, or null for none
    size_t ring_pos;
    size_t ring_len;
};

void qix_log_at(int level, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int qix_log_on(int level);
void qix_log_set_level(int level); // ignored outside 0..4
int qix_log_get_level(void);
int qix_log_level_parse(const char *text); // 0..4, or -1
const char *qix_log_level_name(int level); // "?" outside 0..4
qix_log_ctx *qix_log_ctx_swap(qix_log_ctx *ctx); // returns the previous one
qix_log_ctx *qix_log_ctx_current(void);          // this thread's, or null
size_t qix_log_recent(char *buf, size_t size);   // newest whole lines, zero-terminated
int qix_log_open(const char *path, int64_t max_bytes);
int qix_log_open_app(const char *path, int64_t max_bytes);
int qix_log_open_daemon(const char *path);
void qix_log_detach_terminal(void);
void qix_log_reopen(void);

#define QIX_LOGT(...) qix_log_at(QIX_LOG_TRACE, __FILE__, __LINE__, __VA_ARGS__)
#define QIX_LOGD(...) qix_log_at(QIX_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define QIX_LOGI(...) qix_log_at(QIX_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define QIX_LOGW(...) qix_log_at(QIX_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define QIX_LOGE(...) qix_log_at(QIX_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
