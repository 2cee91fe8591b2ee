#include "virtual_plc/LocalHostDrivePlc.h"

#include "common/Log.h"

#include <utility>

namespace travix {

void logInvalidDriveNumber()
{
    logError("(EE) [LocalHostDrivePlcDaemon] Invalid drive-number.");
}

LocalHostDrivePlc::LocalHostDrivePlc(VirtualPlcSettings plcSettings, std::span<const DriveType> driveTypes)
    : settings(std::move(plcSettings)), serialBus(settings.serialLine), driveTypes_(driveTypes)
{
}

LocalHostDrivePlc::~LocalHostDrivePlc()
{
    deleteDrive(-1);
    serialBus.closeContext();
}

int LocalHostDrivePlc::addDrive(int driveType, int driveNumber, const std::string& driveParameter)
{
    if (driveNumber < 0 || driveNumber >= kDriveSlots) {
        return 0;
    }
    deleteDrive(driveNumber);
    for (const DriveType& type : driveTypes_) {
        if (type.type == driveType) {
            drives[static_cast<std::size_t>(driveNumber)] = type.create(driveParameter, DriveLinks{serialBus, settings.cmmt});
            break;
        }
    }
    return 0;
}

int LocalHostDrivePlc::deleteDrive(int driveNumber)
{
    if (driveNumber < 0) {
        for (auto& drive : drives) {
            drive.reset();
        }
    } else if (driveNumber < kDriveSlots) {
        drives[static_cast<std::size_t>(driveNumber)].reset();
    }
    return 0;
}

int LocalHostDrivePlc::checkDriveNumber(unsigned driveNumber)
{
    if (driveNumber < static_cast<unsigned>(kDriveSlots) && drives[driveNumber]) {
        return 0;
    }
    logInvalidDriveNumber();
    return -31;
}

int LocalHostDrivePlc::driveCommunicationStatus(int driveNumber)
{
    return drives[static_cast<std::size_t>(driveNumber)]->isCommunicationError() == 1 ? -25 : 0;
}

int LocalHostDrivePlc::checkDrive(int driveNumber)
{
    const int result = checkDriveNumber(static_cast<unsigned>(driveNumber));
    return result != 0 ? result : driveCommunicationStatus(driveNumber);
}

int LocalHostDrivePlc::countDrives(int& count) const
{
    count = 0;
    for (const auto& drive : drives) {
        count += drive ? 1 : 0;
    }
    return 0;
}

std::optional<int> LocalHostDrivePlc::driveTypeOf(std::string_view typeText) const
{
    for (const DriveType& type : driveTypes_) {
        if (protocol::formatAnswerInt(type.type) == typeText) {
            return type.type;
        }
    }
    return std::nullopt;
}

} // namespace travix
