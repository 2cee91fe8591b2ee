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
    Message{10000, "setIpSettingsPlc", false, "tttt", 0, 0},
    Message{11000, "drivePlc_AddDriveToPlc", true, "it", 3, 4},
    Message{11010, "drivePlc_DeleteDriveFromPlc", true, "", 3, 2},
    Message{12000, "drive_SetPowerOn", true, "", 3, 2},
    Message{12001, "drive_SetPowerOff", true, "", 2, 2},
    Message{12010, "drive_SetResetTrigger", true, "", 2, 2},
    Message{12020, "drive_SetHaltTrigger", true, "", 2, 2},
    Message{12100, "drive_SetDistancePerMotorRotation", true, "r", 2, 2},
    Message{12110, "drive_SetInstCloneSoftwareLimitSwitches", true, "irr", 2, 5},
    Message{12200, "drivePlc_CompareInstClonesWithDrive", true, "", 3, 2},
    Message{12250, "drive_CheckDriveBasicSettings", true, "", 3, 2},
    Message{12300, "drive_ResetBusWatchdog", true, "", 2, 2},
    Message{12500, "drive_Reboot", true, "", 3, 2},
    Message{12510, "drive_SaveZeroPointOffset", true, "i", 3, 3},
    Message{12520, "drive_SaveInstClonesToDrive", true, "i", 3, 3},
    Message{13000, "drive_ExecuteHoming", true, "irrrirr", 2, 9},
    Message{13010, "drive_MoveAbsolute", true, "rrrr", 3, 6},
    Message{13020, "drive_MoveRelative", true, "rrrr", 3, 6},
    Message{13030, "drive_MoveVelocity", true, "irrr", 3, 6},
    Message{13040, "drive_MoveJog", true, "irrrrr", 2, 8},
    Message{15000, "isDrivePlcConnected", false, "", 2, 1},
    Message{15100, "drivePlc_GetMacAdress", false, "", 2, 1},
    Message{15105, "drivePlc_GetSubNetMask", false, "", 2, 1},
    Message{15110, "drivePlc_GetGateway", false, "", 2, 1},
    Message{15115, "drivePlc_GetDeviceName", false, "", 2, 1},
    Message{15120, "drivePlc_GetNumberOfDrives", false, "", 2, 1},
    Message{15300, "drivePlc_SyncRobotState", false, "iiii", 1, 5},
    Message{15500, "drive_GetCurrentFaultCodes", true, "i", 4, 3},
    Message{16000, "drive_GetPowerStatus", true, "", 3, 2},
    Message{16010, "drive_GetHomingStatus", true, "", 3, 2},
    Message{16020, "drive_GetFaultStatus", true, "", 3, 2},
    Message{16150, "drive_GetStatusBits", true, "", 8, 2},
    Message{16200, "drive_GetPowerSetpoint", true, "", 3, 2},
    Message{16250, "drive_GetDistancePerMotorRotation", true, "", 3, 2},
    Message{16260, "drive_GetSoftwareLimitSwitches", true, "", 6, 2},
    Message{16300, "drive_GetPosition", true, "", 4, 2},
    Message{16330, "drive_GetStationary", true, "", 3, 2},
    Message{16350, "drive_GetInTargetPosition", true, "", 3, 2},
    Message{16600, "drive_GetDriveType", true, "", 3, 2},
    Message{16650, "drive_GetMaxRotationSpeed", true, "", 3, 2},
};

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
    return formatRequestInt(requestCode + kResponseOffset);
}

bool isProtocolText(std::string_view line)
{
    return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::vector<std::string> splitFields(std::string_view line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (start <= line.size()) {
        std::size_t end = line.find(';', start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        if (end > start) {
            fields.emplace_back(line.substr(start, end - start));
        }
        start = end + 1;
    }
    return fields;
}

std::string formatRequest(const Message& message, std::optional<int> driveNumber,
                          std::span<const Value> values)
{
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
    const std::size_t minFields = static_cast<std::size_t>(std::max(message.clientMinFields, 1));
    if (fields.size() < minFields || fields[0] != responseCodeText(message.code)) {
        return false;
    }
    if (message.hasDrive) {
        return fields.size() >= 2 && fields[1] == formatRequestInt(driveNumber);
    }
    return true;
}

std::string formatRequestInt(int value)
{
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", value);
    return buffer;
}

std::string formatRequestReal(double value)
{
    // "%f" of the largest double needs 316 characters.
    char buffer[400];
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
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

double parseReal(const std::string& field)
{
    return std::strtod(field.c_str(), nullptr);
}

AnswerLine::AnswerLine(int requestCode) : line_(responseCodeText(requestCode) + ";") {}

AnswerLine& AnswerLine::text(std::string_view field)
{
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
