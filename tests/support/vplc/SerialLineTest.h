#pragma once

// Fixture base of the serial drive tests: a simulated RTU line on a pty and
// the shared serial-line state opened on it; on demand, the virtual PLC with
// the program's drive makes on that line and a client of it.

#include "drives/SerialBusState.h"
#include "sim/SimulatedRtuLine.h"
#include "support/vplc/LineClient.h"
#include "support/vplc/PlcRunner.h"
#include "virtual_plc/DriveTypes.h"

#include <gtest/gtest.h>

#include <optional>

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

    // Starts the virtual PLC on this line and connects client_ to it; false
    // when the client cannot connect.
    bool startPlc()
    {
        VirtualPlcSettings plcSettings = testSettings();
        plcSettings.serialLine.devicePath = line_.devicePath();
        plc_.emplace(plcSettings, standardDriveFactory());
        return client_.connect(plc_->port());
    }

    // Connects client_ anew: a new client makes every drive reconnect its link.
    bool reconnectClient()
    {
        client_.close();
        return client_.connect(plc_->port());
    }

    sim::SimulatedRtuLine line_;
    SerialBusState bus_;
    std::optional<PlcRunner> plc_;
    LineClient client_;
};

} // namespace travix::test
