/*
 * Runs a thread of its own that sigwaits for SIGINT or SIGTERM, calls stop, then waits up to grace
 * for finished() before calling overdue. The mutex guards the two flags that the waiter, stopped()
 * and finished() share.
 */
#include "serve/stop_signals.h"

#include <csignal>
#include <pthread.h>

namespace panelhost::serve {

namespace {

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> stop, std::chrono::milliseconds grace, std::function<void()> overdue)
    : stop_(std::move(stop)), grace_(grace), overdue_(std::move(overdue)) {
    const sigset_t set = stop_set();
    // Blocked before the thread starts, so the thread inherits the mask and the signals stay
    // pending for sigwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { wait(); });
}

StopSignals::~StopSignals() {
    // finished_ is set before the wake-up signal, so the waiter takes that SIGTERM as shutdown,
    // not as a stop request.
    finished();
    // Wakes the waiter when no signal came: it sees finished_ and returns.
    if (!stopped()) pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

bool StopSignals::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

void StopSignals::finished() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    done_cv_.notify_all();
}

void StopSignals::wait() {
    const sigset_t set = stop_set();
    int signal = 0;
    sigwait(&set, &signal);
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        stopped_ = true;
    }
    // Called outside the lock, so stop may call stopped() or finished() without deadlock.
    stop_();
    std::unique_lock lock(mutex_);
    if (!done_cv_.wait_for(lock, grace_, [this] { return finished_; })) overdue_();
}

}  // namespace panelhost::serve
