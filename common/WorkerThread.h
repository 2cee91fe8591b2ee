#pragma once

// A thread that runs one pass of work whenever it is woken or the time its
// last pass asked for has come, and sleeps otherwise. Signals are blocked on
// it, so that SIGINT reaches the thread that waits for it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace travix {

class WorkerThread {
public:
    // Runs once at start, after every wake() and when the monotonic time (µs)
    // it returned has come; -1: no time, only a wake() brings the next pass.
    using Pass = std::function<std::int64_t()>;

    explicit WorkerThread(Pass pass);
    // Stops the thread and waits for its pass to end.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Asks for a pass as soon as the current one (if any) is over.
    void wake();
    // Ends the thread after its current pass and waits for it. Idempotent.
    void stop();

private:
    void run();

    Pass pass_;
    std::mutex mutex_;
    std::condition_variable woken_;
    bool wakeRequested_ = true;
    bool stopRequested_ = false;
    std::thread thread_;
};

} // namespace travix
