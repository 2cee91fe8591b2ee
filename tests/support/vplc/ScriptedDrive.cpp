/*
 * Provides drives whose behaviour a test scripts by name: a DriveScripts object holds, under one
 * mutex, a script per name and one log of calls as "name:call" strings. Each ScriptedDrive logs
 * its creation and destruction and, through call, each drive operation with its arguments. It then
 * looks up the operation's result in a copy of its script and writes the script's values to the
 * output parameters only when that result is not negative. scriptedDrives builds a factory whose
 * types make such drives, named by their parameter, over one shared DriveScripts.
 */
#include "support/vplc/ScriptedDrive.h"

#include "common/Helpers.h"

#include <algorithm>
#include <initializer_list>
#include <memory>

namespace travix::test {

namespace {

std::string list(std::initializer_list<std::string> values)
{
    std::string text;
    for (const std::string& value : values) {
        // Joins with commas and no spaces: {"1", "2.5"} gives "1,2.5", and no values give an empty
        // string.
        text += (text.empty() ? "" : ",") + value;
    }
    return text;
}

std::string num(double value)
{
    return doubleToString(value);
}

std::string num(int value)
{
    return intToString(value);
}

} // namespace

DriveScript DriveScripts::copy(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returned by value, so the caller reads the script without the lock while a test may change
    // it.
    return scripts_[name];
}

std::vector<std::string> DriveScripts::calls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> DriveScripts::callsOf(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> result;
    const std::string prefix = name + ":";
    for (const std::string& call : calls_) {
        // rfind at position 0 matches only at the start: with name "x", "x:connect" gives
        // "connect", but "xy:connect" is skipped.
        if (call.rfind(prefix, 0) == 0) {
            result.push_back(call.substr(prefix.size()));
        }
    }
    return result;
}

void DriveScripts::clearCalls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

void DriveScripts::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.clear();
    calls_.clear();
}

void DriveScripts::record(const std::string& name, const std::string& call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Each entry is "name:call", the form that callsOf splits again.
    calls_.push_back(name + ":" + call);
}

ScriptedDrive::ScriptedDrive(DriveScripts& scripts, std::string scriptName)
    : scripts_(scripts), name_(std::move(scriptName))
{
    // Creation and destruction are logged as "name:created" and "name:destroyed", so tests can see
    // when the factory made or dropped a drive.
    scripts_.record(name_, "created");
}

ScriptedDrive::~ScriptedDrive()
{
    scripts_.record(name_, "destroyed");
}

template <class Fill>
int ScriptedDrive::call(const std::string& operation, const std::string& arguments, Fill fill)
{
    // Logged before the result is looked up, so failing calls appear in the log too; moveRelative
    // with arguments 1, 2, 3 and 4 logs "moveRelative(1,2,3,4)", and a call without arguments logs
    // the bare name.
    scripts_.record(name_, arguments.empty() ? operation : operation + "(" + arguments + ")");
    // One copy serves both the result and the values, so they come from the same script state.
    const DriveScript script = scripts_.copy(name_);
    const auto found = script.results.find(operation);
    // An operation the script does not list succeeds with 0.
    const int result = found == script.results.end() ? 0 : found->second;
    // A negative result leaves every output parameter as the caller had it.
    if (result >= 0) {
        fill(script);
    }
    return result;
}

int ScriptedDrive::call(const std::string& operation, const std::string& arguments)
{
    // Operations without outputs use a fill that does nothing.
    return call(operation, arguments, [](const DriveScript&) {});
}

// The supervision operations run every pass; they are not recorded.
int ScriptedDrive::isCommunicationError()
{
    // Reads the script's communicationError value directly and skips the results table.
    return scripts_.copy(name_).communicationError;
}
int ScriptedDrive::setReconnectRequest(bool request)
{
    // A bool is logged as 0 or 1, as in "setReconnectRequest(1)".
    return call("setReconnectRequest", num(static_cast<int>(request)));
}
int ScriptedDrive::resetInitialization()
{
    return call("resetInitialization");
}
int ScriptedDrive::connect()
{
    return call("connect");
}
int ScriptedDrive::updateCommunicationErrorEdge()
{
    // Always 0 with no script lookup; superviseConnection below does the same.
    return 0;
}
int ScriptedDrive::superviseConnection()
{
    return 0;
}
int ScriptedDrive::setPowerOn()
{
    return call("setPowerOn");
}
int ScriptedDrive::setPowerOff()
{
    return call("setPowerOff");
}
int ScriptedDrive::setResetTrigger()
{
    return call("setResetTrigger");
}
int ScriptedDrive::setHaltTrigger()
{
    return call("setHaltTrigger");
}
int ScriptedDrive::setDistancePerMotorRotation()
{
    return call("setDistancePerMotorRotation");
}
int ScriptedDrive::setInstCloneSoftwareLimitSwitches(int enable, double limitA, double limitB)
{
    return call("setInstCloneSoftwareLimitSwitches", list({num(enable), num(limitA), num(limitB)}));
}
int ScriptedDrive::compareInstClonesWithDrive()
{
    return call("compareInstClonesWithDrive");
}
int ScriptedDrive::checkDriveBasicSettings()
{
    return call("checkDriveBasicSettings");
}
int ScriptedDrive::resetBusWatchdog()
{
    return call("resetBusWatchdog");
}
int ScriptedDrive::reboot()
{
    return call("reboot");
}
int ScriptedDrive::saveZeroPointOffset(int value)
{
    return call("saveZeroPointOffset", num(value));
}
int ScriptedDrive::saveInstClonesToDrive(int value)
{
    return call("saveInstClonesToDrive", num(value));
}
int ScriptedDrive::getCurrentFaultCodes(int count, std::uint16_t* codes)
{
    return call("getCurrentFaultCodes", num(count), [&](const DriveScript& s) {
        // Copies at most count codes and no more than the script holds: count 3 with five scripted
        // codes copies 3, and a negative count copies none.
        const std::size_t n = std::min(s.faultCodes.size(), static_cast<std::size_t>(std::max(count, 0)));
        std::copy_n(s.faultCodes.begin(), n, codes);
    });
}
int ScriptedDrive::getPowerStatus(bool& powerStatus)
{
    // Every single-flag getter reads flags[0].
    return call("getPowerStatus", {}, [&](const DriveScript& s) { powerStatus = s.flags[0]; });
}
int ScriptedDrive::getHomingStatus(bool& homed)
{
    return call("getHomingStatus", {}, [&](const DriveScript& s) { homed = s.flags[0]; });
}
int ScriptedDrive::getFaultStatus(bool& fault)
{
    return call("getFaultStatus", {}, [&](const DriveScript& s) { fault = s.flags[0]; });
}
int ScriptedDrive::getStatusBits(bool& powerStatus, bool& fault, bool& inTargetPosition, bool& stationary, bool& homed)
{
    // flags[0] to flags[4] map to the outputs in parameter order.
    return call("getStatusBits", {}, [&](const DriveScript& s) {
        powerStatus = s.flags[0];
        fault = s.flags[1];
        inTargetPosition = s.flags[2];
        stationary = s.flags[3];
        homed = s.flags[4];
    });
}
int ScriptedDrive::getPowerSetpoint(bool& powerSetpoint)
{
    return call("getPowerSetpoint", {}, [&](const DriveScript& s) { powerSetpoint = s.flags[0]; });
}
int ScriptedDrive::getDistancePerMotorRotation(double& distance)
{
    // real feeds the distance, the position and the maximum speed alike.
    return call("getDistancePerMotorRotation", {}, [&](const DriveScript& s) { distance = s.real; });
}
int ScriptedDrive::getSoftwareLimitSwitches(int& enabled, double& limitA, double& limitB)
{
    return call("getSoftwareLimitSwitches", {}, [&](const DriveScript& s) {
        enabled = s.integer;
        limitA = s.limitA;
        limitB = s.limitB;
    });
}
int ScriptedDrive::getPosition(double& position)
{
    return call("getPosition", {}, [&](const DriveScript& s) { position = s.real; });
}
int ScriptedDrive::getStationary(bool& stationary)
{
    return call("getStationary", {}, [&](const DriveScript& s) { stationary = s.flags[0]; });
}
int ScriptedDrive::getInTargetPosition(bool& inTargetPosition)
{
    return call("getInTargetPosition", {}, [&](const DriveScript& s) { inTargetPosition = s.flags[0]; });
}
int ScriptedDrive::getDriveType(std::string& driveType)
{
    return call("getDriveType", {}, [&](const DriveScript& s) { driveType = s.driveType; });
}
int ScriptedDrive::getMaxRotationSpeed(double& speed)
{
    return call("getMaxRotationSpeed", {}, [&](const DriveScript& s) { speed = s.real; });
}
int ScriptedDrive::syncRobotState(int safetyStatusBits, int runtimeState, int robotStatusBits, int speedPercent)
{
    return call("syncRobotState",
                list({num(safetyStatusBits), num(runtimeState), num(robotStatusBits), num(speedPercent)}));
}
int ScriptedDrive::executeHoming(int method, double v1, double v2, double v3, int v4, double v5, double v6)
{
    // All seven arguments are logged in parameter order, integers and doubles alike formatted by
    // num.
    return call("executeHoming", list({num(method), num(v1), num(v2), num(v3), num(v4), num(v5), num(v6)}));
}
int ScriptedDrive::moveAbsolute(double position, double velocity, double acceleration, double deceleration)
{
    return call("moveAbsolute", list({num(position), num(velocity), num(acceleration), num(deceleration)}));
}
int ScriptedDrive::moveRelative(double distance, double velocity, double acceleration, double deceleration)
{
    return call("moveRelative", list({num(distance), num(velocity), num(acceleration), num(deceleration)}));
}
int ScriptedDrive::moveVelocity(int direction, double velocity, double acceleration, double deceleration)
{
    return call("moveVelocity", list({num(direction), num(velocity), num(acceleration), num(deceleration)}));
}
int ScriptedDrive::moveJog(int direction, double velocity, double acceleration, double deceleration,
                           double targetPositive, double targetNegative)
{
    return call("moveJog", list({num(direction), num(velocity), num(acceleration), num(deceleration),
                                 num(targetPositive), num(targetNegative)}));
}
int ScriptedDrive::moveReserved1()
{
    return call("moveReserved1");
}
int ScriptedDrive::moveReserved2()
{
    return call("moveReserved2");
}

DriveFactory scriptedDrives(DriveScripts& scripts)
{
    std::vector<DriveType> types;
    // Types 0, 1 and 2 each get their own link and build a ScriptedDrive whose script name is the
    // type's parameter string.
    for (const int type : {0, 1, 2}) {
        // scripts is captured by reference, so the DriveScripts must outlive the factory and every
        // drive it makes.
        types.push_back({type, DriveLink::OwnLink, [&scripts](const std::string& parameter, const DriveLinks&) {
                             return std::unique_ptr<Drive>(std::make_unique<ScriptedDrive>(scripts, parameter));
                         }});
    }
    return DriveFactory(std::move(types));
}

} // namespace travix::test
