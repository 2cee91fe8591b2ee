#pragma once

// The object the virtual PLC's worker thread owns: the state of the shared
// serial line and the table of six drive slots.

#include "common/Helpers.h"
#include "drives/Drive.h"
#include "drives/SerialBusState.h"
#include "virtual_plc/DriveTypes.h"
#include "virtual_plc/SocketServer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace travix {

// Constants of the program; tests use other ports, a pty and short delays.
struct VirtualPlcSettings {
    int port = 44331;
    std::string bindAddress = SocketServer::kLoopbackAddress;
    // Longest wait of one pass of the service loop for a request: the drives'
    // timed supervision (reconnects, jog watchdogs) runs at least this often.
    // A request ends the wait the moment it arrives.
    std::int64_t passWaitUs = 8000;
    std::int64_t idleWaitUs = 50000; // extra wait of a pass that found no client
    std::string macAddressPath = kHostMacAddressPath;
    SerialLineSettings serialLine;
    FestoCmmtSettings cmmt;
};

class LocalHostDrivePlc {
public:
    static constexpr int kDriveSlots = 6;

    explicit LocalHostDrivePlc(VirtualPlcSettings settings = {},
                               std::span<const DriveType> driveTypes = standardDriveTypes());
    // Deletes every drive, then closes the serial line.
    ~LocalHostDrivePlc();
    LocalHostDrivePlc(const LocalHostDrivePlc&) = delete;
    LocalHostDrivePlc& operator=(const LocalHostDrivePlc&) = delete;

    // Replaces the drive in the slot with a new one of the type; an unknown
    // type leaves the slot empty. A number outside the table changes nothing.
    // Always 0.
    int addDrive(int driveType, int driveNumber, const std::string& driveParameter);
    // Empties the slot; a negative number empties every slot. Always 0.
    int deleteDrive(int driveNumber);
    // 0 when the slot exists and holds a drive, else -31 (logged).
    int checkDriveNumber(unsigned driveNumber);
    // -25 when the drive's link is in error, else 0; the number must be valid.
    int driveCommunicationStatus(int driveNumber);
    // checkDriveNumber, then driveCommunicationStatus.
    int checkDrive(int driveNumber);
    // Number of occupied slots. Always 0.
    int countDrives(int& count) const;

    // The type whose code text is exactly `typeText`, when this program drives it.
    std::optional<int> driveTypeOf(std::string_view typeText) const;

    const VirtualPlcSettings settings;

    SerialBusState serialBus;
    std::array<std::unique_ptr<Drive>, kDriveSlots> drives;

private:
    std::span<const DriveType> driveTypes_;
};

// Logs an invalid drive number (the slot does not exist or is empty).
void logInvalidDriveNumber();

} // namespace travix
