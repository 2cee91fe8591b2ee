#include "rtde/RtdeSyncRobotState.h"

#include "common/Clock.h"
#include "common/Log.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <thread>
#include <utility>

namespace travix::rtde {

namespace {

// The recipe, in this order.
constexpr std::array<int, 4> kRecipe{TargetSpeedFraction, RuntimeState, RobotStatusBits,
                                     SafetyStatusBits};

// Longest sleep on the stream between two looks at the stop flag.
constexpr std::int64_t kStopCheckMicros = 20000;

} // namespace

int speedPercent(double targetSpeedFraction)
{
    // A whole-percent slider position such as 0.29 has no exact double: the
    // product lands just below 29 (in doubles for a few positions, in the x87
    // unit's extended precision for almost half of them). Rounding errors are
    // near 1e-14 percent; the tolerance lifts them over the whole number
    // without moving any real fraction of a percent.
    constexpr double kTolerancePercent = 1e-6;
    const double product = targetSpeedFraction * 100.0;
    const double percent = std::trunc(product + std::copysign(kTolerancePercent, product));
    if (std::isnan(percent)) {
        return 0;
    }
    if (percent >= static_cast<double>(INT_MAX)) {
        return INT_MAX;
    }
    if (percent <= static_cast<double>(INT_MIN)) {
        return INT_MIN;
    }
    return static_cast<int>(percent);
}

RtdeSyncRobotState::RtdeSyncRobotState(const StopFlag& stopRequested,
                                       std::string controllerAddress,
                                       std::uint16_t controllerPort,
                                       std::chrono::milliseconds startDelay,
                                       std::chrono::milliseconds reconnectDelay,
                                       std::chrono::milliseconds cyclePause,
                                       SyncRobotStateFunction syncRobotState,
                                       RobotStateLostFunction robotStateLost,
                                       std::chrono::milliseconds stallLimit)
    : stopRequested_(stopRequested),
      controllerAddress_(std::move(controllerAddress)),
      controllerPort_(controllerPort),
      startDelay_(startDelay),
      reconnectDelay_(reconnectDelay),
      cyclePause_(cyclePause),
      syncRobotState_(std::move(syncRobotState)),
      robotStateLost_(std::move(robotStateLost)),
      stallLimit_(stallLimit)
{
}

int RtdeSyncRobotState::run()
{
    RtdeClient client(controllerAddress_, controllerPort_);
    if (!waitUnlessStopped(startDelay_)) {
        return 0;
    }
    bool reconnect = true;
    // A state of the current stream has reached the PLC.
    bool forwarded = false;
    // When the current stream last delivered a data package (or was set up).
    std::uint64_t packagesSeen = 0;
    std::int64_t lastPackageMicros = 0;
    std::int64_t lastForwardMicros = 0;
    // The current state arrived after this time: packages seen by a poll came
    // in after the poll before it began. Dating them any later would let a
    // thread that was held up (waiting for the PLC) pass off an old state as new.
    std::int64_t previousPollMicros = 0;
    std::int64_t stateArrivedAfterMicros = 0;
    const std::int64_t cycleMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(cyclePause_).count();
    const std::int64_t stallMicros =
        std::chrono::duration_cast<std::chrono::microseconds>(stallLimit_).count();
    const auto streamBroken = [&] {
        reconnect = true;
        if (forwarded && robotStateLost_) {
            robotStateLost_();
        }
        forwarded = false;
    };
    while (!stopRequested_.load()) {
        if (reconnect) {
            if (!waitUnlessStopped(reconnectDelay_)) {
                break;
            }
            if (connectSequence(client) < 0) {
                continue;
            }
            reconnect = false;
            packagesSeen = 0;
            lastPackageMicros = monotonicMicros();
            previousPollMicros = lastPackageMicros;
        }
        const std::int64_t pollMicros = monotonicMicros();
        if (client.receiveDataPackage() < 0) {
            logError("(EE) [Travix RtdeSyncRobotState] Error while receiving rtde data.");
            streamBroken();
            continue;
        }
        const std::int64_t now = monotonicMicros();
        // A controller that keeps the connection but stops sending must not
        // leave its last state standing.
        const bool newPackage = client.dataPackagesSinceConnect() != packagesSeen;
        if (newPackage) {
            packagesSeen = client.dataPackagesSinceConnect();
            lastPackageMicros = now;
            stateArrivedAfterMicros = previousPollMicros;
        } else if (now - lastPackageMicros > stallMicros) {
            logError("(EE) [Travix RtdeSyncRobotState] No rtde data received in time.");
            streamBroken();
            continue;
        }
        previousPollMicros = pollMicros;
        // A new state goes out the moment it has arrived; without one, the
        // last state is sent again once the cycle pause has passed. Until the
        // new stream's first data package has been decoded there is nothing of
        // this connection to forward.
        const bool due = newPackage || now - lastForwardMicros >= cycleMicros;
        if (due && client.dataPackagesSinceConnect() > 0) {
            if (forwardRobotState(client, stateArrivedAfterMicros + stallMicros) < 0) {
                streamBroken();
                continue;
            }
            forwarded = true;
            lastForwardMicros = monotonicMicros();
        }
        // Sleeps on the socket until the next package or until the state is due
        // again; never longer than the stop flag may wait.
        const std::int64_t nextDue =
            (client.dataPackagesSinceConnect() > 0 ? lastForwardMicros : now) + cycleMicros;
        const std::int64_t wait =
            std::clamp<std::int64_t>(nextDue - monotonicMicros(), 0, kStopCheckMicros);
        client.waitForData(wait > 0 ? wait : 1);
    }
    return 0;
}

bool RtdeSyncRobotState::waitUnlessStopped(std::chrono::milliseconds delay) const
{
    const std::int64_t deadline =
        monotonicMicros() +
        std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
    // Sleeps through the whole wait: an idle daemon does not wake for nothing.
    std::unique_lock<std::mutex> lock(wakeMutex_);
    woken_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::microseconds(deadline)),
                      [this] { return stopRequested_.load(); });
    return !stopRequested_.load();
}

void RtdeSyncRobotState::wake()
{
    std::lock_guard<std::mutex> lock(wakeMutex_);
    woken_.notify_all();
}

int RtdeSyncRobotState::connectSequence(RtdeClient& client) const
{
    if (client.connectRtdeServer() < 0) {
        logError("(EE) [Travix RtdeSyncRobotState] Error while creating RTDE-connection.");
        return -1;
    }
    int major = 0;
    int minor = 0;
    int bugfix = 0;
    int build = 0;
    if (client.getUrControlVersion(major, minor, bugfix, build) < 0) {
        logError("(EE) [Travix RtdeSyncRobotState] Error while reading the urcontroller version.");
        return -1;
    }
    if (client.setupOutputs(kRecipe, kRobotStateFrequency) < 0) {
        logError("(EE) [Travix RtdeSyncRobotState] Error while setting the rtde-output-setup "
                 "(recipe).");
        return -1;
    }
    if (client.startTransmission() < 0) {
        logError("(EE) [Travix RtdeSyncRobotState] Error while starting the cyclic "
                 "rtde-transmission.");
        return -1;
    }
    return 0;
}

int RtdeSyncRobotState::forwardRobotState(const RtdeClient& client,
                                          std::int64_t knownUntilMicros) const
{
    double targetSpeedFraction = 0.0;
    std::uint32_t runtimeState = 0;
    std::uint32_t robotStatusBits = 0;
    std::uint32_t safetyStatusBits = 0;
    const struct {
        int variable;
        void* destination;
        const char* report;
    } reads[] = {
        {TargetSpeedFraction, &targetSpeedFraction,
         "(EE) [Travix RtdeSyncRobotState] Error while reading rtde data (target_speed_fraction)."},
        {RuntimeState, &runtimeState,
         "(EE) [Travix RtdeSyncRobotState] Error while reading rtde data (runtime_state)."},
        {RobotStatusBits, &robotStatusBits,
         "(EE) [Travix RtdeSyncRobotState] Error while reading rtde data (robot_status_bits)."},
        {SafetyStatusBits, &safetyStatusBits,
         "(EE) [Travix RtdeSyncRobotState] Error while reading rtde data (safety_status_bits)."},
    };
    for (const auto& read : reads) {
        if (client.readOutput(read.variable, read.destination) < 0) {
            logError(read.report);
            return -1;
        }
    }
    if (syncRobotState_) {
        syncRobotState_(static_cast<int>(safetyStatusBits), static_cast<int>(runtimeState),
                       static_cast<int>(robotStatusBits), speedPercent(targetSpeedFraction),
                       knownUntilMicros);
    }
    return 0;
}

} // namespace travix::rtde
