// Shared between the logging front end (log.cpp) and the process-wide sink (log_sink.cpp).
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/log.h"

// One line as it is written: "date time.ms TAG message\n", with " (file:line)" before the
// newline at trace and debug. Returns its length (at most QIX_LOG_LINE_BYTES - 1); a line that
// cannot be formatted is just "\n".
size_t log_build_line(char out[QIX_LOG_LINE_BYTES], int level, const char *file, int line,
                      const char *msg, int64_t unix_ms);

// Appends bytes to a QIX_LOG_RING_BYTES ring, wrapping; the fill length is capped at the ring.
void log_ring_append(char *ring, size_t *pos, size_t *fill, const char *bytes, size_t len);
// Copies the newest whole lines of a ring into buf, zero-terminated; returns their count.
size_t log_ring_copy(const char *ring, size_t pos, size_t fill, char *buf, size_t size);

// The process-wide path: ring, log file and standard error, under the logging lock.
void log_sink_dispatch(int level, const char *file, int line, const char *msg);
size_t log_sink_recent(char *buf, size_t size);
// Writes a line to standard error without its date ("YYYY-MM-DD ").
void log_echo(const char *line, size_t len);
