// Whether a socket's loop thread cannot keep up with the socket: then, and only then, a
// receiving thread (call_in_linux.cpp) raises the rate, by opening datagrams beside the loop.
// Where the loop keeps up, the thread only adds the hand-over and a second core's copy of every
// payload, about a fifth more CPU time for the same rate.
//
// The owner feeds every read pass of the socket into the socket's gauge (call_in_gauge_pass):
// whether the pass stopped at its share of bulk datagrams with more perhaps waiting (full) or
// read the socket dry. Over a window of at least IN_GAUGE_WINDOW_US and IN_GAUGE_PASSES passes,
// the loop cannot keep up when nearly every pass was full while the thread was busy nearly all
// the time (its CPU time against the time passed): a loop that is not given a core (a loaded
// machine) falls behind too, but a second thread would not run either. Each window is judged
// on its own.
#pragma once
#include <cstdint>

struct call_in_gauge {
    int64_t wall0_us; // the window's start (monotonic), 0: none yet
    int64_t cpu0_us;  // the thread's CPU time then
    uint32_t passes, full;
};

// One read pass, with the clocks read here: 1 when the window it closes showed a loop that
// cannot keep up (start the receiving thread), else 0.
bool call_in_gauge_pass(call_in_gauge *g, bool full);
// The same with the clocks given (microseconds): monotonic time and the thread's CPU time.
bool call_in_gauge_judge(call_in_gauge *g, bool full, int64_t wall_us, int64_t cpu_us);
