/*
 * Implements the robot's command rules over one RobotOutputs record. Each command checks the power
 * and safety bits and either refuses through refuse(), which sets `why` and returns -1, or updates
 * the bits and returns 0. setRunning keeps the program-running status bit equal to "runtime_state
 * is playing". pausedBySafeguard_ records whether a safeguard stop paused the program, so
 * release() knows whether to resume it.
 */
#include "sim/Robot.h"

#include <cmath>
#include <cstdio>

namespace travix::sim {

namespace {

// Any of these three bits makes the robot count as stopped; the reduced-mode bit does not.
constexpr std::uint32_t kSafetyStops =
    kSafetySafeguardStopped | kSafetyRobotEmergencyStopped | kSafetyEmergencyStopped;

int refuse(std::string& why, const char* reason)
{
    why = reason;
    return -1;
}

} // namespace

bool Robot::stopped() const
{
    return (outputs_.safetyStatusBits & kSafetyStops) != 0;
}

void Robot::setRunning(std::uint32_t runtimeState)
{
    outputs_.runtimeState = runtimeState;
    // Only the playing state sets the running bit; paused and stopped both clear it.
    if (runtimeState == kRuntimePlaying) {
        outputs_.robotStatusBits |= kRobotProgramRunning;
    } else {
        outputs_.robotStatusBits &= ~kRobotProgramRunning;
    }
}

int Robot::powerOn(std::string& why)
{
    if ((outputs_.safetyStatusBits & kSafetyEmergencyStopped) != 0) {
        return refuse(why, "emergency stop active");
    }
    outputs_.robotStatusBits |= kRobotPowerOn;
    return 0;
}

int Robot::powerOff(std::string&)
{
    outputs_.robotStatusBits &= ~kRobotPowerOn;
    setRunning(kRuntimeStopped);
    pausedBySafeguard_ = false;
    return 0;
}

int Robot::safeguardStop(std::string&)
{
    // Normal mode is cleared for as long as a stop lasts; release() sets it again.
    outputs_.safetyStatusBits = (outputs_.safetyStatusBits | kSafetySafeguardStopped) & ~kSafetyNormalMode;
    if (outputs_.runtimeState == kRuntimePlaying) {
        setRunning(kRuntimePaused);
        pausedBySafeguard_ = true;
    }
    return 0;
}

int Robot::emergencyStop(std::string& why)
{
    outputs_.safetyStatusBits = (outputs_.safetyStatusBits | kSafetyEmergencyStopped |
                                 kSafetyRobotEmergencyStopped) & ~kSafetyNormalMode;
    // Going through powerOff also clears pausedBySafeguard_. A later release() therefore leaves
    // the program stopped and the power off.
    return powerOff(why);
}

int Robot::release(std::string& why)
{
    if (!stopped()) {
        return refuse(why, "no safety stop to release");
    }
    // One release clears the safeguard bit and both emergency bits together, so it ends either
    // kind of stop.
    outputs_.safetyStatusBits = (outputs_.safetyStatusBits & ~kSafetyStops) | kSafetyNormalMode;
    if (pausedBySafeguard_) {
        pausedBySafeguard_ = false;
        setRunning(kRuntimePlaying);
    }
    return 0;
}

int Robot::play(std::string& why)
{
    if ((outputs_.robotStatusBits & kRobotPowerOn) == 0) {
        return refuse(why, "robot is powered off");
    }
    if (stopped()) {
        return refuse(why, "safety stop active");
    }
    // An explicit play supersedes a pending safeguard resume.
    pausedBySafeguard_ = false;
    setRunning(kRuntimePlaying);
    return 0;
}

int Robot::pause(std::string& why)
{
    if (outputs_.runtimeState != kRuntimePlaying) {
        return refuse(why, "program is not playing");
    }
    setRunning(kRuntimePaused);
    return 0;
}

int Robot::stop(std::string&)
{
    pausedBySafeguard_ = false;
    setRunning(kRuntimeStopped);
    return 0;
}

int Robot::setSpeed(double fraction, std::string& why)
{
    // isfinite rejects NaN, which would otherwise slip past both comparisons.
    if (!std::isfinite(fraction) || fraction < 0.0 || fraction > 1.0) {
        return refuse(why, "speed is a fraction from 0 to 1");
    }
    outputs_.targetSpeedFraction = fraction;
    return 0;
}

int Robot::setReducedMode(bool on, std::string&)
{
    if (on) {
        outputs_.safetyStatusBits |= kSafetyReducedMode;
    } else {
        outputs_.safetyStatusBits &= ~kSafetyReducedMode;
    }
    return 0;
}

std::string Robot::describe() const
{
    char text[160];
    // snprintf truncates anything past 159 characters rather than overflowing the buffer.
    std::snprintf(text, sizeof text, "power=%s safety=0x%04x runtime=%u speed=%.3f robot_status=0x%x",
                  (outputs_.robotStatusBits & kRobotPowerOn) != 0 ? "on" : "off",
                  static_cast<unsigned>(outputs_.safetyStatusBits),
                  static_cast<unsigned>(outputs_.runtimeState), outputs_.targetSpeedFraction,
                  static_cast<unsigned>(outputs_.robotStatusBits));
    return text;
}

} // namespace travix::sim
