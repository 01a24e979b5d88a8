// The threads the library makes take none of the process's signals: a handler the program sets
// (SIGTERM, SIGINT, SIGHUP...) runs on one of the program's own threads, never on a worker that
// may be about to end or busy for seconds. Hold one of these while a thread is made: the new
// thread starts with the caller's mask, which holds every asynchronous signal for the scope.
// Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) and SIGABRT are never held, so
// they still reach the thread that caused them.
#pragma once
#include <csignal>

class qix_signals_held {
public:
    qix_signals_held();
    ~qix_signals_held();
    qix_signals_held(const qix_signals_held &) = delete;
    qix_signals_held &operator=(const qix_signals_held &) = delete;

private:
    sigset_t old_;
    bool held_ = false;
};
