// Platform services: clocks, random bytes, sockets and their error classes, interfaces and the
// default gateway, paths and private files, per-thread scratch buffers, and the UDP send path
// with its interface-binding (VPN bypass) hook. Linux implementation in sys_*_linux.cpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

// ---- clocks and process -------------------------------------------------------------------
int64_t qix_mono_ms(void);  // monotonic ms (CLOCK_MONOTONIC): timers, intervals, penalties
int64_t qix_boot_ms(void);  // ms since boot including suspend (CLOCK_BOOTTIME): network watch
int64_t qix_unix_ms(void);  // wall-clock Unix ms (CLOCK_REALTIME)
void qix_sleep_ms(uint32_t ms);
// Fills buf from the kernel's generator; returns 0. Aborts the process if it fails: no caller
// has a fallback.
int qix_random(void *buf, size_t len);
int qix_fd_limit(int wanted);       // raises the open-file limit towards wanted; the limit now
int64_t qix_firewall_lead_ms(void); // lead time hole punching allows a host firewall: 0 here
int qix_file_too_open(const char *path); // 1 when group or others may access the file
int qix_env_set(const char *name);                   // 1 when the variable is set and not empty
int qix_env_has(const char *name, const char *text); // 1 when it is set and contains text
int qix_net_admin(void); // 1 when this process may make network devices (CAP_NET_ADMIN)

// Test seam: when installed, the three clocks read these functions instead of the system.
// Process-wide; null restores the system clocks. Any slot left null keeps the system clock.
struct qix_clock_src {
    int64_t (*mono_ms)(void *arg);
    int64_t (*boot_ms)(void *arg);
    int64_t (*unix_ms)(void *arg);
    void *arg;
};
void qix_clock_set(const qix_clock_src *src);

// ---- sockets ------------------------------------------------------------------------------
int qix_sys_init(void); // 0 (nothing to start on Linux; ignores SIGPIPE once)
// Socket with SOCK_CLOEXEC, and SOCK_NONBLOCK unless blocking; -1 on failure.
int qix_socket(int family, int type, int protocol, int blocking);
// Datagram socket as qix_socket; then, when the bypass switch is on, the bypass hook binds it
// to the uplink. A hook failure leaves it on the default route (logged once until a success).
int qix_udp_socket(int family, int blocking);
int qix_accept(int listen_fd); // accepted socket, close-on-exec and non-blocking, or -1
int qix_set_nonblock(int fd);  // 0, or -1
void qix_sock_close(int fd);   // close when fd >= 0 (after the close hook, when one is set)
// The socket's close sends a reset (linger 0) and drops what it still queues, rather than the
// orderly end that the kernel would go on delivering after it.
void qix_sock_set_reset(int fd);
// The close hook runs in qix_sock_close before the descriptor is closed, on the closing thread:
// the call layer waits there until its sending thread holds nothing for the socket. Set once.
void qix_sock_set_close_hook(void (*hook)(int fd));
// Sends one datagram to dest (sockaddr_in or sockaddr_in6); 0, or -1 with errno kept. Failures
// other than "would block" are logged at most once a minute per thread and error code. With the
// bypass switch on, a send to loopback from a device-bound socket lifts the binding for the send.
int qix_udp_send(int fd, const void *data, size_t len, const struct sockaddr *dest);
// Test seam: where UDP datagrams leave. While a table is set (process-wide), the datagrams of
// qix_udp_send go to send and the calls' batches (call_out_flush) to send_batch instead of the
// sockets; the socket is not asked about anything (no device binding is lifted or looked at).
// Both slots must be set. send acts as sendto: the bytes taken, or -1 with errno set (failures
// are then reported as a socket's are). send_batch acts as sendmmsg with MSG_NOSIGNAL: the
// messages taken, or -1 with errno set; a message with a UDP_SEGMENT control message holds a
// run of datagrams of that size (the last may be shorter). The table must stay valid until it
// is replaced; null restores the sockets.
struct qix_udp_out {
    ssize_t (*send)(int fd, const void *data, size_t len, const struct sockaddr *dest, void *arg);
    int (*send_batch)(int fd, struct mmsghdr *msgs, unsigned count, void *arg);
    void *arg;
};
void qix_udp_set_out(const qix_udp_out *out);
const qix_udp_out *qix_udp_out_get(void); // the table set, or null while the sockets are used
// The bypass switch (process-wide, on at start) and hook: set at start-up, before sockets are
// made. The hook gets the native family (AF_INET, AF_INET6) and returns >= 0, or < 0 when it
// could not bind the socket.
void qix_udp_hook_on(int on);
int qix_udp_hook_is_on(void);
typedef int (*qix_bypass_fn)(int fd, int family, void *arg);
void qix_udp_hook_set(qix_bypass_fn fn, void *arg); // null restores the default hook
int qix_net_bypass(int fd, int family);              // 0 when fd < 0 or off; else the hook's result
int qix_net_bypass_active(void); // 0 off; 1 with a hook installed; else the default's verdict

// Error classes, from errno (or from the given code).
int qix_sock_errno(void);
int qix_sock_again(void);      // EAGAIN/EWOULDBLOCK, EINTR
int qix_sock_inprogress(void); // EINPROGRESS, EAGAIN/EWOULDBLOCK
int qix_sock_in_use(void);     // EADDRINUSE, EACCES
int qix_sock_broken(void);     // EBADF, ENOTSOCK, ENETDOWN, ENOTCONN, ESHUTDOWN
int qix_sock_broken_code(int code);
const char *qix_sock_strerror_code(int code); // per-thread 160-byte buffer
const char *qix_sock_strerror(void);

// ---- interfaces and routes ----------------------------------------------------------------
struct qix_if_addr {
    uint32_t family;   // AF_INET or AF_INET6
    uint8_t addr[16];  // network order; IPv4 in the first 4 bytes
    uint32_t prefix;   // on-link prefix length
    uint32_t loopback; // 1 on a loopback interface
};
// IPv4 and IPv6 unicast addresses of the interfaces that are up and running, in the system's
// order; entries written (0 on failure or when max <= 0).
int qix_if_list(qix_if_addr *out, int max);
// 0 and the next hop (network order) of the route towards the internet; -1 when there is no
// route or it has no gateway.
int qix_default_gw4(uint32_t *out);
// The interface index of the best route towards addr (IPv4, network order): 0, or -1 when the
// look-up fails or the route names no interface.
int qix_route4_oif(uint32_t addr, uint32_t *ifindex);
// Adds (add 1) or deletes a route of the main table to net/prefix (network order) through the
// interface, marked with the routing protocol proto. 0 (adding a route that exists and deleting
// one that does not count as done), or a negative errno.
int qix_route4_set(int add, uint32_t ifindex, uint32_t net, int prefix, uint8_t proto);
// Deletes every IPv4 route of the main table through the interface marked with proto: the count
// deleted, or a negative errno.
int qix_route4_flush(uint32_t ifindex, uint8_t proto);
// Gives the interface the IPv4 address addr/prefix (network order). 0 (also when it has it), or a
// negative errno.
int qix_addr4_add(uint32_t ifindex, uint32_t addr, int prefix);

// ---- files and paths ----------------------------------------------------------------------
int qix_mkdir(const char *path);   // 0 if made or already there, else -1
// Every missing parent too, each made private (0700): the data directories hold secrets.
// -1 for "" or > 1023 characters.
int qix_mkdir_p(const char *path);
int qix_path_is_abs(const char *path); // 1 when it starts with '/'
// Absolute form against the working directory, "." and ".." resolved lexically (the path need
// not exist); 0, or -1 for an empty path or when it needs more than out_size bytes.
int qix_abspath(const char *path, char *out, size_t out_size);
int qix_file_private(const char *path);                        // mode 0600; 0, or -1

// ---- per-thread scratch buffers -----------------------------------------------------------
// A buffer goes back with qix_scratch_done on the thread that took it.
void *qix_scratch(size_t size); // a cached buffer of at least size bytes, or a heap one; null
void qix_scratch_done(void *buf); // null is ignored
void qix_scratch_trim(void); // frees the cached buffers not in use (also done at thread exit)
