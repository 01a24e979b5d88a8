// What the tests of path changes read of a running call, beside its daemons' logs: a condition
// waited for with a bound, the counts of the caller's session, and a state that the caller's status
// shows for only a few seconds (a session that does not answer, between the silence noticed and
// the session moved or given up), sampled so that it cannot fall between two samples when one
// sample takes seconds: a sanitizer-built qix on a loaded machine took up to 2.7 s to say it. A
// new sample begins every kGap while fewer than kInFlight run, each on a thread of its own, so that
// the moments sampled lie about a gap apart however long one takes.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "matrix_calls.h"

namespace callwatch {

// Waits until the check holds, asking again every 200 ms; false at the bound.
inline bool poll_until(int bound_ms, const std::function<bool()> &holds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    bool ok;
    while (!(ok = holds()) && std::chrono::steady_clock::now() < until)
        poll(nullptr, 0, 200);
    return ok;
}

inline double secs_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A count of the caller's session so far (its status): "rx_bytes" received, "tx_bytes" sent.
inline uint64_t session_count(const mxcall::Call &c, const std::string &member)
{
    std::string js = c.caller.cmd("status --json").out, key = "\"" + member + "\":";
    size_t at = js.find("\"direction\":\"out\"");
    at = at == std::string::npos ? at : js.find(key, at);
    return at == std::string::npos ? 0 : strtoull(js.c_str() + at + key.size(), nullptr, 10);
}

inline uint64_t rx_bytes(const mxcall::Call &c) { return session_count(c, "rx_bytes"); }

// Waits until the caller's session sent and received nothing for `quiet_ms` (no unit of it is
// left in flight); false at the bound.
inline bool quiet_for(const mxcall::Call &c, int quiet_ms)
{
    auto both = [&] { return std::make_pair(session_count(c, "tx_bytes"), rx_bytes(c)); };
    auto seen = both();
    auto since = std::chrono::steady_clock::now();
    return poll_until(mxcall::kSettleMs, [&] {
        auto now = both();
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(quiet_ms);
    });
}

// The caller's status of the device says that it does not answer.
inline bool said_unanswered(const std::string &state) { return state.find("not answering for") != std::string::npos; }

struct Sample {
    std::string text;   // what the command said
    bool after = false; // the state's end (`over`) held when the sample began
    double began_s = 0; // when it began, in seconds since the sampling began
};

// Samples `take` until a sample holds `hit`, or one begun once `over` held has come back, or
// `bound_ms` passed. `over` is asked on the calling thread before each sample begins, and no
// sample begins after one for which it held. Every sample begun is waited for before judging (the
// one in flight may be the one that caught the state). The first sample begun that holds `hit`,
// else the last begun (an empty text when none began).
inline Sample sample_until(int bound_ms, const std::function<std::string()> &take,
                           const std::function<bool(const std::string &)> &hit, const std::function<bool()> &over)
{
    constexpr int kInFlight = 4;
    constexpr auto kGap = std::chrono::milliseconds(250);
    using clock = std::chrono::steady_clock;
    struct Slot {
        Sample s;
        bool done = false;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::list<Slot> slots; // its elements stay where they are while others are added
    std::vector<std::thread> threads;
    int running = 0;
    bool ended = false; // a sample began after the end
    auto start = clock::now(), until = start + std::chrono::milliseconds(bound_ms), last = start - kGap;
    std::unique_lock<std::mutex> l(mu);
    for (;;) {
        bool decided = false;
        for (const Slot &sl : slots)
            decided = decided || (sl.done && (sl.s.after || hit(sl.s.text)));
        auto now = clock::now();
        if (decided || now >= until || (ended && running == 0))
            break;
        if (!ended && running < kInFlight && now - last >= kGap) {
            l.unlock();
            bool end = over();
            l.lock();
            slots.push_back(Slot{Sample{"", end, std::chrono::duration<double>(now - start).count()}});
            Slot *sl = &slots.back();
            running++;
            threads.emplace_back([&, sl] {
                std::string text = take();
                std::lock_guard<std::mutex> g(mu);
                sl->s.text = std::move(text);
                sl->done = true;
                running--;
                cv.notify_all();
            });
            last = now;
            ended = end;
            continue;
        }
        auto wake = ended || running >= kInFlight ? until : std::min(until, last + kGap);
        cv.wait_until(l, wake);
    }
    l.unlock();
    for (std::thread &t : threads)
        t.join();
    for (const Slot &sl : slots)
        if (hit(sl.s.text))
            return sl.s;
    return slots.empty() ? Sample{} : slots.back().s;
}

} // namespace callwatch
