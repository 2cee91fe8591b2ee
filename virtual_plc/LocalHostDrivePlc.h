#pragma once

// The object the virtual PLC's worker thread owns: the state of the shared
// serial line and the table of six drive slots.

#include "common/Helpers.h"
#include "drives/Drive.h"
#include "drives/LinkGate.h"
#include "drives/SerialBusState.h"
#include "virtual_plc/DriveTypes.h"
#include "virtual_plc/SocketServer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace travix {

// Constants of the program; tests use other ports, a pty and short delays.
struct VirtualPlcSettings {
    int port = 44331;
    std::string bindAddress = SocketServer::kLoopbackAddress;
    // Longest sleep of the service loop while nothing arrives: how often it
    // looks at the stop flag set by a thread (a stop signal ends the sleep at once).
    // The drives' timers are their links' own (LinkGate).
    std::int64_t passWaitUs = 2000000;
    std::string macAddressPath = kHostMacAddressPath;
    SerialLineSettings serialLine;
    FestoCmmtSettings cmmt;
};

class LocalHostDrivePlc {
public:
    static constexpr int kDriveSlots = 6;

    explicit LocalHostDrivePlc(VirtualPlcSettings settings = {},
                               DriveFactory driveFactory = standardDriveFactory());
    // Deletes every drive, stops the links' workers, then closes the serial line.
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
    // The drive in the slot; none for an empty slot or a number outside the
    // table. Used by the thread that runs the requests, under the gate of the
    // drive's link (gateOf).
    Drive* drive(int driveNumber) const;

    // The gate of the link the drive in the slot uses (none for an empty slot):
    // the serial line's for the drives on it, else the slot's own. A request
    // holds it while it runs an operation of the drive.
    LinkGate* gateOf(int driveNumber) const;
    // Hands the robot state to every link with drives; never waits. Each
    // link's drives get it as soon as the link is between two telegrams.
    void postRobotState(const RobotState& state);
    // Every drive reconnects its link (a new client has connected).
    void requestReconnectOfEveryDrive();

    const VirtualPlcSettings settings;

private:
    // Links: one per slot for the drives with a link of their own, and the serial line.
    static constexpr int kSerialLink = kDriveSlots;
    static constexpr int kLinks = kDriveSlots + 1;
    // The links that have a drive now.
    std::array<bool, kLinks> linksInUse() const;

    void runRobotState(int link, const RobotState& state);
    // `busySlot`: the drive whose operation holds the gate, left alone.
    void runDeferredRobotStates(int link, int busySlot);
    std::int64_t supervise(int link);

    SerialBusState serialBus_;
    // Changed only by the thread that runs the requests, under the gates of the
    // links concerned; the links' workers read their own drives under their gate.
    std::array<std::unique_ptr<Drive>, kDriveSlots> drives_;
    const DriveFactory driveFactory_;
    // Which link each slot's drive uses; -1 for an empty slot.
    std::array<std::atomic<int>, kDriveSlots> slotLink_;
    // Set for a link whose drives are to reconnect at its next supervision.
    std::array<std::atomic<bool>, kLinks> reconnectRequested_;
    // The latest robot state put off for a drive that does not answer; used
    // under the gate of the slot's link.
    std::array<std::optional<RobotState>, kDriveSlots> deferredState_;
    std::array<std::unique_ptr<LinkGate>, kLinks> gates_;
};

// Logs an invalid drive number (the slot does not exist or is empty).
void logInvalidDriveNumber();

} // namespace travix
