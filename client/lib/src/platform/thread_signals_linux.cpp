// Holding the asynchronous signals while a library thread is made.
#include "platform/thread_signals.h"

#include <pthread.h>

qix_signals_held::qix_signals_held()
{
    sigset_t all;
    sigfillset(&all);
    static const int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
    for (int s : faults)
        sigdelset(&all, s);
    held_ = pthread_sigmask(SIG_BLOCK, &all, &old_) == 0;
}

qix_signals_held::~qix_signals_held()
{
    if (held_)
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}
