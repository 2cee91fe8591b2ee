/*
 * Holds the drive slots and the link of each one: the shared serial link, or for a drive with its
 * own link the link whose index is its slot number. slotLink_ maps each slot to its link, with -1
 * for an empty slot. Each link's LinkGate calls back into this class to apply posted robot states,
 * to supervise the link's drives and to deliver deferred states. Drives are added and removed
 * while the relevant gate is held. Robot states and reconnect requests reach only links that have
 * a drive.
 */
#include "virtual_plc/LocalHostDrivePlc.h"

#include "common/Log.h"

#include <utility>

namespace travix {

void logInvalidDriveNumber()
{
    logError("(EE) [LocalHostDrivePlcDaemon] Invalid drive-number.");
}

// Every slot starts unlinked with no reconnect pending. The serial bus is handed the serial link's
// gate.
LocalHostDrivePlc::LocalHostDrivePlc(VirtualPlcSettings plcSettings, DriveFactory driveFactory)
    : settings(std::move(plcSettings)), serialBus_(settings.serialLine), driveFactory_(std::move(driveFactory))
{
    for (auto& link : slotLink_) {
        link.store(-1);
    }
    for (auto& request : reconnectRequested_) {
        request.store(false);
    }
    for (int link = 0; link < kLinks; ++link) {
        gates_[static_cast<std::size_t>(link)] =
            std::make_unique<LinkGate>([this, link](const RobotState& state) { runRobotState(link, state); },
                                       [this, link] { return supervise(link); },
                                       [this, link](int busySlot) { runDeferredRobotStates(link, busySlot); });
    }
    serialBus_.gate = gates_[kSerialLink].get();
}

// Drives go first, while their gates still exist, because deleteDrive acquires them. Then the
// gates go, then the bus's gate pointer, then its context.
LocalHostDrivePlc::~LocalHostDrivePlc()
{
    deleteDrive(-1);
    for (auto& gate : gates_) {
        gate.reset();
    }
    serialBus_.gate = nullptr;
    serialBus_.closeContext();
}

// Null for an out-of-range number or an empty slot; the dispatcher then holds no gate for the
// request.
LinkGate* LocalHostDrivePlc::gateOf(int driveNumber) const
{
    if (driveNumber < 0 || driveNumber >= kDriveSlots) {
        return nullptr;
    }
    const int link = slotLink_[static_cast<std::size_t>(driveNumber)].load();
    return link < 0 ? nullptr : gates_[static_cast<std::size_t>(link)].get();
}

// A drive in communication error is skipped. A drive whose last telegram failed has the state kept
// instead, and a newer state replaces the kept one.
void LocalHostDrivePlc::runRobotState(int link, const RobotState& state)
{
    for (std::size_t slot = 0; slot < drives_.size(); ++slot) {
        if (slotLink_[slot].load() != link) {
            continue;
        }
        Drive& drive = *drives_[slot];
        if (drive.isCommunicationError() == 1) {
            continue;
        }
        // A drive that just failed to answer gets the state after the others
        // (a drive reacts to the latest state it gets, so a skipped one is
        // not lost: the robot's state is sent again every few milliseconds).
        if (drive.lastTelegramFailed()) {
            deferredState_[slot] = state;
            continue;
        }
        drive.syncRobotState(state.safetyStatusBits, state.runtimeState, state.robotStatusBits, state.speedPercent);
    }
}

// Each kept state is cleared as it is taken, even when the drive is now in communication error, so
// it is delivered at most once. busySlot keeps its state for a later pass.
void LocalHostDrivePlc::runDeferredRobotStates(int link, int busySlot)
{
    for (std::size_t slot = 0; slot < drives_.size(); ++slot) {
        if (slotLink_[slot].load() != link || !deferredState_[slot] || static_cast<int>(slot) == busySlot) {
            continue;
        }
        const RobotState state = *deferredState_[slot];
        deferredState_[slot].reset();
        Drive& drive = *drives_[slot];
        if (drive.isCommunicationError() != 1) {
            drive.syncRobotState(state.safetyStatusBits, state.runtimeState, state.robotStatusBits, state.speedPercent);
        }
    }
}

// exchange consumes a reconnect request in exactly one pass. Returns the earliest non-negative due
// time of the link's drives, or -1 when none has one; for example, dues 40, -1 and 25 give 25.
std::int64_t LocalHostDrivePlc::supervise(int link)
{
    const bool reconnect = reconnectRequested_[static_cast<std::size_t>(link)].exchange(false);
    std::int64_t due = -1;
    for (std::size_t slot = 0; slot < drives_.size(); ++slot) {
        if (slotLink_[slot].load() != link) {
            continue;
        }
        Drive& drive = *drives_[slot];
        if (reconnect) {
            drive.setReconnectRequest(true);
        }
        drive.updateCommunicationErrorEdge();
        drive.superviseConnection();
        drive.updateCommunicationErrorEdge();
        const std::int64_t next = drive.supervisionDue();
        if (next >= 0 && (due < 0 || next < due)) {
            due = next;
        }
    }
    return due;
}

std::array<bool, LocalHostDrivePlc::kLinks> LocalHostDrivePlc::linksInUse() const
{
    std::array<bool, kLinks> used{};
    for (const auto& slotLink : slotLink_) {
        const int link = slotLink.load();
        if (link >= 0) {
            used[static_cast<std::size_t>(link)] = true;
        }
    }
    return used;
}

void LocalHostDrivePlc::postRobotState(const RobotState& state)
{
    const std::array<bool, kLinks> used = linksInUse();
    for (int link = 0; link < kLinks; ++link) {
        if (used[static_cast<std::size_t>(link)]) {
            gates_[static_cast<std::size_t>(link)]->post(state);
        }
    }
}

void LocalHostDrivePlc::requestReconnectOfEveryDrive()
{
    // Only the links that have a drive now: a request left on an empty link
    // would reach a drive added later, before its worker had seen it.
    const std::array<bool, kLinks> used = linksInUse();
    for (int link = 0; link < kLinks; ++link) {
        if (used[static_cast<std::size_t>(link)]) {
            reconnectRequested_[static_cast<std::size_t>(link)].store(true);
            gates_[static_cast<std::size_t>(link)]->requestSupervision();
        }
    }
}

// Always returns 0, even for an out-of-range number or an unknown type; the dispatcher checks both
// beforehand. The old drive is deleted before the type lookup, so an unknown type still empties
// the slot.
int LocalHostDrivePlc::addDrive(int driveType, int driveNumber, const std::string& driveParameter)
{
    if (driveNumber < 0 || driveNumber >= kDriveSlots) {
        return 0;
    }
    deleteDrive(driveNumber);
    const DriveType* type = driveFactory_.find(driveType);
    if (type == nullptr) {
        return 0;
    }
    const auto slot = static_cast<std::size_t>(driveNumber);
    // A new serial drive joins the line's state: only between telegrams.
    LinkGate& serialGate = *gates_[kSerialLink];
    serialGate.acquire();
    std::unique_ptr<Drive> drive = type->create(driveParameter, DriveLinks{serialBus_, settings.cmmt});
    const int link = type->link == DriveLink::SharedSerialLine ? kSerialLink : driveNumber;
    if (link != kSerialLink) {
        drive->attachLinkGate(gates_[slot].get());
    }
    drives_[slot] = std::move(drive);
    slotLink_[slot].store(link);
    serialGate.release();
    // Runs after the gate is released; by then the slot is already linked.
    gates_[static_cast<std::size_t>(link)]->requestSupervision();
    return 0;
}

// Any negative number empties every slot. A drive on its own link is moved out under the gate but
// destroyed after release, when `drive` goes out of scope.
int LocalHostDrivePlc::deleteDrive(int driveNumber)
{
    if (driveNumber < 0) {
        for (int slot = 0; slot < kDriveSlots; ++slot) {
            deleteDrive(slot);
        }
        return 0;
    }
    if (driveNumber >= kDriveSlots) {
        return 0;
    }
    const auto slot = static_cast<std::size_t>(driveNumber);
    const int link = slotLink_[slot].load();
    if (link < 0) {
        drives_[slot].reset();
        return 0;
    }
    // The drive leaves its link between two telegrams; a drive on the serial
    // line closes it as it goes, so it goes while the line's gate is held.
    LinkGate& gate = *gates_[static_cast<std::size_t>(link)];
    gate.acquire();
    slotLink_[slot].store(-1);
    deferredState_[slot].reset();
    std::unique_ptr<Drive> drive = std::move(drives_[slot]);
    if (link == kSerialLink) {
        drive.reset();
    }
    gate.release();
    return 0;
}

// The unsigned comparison also rejects negative numbers: -1 becomes a huge value and gives -31,
// the empty-slot status.
int LocalHostDrivePlc::checkDriveNumber(unsigned driveNumber)
{
    if (driveNumber < static_cast<unsigned>(kDriveSlots) && drives_[driveNumber]) {
        return 0;
    }
    logInvalidDriveNumber();
    return -31;
}

// Has no range check; checkDrive calls it only after checkDriveNumber has succeeded.
int LocalHostDrivePlc::driveCommunicationStatus(int driveNumber)
{
    return drives_[static_cast<std::size_t>(driveNumber)]->isCommunicationError() == 1 ? -25 : 0;
}

int LocalHostDrivePlc::checkDrive(int driveNumber)
{
    const int result = checkDriveNumber(static_cast<unsigned>(driveNumber));
    return result != 0 ? result : driveCommunicationStatus(driveNumber);
}

int LocalHostDrivePlc::countDrives(int& count) const
{
    count = 0;
    for (const auto& drive : drives_) {
        count += drive ? 1 : 0;
    }
    return 0;
}

std::optional<int> LocalHostDrivePlc::driveTypeOf(std::string_view typeText) const
{
    return driveFactory_.typeOf(typeText);
}

Drive* LocalHostDrivePlc::drive(int driveNumber) const
{
    if (driveNumber < 0 || driveNumber >= kDriveSlots) {
        return nullptr;
    }
    return drives_[static_cast<std::size_t>(driveNumber)].get();
}

} // namespace travix
