#pragma once

// The one way a component runs a thread of its own: the thread runs one pass
// of work whenever it is woken, the time its last pass asked for has come or
// (for a thread that serves descriptors) one of its descriptors is ready, and
// sleeps in poll() otherwise. stop() ends it after the pass that runs and
// waits for it. Signals are blocked on it, so that a stop signal reaches the
// thread that waits for it.

#include "common/Socket.h"

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace travix {

class WorkerThread {
public:
    // Runs once at start (also when stop() comes first), after every wake()
    // and when the monotonic time (µs) it returned has come; -1: no time,
    // only a wake() brings the next pass.
    using Pass = std::function<std::int64_t()>;
    // Fills in the descriptors the thread waits on besides its wake-up; asked
    // before every wait, on the thread.
    using Watch = std::function<void(std::vector<pollfd>& descriptors)>;
    // A pass of a thread that serves descriptors: `ready` holds what Watch
    // gave with what poll() reported for each (all zero on the first pass).
    // Runs also when a watched descriptor is ready.
    using ServePass = std::function<std::int64_t(const std::vector<pollfd>& ready)>;

    // Start the thread; throw std::system_error when no thread (or no wake-up
    // descriptor) can be had.
    explicit WorkerThread(Pass pass);
    WorkerThread(Watch watch, ServePass pass);
    // A thread that serves one descriptor (which outlives it): `readable`
    // runs each time it has input.
    WorkerThread(int descriptor, std::function<void()> readable);
    // Stops the thread and waits for its pass to end.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Asks for a pass as soon as the current one (if any) is over.
    // Async-signal-safe.
    void wake();
    // Ends the thread after its current pass and waits for it. Idempotent.
    void stop();
    // True once stop() was called.
    bool stopping() const { return stopRequested_.load(); }

    // For a pass that must wait inside itself (a scripted delay): sleeps
    // until the monotonic time `untilUs` (µs) unless stop() comes first;
    // false when it did. A wake() in the meantime brings the next pass.
    bool pauseUntil(std::int64_t untilUs);

private:
    void run();
    // Waits in poll() on the wake-up and `descriptors` until one is ready
    // or `dueUs` (-1: none) has come; true when woken.
    bool wait(std::vector<pollfd>& descriptors, std::int64_t dueUs);

    const Watch watch_;
    const ServePass pass_;
    FileDescriptor wakeEvent_;
    std::atomic<bool> stopRequested_{false};
    bool wakePending_ = false; // the thread's own: a wake taken during a pause
    std::thread thread_;
};

} // namespace travix
