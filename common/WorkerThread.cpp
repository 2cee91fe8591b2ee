#include "common/WorkerThread.h"

#include "common/Clock.h"

#include <signal.h>

#include <chrono>

namespace travix {

WorkerThread::WorkerThread(Pass pass) : pass_(std::move(pass))
{
    thread_ = std::thread([this] { run(); });
}

WorkerThread::~WorkerThread()
{
    stop();
}

void WorkerThread::wake()
{
    std::lock_guard<std::mutex> lock(mutex_);
    wakeRequested_ = true;
    woken_.notify_one();
}

void WorkerThread::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
        woken_.notify_one();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void WorkerThread::run()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    std::int64_t due = -1;
    for (;;) {
        if (stopRequested_) {
            return;
        }
        if (wakeRequested_ || (due >= 0 && monotonicMicros() >= due)) {
            wakeRequested_ = false;
            lock.unlock();
            due = pass_();
            lock.lock();
            continue;
        }
        if (due < 0) {
            woken_.wait(lock);
        } else {
            woken_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::microseconds(due)));
        }
    }
}

} // namespace travix
