// How `panelhost serve` ends: SIGINT or SIGTERM, taken by a thread of its
// own, stops the server and the runner, and the process is gone within a
// bound whatever they were doing. An orderly stop that has not finished by
// then (the runner inside a guest call, or blocked opening a file) is not
// waited for: `overdue` ends the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace panelhost::serve {

class StopSignals {
public:
    // Blocks SIGINT and SIGTERM in the calling thread, so every thread it
    // starts afterwards has them blocked too, and waits for them in a thread
    // of its own. On the first one: calls `stop` (which must not wait), then
    // gives the caller `grace` to call finished(), and calls `overdue` (which
    // must end the process) when it has not.
    StopSignals(std::function<void()> stop, std::chrono::milliseconds grace, std::function<void()> overdue);
    // finished(), and the thread ended.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Whether a signal came.
    bool stopped() const;
    // The orderly stop is complete (or, without a signal, the caller ends).
    void finished();

private:
    void wait();

    std::function<void()> stop_;
    std::chrono::milliseconds grace_;
    std::function<void()> overdue_;
    mutable std::mutex mutex_;
    std::condition_variable done_cv_;
    bool stopped_ = false;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace panelhost::serve
