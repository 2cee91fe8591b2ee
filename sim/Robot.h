#pragma once

// The simulated robot as its controller reports it over RTDE: power, safety
// stops, the program's runtime state and the speed slider. Pure state; the
// cell hands outputs() to the RTDE server after every change.

#include <cstdint>
#include <string>

namespace travix::sim {

// robot_status_bits
inline constexpr std::uint32_t kRobotPowerOn = 1u << 0;
inline constexpr std::uint32_t kRobotProgramRunning = 1u << 1;
// safety_status_bits
inline constexpr std::uint32_t kSafetyNormalMode = 1u << 0;
inline constexpr std::uint32_t kSafetyReducedMode = 1u << 1;
inline constexpr std::uint32_t kSafetySafeguardStopped = 1u << 4;
inline constexpr std::uint32_t kSafetyRobotEmergencyStopped = 1u << 6;
inline constexpr std::uint32_t kSafetyEmergencyStopped = 1u << 7;
// runtime_state
inline constexpr std::uint32_t kRuntimeStopped = 1;
inline constexpr std::uint32_t kRuntimePlaying = 2;
inline constexpr std::uint32_t kRuntimePaused = 4;

struct RobotOutputs {
    double targetSpeedFraction = 1.0;
    std::uint32_t runtimeState = kRuntimeStopped;
    std::uint32_t robotStatusBits = 0;
    std::uint32_t safetyStatusBits = kSafetyNormalMode;
};

class Robot {
public:
    // Each command: 0, or -1 with `why` when the robot refuses it in its state.
    int powerOn(std::string& why);     // refused during an emergency stop
    int powerOff(std::string& why);    // stops the program
    int safeguardStop(std::string& why); // pauses a playing program
    int emergencyStop(std::string& why); // powers off, stops the program
    // Ends a safeguard or emergency stop; a program paused by a safeguard stop
    // plays on. After an emergency stop the robot stays off.
    int release(std::string& why);
    int play(std::string& why);        // refused unless powered on and not stopped
    int pause(std::string& why);       // refused unless playing
    int stop(std::string& why);
    int setSpeed(double fraction, std::string& why); // 0..1
    int setReducedMode(bool on, std::string& why);

    const RobotOutputs& outputs() const { return outputs_; }
    // "power=on safety=0x0001 runtime=2 speed=0.500 ..."
    std::string describe() const;

private:
    bool stopped() const;
    void setRunning(std::uint32_t runtimeState);

    RobotOutputs outputs_;
    bool pausedBySafeguard_ = false;
};

} // namespace travix::sim
