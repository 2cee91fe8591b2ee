/*
 * Before each read, registers 8 and 9 are refreshed from the axis position. For example, a
 * position of -0.00001 gives raw -1, so both words read 0xFFFF.
 */
#include "sim/Nt60Model.h"

#include <algorithm>
#include <cmath>

namespace travix::sim {

void Nt60Model::read(int address, int count, std::vector<std::uint16_t>& values)
{
    const double raw = std::clamp(std::round(axis_->state().position * kPositionScale), -2147483648.0, 2147483647.0);
    const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(raw));
    registers_[kPositionRegister] = static_cast<std::uint16_t>(bits & 0xFFFF);
    registers_[kPositionRegister + 1] = static_cast<std::uint16_t>(bits >> 16);
    RtuSlave::read(address, count, values);
}

} // namespace travix::sim
