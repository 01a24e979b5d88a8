// Accepted stream connections of the stand-in servers on the event loop: a loopback listener,
// optional TLS, buffered input and output.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct qix_loop;
struct tb_tls_cert;
struct tb_tls;
struct tb_listener;
struct tb_conn;

// Callbacks of a listener. on_data sees every byte received so far in conn->in and removes
// what it used with tb_conn_consume. on_closed runs when the peer ends the stream or the
// socket fails (not after tb_conn_close); the connection is freed after it returns. Any
// callback may call tb_conn_close.
struct tb_conn_ops {
    void (*on_accept)(tb_conn *c, void *arg);
    void (*on_data)(tb_conn *c, void *arg);
    void (*on_closed)(tb_conn *c, void *arg);
};

struct tb_conn {
    tb_listener *listener;
    int fd;
    tb_tls *tls;
    int tls_ready;
    int tls_wants_write;
    size_t tls_held; // output bytes in a TLS record not yet sent (retried as they are)
    std::vector<uint8_t> in, out;
    int close_after_flush;
    int paused; // not reading: the peer's sends back up (tests of its output bounds)
    struct qix_timer *reap; // a write failed: on_closed comes from the loop, then the free
    int dead;  // closed; freed when the dispatch ends
    int depth;
    void *user;
};

// Listens on 127.0.0.1 with a port the system picks; with cert, every connection runs TLS.
tb_listener *tb_listen(qix_loop *loop, const tb_tls_cert *cert, const tb_conn_ops *ops, void *arg);
// The same on a chosen address and port (port 0: the system picks); null when it cannot bind.
tb_listener *tb_listen_at(qix_loop *loop, const struct sockaddr *at, const tb_tls_cert *cert,
                          const tb_conn_ops *ops, void *arg);
uint16_t tb_listener_port(const tb_listener *l);
int tb_listener_count(const tb_listener *l); // connections alive
// Closes the listener and every connection without callbacks.
void tb_listener_free(tb_listener *l);

// Queues bytes and writes what the socket takes; 0, or -1 once the connection is dead. A write
// error kills the connection; on_closed then runs from the loop, never from inside this call,
// so that callers walking their own lists of connections are not pulled from under.
int tb_conn_write(tb_conn *c, const void *data, size_t len);
void tb_conn_consume(tb_conn *c, size_t n);
// Stops (or resumes) reading from the connection; the socket still writes.
void tb_conn_pause(tb_conn *c, int paused);
// Ends the connection: at once, or once the queued output is written (the write side is then
// shut down before the socket closes). No on_closed.
void tb_conn_close(tb_conn *c, int after_flush);
