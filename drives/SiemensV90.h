#pragma once

// Siemens SINAMICS V90 on the shared serial line, run as a positioning axis:
// control word and setpoints in holding registers, status and actual values
// read back, drive parameters through the acyclic parameter channel.

#include "drives/RobotStateReaction.h"
#include "drives/InitializationGate.h"
#include "drives/SerialDrive.h"
#include "drives/V90ParameterChannel.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace travix {

// Waits of the V90 driver; tests shorten them.
struct SiemensV90Timing {
    std::int64_t parameterTimeoutUs = 3000000; // the parameter channel must answer within this
    std::int64_t resetPulsePauseUs = 150000;   // between the two acknowledge pulses
    std::int64_t jogWatchdogUs = 1000000;      // longest time between two jog calls
};

class SiemensV90 : public SerialDrive, private InitializationGate {
public:
    // 38400 baud, even parity, 8 data bits, 1 stop bit; at least 4 ms between
    // telegrams; 40001-based register numbers; a failed transfer is tried twice.
    static const SerialLinkProfile kLinkProfile;

    // Register numbers as the drive's documentation writes them.
    static constexpr int kControlWordRegister = 40100;
    static constexpr int kTargetPositionRegister = 40102; // and 40103; then velocity 40104, 40105
    static constexpr int kTargetVelocityRegister = 40104;
    static constexpr int kStatusWordRegister = 40110;
    static constexpr int kActualVelocityRegister = 40114;
    static constexpr int kMaxRotationSpeedRegister = 40324;
    static constexpr int kActualPositionRegister = 40350;
    static constexpr int kMaxAccelerationRegister = 40880;
    static constexpr int kMaxDecelerationRegister = 40882;
    static constexpr int kAccelerationOverrideRegister = 40934;
    static constexpr int kDecelerationOverrideRegister = 40935;

    // Control word bits.
    static constexpr std::uint16_t kPowerOnBit = 0x0001;
    static constexpr std::uint16_t kQuickStopBit = 0x0004;  // cleared: quick stop
    static constexpr std::uint16_t kStartTaskBit = 0x0010;  // traversing task on its rising edge
    static constexpr std::uint16_t kAbsoluteBit = 0x0040;   // absolute (1) or relative (0) task
    static constexpr std::uint16_t kAcknowledgeBit = 0x0080;
    static constexpr std::uint16_t kControlRequestBit = 0x0400;
    static constexpr std::uint16_t kHomingBit = 0x2000;

    // Status word bits.
    static constexpr int kPowerStatusBit = 0;
    static constexpr int kFaultBit = 1;
    static constexpr int kInTargetBit = 2;
    static constexpr int kStationaryBit = 3;
    static constexpr int kHomedBit = 11;

    // Scaling between the interface's units and the registers.
    static constexpr double kPositionScale = 100000.0;        // register per length unit
    static constexpr double kVelocityScale = 60.0 / 0.01;     // register per length unit per second
    static constexpr double kAccelerationScale = 0.01;        // length unit per second² per register

    enum MotionMode {
        Homing = 1,
        AbsoluteMove = 2,
        RelativeMove = 3,
        VelocityRequest = 4,
        Jog = 5,
        Reserved = 6,
        Idle = 7,
        QuickStop = 8,
    };

    using Timing = SiemensV90Timing;

    SiemensV90(int slaveId, SerialBusState& bus, Timing timing = {});
    // Closes the shared line; the other drives on it reconnect after the delay.
    ~SiemensV90() override;

    int resetInitialization() override;

    int setPowerOn() override;
    int setPowerOff() override;
    int setResetTrigger() override;
    int setHaltTrigger() override;
    int setDistancePerMotorRotation() override;
    int setInstCloneSoftwareLimitSwitches(int, double, double) override { return 0; }
    int compareInstClonesWithDrive() override { return 1; }
    int checkDriveBasicSettings() override { return 0; }
    int resetBusWatchdog() override;
    int reboot() override;
    int saveZeroPointOffset(int value) override;
    int saveInstClonesToDrive(int) override { return 0; }

    int getCurrentFaultCodes(int count, std::uint16_t* codes) override;
    int getPowerStatus(bool& powerStatus) override;
    int getHomingStatus(bool& homed) override;
    int getFaultStatus(bool& fault) override;
    int getStatusBits(bool& powerStatus, bool& fault, bool& inTargetPosition, bool& stationary,
                      bool& homed) override;
    int getPowerSetpoint(bool& powerSetpoint) override;
    int getDistancePerMotorRotation(double& distance) override;
    int getSoftwareLimitSwitches(int& enabled, double& limitA, double& limitB) override;
    int getPosition(double& position) override;
    int getStationary(bool& stationary) override;
    int getInTargetPosition(bool& inTargetPosition) override;
    int getDriveType(std::string& driveType) override;
    int getMaxRotationSpeed(double& speed) override;

    int syncRobotState(int safetyStatusBits, int runtimeState, int robotStatusBits, int speedPercent) override;

    int executeHoming(int method, double, double, double, int, double, double) override;
    int moveAbsolute(double position, double velocity, double acceleration, double deceleration) override;
    int moveRelative(double distance, double velocity, double acceleration, double deceleration) override;
    int moveVelocity(int direction, double velocity, double acceleration, double deceleration) override;
    int moveJog(int direction, double velocity, double acceleration, double deceleration, double targetPositive,
                double targetNegative) override;
    int moveReserved1() override;
    int moveReserved2() override;

    // The acyclic parameter channel. 0 on success; -1 for a request that does
    // not fit the channel, a failed write, a drive that refuses or does not
    // answer in time, or a response that does not match; a failed poll read of
    // a parameter read returns that read's code.
    int writeParameters(std::span<const v90::ParameterWrite> parameters);
    // Writes 1 to a command parameter of the drive (p0972 reboot, p0977 save);
    // -1, logged with the command's name, when the write fails.
    int startParameterCommand(std::uint16_t number, const char* name);
    int readParameters(std::span<const v90::ParameterRead> parameters, std::vector<v90::ParameterValues>& values);

private:
    static constexpr int kInitSteps = 7;

    // The set-up behind the gate, step by step: a step that failed (or whose
    // value a failed write made unknown) runs again at the next operation.
    int ensureInitialized() override;
    int readStatusBit(int registerNumber, int bit, bool& value);
    int readInt32(int firstRegister, std::int32_t& value);
    int readActualVelocity(double& velocity);

    int writeControlWord(std::uint16_t value);
    int modifyControlWordBits(std::uint16_t mask, std::uint16_t values);
    int setControlWordBit(std::uint16_t bit, bool on);
    int startTraversingTask();
    int quickStop();

    int writePositionAndVelocity(double position, double velocity);
    int writeAccelerationOverrides(double acceleration, double deceleration);
    int writeDecelerationOverride(double deceleration);
    // Absolute or relative task: mode, control bits, setpoints, overrides, start.
    int moveTo(MotionMode mode, double target, double velocity, double acceleration, double deceleration);
    // Sends the request and polls until the response is ready.
    int exchangeParameterRequest(const std::vector<std::uint16_t>& request, bool isWrite,
                                 std::array<std::uint16_t, v90::kChannelWords>& response);
    bool acceptRequest(v90::ChannelError error, const char* unknownTypeMessage);

    Timing timing_;
    // Before the first robot state nothing may move: no speed, reduced mode,
    // program stopped.
    int safetyStatusBits_ = kReducedModeBit;
    int runtimeState_ = 1;
    double speedFraction_ = 0.0;
    double reducedModeVelocity_ = 0.05;
    double lastVelocity_ = 0.0;
    int motionMode_ = Idle;
    std::int64_t lastJogCall_ = 0;
    int jogDirection_ = 0;
    std::uint16_t controlWord_ = 0;
    double maxAcceleration_ = 0.0;
    double maxDeceleration_ = 0.0;
    double accelerationOverride_ = 0.0;
    double decelerationOverride_ = 0.0;
    double positionSetpoint_ = 0.0;
    double velocitySetpoint_ = 0.0;
    std::array<bool, kInitSteps> initDone_{};
};

} // namespace travix
