#pragma once

// Fixture base of the serial drive tests: a simulated RTU line on a pty and
// the shared serial-line state opened on it.

#include "drives/SerialBusState.h"
#include "sim/SimulatedRtuLine.h"

#include <gtest/gtest.h>

namespace travix::test {

class SerialLineTest : public ::testing::Test {
protected:
    SerialLineTest() : bus_(settings()) {}

    travix::SerialLineSettings settings()
    {
        travix::SerialLineSettings s;
        s.devicePath = line_.devicePath();
        return s;
    }

    sim::SimulatedRtuLine line_;
    SerialBusState bus_;
};

} // namespace travix::test
