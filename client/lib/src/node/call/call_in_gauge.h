// Whether a socket's loop thread cannot keep up with the socket: then a receiving thread
// (call_in_linux.cpp) may raise the rate, by opening datagrams beside the loop. Where the loop
// keeps up, the thread only adds the hand-over and a second core's copy of every payload; and
// where the loop falls behind for another reason than the opening, the same holds. So the thread
// starts on trial: it is kept only when it takes the socket's datagrams faster than the loop did.
//
// The owner feeds every read pass of the socket into the socket's gauge (call_in_gauge_pass):
// whether the pass stopped at its share of bulk datagrams with more perhaps waiting (full) or
// read the socket dry, and how many datagrams it took (a coalesced run counts each of its
// datagrams). Over a window of at least IN_GAUGE_WINDOW_US and IN_GAUGE_PASSES passes, the loop
// cannot keep up when nearly every pass was full while the thread was busy nearly all the time
// (its CPU time against the time passed): a loop that is not given a core (a loaded machine)
// falls behind too, but a second thread would not run either. The loop is behind once
// IN_GAUGE_RUN windows in a row were, so that the start of a transfer (whose rate still rises)
// is past; the verdict gives the highest rate at which the loop took the datagrams in them, the
// rate the thread's trial must beat.
//
// The owner tells the gauge how the trial went (call_in_gauge_trial). After a failed one the
// gauge judges nothing for a back-off (10 s, doubled by every further failed trial, at most
// 10 minutes); a trial that pays ends the back-off and its doubling.
#pragma once
#include <cstdint>

struct call_in_gauge {
    int64_t wall0_us; // the window's start (monotonic), 0: none yet
    int64_t cpu0_us;  // the thread's CPU time then
    uint32_t passes, full;
    uint64_t dgrams;    // taken by the window's passes
    uint32_t behind_run; // windows judged behind in a row
    uint64_t run_rate;   // the highest rate the loop took datagrams at in them
    int64_t quiet0_us;  // when the back-off began (monotonic), 0: none in force
    int64_t backoff_us; // the last failed trial's back-off, 0: none since one paid
};

// One read pass that took dgrams datagrams, with the clocks read here: 1 when the window it
// closes showed a loop that cannot keep up (start the receiving thread on trial, with *rate the
// datagrams per second the loop took), else 0.
bool call_in_gauge_pass(call_in_gauge *g, bool full, uint32_t dgrams, uint64_t *rate);
// The same with the clocks given (microseconds): monotonic time and the thread's CPU time.
// The CPU time counts only where a window starts or closes (call_in_gauge_needs_cpu); a pass
// that does neither may give the window's start value.
bool call_in_gauge_judge(call_in_gauge *g, bool full, uint32_t dgrams, int64_t wall_us,
                         int64_t cpu_us, uint64_t *rate);
// Whether the pass at wall_us starts or closes a window, so that the judge needs the thread's
// CPU time: reading it is a system call, too dear for every pass of a busy socket.
bool call_in_gauge_needs_cpu(const call_in_gauge *g, int64_t wall_us);
// The receiving thread's trial ended: paid (the thread stays) or not (the back-off begins).
void call_in_gauge_trial(call_in_gauge *g, bool paid);
// The same at the monotonic time given (microseconds).
void call_in_gauge_trial_at(call_in_gauge *g, bool paid, int64_t wall_us);
