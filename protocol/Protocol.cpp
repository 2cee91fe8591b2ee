/*
 * Keeps the whole message table, sorted by code and checked for that at compile time, plus the
 * text helpers both ends use to build and read lines. Lookups scan the table by number, by
 * five-character code text or by name. formatRequest builds a request once its values match the
 * message's field kinds. A received line is checked with isProtocolText, cut with splitFields and
 * tested with matchesResponse. Requests encode numbers with "%d" and "%f", answers with
 * intToString and doubleToString, and AnswerLine assembles an answer starting from the answer
 * code.
 */
#include "protocol/Protocol.h"

#include "common/Helpers.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace travix::protocol {

namespace {

// code, name, drive number, request field kinds, client min answer fields, server min request fields
constexpr std::array kMessages{
    Message{code::SetIpSettingsPlc, "setIpSettingsPlc", false, "tttt", 0, 0},
    Message{code::AddDriveToPlc, "drivePlc_AddDriveToPlc", true, "it", 3, 4},
    Message{code::DeleteDriveFromPlc, "drivePlc_DeleteDriveFromPlc", true, "", 3, 2},
    Message{code::SetPowerOn, "drive_SetPowerOn", true, "", 3, 2},
    Message{code::SetPowerOff, "drive_SetPowerOff", true, "", 2, 2},
    Message{code::SetResetTrigger, "drive_SetResetTrigger", true, "", 2, 2},
    Message{code::SetHaltTrigger, "drive_SetHaltTrigger", true, "", 2, 2},
    Message{code::SetDistancePerMotorRotation, "drive_SetDistancePerMotorRotation", true, "r", 2, 2},
    Message{code::SetInstCloneSoftwareLimitSwitches, "drive_SetInstCloneSoftwareLimitSwitches", true, "irr", 2, 5},
    Message{code::CompareInstClonesWithDrive, "drivePlc_CompareInstClonesWithDrive", true, "", 3, 2},
    Message{code::CheckDriveBasicSettings, "drive_CheckDriveBasicSettings", true, "", 3, 2},
    Message{code::ResetBusWatchdog, "drive_ResetBusWatchdog", true, "", 2, 2},
    Message{code::Reboot, "drive_Reboot", true, "", 3, 2},
    Message{code::SaveZeroPointOffset, "drive_SaveZeroPointOffset", true, "i", 3, 3},
    Message{code::SaveInstClonesToDrive, "drive_SaveInstClonesToDrive", true, "i", 3, 3},
    Message{code::ExecuteHoming, "drive_ExecuteHoming", true, "irrrirr", 2, 9},
    Message{code::MoveAbsolute, "drive_MoveAbsolute", true, "rrrr", 3, 6},
    Message{code::MoveRelative, "drive_MoveRelative", true, "rrrr", 3, 6},
    Message{code::MoveVelocity, "drive_MoveVelocity", true, "irrr", 3, 6},
    Message{code::MoveJog, "drive_MoveJog", true, "irrrrr", 2, 8},
    Message{code::IsDrivePlcConnected, "isDrivePlcConnected", false, "", 2, 1},
    Message{code::GetMacAdress, "drivePlc_GetMacAdress", false, "", 2, 1},
    Message{code::GetSubNetMask, "drivePlc_GetSubNetMask", false, "", 2, 1},
    Message{code::GetGateway, "drivePlc_GetGateway", false, "", 2, 1},
    Message{code::GetDeviceName, "drivePlc_GetDeviceName", false, "", 2, 1},
    Message{code::GetNumberOfDrives, "drivePlc_GetNumberOfDrives", false, "", 2, 1},
    Message{code::SyncRobotState, "drivePlc_SyncRobotState", false, "iiii", 1, 5},
    Message{code::GetCurrentFaultCodes, "drive_GetCurrentFaultCodes", true, "i", 4, 3},
    Message{code::GetPowerStatus, "drive_GetPowerStatus", true, "", 3, 2},
    Message{code::GetHomingStatus, "drive_GetHomingStatus", true, "", 3, 2},
    Message{code::GetFaultStatus, "drive_GetFaultStatus", true, "", 3, 2},
    Message{code::GetStatusBits, "drive_GetStatusBits", true, "", 8, 2},
    Message{code::GetPowerSetpoint, "drive_GetPowerSetpoint", true, "", 3, 2},
    Message{code::GetDistancePerMotorRotation, "drive_GetDistancePerMotorRotation", true, "", 3, 2},
    Message{code::GetSoftwareLimitSwitches, "drive_GetSoftwareLimitSwitches", true, "", 6, 2},
    Message{code::GetPosition, "drive_GetPosition", true, "", 4, 2},
    Message{code::GetStationary, "drive_GetStationary", true, "", 3, 2},
    Message{code::GetInTargetPosition, "drive_GetInTargetPosition", true, "", 3, 2},
    Message{code::GetDriveType, "drive_GetDriveType", true, "", 3, 2},
    Message{code::GetMaxRotationSpeed, "drive_GetMaxRotationSpeed", true, "", 3, 2},
};

// Guarantees the ascending order that messages() promises: an entry added out of place stops the
// build. Equal codes would still pass, and every lookup here would then return the first of them.
static_assert(std::is_sorted(kMessages.begin(), kMessages.end(),
                             [](const Message& a, const Message& b) { return a.code < b.code; }));

} // namespace

std::span<const Message> messages()
{
    return kMessages;
}

const Message* findMessage(int code)
{
    for (const Message& m : kMessages) {
        if (m.code == code) {
            return &m;
        }
    }
    return nullptr;
}

const Message* findMessage(std::string_view codeText)
{
    // Every table code has five digits, so any other length cannot match. The comparison is on
    // exact text, so "012000" or " 12000" finds nothing while "12000" finds SetPowerOn.
    if (codeText.size() != 5) {
        return nullptr;
    }
    for (const Message& m : kMessages) {
        if (formatRequestInt(m.code) == codeText) {
            return &m;
        }
    }
    return nullptr;
}

const Message* findMessageByName(std::string_view name)
{
    for (const Message& m : kMessages) {
        if (name == m.name) {
            return &m;
        }
    }
    return nullptr;
}

std::string responseCodeText(int requestCode)
{
    // For example SetPowerOn (12000) is answered with "22000".
    return formatRequestInt(requestCode + kResponseOffset);
}

bool isProtocolText(std::string_view line)
{
    // An empty line passes. Tab, carriage return, line feed and every byte from 0x7F up fail, the
    // last whether char is signed or not.
    return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::vector<std::string> splitFields(std::string_view line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    // `<=` lets the piece after the last ";" be read. Tracing "12000;3;": the pieces "12000" and
    // "3" are kept, then start equals the size, find gives npos, the empty tail is dropped and
    // start passes the end. An empty line yields no fields.
    while (start <= line.size()) {
        std::size_t end = line.find(';', start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        // Because empty pieces vanish, "12000;;3;" also gives two fields, so a missing value
        // shifts the later ones left.
        if (end > start) {
            fields.emplace_back(line.substr(start, end - start));
        }
        start = end + 1;
    }
    return fields;
}

std::optional<std::string> formatRequest(const Message& message, std::optional<int> driveNumber,
                                         std::span<const Value> values)
{
    const std::string_view kinds = message.args;
    // MoveAbsolute, for instance, needs a drive number and exactly four doubles.
    if (driveNumber.has_value() != message.hasDrive || values.size() != kinds.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Kinds are not converted: an int given for an 'r' field is refused.
        const bool fits = (kinds[i] == 'i' && std::holds_alternative<int>(values[i])) ||
                          (kinds[i] == 'r' && std::holds_alternative<double>(values[i])) ||
                          (kinds[i] == 't' && std::holds_alternative<std::string>(values[i]));
        if (!fits) {
            return std::nullopt;
        }
    }
    // SetPowerOn for drive 3 gives "12000;3;". MoveJog for drive 1 starts "13040;1;" and continues
    // with one int and five "%f" reals.
    std::string line = formatRequestInt(message.code);
    line.push_back(';');
    if (driveNumber) {
        line += formatRequestInt(*driveNumber);
        line.push_back(';');
    }
    for (const Value& value : values) {
        if (const int* i = std::get_if<int>(&value)) {
            line += formatRequestInt(*i);
        } else if (const double* d = std::get_if<double>(&value)) {
            line += formatRequestReal(*d);
        } else {
            line += std::get<std::string>(value);
        }
        line.push_back(';');
    }
    return line;
}

bool matchesResponse(const Message& message, const std::vector<std::string>& fields,
                     int driveNumber)
{
    // clientMinFields is 0 for messages that are never answered; raising it to 1 keeps the read of
    // fields[0] in range.
    const std::size_t minFields = static_cast<std::size_t>(std::max(message.clientMinFields, 1));
    if (fields.size() < minFields || fields[0] != responseCodeText(message.code)) {
        return false;
    }
    if (message.hasDrive) {
        // Field 1 must equal the drive number's decimal text exactly: for drive 3, "3" matches and
        // "03" does not.
        return fields.size() >= 2 && fields[1] == formatRequestInt(driveNumber);
    }
    return true;
}

std::string formatRequestInt(int value)
{
    // 16 bytes hold the longest 32-bit int, "-2147483648", with its terminator.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", value);
    return buffer;
}

std::string formatRequestReal(double value)
{
    // "%f" of the largest double needs 316 characters.
    char buffer[400];
    // Six decimals, so values smaller than 0.0000005 in magnitude travel as "0.000000".
    std::snprintf(buffer, sizeof buffer, "%f", value);
    return buffer;
}

std::string formatAnswerInt(int value)
{
    return intToString(value);
}

std::string formatAnswerReal(double value)
{
    return doubleToString(value);
}

int parseInt(const std::string& field)
{
    // Clamped to int so that a 64-bit long reads like the 32-bit target does.
    const long value = std::strtol(field.c_str(), nullptr, 10);
    // strtol already saturates at LONG_MIN/LONG_MAX; "99999999999" then reads as INT_MAX either
    // way.
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

double parseReal(const std::string& field)
{
    // No digits give 0.0. strtod reads both the "%f" request form and the "1e+06" answer form.
    return std::strtod(field.c_str(), nullptr);
}

AnswerLine::AnswerLine(int requestCode) : line_(responseCodeText(requestCode) + ";") {}

AnswerLine& AnswerLine::text(std::string_view field)
{
    // The field goes in unchanged, followed by its ";":
    // AnswerLine(code::GetPowerStatus).integer(3).integer(1) gives "26000;3;1;".
    line_.append(field);
    line_.push_back(';');
    return *this;
}

AnswerLine& AnswerLine::integer(int value)
{
    return text(formatAnswerInt(value));
}

AnswerLine& AnswerLine::real(double value)
{
    return text(formatAnswerReal(value));
}

} // namespace travix::protocol
