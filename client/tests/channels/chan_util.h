// Helpers of the channel tests: log capture and bounded loop pumping.
#pragma once
#include <arpa/inet.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "logcapture.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "testutil.h"
#include "tb_net.h"

namespace chantest {

using qixtest::LogCapture;

// Runs loop passes until done() holds or max passes ran; each pass waits at most wait_ms for
// an event (never for a timer: tests move the fake clock). Returns done().
inline bool pump(qix_loop *loop, const std::function<bool()> &done, int max = 2000, int wait_ms = 5)
{
    for (int i = 0; i < max && !done(); i++)
        qix_loop_once(loop, wait_ms);
    return done();
}

// A loopback port nobody listens on (bound once, then released).
inline uint16_t unused_port() { return qixtest::free_port(); }

// A server that answers anything in plain text and hangs up: a TLS client's handshake fails.
inline tb_listener *plain_text_server(qix_loop *loop)
{
    static const tb_conn_ops ops = {
        [](tb_conn *c, void *) {
            const char reply[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
            tb_conn_write(c, reply, sizeof reply - 1);
            tb_conn_close(c, 1);
        },
        nullptr, nullptr};
    return tb_listen(loop, nullptr, &ops, nullptr);
}

} // namespace chantest
