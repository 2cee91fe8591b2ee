// The link gate on its own: who runs the robot states posted to a link, and
// when, with a recording runner in place of the drives.

#include "common/Clock.h"
#include "drives/LinkGate.h"
#include "support/common/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using travix::LinkGate;
using travix::RobotState;
using travix::test::eventually;

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<int, std::thread::id>> runs; // safety bits, running thread
    std::atomic<int> supervisions{0};

    std::vector<int> states()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<int> out;
        for (const auto& run : runs) {
            out.push_back(run.first);
        }
        return out;
    }
};


class LinkGateTest : public ::testing::Test {
protected:
    Recorder recorder;
    LinkGate gate{[this](const RobotState& s) {
                      std::lock_guard<std::mutex> lock(recorder.mutex);
                      recorder.runs.push_back({s.safetyStatusBits, std::this_thread::get_id()});
                  },
                  [this] {
                      ++recorder.supervisions;
                      return std::int64_t{-1};
                  }};
};

// With the gate free, the worker sends the states, in order.
TEST_F(LinkGateTest, FreeGateStatesGoOutOnTheWorker)
{
    gate.post(RobotState{1, 2, 3, 100});
    gate.post(RobotState{2, 2, 3, 100});
    ASSERT_TRUE(eventually([&] { return recorder.states().size() == 2; }));
    EXPECT_EQ(recorder.states(), (std::vector<int>{1, 2}));
    EXPECT_NE(recorder.runs[0].second, std::this_thread::get_id());
}

// A holder sends the states that arrive during its operation at its next
// yield point or in its waits; equal states in a row are sent once.
TEST_F(LinkGateTest, HolderSendsStatesAtItsYieldPoints)
{
    gate.acquire();
    gate.post(RobotState{16, 2, 3, 100});
    gate.post(RobotState{16, 2, 3, 100});
    gate.post(RobotState{0, 2, 3, 100});
    EXPECT_TRUE(LinkGate::yieldPoint(&gate));
    EXPECT_EQ(recorder.states(), (std::vector<int>{16, 0}));
    EXPECT_EQ(recorder.runs[0].second, std::this_thread::get_id());
    EXPECT_FALSE(LinkGate::yieldPoint(&gate));

    // A wait ends at its time and sends what arrives meanwhile.
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        gate.post(RobotState{32, 2, 3, 100});
    });
    const std::int64_t start = travix::monotonicMicros();
    EXPECT_TRUE(gate.waitUntil(start + 200000));
    EXPECT_GE(travix::monotonicMicros() - start, 200000);
    poster.join();
    EXPECT_EQ(recorder.states(), (std::vector<int>{16, 0, 32}));
    const int supervisedBefore = recorder.supervisions.load();
    gate.release();
    // Every use of the gate is followed by the link's supervision.
    EXPECT_TRUE(eventually([&] { return recorder.supervisions.load() > supervisedBefore; }));
}

// Another thread holding the gate keeps the worker off the drives; the
// states wait for the holder's next yield point or its release.
TEST_F(LinkGateTest, WorkerNeverRunsBesideAHolder)
{
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        gate.acquire();
        held = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        gate.release();
    });
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    gate.post(RobotState{4, 2, 3, 100});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(recorder.states().empty());
    release = true;
    holder.join();
    ASSERT_TRUE(eventually([&] { return recorder.states().size() == 1; }));
}

} // namespace
