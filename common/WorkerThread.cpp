/*
 * Runs a pass callback on its own thread, which sleeps in ppoll() on an eventfd and any watched
 * descriptors between passes. wake() writes the eventfd; wait() reads it back, and run() decides
 * whether a pass is due. stop() sets the atomic flag, wakes the thread and joins it. wakePending_
 * carries a wake seen inside pauseUntil over to run().
 */
#include "common/WorkerThread.h"

#include "common/Clock.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace travix {

WorkerThread::WorkerThread(Pass pass)
    : WorkerThread(Watch{}, [pass = std::move(pass)](const std::vector<pollfd>&) { return pass(); })
{
}

WorkerThread::WorkerThread(int descriptor, std::function<void()> readable)
    : WorkerThread([descriptor](std::vector<pollfd>& descriptors) { descriptors.push_back(pollfd{descriptor, POLLIN, 0}); },
                   [readable = std::move(readable)](const std::vector<pollfd>& ready) {
                       // One descriptor is watched, so it is always entry 0; the pass returns -1,
                       // so only input or a wake brings the next one.
                       if ((ready[0].revents & POLLIN) != 0) {
                           readable();
                       }
                       return std::int64_t{-1};
                   })
{
}

WorkerThread::WorkerThread(Watch watch, ServePass pass)
    : watch_(std::move(watch)), pass_(std::move(pass)), wakeEvent_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (!wakeEvent_.valid()) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    // The thread starts last, once watch_, pass_ and wakeEvent_ are ready, because run() uses them
    // at once.
    thread_ = std::thread([this] { run(); });
}

WorkerThread::~WorkerThread()
{
    stop();
}

void WorkerThread::wake()
{
    const std::uint64_t one = 1;
    // Each write adds 1 to the eventfd counter, so several wakes before a read bring one pass.
    [[maybe_unused]] const ssize_t written = ::write(wakeEvent_.get(), &one, sizeof one);
}

void WorkerThread::stop()
{
    stopRequested_.store(true);
    wake();
    // Called on the worker thread itself, stop() only sets the flag and wakes, because a thread
    // cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.join();
    }
}

bool WorkerThread::wait(std::vector<pollfd>& descriptors, std::int64_t dueUs)
{
    descriptors.push_back(pollfd{wakeEvent_.get(), POLLIN, 0});
    timespec timeout{};
    timespec* limit = nullptr;
    if (dueUs >= 0) {
        const std::int64_t left = dueUs - monotonicMicros();
        // A due time already past leaves the time-out at zero, so ppoll only reports what is ready
        // now.
        if (left > 0) {
            timeout.tv_sec = static_cast<time_t>(left / 1000000);
            timeout.tv_nsec = static_cast<long>(left % 1000000) * 1000;
        }
        limit = &timeout;
    }
    const int ready = ppoll(descriptors.data(), descriptors.size(), limit, nullptr);
    // The wake-up descriptor went in last, so it is the back entry, and it is removed before the
    // caller sees the list.
    const bool woken = ready > 0 && descriptors.back().revents != 0;
    descriptors.pop_back();
    // After a failed ppoll, such as one interrupted, the events are cleared so that no descriptor
    // counts as ready.
    if (ready < 0) {
        for (pollfd& descriptor : descriptors) {
            descriptor.revents = 0;
        }
    }
    if (woken) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t taken = ::read(wakeEvent_.get(), &count, sizeof count);
    }
    return woken;
}

bool WorkerThread::pauseUntil(std::int64_t untilUs)
{
    std::vector<pollfd> none;
    while (!stopRequested_.load()) {
        if (monotonicMicros() >= untilUs) {
            return true;
        }
        if (wait(none, untilUs)) {
            wakePending_ = true;
        }
    }
    return false;
}

void WorkerThread::run()
{
    sigset_t all;
    sigfillset(&all);
    // Blocking every signal here leaves stop signals to the threads that keep them unblocked.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<pollfd> descriptors;
    if (watch_) {
        watch_(descriptors);
    }
    // The first pass runs also when stop() came before it.
    std::int64_t due = pass_(descriptors);
    for (;;) {
        if (stopRequested_.load()) {
            return;
        }
        descriptors.clear();
        if (watch_) {
            watch_(descriptors);
        }
        // A wake taken during a pause only polls the descriptors.
        if (wait(descriptors, wakePending_ ? 0 : due)) {
            wakePending_ = true;
        }
        if (stopRequested_.load()) {
            return;
        }
        bool ready = wakePending_ || (due >= 0 && monotonicMicros() >= due);
        for (const pollfd& descriptor : descriptors) {
            ready = ready || descriptor.revents != 0;
        }
        if (ready) {
            wakePending_ = false;
            due = pass_(descriptors);
        }
    }
}

} // namespace travix
