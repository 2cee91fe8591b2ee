// Executes one request line on the drive table and builds its answer. Which
// codes exist and how many fields each needs comes from the protocol's message
// table; the tables below say what each code does and how its answer is laid out.

#include "virtual_plc/Dispatcher.h"

#include "common/Helpers.h"
#include "common/Log.h"
#include "protocol/Protocol.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace travix {

namespace {

using protocol::AnswerLine;
namespace code = protocol::code;

// Text of a drive type query whose drive did not name its type.
constexpr const char* kUnreportedDriveType = "UNKNOWN";

// Widest text of a number in an answer. A number field echoed back is sent as
// received when it is no wider, otherwise as the number it reads as, so that
// every answer fits one line however the request padded its numbers.
constexpr std::size_t kNumberWidth = 12;

std::string echoOf(const std::string& field)
{
    return field.size() <= kNumberWidth ? field : intToString(protocol::parseInt(field));
}

// The fields of a request with the protocol's readers; a field that is not
// there reads as empty.
class Request {
public:
    explicit Request(const std::vector<std::string>& fields) : fields_(fields) {}

    const std::string& text(std::size_t index) const { return index < fields_.size() ? fields_[index] : empty_; }
    int integer(std::size_t index) const { return protocol::parseInt(text(index)); }
    double real(std::size_t index) const { return protocol::parseReal(text(index)); }
    int driveNumber() const { return integer(1); }

private:
    const std::vector<std::string>& fields_;
    const std::string empty_;
};

// Drive commands: status from the drive check, then from the operation.
struct DriveCommand {
    int code;
    bool checkLink; // false: a drive in communication error is called all the same
    int (*execute)(Drive& drive, const Request& request);
};

constexpr DriveCommand kDriveCommands[] = {
    {code::SetPowerOn, true, [](Drive& d, const Request&) { return d.setPowerOn(); }},
    {code::SetPowerOff, true, [](Drive& d, const Request&) { return d.setPowerOff(); }},
    {code::SetResetTrigger, true, [](Drive& d, const Request&) { return d.setResetTrigger(); }},
    {code::SetHaltTrigger, true, [](Drive& d, const Request&) { return d.setHaltTrigger(); }},
    {code::SetDistancePerMotorRotation, true, [](Drive& d, const Request&) { return d.setDistancePerMotorRotation(); }},
    {code::SetInstCloneSoftwareLimitSwitches, false,
     [](Drive& d, const Request& r) { return d.setInstCloneSoftwareLimitSwitches(r.integer(2), r.real(3), r.real(4)); }},
    {code::CompareInstClonesWithDrive, true, [](Drive& d, const Request&) { return d.compareInstClonesWithDrive(); }},
    {code::CheckDriveBasicSettings, true, [](Drive& d, const Request&) { return d.checkDriveBasicSettings(); }},
    {code::ResetBusWatchdog, true, [](Drive& d, const Request&) { return d.resetBusWatchdog(); }},
    {code::Reboot, true, [](Drive& d, const Request&) { return d.reboot(); }},
    {code::SaveZeroPointOffset, true, [](Drive& d, const Request& r) { return d.saveZeroPointOffset(r.integer(2)); }},
    {code::SaveInstClonesToDrive, true, [](Drive& d, const Request& r) { return d.saveInstClonesToDrive(r.integer(2)); }},
    {code::ExecuteHoming, true,
     [](Drive& d, const Request& r) {
         return d.executeHoming(r.integer(2), r.real(3), r.real(4), r.real(5), r.integer(6), r.real(7), r.real(8));
     }},
    {code::MoveAbsolute, true, [](Drive& d, const Request& r) { return d.moveAbsolute(r.real(2), r.real(3), r.real(4), r.real(5)); }},
    {code::MoveRelative, true, [](Drive& d, const Request& r) { return d.moveRelative(r.real(2), r.real(3), r.real(4), r.real(5)); }},
    {code::MoveVelocity, true,
     [](Drive& d, const Request& r) { return d.moveVelocity(r.integer(2), r.real(3), r.real(4), r.real(5)); }},
    {code::MoveJog, true,
     [](Drive& d, const Request& r) {
         return d.moveJog(r.integer(2), r.real(3), r.real(4), r.real(5), r.real(6), r.real(7));
     }},
};

// What a drive query may fill in; whatever the drive leaves untouched is
// answered as initialised here.
struct QueryValues {
    bool flag[5] = {};
    int integer = 0;
    double real[2] = {};
    double position = 0.0;
    std::string text = kUnreportedDriveType;
};

// Answer layouts of the drive queries (after code and drive number).
void flagOrStatus(AnswerLine& a, int s, const QueryValues& v)
{
    a.integer(s >= 0 ? static_cast<int>(v.flag[0]) : s);
}
void flagThenStatus(AnswerLine& a, int s, const QueryValues& v)
{
    a.integer(v.flag[0]).integer(s);
}
void statusThenFlags(AnswerLine& a, int s, const QueryValues& v)
{
    a.integer(s);
    for (bool flag : v.flag) {
        a.integer(flag);
    }
}
void realThenStatus(AnswerLine& a, int s, const QueryValues& v)
{
    a.real(v.position).integer(s);
}
void statusThenReal(AnswerLine& a, int s, const QueryValues& v)
{
    a.integer(s).real(v.position);
}
void statusThenLimits(AnswerLine& a, int s, const QueryValues& v)
{
    a.integer(s).integer(v.integer).real(v.real[0]).real(v.real[1]);
}
void typeThenStatus(AnswerLine& a, int s, const QueryValues& v)
{
    a.text(s < 0 ? "ERROR" : v.text).integer(s);
}

// Drive queries: status from the drive check, then from the operation, which
// fills the values.
struct DriveQuery {
    int code;
    int (*query)(Drive& drive, QueryValues& values);
    void (*answer)(AnswerLine& answer, int status, const QueryValues& values);
};

constexpr DriveQuery kDriveQueries[] = {
    {code::GetPowerStatus, [](Drive& d, QueryValues& v) { return d.getPowerStatus(v.flag[0]); }, flagOrStatus},
    {code::GetHomingStatus, [](Drive& d, QueryValues& v) { return d.getHomingStatus(v.flag[0]); }, flagOrStatus},
    {code::GetFaultStatus, [](Drive& d, QueryValues& v) { return d.getFaultStatus(v.flag[0]); }, flagOrStatus},
    {code::GetStatusBits,
     [](Drive& d, QueryValues& v) { return d.getStatusBits(v.flag[0], v.flag[1], v.flag[2], v.flag[3], v.flag[4]); },
     statusThenFlags},
    {code::GetPowerSetpoint, [](Drive& d, QueryValues& v) { return d.getPowerSetpoint(v.flag[0]); }, flagOrStatus},
    {code::GetDistancePerMotorRotation, [](Drive& d, QueryValues& v) { return d.getDistancePerMotorRotation(v.position); }, realThenStatus},
    {code::GetSoftwareLimitSwitches, [](Drive& d, QueryValues& v) { return d.getSoftwareLimitSwitches(v.integer, v.real[0], v.real[1]); },
     statusThenLimits},
    {code::GetPosition, [](Drive& d, QueryValues& v) { return d.getPosition(v.position); }, statusThenReal},
    {code::GetStationary, [](Drive& d, QueryValues& v) { return d.getStationary(v.flag[0]); }, flagThenStatus},
    {code::GetInTargetPosition, [](Drive& d, QueryValues& v) { return d.getInTargetPosition(v.flag[0]); }, flagThenStatus},
    {code::GetDriveType, [](Drive& d, QueryValues& v) { return d.getDriveType(v.text); }, typeThenStatus},
    {code::GetMaxRotationSpeed, [](Drive& d, QueryValues& v) { return d.getMaxRotationSpeed(v.position); }, realThenStatus},
};

int driveSlotStatus(LocalHostDrivePlc& plc, const Request& request, bool checkLink)
{
    const int n = request.driveNumber();
    return checkLink ? plc.checkDrive(n) : plc.checkDriveNumber(static_cast<unsigned>(n));
}

Drive& driveOf(LocalHostDrivePlc& plc, const Request& request)
{
    return *plc.drive(request.driveNumber());
}

void addDrive(LocalHostDrivePlc& plc, const Request& r, AnswerLine& a)
{
    const int n = r.driveNumber();
    int status = 0;
    if (n < 0 || n >= LocalHostDrivePlc::kDriveSlots) {
        logInvalidDriveNumber();
        status = -10;
    } else if (const auto type = plc.driveTypeOf(r.text(2)); !type) {
        logError("(EE) [LocalHostDrivePlcDaemon] Invalid driveType.");
        status = -10;
    } else {
        status = plc.addDrive(*type, n, r.text(3));
    }
    a.integer(status);
}

void deleteDrive(LocalHostDrivePlc& plc, const Request& r, AnswerLine& a)
{
    const int n = r.driveNumber();
    if (n < 0 || n >= LocalHostDrivePlc::kDriveSlots) {
        logInvalidDriveNumber();
        a.integer(-10);
        return;
    }
    a.integer(plc.deleteDrive(n));
}

void macAddress(LocalHostDrivePlc& plc, const Request&, AnswerLine& a)
{
    // Empty when the address cannot be read; never the text of an earlier request.
    std::string address;
    getHostMacAddress(address, plc.settings.macAddressPath);
    a.text(address);
}

void numberOfDrives(LocalHostDrivePlc& plc, const Request&, AnswerLine& a)
{
    int count = 0;
    plc.countDrives(count);
    a.integer(count).integer(0);
}

// A stop must reach every axis as early as it can: each link takes the state
// at once, whatever runs on the other links, and its drives get it before the
// link's next telegram. The answer does not wait for the drives.
void syncRobotState(LocalHostDrivePlc& plc, const Request& r, AnswerLine& a)
{
    plc.postRobotState(RobotState{r.integer(1), r.integer(2), r.integer(3), r.integer(4)});
    a.text("1");
}

void currentFaultCodes(LocalHostDrivePlc& plc, const Request& r, AnswerLine& a)
{
    // Every code takes at most six characters ("65535;"); the answer line must
    // keep to the server's limit, with room for the status and the count.
    constexpr std::size_t kCodeWidth = 6;
    const std::size_t fixed = a.str().size() + 2 * (kNumberWidth + 1);
    const std::size_t room = fixed < protocol::kMaxAnswerLength ? protocol::kMaxAnswerLength - fixed : 0;
    const int requested = r.integer(2);
    const int count = std::clamp(requested, 0, static_cast<int>(room / kCodeWidth));

    std::vector<std::uint16_t> codes(static_cast<std::size_t>(count), 0);
    int status = plc.checkDrive(r.driveNumber());
    if (status == 0) {
        status = driveOf(plc, r).getCurrentFaultCodes(count, codes.data());
    }
    a.integer(status);
    // The count as received, unless fewer codes than asked for can be carried.
    if (count == requested) {
        a.text(echoOf(r.text(2)));
    } else {
        a.integer(count);
    }
    for (std::uint16_t code : codes) {
        a.integer(code);
    }
}

struct PlcRequest {
    int code;
    void (*handle)(LocalHostDrivePlc& plc, const Request& request, AnswerLine& answer);
};

constexpr PlcRequest kPlcRequests[] = {
    {code::AddDriveToPlc, addDrive},
    {code::DeleteDriveFromPlc, deleteDrive},
    {code::IsDrivePlcConnected, [](LocalHostDrivePlc&, const Request&, AnswerLine& a) { a.text("1"); }},
    {code::GetMacAdress, macAddress},
    {code::GetSubNetMask, [](LocalHostDrivePlc&, const Request&, AnswerLine& a) { a.text("255.0.0.0"); }},
    {code::GetGateway, [](LocalHostDrivePlc&, const Request&, AnswerLine& a) { a.text("0.0.0.0"); }},
    {code::GetDeviceName, [](LocalHostDrivePlc&, const Request&, AnswerLine& a) { a.text("VirtualPLC"); }},
    {code::GetNumberOfDrives, numberOfDrives},
    {code::SyncRobotState, syncRobotState},
    {code::GetCurrentFaultCodes, currentFaultCodes},
};

// Builds the answer of a request of a known code; false when this code is not
// served here.
bool execute(LocalHostDrivePlc& plc, int code, const Request& request, AnswerLine& answer)
{
    // A drive's operation holds its link's gate: one operation at a time per
    // link, robot states at every telegram.
    class GateHold {
    public:
        GateHold(LinkGate* gate, int driveNumber) : gate_(gate)
        {
            if (gate_ != nullptr) {
                gate_->acquire(driveNumber);
            }
        }
        ~GateHold()
        {
            if (gate_ != nullptr) {
                gate_->release();
            }
        }
        GateHold(const GateHold&) = delete;
        GateHold& operator=(const GateHold&) = delete;

    private:
        LinkGate* gate_;
    };
    const protocol::Message* message = protocol::findMessage(code);
    const GateHold hold(message != nullptr && message->hasDrive && code != code::AddDriveToPlc && code != code::DeleteDriveFromPlc
                            ? plc.gateOf(request.driveNumber())
                            : nullptr,
                        request.driveNumber());
    for (const DriveCommand& command : kDriveCommands) {
        if (command.code == code) {
            int status = driveSlotStatus(plc, request, command.checkLink);
            if (status == 0) {
                status = command.execute(driveOf(plc, request), request);
            }
            answer.integer(status);
            return true;
        }
    }
    for (const DriveQuery& query : kDriveQueries) {
        if (query.code == code) {
            QueryValues values;
            int status = driveSlotStatus(plc, request, true);
            if (status == 0) {
                status = query.query(driveOf(plc, request), values);
            }
            query.answer(answer, status, values);
            return true;
        }
    }
    for (const PlcRequest& plcRequest : kPlcRequests) {
        if (plcRequest.code == code) {
            plcRequest.handle(plc, request, answer);
            return true;
        }
    }
    return false;
}

} // namespace

std::optional<std::string> dispatchRequest(LocalHostDrivePlc& plc, const std::vector<std::string>& fields)
{
    const protocol::Message* message = fields.empty() ? nullptr : protocol::findMessage(fields[0]);
    if (message == nullptr || message->serverMinFields == 0 ||
        fields.size() < static_cast<std::size_t>(message->serverMinFields)) {
        return std::nullopt;
    }

    const Request request(fields);
    AnswerLine answer(message->code);
    if (message->hasDrive) {
        answer.text(echoOf(request.text(1)));
    }
    if (!execute(plc, message->code, request, answer)) {
        return std::nullopt;
    }
    if (answer.str().size() > protocol::kMaxAnswerLength) {
        // A value too long for the line: the client still gets an answer,
        // with the failure status in place of the values.
        logError("(EE) [LocalHostDrivePlcDaemon] Answer too long for one line: " + loggedText(answer.str()));
        answer = AnswerLine(message->code);
        if (message->hasDrive) {
            answer.text(echoOf(request.text(1)));
        }
        answer.integer(-1);
    }
    return answer.str();
}

} // namespace travix
