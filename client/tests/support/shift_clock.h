// The system's clocks plus an offset that only grows: a test jumps time forward while the loops
// and transports keep running on real time.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>

#include "platform/sys.h"

namespace qixtest {

class ShiftClock {
  public:
    ShiftClock()
    {
        src_ = {read_mono, read_boot, read_unix, this};
        qix_clock_set(&src_);
    }
    ~ShiftClock() { qix_clock_set(nullptr); }
    ShiftClock(const ShiftClock &) = delete;
    ShiftClock &operator=(const ShiftClock &) = delete;
    void jump(int64_t ms) { offset_ += ms; }
    void set_unix_skew(int64_t ms) { unix_skew_ = ms; }

  private:
    static int64_t sys(clockid_t id)
    {
        timespec ts;
        clock_gettime(id, &ts);
        return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    }
    static int64_t read_mono(void *arg) { return sys(CLOCK_MONOTONIC) + static_cast<ShiftClock *>(arg)->offset_; }
    static int64_t read_boot(void *arg) { return sys(CLOCK_BOOTTIME) + static_cast<ShiftClock *>(arg)->offset_; }
    static int64_t read_unix(void *arg)
    {
        auto *c = static_cast<ShiftClock *>(arg);
        return sys(CLOCK_REALTIME) + c->offset_ + c->unix_skew_;
    }
    qix_clock_src src_;
    std::atomic<int64_t> offset_{0}, unix_skew_{0};
};

} // namespace qixtest
