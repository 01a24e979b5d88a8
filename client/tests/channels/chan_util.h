// Helpers of the channel tests: log capture and bounded loop pumping.
#pragma once
#include <arpa/inet.h>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/log.h"
#include "platform/loop.h"
#include "tb_net.h"

namespace chantest {

// Captures the log lines of the calling thread while alive.
class LogCapture {
  public:
    LogCapture()
    {
        ctx_.fn = on_line;
        ctx_.arg = this;
        ctx_.level = QIX_LOG_DEBUG;
        prev_ = qix_log_ctx_swap(&ctx_);
    }
    ~LogCapture() { qix_log_ctx_swap(prev_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    int count(const std::string &needle) const
    {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (const std::string &l : lines_)
            n += l.find(needle) != std::string::npos;
        return n;
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return lines_;
    }

  private:
    static void on_line(void *arg, int, const char *line)
    {
        LogCapture *self = static_cast<LogCapture *>(arg);
        std::lock_guard<std::mutex> g(self->lock_);
        self->lines_.emplace_back(line);
    }
    qix_log_ctx ctx_{};
    qix_log_ctx *prev_;
    mutable std::mutex lock_;
    std::vector<std::string> lines_;
};

// Runs loop passes until done() holds or max passes ran; each pass waits at most wait_ms for
// an event (never for a timer: tests move the fake clock). Returns done().
inline bool pump(qix_loop *loop, const std::function<bool()> &done, int max = 2000, int wait_ms = 5)
{
    for (int i = 0; i < max && !done(); i++)
        qix_loop_once(loop, wait_ms);
    return done();
}

// A loopback port nobody listens on (bound once, then released).
inline uint16_t unused_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, (sockaddr *)&a, sizeof a);
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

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
