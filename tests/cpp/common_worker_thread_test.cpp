// The worker thread every thread owner runs on: passes on wake, on time and on
// ready descriptors; stop after the pass that runs.

#include "common/Clock.h"
#include "common/Socket.h"
#include "common/WorkerThread.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace {

using travix::WorkerThread;

// Counts passes and lets the test wait for a count.
class Passes {
public:
    void add()
    {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    int count()
    {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool waitFor(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// A latch a pass waits on, so that the test decides when it ends.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST(WorkerThread, WakesDuringAPassBringOneMorePassAndStopWaitsForTheRunningOne)
{
    Passes passes;
    Gate second;
    bool ended = false; // written by the pass, read after stop()
    WorkerThread worker([&] {
        passes.add();
        if (passes.count() == 2) {
            second.pass();
            ended = true;
        }
        return std::int64_t{-1};
    });
    ASSERT_TRUE(passes.waitFor(1)); // the pass at start
    worker.wake();
    ASSERT_TRUE(passes.waitFor(2)); // held in the gate now
    worker.wake();
    worker.wake();
    second.open();
    ASSERT_TRUE(passes.waitFor(3)); // the wakes while it ran: one pass
    worker.wake();
    ASSERT_TRUE(passes.waitFor(4));
    worker.stop();
    EXPECT_TRUE(ended);
    EXPECT_EQ(passes.count(), 4);
    worker.wake(); // after the stop: nothing runs
    worker.stop();
    EXPECT_EQ(passes.count(), 4);
}

TEST(WorkerThread, PassesAtTheTimeAskedForAndAtStartEvenWhenStoppedAtOnce)
{
    Passes passes;
    std::int64_t asked = 0;
    std::int64_t ranAt = 0;
    {
        WorkerThread worker([&] {
            if (passes.count() == 0) {
                asked = travix::monotonicMicros() + 30000;
                passes.add();
                return asked;
            }
            ranAt = travix::monotonicMicros();
            passes.add();
            return std::int64_t{-1};
        });
        ASSERT_TRUE(passes.waitFor(2));
    }
    EXPECT_GE(ranAt, asked); // never early

    Passes once;
    WorkerThread stopped([&] {
        once.add();
        return std::int64_t{-1};
    });
    stopped.stop();
    EXPECT_EQ(once.count(), 1);
}

TEST(WorkerThread, ServesReadyDescriptorsWithoutSpinning)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const travix::FileDescriptor readEnd(ends[0]);
    const travix::FileDescriptor writeEnd(ends[1]);
    Passes passes;
    std::string received; // the thread's until stop()
    WorkerThread worker(
        [&](std::vector<pollfd>& descriptors) { descriptors.push_back(pollfd{readEnd.get(), POLLIN, 0}); },
        [&](const std::vector<pollfd>& ready) {
            EXPECT_EQ(ready.size(), 1u);
            if ((ready[0].revents & POLLIN) != 0) {
                char buffer[16];
                const ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
                received.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
            }
            passes.add();
            return std::int64_t{-1};
        });
    ASSERT_TRUE(passes.waitFor(1));
    ASSERT_EQ(write(writeEnd.get(), "ab", 2), 2);
    ASSERT_TRUE(passes.waitFor(2));
    ASSERT_EQ(write(writeEnd.get(), "c", 1), 1);
    ASSERT_TRUE(passes.waitFor(3));
    worker.stop();
    EXPECT_EQ(received, "abc");
    // One pass at start and one per write (a write may also come in two):
    // a drained descriptor brings no further passes.
    EXPECT_LE(passes.count(), 5);
}

TEST(WorkerThread, APauseInsideAPassEndsOnStopAndKeepsAWakeForLater)
{
    Passes passes;
    Passes paused;
    bool pauseCompleted = true;
    bool pauseStopped = true;
    {
        WorkerThread worker([&]() -> std::int64_t {
            const int pass = passes.count();
            passes.add();
            if (pass == 0) {
                paused.add();
                pauseCompleted = worker.pauseUntil(travix::monotonicMicros() + 50000);
            } else if (pass == 1) {
                paused.add();
                pauseStopped = worker.pauseUntil(travix::monotonicMicros() + 600000000);
            }
            return -1;
        });
        ASSERT_TRUE(paused.waitFor(1));
        worker.wake(); // taken by the pause, not lost: it brings the second pass
        ASSERT_TRUE(paused.waitFor(2));
    } // stops a pause of ten minutes
    EXPECT_TRUE(pauseCompleted);
    EXPECT_FALSE(pauseStopped);
    EXPECT_EQ(passes.count(), 2);
}

} // namespace
