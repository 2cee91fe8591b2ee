#pragma once

// The one interface through which the virtual drive PLC commands a servo drive,
// whatever its make. Every operation returns 0 on success or a negative code
// (-25 drive not reachable, -1 failed write; drivers add their own); out
// parameters are written only on success. Exceptions: isCommunicationError
// returns 1 or 0, compareInstClonesWithDrive 1 (equal) or 0 (different).
//
// The order of the operations is the order of the virtual table and matches the
// order in which the drive table and the dispatcher use them.

#include <cstdint>
#include <string>

namespace travix {

class LinkGate;

class Drive {
public:
    virtual ~Drive() = default;

    // Link supervision.
    virtual int isCommunicationError() = 0;
    virtual int setReconnectRequest(bool request) = 0;
    virtual int resetInitialization() = 0;
    virtual int connect() = 0;
    virtual int updateCommunicationErrorEdge() = 0;
    virtual int superviseConnection() = 0;
    // When (monotonic µs) superviseConnection has work next; -1 none.
    virtual std::int64_t supervisionDue() { return -1; }
    // The gate of the drive's own link, for a drive that has one (the shared
    // serial line's gate belongs to the line).
    virtual void attachLinkGate(LinkGate*) {}
    // True until the drive has answered, and while its last telegram went
    // unanswered: robot states for it wait until the drives that answer have
    // theirs.
    virtual bool lastTelegramFailed() { return false; }

    // Commands.
    virtual int setPowerOn() = 0;
    virtual int setPowerOff() = 0;
    virtual int setResetTrigger() = 0;
    virtual int setHaltTrigger() = 0;
    virtual int setDistancePerMotorRotation() = 0;
    virtual int setInstCloneSoftwareLimitSwitches(int enable, double limitA, double limitB) = 0;
    virtual int compareInstClonesWithDrive() = 0;
    virtual int checkDriveBasicSettings() = 0;
    virtual int resetBusWatchdog() = 0;
    virtual int reboot() = 0;
    virtual int saveZeroPointOffset(int value) = 0;
    virtual int saveInstClonesToDrive(int value) = 0;

    // Queries. `codes` holds `count` entries, zeroed by the caller.
    virtual int getCurrentFaultCodes(int count, std::uint16_t* codes) = 0;
    virtual int getPowerStatus(bool& powerStatus) = 0;
    virtual int getHomingStatus(bool& homed) = 0;
    virtual int getFaultStatus(bool& fault) = 0;
    virtual int getStatusBits(bool& powerStatus, bool& fault, bool& inTargetPosition,
                              bool& stationary, bool& homed) = 0;
    virtual int getPowerSetpoint(bool& powerSetpoint) = 0;
    virtual int getDistancePerMotorRotation(double& distance) = 0;
    virtual int getSoftwareLimitSwitches(int& enabled, double& limitA, double& limitB) = 0;
    virtual int getPosition(double& position) = 0;
    virtual int getStationary(bool& stationary) = 0;
    virtual int getInTargetPosition(bool& inTargetPosition) = 0;
    virtual int getDriveType(std::string& driveType) = 0;
    virtual int getMaxRotationSpeed(double& speed) = 0;

    // Robot state: safety status bits, program runtime state (0 stopping,
    // 1 stopped, 2 playing, 3 pausing, 4 paused), robot status bits, speed
    // slider in whole percent.
    virtual int syncRobotState(int safetyStatusBits, int runtimeState, int robotStatusBits,
                               int speedPercent) = 0;

    // Motion. Directions of moveVelocity and moveJog: 1 positive, 2 negative,
    // anything else stop.
    virtual int executeHoming(int method, double homingValue1, double homingValue2,
                              double homingValue3, int homingValue4, double homingValue5,
                              double homingValue6) = 0;
    virtual int moveAbsolute(double position, double velocity, double acceleration,
                             double deceleration) = 0;
    virtual int moveRelative(double distance, double velocity, double acceleration,
                             double deceleration) = 0;
    virtual int moveVelocity(int direction, double velocity, double acceleration,
                             double deceleration) = 0;
    virtual int moveJog(int direction, double velocity, double acceleration, double deceleration,
                        double targetPositive, double targetNegative) = 0;
    virtual int moveReserved1() = 0;
    virtual int moveReserved2() = 0;
};

} // namespace travix
