// Helpers of the channel tests: log capture and bounded loop pumping.
#pragma once
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/loop.h"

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

} // namespace chantest
