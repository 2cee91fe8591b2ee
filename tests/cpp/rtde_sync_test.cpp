// The robot state thread in-process against a fake controller on loopback,
// with a recording function in place of the robot state request.

#include "common/Clock.h"
#include "rtde/RtdeSyncRobotState.h"
#include "support/common/Wait.h"
#include "support/rtde/FakeRtdeController.h"
#include "support/rtde/OutputCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using travix::rtde::RtdeSyncRobotState;
using travix::rtde::speedPercent;
using travix::test::FakeRtdeController;
using travix::test::OutputCapture;
using travix::test::eventually;

namespace {

const char* const kReceiveError = "(EE) [Travix RtdeSyncRobotState] Error while receiving rtde data.";

// One robot state request as the thread made it, with the number of the
// controller connection that was current when it was made.
struct Call {
    int safetyStatusBits;
    int runtimeState;
    int robotStatusBits;
    int speedPercent;
    int connection;
    std::int64_t knownUntil = 0; // monotonic µs, as handed over
    std::int64_t at = 0;         // monotonic µs of the call

    auto values() const
    {
        return std::tuple{safetyStatusBits, runtimeState, robotStatusBits, speedPercent};
    }
};

class RtdeSyncRobotStateTest : public ::testing::Test {
protected:
    ~RtdeSyncRobotStateTest() override { stopThread(); }

    // Starts the thread against `port` (the fake's by default).
    void startThread(std::chrono::milliseconds startDelay = 0ms,
                     std::optional<std::uint16_t> port = std::nullopt)
    {
        sync.emplace(stop, "127.0.0.1", port.value_or(fake.port()), startDelay, 100ms, 4ms,
                     [this](int safety, int runtime, int status, int speed, std::int64_t knownUntil) {
                         {
                             std::lock_guard lock(mutex);
                             calls.push_back({safety, runtime, status, speed, fake.connections(), knownUntil,
                                              travix::monotonicMicros()});
                         }
                         if (onCall) {
                             onCall();
                         }
                         return 0;
                     },
                     [this] { ++losses; });
        thread = std::thread([this] {
            result = sync->run();
            finished = true;
        });
    }

    void stopThread()
    {
        stop = true;
        if (sync) {
            sync->wake();
        }
        if (thread.joinable()) {
            thread.join();
        }
    }

    std::vector<Call> recorded()
    {
        std::lock_guard lock(mutex);
        return calls;
    }

    bool called(const std::function<bool(const Call&)>& matches)
    {
        return eventually([&] {
            std::lock_guard lock(mutex);
            return !calls.empty() && matches(calls.back());
        });
    }

    void setRobotState(std::uint32_t safety, std::uint32_t runtime, std::uint32_t status, double speed)
    {
        fake.setRobotState(safety, runtime, status, speed);
    }

    FakeRtdeController fake;
    std::atomic<bool> stop{false};
    std::optional<RtdeSyncRobotState> sync;
    std::thread thread;
    std::atomic<int> result{-1};
    std::atomic<bool> finished{false};
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<int> losses{0}; // streams reported broken off
    std::function<void()> onCall; // run on the thread after each recorded call
};

TEST(RtdeSpeedPercent, TruncatesTowardZeroAndStaysInRange)
{
    const struct {
        double fraction;
        int percent;
    } cases[] = {{0.999, 99}, {1.0, 100}, {0.0, 0},         {0.5, 50},         {0.0149, 1},
                 {-0.015, -1}, {1e300, INT_MAX}, {-1e300, INT_MIN}, {std::nan(""), 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(speedPercent(c.fraction), c.percent) << c.fraction;
    }
}

// The slider's 101 whole-percent positions go out as themselves, whether the
// fraction is the double nearest to the position's decimal (p / 100) or a
// product (p * 0.01), and whatever precision the arithmetic is done in.
TEST(RtdeSpeedPercent, EverySliderPositionGoesOutAsItself)
{
    for (int position = 0; position <= 100; ++position) {
        volatile double steps = position; // computed at run time, as the robot's value is
        EXPECT_EQ(speedPercent(steps / 100.0), position) << position << " / 100";
        EXPECT_EQ(speedPercent(steps * 0.01), position) << position << " * 0.01";
    }
}

TEST_F(RtdeSyncRobotStateTest, ForwardsTheRobotStateInRequestOrder)
{
    OutputCapture stderrCapture(2);
    fake.setStreamPeriod(8ms);
    setRobotState(0x401, 2, 0xF, 0.999);
    startThread();
    ASSERT_TRUE(called([](const Call& c) { return c.speedPercent == 99; }));
    EXPECT_EQ(recorded().back().values(), std::tuple(0x401, 2, 0xF, 99));

    // New values reach the next requests; the sign bit passes unchanged.
    setRobotState(0x80000000, 1, 0, 1.0);
    ASSERT_TRUE(called([](const Call& c) { return c.speedPercent == 100; }));
    EXPECT_EQ(recorded().back().values(), std::tuple(INT_MIN, 1, 0, 100));

    stopThread();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(stderrCapture.text(), "");
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 4u); // one handshake; no pause on stopping
    EXPECT_EQ(std::string(requests[2].begin() + 11, requests[2].end()),
              "target_speed_fraction,runtime_state,robot_status_bits,safety_status_bits");
}

TEST_F(RtdeSyncRobotStateTest, EveryNewPackageIsForwardedAndTheLastStateRepeated)
{
    fake.setStreamPeriod(0ms); // packages only when the test sends them
    startThread();
    ASSERT_TRUE(eventually([&] { return fake.streaming(); }));
    for (int percent = 1; percent <= 20; ++percent) {
        setRobotState(0, 2, 1, percent / 100.0 + 0.001);
        // Sent again while it has not arrived: a package written while the
        // client was still setting up its stream may be lost with that stream.
        const auto sentAt = std::chrono::steady_clock::now();
        fake.sendDataPackages();
        ASSERT_TRUE(eventually([&] {
            if (std::chrono::steady_clock::now() - sentAt > 500ms) {
                fake.sendDataPackages();
            }
            std::lock_guard lock(mutex);
            return !calls.empty() && calls.back().speedPercent == percent;
        })) << percent;
    }
    // Without new packages the last state keeps going out.
    const std::size_t before = recorded().size();
    ASSERT_TRUE(eventually([&] { return recorded().size() >= before + 5; }));
    for (const Call& c : recorded()) {
        EXPECT_LE(c.speedPercent, 20);
    }
    EXPECT_EQ(recorded().back().speedPercent, 20);
    stopThread();
}

TEST_F(RtdeSyncRobotStateTest, SendsNothingBeforeTheFirstDataPackage)
{
    setRobotState(7, 2, 1, 0.5);
    startThread();
    ASSERT_TRUE(eventually([&] { return fake.streaming(); }));
    // Started, but no package yet: many cycles pass without a request.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(recorded().empty());

    fake.sendDataPackages(1);
    ASSERT_TRUE(called([](const Call&) { return true; }));
    EXPECT_EQ(recorded().front().values(), std::tuple(7, 2, 1, 50));
}

TEST_F(RtdeSyncRobotStateTest, ReconnectsAfterTheControllerClosesAndForwardsOnlyTheNewStream)
{
    OutputCapture stderrCapture(2);
    fake.setStreamPeriod(8ms);
    setRobotState(0, 2, 1, 0.25);
    startThread();
    ASSERT_TRUE(called([](const Call& c) { return c.speedPercent == 25; }));

    // The new stream begins late and with other values; until its first
    // package nothing may be forwarded, least of all the old values.
    fake.setStreamPeriod(8ms, 300ms);
    setRobotState(0, 2, 0, 0.75);
    fake.closeConnection();
    ASSERT_TRUE(called([](const Call& c) { return c.speedPercent == 75; }));
    EXPECT_GE(fake.connections(), 2);
    EXPECT_GE(stderrCapture.count(kReceiveError), 1);
    // The broken stream was reported once, before anything of the new one.
    EXPECT_EQ(losses.load(), 1);
    int oldValuesOnNewConnection = 0;
    for (const Call& call : recorded()) {
        oldValuesOnNewConnection += call.connection >= 2 && call.values() != std::tuple(0, 2, 0, 75);
    }
    EXPECT_EQ(oldValuesOnNewConnection, 0);
}

TEST_F(RtdeSyncRobotStateTest, StalledStreamIsReportedAndReconnected)
{
    OutputCapture stderrCapture(2);
    fake.setStreamPeriod(8ms);
    setRobotState(0, 2, 1, 0.25);
    startThread();
    ASSERT_TRUE(called([](const Call& c) { return c.speedPercent == 25; }));

    // The controller keeps the connection but sends nothing more.
    fake.setStreamPeriod(0ms);
    EXPECT_TRUE(eventually([&] { return losses.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return fake.connections() >= 2; }));
    EXPECT_GE(stderrCapture.count("(EE) [Travix RtdeSyncRobotState] No rtde data received in time.\n"), 1);
}

// The request waits for the PLC lock, sometimes for seconds. A state read
// after such a hold-up may be just as old, and must not vouch for the robot
// for a full stall limit from then on: it is dated before the hold-up.
TEST_F(RtdeSyncRobotStateTest, StateReadAfterAHoldUpIsDatedBeforeIt)
{
    constexpr std::int64_t kStallMicros = 1000000;
    constexpr std::int64_t kHoldMicros = 1500000;
    fake.setStreamPeriod(8ms);
    setRobotState(0, 2, 1, 1.0);
    std::atomic<std::int64_t> heldFrom{0};
    onCall = [&] {
        if (heldFrom.load() == 0 && recorded().size() == 20) {
            heldFrom = travix::monotonicMicros();
            std::this_thread::sleep_for(std::chrono::microseconds(kHoldMicros));
        }
    };
    startThread();
    ASSERT_TRUE(eventually([&] { return recorded().size() >= 40; }));
    stopThread();
    const auto calls = recorded();
    // An uninterrupted stream keeps the state good for nearly the whole limit.
    for (std::size_t i = 0; i < 20; ++i) {
        EXPECT_GT(calls[i].knownUntil - calls[i].at, kStallMicros / 2) << i;
    }
    // The first state after the hold-up is already past its time; later ones are good again.
    EXPECT_LE(calls[20].knownUntil, heldFrom.load() + kStallMicros);
    EXPECT_LT(calls[20].knownUntil, calls[20].at);
    EXPECT_GT(calls.back().knownUntil - calls.back().at, kStallMicros / 2);
}

TEST_F(RtdeSyncRobotStateTest, SplitJoinedAndInterleavedPackagesGiveOnlyTrueValues)
{
    OutputCapture stderrCapture(2);
    fake.setStreamPeriod(8ms);
    fake.setPackagesPerWrite(3);
    fake.setSplitWrites(true);
    fake.setTextMessageEvery(2);
    // Bytes 0x55 ('U') inside the values look like package types to a reader
    // that loses the package boundaries.
    setRobotState(0x55555555, 2, 1, 0.5);
    startThread();
    ASSERT_TRUE(called([](const Call& c) { return c.speedPercent == 50; }));
    setRobotState(0x00550055, 1, 0x55, 0.25);
    ASSERT_TRUE(called([](const Call& c) { return c.speedPercent == 25; }));
    const auto sent = fake.dataPackagesSent();
    ASSERT_TRUE(eventually([&] { return fake.dataPackagesSent() >= sent + 150; }));
    stopThread();

    const auto all = recorded();
    const auto untrue = std::count_if(all.begin(), all.end(), [](const Call& call) {
        return call.values() != std::tuple(0x55555555, 2, 1, 50) &&
               call.values() != std::tuple(0x00550055, 1, 0x55, 25);
    });
    EXPECT_EQ(untrue, 0) << "of " << all.size() << " requests";
    EXPECT_EQ(fake.connections(), 1);
    EXPECT_EQ(stderrCapture.text(), "");
}

TEST_F(RtdeSyncRobotStateTest, WithoutControllerReportsEachAttemptAndSendsNothing)
{
    // A bound socket that does not listen: connections to it are refused.
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);

    OutputCapture stderrCapture(2);
    startThread(0ms, ntohs(address.sin_port));
    const char* report = "(EE) [Travix RtdeSyncRobotState] Error while creating RTDE-connection.\n";
    EXPECT_TRUE(eventually([&] { return stderrCapture.count(report) >= 3; }));
    stopThread();
    close(blocker);
    EXPECT_TRUE(recorded().empty());
    // No stream ever delivered a state, so none was lost.
    EXPECT_EQ(losses.load(), 0);
    EXPECT_EQ(stderrCapture.count(report), stderrCapture.count("(EE)"));
}

TEST(RtdeSyncRobotStateSetup, EachFailedStepIsReportedAndRetriedFromScratch)
{
    const struct {
        const char* report;
        std::function<void(FakeRtdeController&)> script;
    } cases[] = {
        {"(EE) [Travix RtdeSyncRobotState] Error while creating RTDE-connection.\n",
         [](auto& fake) { fake.setProtocolAccepted(false); }},
        {"(EE) [Travix RtdeSyncRobotState] Error while reading the urcontroller version.\n",
         [](auto& fake) { fake.setReply('v', {travix::test::rtdePackage('v', {})}); }},
        {"(EE) [Travix RtdeSyncRobotState] Error while setting the rtde-output-setup (recipe).\n",
         [](auto& fake) { fake.setUnknownVariable("safety_status_bits"); }},
        {"(EE) [Travix RtdeSyncRobotState] Error while starting the cyclic rtde-transmission.\n",
         [](auto& fake) { fake.setStartAccepted(false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        FakeRtdeController fake;
        fake.setStreamPeriod(8ms);
        c.script(fake);
        std::atomic<bool> stop{false};
        std::atomic<int> requests{0};
        RtdeSyncRobotState sync(stop, "127.0.0.1", fake.port(), 0ms, 50ms, 4ms,
                                [&](int, int, int, int, std::int64_t) { return ++requests, 0; });
        OutputCapture stderrCapture(2);
        std::thread thread([&] { sync.run(); });
        EXPECT_TRUE(eventually([&] { return fake.connections() >= 3 && stderrCapture.count(c.report) >= 2; }));
        stop = true;
        sync.wake();
        thread.join();
        EXPECT_EQ(requests, 0);
        EXPECT_EQ(stderrCapture.count(c.report), stderrCapture.count("(EE)"));
    }
}

TEST_F(RtdeSyncRobotStateTest, StopFlagEndsTheStartDelayEarly)
{
    startThread(60000ms);
    std::this_thread::sleep_for(50ms); // let it enter the wait
    stop = true;
    sync->wake(); // as the daemon's main routine does after setting the flag
    EXPECT_TRUE(eventually([&] { return finished.load(); }, 10000ms));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fake.connections(), 0);
}

} // namespace
