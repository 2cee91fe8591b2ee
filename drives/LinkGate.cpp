/*
 * Implements the gate as a mutex-guarded held flag with the holder's thread id and tag, a bounded
 * deque of waiting robot states and a worker thread. A caller takes the gate with acquire and
 * frees it with release, and both run the waiting states. Yield points and waitUntil run them in
 * between, and each run of states is followed by the deferred work. When the gate is free,
 * workerPass takes it itself: it runs states, deferred work and the supervisor, then stores the
 * next due time.
 */
#include "drives/LinkGate.h"

#include "common/Clock.h"

#include <chrono>
#include <ctime>
#include <cerrno>

namespace travix {

namespace {

// wait_until needs a steady_clock time point, so the monotonic microseconds are counted from that
// clock's epoch.
std::chrono::steady_clock::time_point steadyAt(std::int64_t micros)
{
    return std::chrono::steady_clock::time_point(std::chrono::microseconds(micros));
}

void sleepUntil(std::int64_t deadlineUs)
{
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadlineUs / 1000000);
    // Splits the absolute deadline, e.g. 2500000 µs gives tv_sec 2 and tv_nsec 500000000.
    until.tv_nsec = static_cast<long>(deadlineUs % 1000000) * 1000;
    // The deadline is absolute, so a sleep cut short by a signal resumes towards the same instant
    // without drifting.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

} // namespace

LinkGate::LinkGate(RobotStateRunner runner, Supervisor supervisor, DeferredRunner deferred)
    : runner_(std::move(runner)), supervisor_(std::move(supervisor)), deferred_(std::move(deferred))
{
    // The worker calls workerPass and is handed back the next supervision due time, or -1 for
    // none.
    worker_ = std::make_unique<WorkerThread>([this] { return workerPass(); });
}

LinkGate::~LinkGate()
{
    // The worker thread is stopped first, before the mutex, deque and callbacks it uses are
    // destroyed.
    worker_.reset();
}

bool LinkGate::heldByCaller() const
{
    return held_ && holder_ == std::this_thread::get_id();
}

void LinkGate::acquire(int tag)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Also waits while the worker itself holds the gate for a pass.
    changed_.wait(lock, [this] { return !held_; });
    held_ = true;
    holder_ = std::this_thread::get_id();
    holderTag_ = tag;
    // The mutex is released before the states run, because runPendingStates locks it again and
    // std::mutex is not recursive.
    lock.unlock();
    runPendingStates();
}

void LinkGate::release()
{
    // States still waiting go out before the gate is freed, so none sits behind the next holder.
    runPendingStates();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        // Every use of the gate triggers one supervision pass by the worker.
        supervisionRequested_ = true;
        changed_.notify_all();
    }
    worker_->wake();
}

void LinkGate::post(const RobotState& state)
{
    bool wakeWorker = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only an equal last entry is skipped: with [A, B] waiting, posting B changes nothing,
        // while posting A gives [A, B, A].
        if (pending_.empty() || !(pending_.back() == state)) {
            // At 64 waiting states the oldest is dropped to make room.
            if (pending_.size() == kMaxPendingStates) {
                pending_.pop_front();
            }
            pending_.push_back(state);
        }
        // A holder picks it up at its next yield point; else the worker.
        wakeWorker = !held_;
        changed_.notify_all();
    }
    if (wakeWorker) {
        worker_->wake();
    }
}

void LinkGate::requestSupervision()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        supervisionRequested_ = true;
    }
    worker_->wake();
}

bool LinkGate::runPendingStates()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // runningStates_ stops re-entry: a yield point reached from inside the runner returns false at
    // once.
    if (!heldByCaller() || runningStates_ || pending_.empty()) {
        return false;
    }
    runningStates_ = true;
    while (!pending_.empty()) {
        const RobotState state = pending_.front();
        pending_.pop_front();
        // The runner is called unlocked, so post can append meanwhile; the loop drains those too
        // before it ends.
        lock.unlock();
        runner_(state);
        lock.lock();
    }
    runningStates_ = false;
    lock.unlock();
    // Deferred work runs only after every waiting state has gone out.
    runDeferred();
    return true;
}

void LinkGate::runDeferred()
{
    if (!deferred_) {
        return;
    }
    int tag;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!heldByCaller() || runningDeferred_) {
            return;
        }
        runningDeferred_ = true;
        tag = holderTag_;
    }
    // States that arrive meanwhile go out at its yield points.
    deferred_(tag);
    std::lock_guard<std::mutex> lock(mutex_);
    runningDeferred_ = false;
}

bool LinkGate::waitUntil(std::int64_t deadlineUs, bool returnOnStates)
{
    bool ran = false;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // States are run first; the deadline is checked only once nothing runnable is waiting.
        if (heldByCaller() && !runningStates_ && !pending_.empty()) {
            lock.unlock();
            ran = runPendingStates() || ran;
            lock.lock();
            if (returnOnStates) {
                return ran;
            }
            continue;
        }
        if (monotonicMicros() >= deadlineUs) {
            return ran;
        }
        // post notifies changed_, which wakes this wait early so a holder can run the new states.
        changed_.wait_until(lock, steadyAt(deadlineUs));
    }
}

bool LinkGate::pause(LinkGate* gate, std::int64_t micros, bool returnOnStates)
{
    const std::int64_t deadline = monotonicMicros() + micros;
    // With no gate there is nothing to run, so this is a plain sleep that reports false.
    if (gate == nullptr) {
        sleepUntil(deadline);
        return false;
    }
    return gate->waitUntil(deadline, returnOnStates);
}

std::int64_t LinkGate::workerPass()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) {
        return supervisionDue_; // the holder runs the states; release() wakes us
    }
    // A due time of -1 means no timer, so it is never due.
    const bool due = supervisionDue_ >= 0 && monotonicMicros() >= supervisionDue_;
    if (pending_.empty() && !supervisionRequested_ && !due) {
        return supervisionDue_;
    }
    held_ = true;
    holder_ = std::this_thread::get_id();
    // Tag -1 tells the deferred runner that no drive operation holds the gate.
    holderTag_ = -1;
    supervisionRequested_ = false;
    lock.unlock();
    runPendingStates();
    runDeferred();
    const std::int64_t next = supervisor_();
    // Picks up states posted while the supervisor ran, before the gate is freed.
    runPendingStates();
    lock.lock();
    supervisionDue_ = next;
    held_ = false;
    changed_.notify_all();
    // States posted after the last run wake the worker again by themselves.
    return pending_.empty() ? supervisionDue_ : monotonicMicros();
}

} // namespace travix
