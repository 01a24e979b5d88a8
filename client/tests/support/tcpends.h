// Loopback TCP endpoints for tunnel tests, all driven by one event loop: a stream end that
// sends a seeded byte pattern and checks the pattern it receives, an echo end, and a listener
// that turns each accepted connection into one of them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct qix_loop;

namespace qixtest {

// Byte off.. of the pattern of seed (position-dependent, so a hole or a repeat shows).
void pattern_fill(uint32_t seed, uint64_t off, uint8_t *buf, size_t n);

// A non-blocking listener on 127.0.0.1 with an ephemeral port; -1 on failure.
int tcp_listen_loopback(uint16_t *port, int backlog = 64);
// A connected non-blocking socket to 127.0.0.1:port; rcvbuf > 0 sets a small receive buffer
// before connecting. -1 on failure.
int tcp_connect_loopback(uint16_t port, int rcvbuf = 0);

struct StreamEnd {
    // Pattern mode: sends send_total bytes of seed_out, then shuts its sending side when
    // shut_after_send; checks what arrives against seed_in. Echo mode: sends back what arrives
    // and shuts its sending side after the peer's end of stream, once all went back.
    StreamEnd(qix_loop *loop, int fd, bool echo, uint32_t seed_out = 0, uint64_t send_total = 0,
              uint32_t seed_in = 0, bool shut_after_send = true);
    ~StreamEnd(); // unregisters and closes
    StreamEnd(const StreamEnd &) = delete;
    StreamEnd &operator=(const StreamEnd &) = delete;

    void set_reading(bool on); // a stalled reader leaves its receive buffer full
    bool done_sending() const { return sent == send_total && (!shut_after_send || shut); }

    qix_loop *loop;
    int fd;
    bool echo;
    uint32_t seed_out, seed_in;
    uint64_t send_total, sent = 0, received = 0;
    bool shut_after_send;
    bool reading = true;
    bool eof = false;      // the peer's end of stream arrived
    bool failed = false;   // a read or write error (a reset)
    bool mismatch = false; // a byte differed from the pattern
    bool shut = false;
    std::vector<uint8_t> pending; // echo bytes; [pend_off, size) not written yet
    size_t pend_off = 0;

  private:
    static void on_io(qix_loop *loop, int fd, int events, void *arg);
    void io(int events);
    void watch();
    uint32_t mask_ = 0;
};

// Accepts connections and makes a StreamEnd for each with make().
struct TcpServer {
    TcpServer(qix_loop *loop, std::function<std::unique_ptr<StreamEnd>(int fd)> make);
    ~TcpServer();
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;

    qix_loop *loop;
    int fd = -1;
    uint16_t port = 0;
    std::function<std::unique_ptr<StreamEnd>(int fd)> make;
    std::vector<std::unique_ptr<StreamEnd>> conns;

  private:
    static void on_accept(qix_loop *loop, int fd, int events, void *arg);
};

} // namespace qixtest
