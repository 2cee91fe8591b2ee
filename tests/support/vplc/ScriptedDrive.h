#pragma once

// A drive behind the Drive interface whose answers a test scripts and whose
// calls it reads back. The add-drive request's address text names the script,
// so "11000;3;1;A;" puts a drive run by script "A" into slot 3. Thread-safe:
// the service loop calls the drive while the test reads and scripts it.

#include "drives/Drive.h"
#include "virtual_plc/DriveTypes.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace travix::test {

struct DriveScript {
    // Result of an operation by name; 0 when not scripted.
    std::map<std::string, int> results;
    int communicationError = 0;
    // Values the queries hand out.
    bool flags[5] = {true, false, true, true, false};
    double real = 0.0;
    int integer = 0;
    double limitA = 0.0;
    double limitB = 0.0;
    std::string driveType = "Scripted";
    std::vector<std::uint16_t> faultCodes;
};

// Scripts and call records, shared by the scripted drives of one test, which
// owns them and hands them to its drive factory (scriptedDrives).
class DriveScripts {
public:
    // Changes the script of that name under the lock.
    template <class Change>
    void edit(const std::string& name, Change change)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        change(scripts_[name]);
    }
    DriveScript copy(const std::string& name);

    // Calls of every scripted drive, in order, as "A:moveAbsolute(1.5,2,3,4)";
    // construction and destruction show as "A:created" and "A:destroyed".
    std::vector<std::string> calls();
    // Calls of the drive run by this script, without the name prefix.
    std::vector<std::string> callsOf(const std::string& name);
    void clearCalls();
    // Forgets every script and call: each test starts from default drives.
    void reset();
    void record(const std::string& name, const std::string& call);

private:
    std::mutex mutex_;
    std::map<std::string, DriveScript> scripts_;
    std::vector<std::string> calls_;
};

class ScriptedDrive : public Drive {
public:
    ScriptedDrive(DriveScripts& scripts, std::string scriptName);
    ~ScriptedDrive() override;

    int isCommunicationError() override;
    int setReconnectRequest(bool request) override;
    int resetInitialization() override;
    int connect() override;
    int updateCommunicationErrorEdge() override;
    int superviseConnection() override;
    int setPowerOn() override;
    int setPowerOff() override;
    int setResetTrigger() override;
    int setHaltTrigger() override;
    int setDistancePerMotorRotation() override;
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
    int executeHoming(int method, double v1, double v2, double v3, int v4, double v5, double v6) override;
    int moveAbsolute(double position, double velocity, double acceleration, double deceleration) override;
    int moveRelative(double distance, double velocity, double acceleration, double deceleration) override;
    int moveVelocity(int direction, double velocity, double acceleration, double deceleration) override;
    int moveJog(int direction, double velocity, double acceleration, double deceleration, double targetPositive,
                double targetNegative) override;
    int moveReserved1() override;
    int moveReserved2() override;

private:
    // Records the call and returns the scripted result; a successful query
    // copies the scripted values out with `fill`.
    template <class Fill>
    int call(const std::string& operation, const std::string& arguments, Fill fill);
    int call(const std::string& operation, const std::string& arguments = {});

    DriveScripts& scripts_;
    std::string name_;
};

// Drive factory for tests: every type code 0, 1 and 2 creates a drive run by
// `scripts`, each on a link of its own. The scripts must outlive the drives.
DriveFactory scriptedDrives(DriveScripts& scripts);

} // namespace travix::test
