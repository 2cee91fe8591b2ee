#pragma once

// The robot state thread of travix-daemon: reads the robot's target speed
// fraction, runtime state, robot status bits and safety status bits over RTDE
// and hands them, every cycle, to a function that sends them to the first
// drive PLC (robot state request 15300). Reconnects from scratch after any
// RTDE error and ends when the daemon's stop flag is set.

#include "common/StopFlag.h"
#include "rtde/RtdeClient.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <string>

namespace travix::rtde {

// The program's settings.
inline constexpr std::chrono::milliseconds kRobotStateStartDelay{25000};
inline constexpr std::chrono::milliseconds kRobotStateReconnectDelay{1000};
inline constexpr std::chrono::milliseconds kRobotStateCyclePause{4};
// A stream that delivers no data package for this long counts as broken
// (the controller sends one every 8 ms).
inline constexpr std::chrono::milliseconds kRobotStateStallLimit{1000};
// Output frequency asked of the controller, in Hz.
inline constexpr double kRobotStateFrequency = 125.0;

// Speed in whole percent: the fraction times 100, truncated toward zero with
// a tolerance far below one percent, so that every whole-percent position of
// the speed slider comes out as itself on every architecture. Values that do not fit an int are clamped; NaN gives 0.
int speedPercent(double targetSpeedFraction);

class RtdeSyncRobotState {
public:
    // Sends one robot state request; its result is not looked at.
    // `knownUntilMicros` (monotonic clock): the state says nothing about the
    // robot after this time, the stall limit after the state's arrival.
    using SyncRobotStateFunction = std::function<int(int safetyStatusBits, int runtimeState,
                                                     int robotStatusBits, int speedPercent,
                                                     std::int64_t knownUntilMicros)>;

    // Told that a stream which had delivered the robot's state broke off: the
    // state is unknown from then on until the next one is forwarded.
    using RobotStateLostFunction = std::function<void()>;

    // `stopRequested` must outlive the object; it is only read.
    RtdeSyncRobotState(const StopFlag& stopRequested, std::string controllerAddress,
                       std::uint16_t controllerPort, std::chrono::milliseconds startDelay,
                       std::chrono::milliseconds reconnectDelay,
                       std::chrono::milliseconds cyclePause,
                       SyncRobotStateFunction syncRobotState,
                       RobotStateLostFunction robotStateLost = {},
                       std::chrono::milliseconds stallLimit = kRobotStateStallLimit);

    // The thread body: waits the start delay, then connects, streams and
    // reconnects until the stop flag is seen. Returns 0. Every wait ends
    // early when the stop flag is set: the waits for the start and for a
    // reconnect when wake() follows the flag (else at their end), the waits on
    // the stream within 20 ms.
    int run();
    // Makes a waiting run() look at the stop flag now.
    void wake();

private:
    // Waits `delay`; false when the stop flag was seen first.
    bool waitUnlessStopped(std::chrono::milliseconds delay) const;
    // Connect, read the controller version, set up the recipe, start the
    // transmission. 0, or -1 after reporting the failed step.
    int connectSequence(RtdeClient& client) const;
    // Reads the four values and sends them. 0, or -1 after reporting.
    int forwardRobotState(const RtdeClient& client, std::int64_t knownUntilMicros) const;

    const StopFlag& stopRequested_;
    mutable std::mutex wakeMutex_;
    mutable std::condition_variable woken_;
    std::string controllerAddress_;
    std::uint16_t controllerPort_;
    std::chrono::milliseconds startDelay_;
    std::chrono::milliseconds reconnectDelay_;
    std::chrono::milliseconds cyclePause_;
    SyncRobotStateFunction syncRobotState_;
    RobotStateLostFunction robotStateLost_;
    std::chrono::milliseconds stallLimit_;
};

} // namespace travix::rtde
