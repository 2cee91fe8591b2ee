#pragma once

// Festo CMMT servo drive over Modbus TCP (one connection per drive): cyclic
// process-data registers for control and status, the parameter channel
// (registers 500-510, CmmtParameterChannel.h) for parameters by PNU, the acknowledge handshake of a
// positioning start, and the drive's zero-point and parameter-save procedures.

#include "drives/CmmtParameterChannel.h"
#include "drives/Drive.h"
#include "drives/InitializationGate.h"
#include "drives/TcpLink.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace travix {

// Constants of a CMMT; tests pass short time-outs.
struct FestoCmmtSettings {
    TcpLinkSettings link;
    std::int64_t acknowledgeTimeoutUs = 50000;   // start bit handshake, both edges, from the call's start
    std::int64_t acknowledgeStepUs = 500;
    std::int64_t pnuReadTimeoutUs = 3000000;     // parameter channel busy, read
    std::int64_t pnuWriteTimeoutUs = 1000000;    // parameter channel busy, write
    std::int64_t pnuPollStepUs = 500;
    std::int64_t jogWatchdogUs = 1000000;        // longest gap between two jog calls
    std::int64_t procedureTimeoutUs = 199999;    // a procedure whose state stays open longer counts as done
    int powerStageChecks = 22;
    std::int64_t powerStageStepUs = 100;
};

class FestoCmmt : public Drive, private InitializationGate {
public:
    // Process-data registers.
    static constexpr int kControlWord0 = 0;
    static constexpr int kControlWord1 = 1;
    static constexpr int kControlWord2 = 2;
    static constexpr int kSetupRegister = 3;
    static constexpr int kOverride = 4;
    static constexpr int kTargetPosition = 5;     // 5-6, signed, 10^-6
    static constexpr int kTargetVelocity = 7;     // 7-8, signed, 10^-3
    static constexpr int kAccelerationOverride = 9;
    static constexpr int kDecelerationOverride = 10;
    static constexpr int kStatusWord0 = 100;
    static constexpr int kStatusWord2 = 102;
    static constexpr int kActualPosition = 105;   // 105-106, signed, 10^-6
    static constexpr int kModbusTimeout = 400;    // 400-401
    static constexpr std::uint16_t kOverride100Percent = 16384;

    // Bits of status word 0 (register 100).
    static constexpr int kReadyBit = 0;            // the power stage is ready
    static constexpr int kSwitchedOnBit = 1;
    static constexpr int kOperationEnabledBit = 2; // with kSwitchedOnBit: powered
    static constexpr int kFaultBit = 3;
    static constexpr int kTargetReachedBit = 10;
    static constexpr int kHomedBit = 11;
    static constexpr int kAcknowledgeBit = 12;     // follows kStartBit once the drive has taken the task
    static constexpr int kStationaryBit = 13;
    // Bits of control word 0 (register 0).
    static constexpr int kEnableBit = 0;           // power on
    static constexpr int kRunBit = 4;              // cleared: the axis halts
    static constexpr int kStartBit = 6;            // positioning task, handshaken with kAcknowledgeBit
    static constexpr int kFaultResetBit = 7;       // a pulse acknowledges the faults
    static constexpr int kHomingStartBit = 11;     // homing starts on its rising edge

    // PNUs.
    static constexpr int kPnuReboot = 1000;
    static constexpr int kPnuZeroPointCommand = 1007;
    static constexpr int kPnuZeroPointState = 1008;
    static constexpr int kPnuZeroPointResult = 1009;
    static constexpr int kPnuSaveCommand = 1018;
    static constexpr int kPnuSaveState = 1019;
    static constexpr int kPnuSaveValue = 1020;
    static constexpr int kPnuSaveResult = 1021;
    static constexpr int kPnuGearNumeratorA = 11296;
    static constexpr int kPnuGearDenominatorA = 11297;
    static constexpr int kPnuGearNumeratorB = 11329;
    static constexpr int kPnuGearDenominatorB = 11330;
    static constexpr int kPnuLimitEnable = 11583;
    static constexpr int kPnuLimitB = 11584;      // 8-byte integer, 10^-10
    static constexpr int kPnuLimitA = 11585;
    static constexpr int kPnuMaxRotationSpeed = 11694;
    static constexpr int kPnuMaxAcceleration = 12346;
    static constexpr int kPnuMaxDeceleration = 12347;

    FestoCmmt(std::string ipAddress, const FestoCmmtSettings& settings = {});
    // Waits for a running reconnect before the drive goes away.
    ~FestoCmmt() override;

    int isCommunicationError() override { return link_.isCommunicationError(); }
    int setReconnectRequest(bool request) override;
    int resetInitialization() override;
    int connect() override;
    int updateCommunicationErrorEdge() override;
    int superviseConnection() override;
    std::int64_t supervisionDue() override { return link_.supervisionDue(); }
    void attachLinkGate(LinkGate* gate) override { link_.setGate(gate); }

    int setPowerOn() override;
    int setPowerOff() override;
    int setResetTrigger() override;
    int setHaltTrigger() override;
    int setDistancePerMotorRotation() override { return 0; }
    int setInstCloneSoftwareLimitSwitches(int enable, double limitA, double limitB) override;
    int compareInstClonesWithDrive() override;
    int checkDriveBasicSettings() override;
    int resetBusWatchdog() override;
    int reboot() override;
    int saveZeroPointOffset(int value) override;
    int saveInstClonesToDrive(int value) override;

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

    int executeHoming(int method, double homingValue1, double homingValue2, double homingValue3, int homingValue4,
                      double homingValue5, double homingValue6) override;
    int moveAbsolute(double position, double velocity, double acceleration, double deceleration) override;
    int moveRelative(double, double, double, double) override { return 0; }
    int moveVelocity(int, double, double, double) override { return 0; }
    int moveJog(int direction, double velocity, double acceleration, double deceleration, double targetPositive,
                double targetNegative) override;
    int moveReserved1() override { return 0; }
    int moveReserved2() override { return 0; }

    // Parameter channel: the value's bytes, least significant first. A read
    // fills `size` bytes (missing high bytes 0); both return 0 or a failure code.
    int readPnu(int pnu, int subindex, std::uint8_t* value, std::size_t size);
    int writePnu(int pnu, int subindex, const std::uint8_t* value, std::size_t size);
    // Typed forms for the sizes the drive uses: 1, 2, 4 and 8-byte integers and floats.
    template <class T>
    int readPnu(int pnu, T& value);
    template <class T>
    int writePnu(int pnu, T value);

    // Connection set-up: Modbus time-out, control request, override, the
    // drive's maximum acceleration and deceleration and the cached setpoints.
    int initializeDrive();

private:
    struct Procedure;

    // The set-up behind the gate (initializeDrive once after each connect);
    // fails at once while the reconnect thread has the drive.
    int ensureInitialized() override;
    int writeControlWord(int word, std::uint16_t value);
    int modifyControlWordBits(int word, std::uint16_t mask, std::uint16_t values);
    int setControlWord0Bit(int bit, bool on);
    int readRegister(int registerNumber, std::uint16_t& value);
    int readDoubleWord(int firstRegister, std::int32_t& value);
    int readStatusBit(int bit, bool& value);
    // The same after the gate.
    int readStatusBitGated(int bit, bool& value);
    int writeSetpoints(double position, double velocity, double acceleration, double deceleration);
    // Waits until kAcknowledgeBit reads `level`; -1 once the time since `startUs` ran out.
    int awaitAcknowledge(bool level, std::int64_t startUs);
    int pollPnuChannel(std::uint16_t busy, std::int64_t timeoutUs, bool reading);
    int runProcedure(const Procedure& procedure, int command);

    const FestoCmmtSettings settings_;
    TcpLink link_;

    // Robot state; until the first one arrives nothing moves (speed 0, reduced mode).
    int safetyStatusBits_ = 0x0002;
    int runtimeState_ = 1;
    double speedFraction_ = 0.0;
    double reducedModeVelocity_ = 0.05;
    double lastVelocity_ = 0.0;
    int motionMode_ = 7;
    std::int64_t lastJogCall_ = 0;
    int jogDirection_ = 0;
    bool cloneSet_ = false;
    bool initDone_ = false;
    std::uint16_t controlWords_[3] = {};
    double maxAcceleration_ = 0.0;
    double maxDeceleration_ = 0.0;
    double accelerationOverride_ = 0.0;
    double decelerationOverride_ = 0.0;
    double positionSetpoint_ = 0.0;
    int softLimitEnable_ = 0;
    double softLimitA_ = 0.0;
    double softLimitB_ = 0.0;
};

} // namespace travix
