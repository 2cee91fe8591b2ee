#include "virtual_plc/DriveTypes.h"

#include "drives/FestoCmmt.h"
#include "drives/RtelligentNT60.h"
#include "drives/SiemensV90.h"

#include <array>

namespace travix {

namespace {
const std::array kDriveTypes{
    DriveType{0, &createSerialDrive<SiemensV90>},
    DriveType{1, &createSerialDrive<RtelligentNT60>},
    DriveType{2, &createNetworkDrive<FestoCmmt>},
};
} // namespace

std::span<const DriveType> standardDriveTypes()
{
    return kDriveTypes;
}

} // namespace travix
