#pragma once

// The drive makes the virtual PLC can create, by the type code of the add-drive
// request. The program's makes are one line each in DriveTypes.cpp; a test
// builds a factory of its own (drives it scripts) and hands it to the table.

#include "drives/Drive.h"
#include "drives/FestoCmmt.h"
#include "drives/SerialBusState.h"
#include "protocol/Protocol.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace travix {

// What a new drive is created with: the serial line every serial drive shares
// and the settings of the drives with a network link of their own.
struct DriveLinks {
    SerialBusState& serialBus;
    const FestoCmmtSettings& cmmt;
};

// Which link a make's drives use: the serial line they share (one gate for
// all of them) or a link of each drive's own (a gate per drive).
enum class DriveLink { SharedSerialLine, OwnLink };

struct DriveType {
    int type; // type code of the add-drive request
    DriveLink link;
    // Creates the drive from the request's address text (slave id or IP address).
    std::function<std::unique_ptr<Drive>(const std::string& parameter, const DriveLinks& links)> create;
};

// Creates drives by type code. A test owns the factory it passes in, with
// whatever its drives need (their scripts) captured by its makes.
class DriveFactory {
public:
    explicit DriveFactory(std::vector<DriveType> types) : types_(std::move(types)) {}

    // The make of that type code, or none.
    const DriveType* find(int type) const;
    // The type whose code text is exactly `typeText`, when there is a make of it.
    std::optional<int> typeOf(std::string_view typeText) const;

private:
    std::vector<DriveType> types_;
};

// A make on the shared serial line; the address text is its Modbus slave id.
template <class SerialDriveClass>
DriveType serialDriveType(int type)
{
    return {type, DriveLink::SharedSerialLine, [](const std::string& parameter, const DriveLinks& links) {
                return std::unique_ptr<Drive>(
                    std::make_unique<SerialDriveClass>(protocol::parseInt(parameter), links.serialBus));
            }};
}

// A make with a network link of its own; the address text is its IP address.
template <class NetworkDriveClass>
DriveType networkDriveType(int type)
{
    return {type, DriveLink::OwnLink, [](const std::string& parameter, const DriveLinks& links) {
                return std::unique_ptr<Drive>(std::make_unique<NetworkDriveClass>(parameter, links.cmmt));
            }};
}

// The makes this program drives.
DriveFactory standardDriveFactory();

} // namespace travix
