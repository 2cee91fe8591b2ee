// The daemon's handling of one answer line: the first byte picks a request
// operation of the PLC link, a fake PLC on loopback answers it with the rest of
// the input up to a line feed. Whatever the answer, the result must be one the
// GUI can take: finite reals and lists of their fixed lengths.

#include "plc/Data.h"
#include "support/daemon/FakePlc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace travix;

namespace {

constexpr int kPlc = 0;
constexpr int kDrive = 1;

void require(bool condition)
{
    if (!condition) {
        __builtin_trap();
    }
}

void requireFinite(const std::vector<double>& values, std::size_t size)
{
    require(values.size() == size);
    for (double value : values) {
        require(std::isfinite(value));
    }
}

using Operation = std::function<void(Data& d, int arg)>;

const std::vector<Operation> kOperations = {
    [](Data& d, int a) { d.drivePlc_AddDriveToPlc(kPlc, kDrive, a, "1"); },
    [](Data& d, int) { d.drivePlc_DeleteDriveFromPlc(kPlc, kDrive); },
    [](Data& d, int) { d.drive_SetPowerOn(kPlc, kDrive); },
    [](Data& d, int) { d.drive_SetPowerOff(kPlc, kDrive); },
    [](Data& d, int) { d.drive_SetResetTrigger(kPlc, kDrive); },
    [](Data& d, int) { d.drive_SetHaltTrigger(kPlc, kDrive); },
    [](Data& d, int) { d.drive_SetDistancePerMotorRotation(kPlc, kDrive, 5.0); },
    [](Data& d, int a) { d.drive_SetInstCloneSoftwareLimitSwitches(kPlc, kDrive, a, -1.0, 1.0); },
    [](Data& d, int) { d.drivePlc_CompareInstClonesWithDrive(kPlc, kDrive); },
    [](Data& d, int) { d.drive_CheckDriveBasicSettings(kPlc, kDrive); },
    [](Data& d, int) { d.drive_ResetBusWatchdog(kPlc, kDrive); },
    [](Data& d, int) { d.drive_Reboot(kPlc, kDrive); },
    [](Data& d, int a) { d.drive_SaveZeroPointOffset(kPlc, kDrive, a); },
    [](Data& d, int a) { d.drive_SaveInstClonesToDrive(kPlc, kDrive, a); },
    [](Data& d, int a) { d.drive_ExecuteHoming(kPlc, kDrive, a, 1.0, 2.0, 3.0, 4, 5.0, 6.0); },
    [](Data& d, int) { d.drive_MoveAbsolute(kPlc, kDrive, 1.0, 2.0, 3.0, 4.0); },
    [](Data& d, int) { d.drive_MoveRelative(kPlc, kDrive, 1.0, 2.0, 3.0, 4.0); },
    [](Data& d, int a) { d.drive_MoveVelocity(kPlc, kDrive, a, 2.0, 3.0, 4.0); },
    [](Data& d, int a) { d.drive_MoveJog(kPlc, kDrive, a, 2.0, 3.0, 4.0, 5.0, 6.0); },
    [](Data& d, int) { d.isDrivePlcConnected(kPlc); },
    [](Data& d, int) { d.drivePlc_GetMacAdress(kPlc); },
    [](Data& d, int) { d.drivePlc_GetSubNetMask(kPlc); },
    [](Data& d, int) { d.drivePlc_GetGateway(kPlc); },
    [](Data& d, int) { d.drivePlc_GetDeviceName(kPlc); },
    [](Data& d, int) { d.drivePlc_GetNumberOfDrives(kPlc); },
    // Bit 0 of the robot state stays set: motion is not refused before it is sent.
    [](Data& d, int a) { d.drivePlc_SyncRobotState(kPlc, a, a, a | 1, a); },
    [](Data& d, int a) {
        const std::vector<int> codes = d.drive_GetCurrentFaultCodes(kPlc, kDrive, a);
        require(!codes.empty());
        require(codes[0] != 0 ? codes.size() == 1 : codes.size() == 2 + static_cast<std::size_t>(codes[1]));
    },
    [](Data& d, int) { d.drive_GetPowerStatus(kPlc, kDrive); },
    [](Data& d, int) { d.drive_GetHomingStatus(kPlc, kDrive); },
    [](Data& d, int) { d.drive_GetFaultStatus(kPlc, kDrive); },
    [](Data& d, int) { require(d.drive_GetStatusBits(kPlc, kDrive).size() == 6); },
    [](Data& d, int) { d.drive_GetPowerSetpoint(kPlc, kDrive); },
    [](Data& d, int) { requireFinite({d.drive_GetDistancePerMotorRotation(kPlc, kDrive)}, 1); },
    [](Data& d, int) { requireFinite(d.drive_GetSoftwareLimitSwitches(kPlc, kDrive), 4); },
    [](Data& d, int) { requireFinite(d.drive_GetPosition(kPlc, kDrive), 2); },
    [](Data& d, int) { d.drive_GetStationary(kPlc, kDrive); },
    [](Data& d, int) { d.drive_GetInTargetPosition(kPlc, kDrive); },
    [](Data& d, int) { d.drive_GetDriveType(kPlc, kDrive); },
    [](Data& d, int) { requireFinite({d.drive_GetMaxRotationSpeed(kPlc, kDrive)}, 1); },
};

// The daemon's PLC link, connected to a fake PLC that answers every request
// with the line of the current input.
struct Link {
    test::FakePlc plc;
    // A short answer time-out: most inputs answer no request and are dropped,
    // so each such input ends with the time-out.
    Data data{20000};
    std::mutex mutex;
    std::string answer;

    Link()
    {
        plc.setResponder([this](const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            return std::optional(test::FakePlc::line(answer));
        });
        if (data.connectDrivePlc("127.0.0.1", plc.port(), kPlc) != 0) {
            __builtin_trap();
        }
        data.drivePlc_SyncRobotState(kPlc, 0, 0, 1, 100);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Link link;
    if (size < 2) {
        return 0;
    }
    const Operation& operation = kOperations[data[0] % kOperations.size()];
    const int argument = static_cast<std::int8_t>(data[1]);
    std::string answer(reinterpret_cast<const char*>(data + 2), size - 2);
    // One line, no longer than a PLC answer can be.
    answer = answer.substr(0, std::min(answer.find('\n'), std::size_t{1000}));
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.answer = answer;
    }
    link.plc.clearRequests();
    operation(link.data, argument);
    return 0;
}
