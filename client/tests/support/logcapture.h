// Captures the log lines of the calling thread while alive (callbacks may come from the loop
// thread of the same test, hence the lock).
#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace qixtest {

class LogCapture {
  public:
    explicit LogCapture(int level = QIX_LOG_TRACE)
    {
        ctx_.fn = on_line;
        ctx_.arg = this;
        ctx_.level = level;
        prev_ = qix_log_ctx_swap(&ctx_);
    }
    ~LogCapture() { qix_log_ctx_swap(prev_); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Every line with its level, oldest first.
    std::vector<std::pair<int, std::string>> entries() const
    {
        std::lock_guard<std::mutex> g(lock_);
        return entries_;
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> r;
        for (const auto &e : entries_)
            r.push_back(e.second);
        return r;
    }
    // The lines containing text, with their levels.
    std::vector<std::pair<int, std::string>> with(const std::string &text) const
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::pair<int, std::string>> r;
        for (const auto &e : entries_)
            if (e.second.find(text) != std::string::npos)
                r.push_back(e);
        return r;
    }
    int count(const std::string &text) const { return static_cast<int>(with(text).size()); }
    bool has(const std::string &text) const { return count(text) > 0; }

  private:
    static void on_line(void *arg, int level, const char *line)
    {
        LogCapture *self = static_cast<LogCapture *>(arg);
        std::lock_guard<std::mutex> g(self->lock_);
        self->entries_.emplace_back(level, line);
    }
    qix_log_ctx ctx_{};
    qix_log_ctx *prev_ = nullptr;
    mutable std::mutex lock_;
    std::vector<std::pair<int, std::string>> entries_;
};

} // namespace qixtest
