/*
 * Finds drive makes by type code, or by the code's text as formatted for answers. Both lookups
 * scan the list in order, so when two makes share a code the first one wins. The standard factory
 * has three makes: two on the shared serial line and one with a link of its own.
 */
#include "virtual_plc/DriveTypes.h"

#include "drives/FestoCmmt.h"
#include "drives/RtelligentNT60.h"
#include "drives/SiemensV90.h"

namespace travix {

const DriveType* DriveFactory::find(int type) const
{
    for (const DriveType& make : types_) {
        if (make.type == type) {
            return &make;
        }
    }
    return nullptr;
}

std::optional<int> DriveFactory::typeOf(std::string_view typeText) const
{
    for (const DriveType& make : types_) {
        if (protocol::formatAnswerInt(make.type) == typeText) {
            return make.type;
        }
    }
    return std::nullopt;
}

DriveFactory standardDriveFactory()
{
    return DriveFactory({
        serialDriveType<SiemensV90>(0),
        serialDriveType<RtelligentNT60>(1),
        networkDriveType<FestoCmmt>(2),
    });
}

} // namespace travix
