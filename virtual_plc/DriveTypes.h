#pragma once

// The drive makes the virtual PLC can create, by the type code of the add-drive
// request: one line per make in DriveTypes.cpp.

#include "drives/Drive.h"
#include "drives/FestoCmmt.h"
#include "drives/SerialBusState.h"
#include "protocol/Protocol.h"

#include <memory>
#include <span>
#include <string>

namespace travix {

// What a new drive is created with: the serial line every serial drive shares
// and the settings of the drives with a network link of their own.
struct DriveLinks {
    SerialBusState& serialBus;
    const FestoCmmtSettings& cmmt;
};

struct DriveType {
    int type; // type code of the add-drive request
    // Creates the drive from the request's address text (slave id or IP address).
    std::unique_ptr<Drive> (*create)(const std::string& parameter, const DriveLinks& links);
};

// A drive on the shared serial line; the address text is its Modbus slave id.
template <class SerialDriveClass>
std::unique_ptr<Drive> createSerialDrive(const std::string& parameter, const DriveLinks& links)
{
    return std::make_unique<SerialDriveClass>(protocol::parseInt(parameter), links.serialBus);
}

// A drive with a network link of its own; the address text is its IP address.
template <class NetworkDriveClass>
std::unique_ptr<Drive> createNetworkDrive(const std::string& parameter, const DriveLinks& links)
{
    return std::make_unique<NetworkDriveClass>(parameter, links.cmmt);
}

// The makes this program drives.
std::span<const DriveType> standardDriveTypes();

} // namespace travix
