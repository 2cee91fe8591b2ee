#pragma once

// Rtelligent NT60 on the shared serial line: the link is supervised and the
// actual position read; every other operation answers without commanding the
// drive.

#include "drives/InitializationGate.h"
#include "drives/SerialDrive.h"

namespace travix {

class RtelligentNT60 : public SerialDrive, private InitializationGate {
public:
    // 38400 baud, no parity, 8 data bits, 1 stop bit; no pause between telegrams;
    // a failed transfer puts the line in error at once.
    static const SerialLinkProfile kLinkProfile;

    // Register numbers go out unchanged.
    static constexpr int kPositionRegister = 8;  // 8 low word, 9 high word, signed, 1/100000
    static constexpr int kInitRegisterA = 20;
    static constexpr int kInitRegisterB = 84;
    static constexpr double kPositionScale = 100000.0;

    RtelligentNT60(int slaveId, SerialBusState& bus);
    ~RtelligentNT60() override = default; // the line stays open for the other drives

    int resetInitialization() override;

    int setPowerOn() override { return 0; }
    int setPowerOff() override { return 0; }
    int setResetTrigger() override { return 0; }
    int setHaltTrigger() override { return 0; }
    int setDistancePerMotorRotation() override { return 0; }
    int setInstCloneSoftwareLimitSwitches(int, double, double) override { return 0; }
    int compareInstClonesWithDrive() override { return 1; }
    int checkDriveBasicSettings() override { return 0; }
    int resetBusWatchdog() override { return 0; }
    int reboot() override { return 0; }
    int saveZeroPointOffset(int) override { return 0; }
    int saveInstClonesToDrive(int) override { return 0; }

    int getCurrentFaultCodes(int, std::uint16_t*) override { return 0; }
    int getPowerStatus(bool& powerStatus) override;
    int getHomingStatus(bool& homed) override;
    int getFaultStatus(bool& fault) override;
    int getStatusBits(bool&, bool&, bool&, bool&, bool&) override { return 0; }
    int getPowerSetpoint(bool&) override { return 0; }
    int getDistancePerMotorRotation(double&) override { return 0; }
    int getSoftwareLimitSwitches(int& enabled, double& limitA, double& limitB) override;
    int getPosition(double& position) override;
    int getStationary(bool&) override { return 0; }
    int getInTargetPosition(bool&) override { return 0; }
    int getDriveType(std::string&) override { return 0; }
    int getMaxRotationSpeed(double&) override { return 0; }

    int syncRobotState(int, int, int, int) override { return 0; }

    int executeHoming(int, double, double, double, int, double, double) override { return 0; }
    int moveAbsolute(double position, double velocity, double acceleration, double deceleration) override;
    int moveRelative(double, double, double, double) override { return 0; }
    int moveVelocity(int, double, double, double) override { return 0; }
    int moveJog(int, double, double, double, double, double) override { return 0; }
    int moveReserved1() override { return 0; }
    int moveReserved2() override { return 0; }

private:
    // Reads the two initial registers once after construction and after each
    // successful connect; the read's code on failure.
    int ensureInitialized() override;

    bool initDone_ = false;
};

} // namespace travix
