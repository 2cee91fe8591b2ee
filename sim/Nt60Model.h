#pragma once

// A Rtelligent NT60 stepper drive at register level, as a slave of
// SimulatedRtuLine, glued to an axis of the cell: the actual position in
// holding registers 8 (low word) and 9 (high word), signed, 100000 per length
// unit, read from the axis with every request. The driver commands nothing,
// so the axis moves only as the cell moves it.

#include "sim/SimulatedRtuLine.h"

namespace travix::sim {

class Nt60Model : public RtuSlave {
public:
    static constexpr int kPositionRegister = 8;
    static constexpr double kPositionScale = 100000.0;

    explicit Nt60Model(Axis& axis) : RtuSlave(&axis) {}

protected:
    void read(int address, int count, std::vector<std::uint16_t>& values) override;
};

} // namespace travix::sim
