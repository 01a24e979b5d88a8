// Asynchronous name look-ups: blocking getaddrinfo calls run on up to four worker threads and
// each result is handed back, as posted work, to the loop that asked. No loop thread ever
// blocks on name resolution.
#pragma once
#include <cstdint>
#include <netdb.h>
#include <sys/socket.h>

struct qix_loop;
struct qix_resolve_job;

constexpr int QIX_RESOLVE_MAX_ADDRS = 8;
constexpr int QIX_RESOLVE_HOST_MAX = 255;   // bytes, terminator excluded
constexpr int QIX_RESOLVE_MAX_ACTIVE = 64;  // queued or being resolved
constexpr int QIX_RESOLVE_WORKERS = 4;
constexpr int QIX_RESOLVE_NOT_FOUND = EAI_NONAME; // the name gave no usable address

// Runs once on the loop's thread unless the job was cancelled or the loop freed first. error is
// 0 with count >= 1, or the look-up's own code (EAI_*) or QIX_RESOLVE_NOT_FOUND with count 0.
// The job is freed right after the callback returns.
typedef void (*qix_resolve_cb)(qix_resolve_job *job, int error, const sockaddr_storage *addrs,
                               const int32_t *lens, int count, void *arg);

// Starts a look-up of host and port with the socket type hint (SOCK_STREAM or SOCK_DGRAM).
// Returns the job, a handle for qix_resolve_cancel, or null: host over 255 bytes, no memory, 64
// jobs active, the loop refused the on-free hook, or no worker exists and none can start.
qix_resolve_job *qix_resolve_start(qix_loop *loop, const char *host, uint16_t port, int hint,
                                   qix_resolve_cb cb, void *arg);
// From the loop's thread, any time before the callback: the callback never runs and the
// resolver frees the job. Null is ignored.
void qix_resolve_cancel(qix_resolve_job *job);
int qix_resolve_active(void); // jobs queued or being resolved

// Test seam: the look-up function the workers call (getaddrinfo's shape) and its release.
// Null restores getaddrinfo. Set it while no look-up is running.
struct qix_resolve_fn {
    int (*lookup)(const char *host, const char *service, const addrinfo *hints, addrinfo **res,
                  void *arg);
    void (*release)(addrinfo *res, void *arg);
    void *arg;
};
void qix_resolve_set_fn(const qix_resolve_fn *fn);
