// The Rtelligent NT60 driver on a simulated serial line, on its own and behind
// the virtual PLC's dispatcher.

#include "common/Clock.h"
#include "drives/RtelligentNT60.h"
#include "support/vplc/SerialLineTest.h"
#include "sim/SimulatedRtuLine.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using travix::RtelligentNT60;
using travix::SerialBusState;
using travix::sim::SimulatedRtuLine;

namespace {

constexpr int kSlave = 5;

void setPosition(SimulatedRtuLine& line, int slave, std::int32_t raw)
{
    const auto value = static_cast<std::uint32_t>(raw);
    line.setRegister(slave, 8, static_cast<std::uint16_t>(value & 0xFFFF));
    line.setRegister(slave, 9, static_cast<std::uint16_t>(value >> 16));
}

class Nt60 : public travix::test::SerialLineTest {
protected:
    Nt60()
    {
        line_.addSlave(kSlave);
        setPosition(line_, kSlave, 123456789);
    }
};

TEST_F(Nt60, PositionBehindTheInitialisationGate)
{
    RtelligentNT60 drive(kSlave, bus_);
    double position = 0.0;

    // Line not open yet: the gate fails and puts the line in error.
    EXPECT_EQ(drive.getPosition(position), -25);
    EXPECT_EQ(drive.isCommunicationError(), 1);

    EXPECT_EQ(drive.connect(), 0);
    EXPECT_EQ(drive.isCommunicationError(), 0);
    line_.clearRequests();
    EXPECT_EQ(drive.getPosition(position), 0);
    EXPECT_DOUBLE_EQ(position, 1234.56789);
    setPosition(line_, kSlave, -150000);
    EXPECT_EQ(drive.getPosition(position), 0);
    EXPECT_DOUBLE_EQ(position, -1.5);

    // Registers 20 and 84 once, then the position (8 and 9) each time.
    const auto requests = line_.requests();
    ASSERT_EQ(requests.size(), 4u);
    const int expected[][2] = {{20, 1}, {84, 1}, {8, 2}, {8, 2}};
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].slave, kSlave);
        EXPECT_EQ(requests[i].function, 3);
        EXPECT_EQ(requests[i].address, expected[i][0]);
        EXPECT_EQ(requests[i].count, expected[i][1]);
    }

    // A failing gate read is reported by the operations behind the gate.
    drive.resetInitialization();
    line_.failNext(kSlave, 1);
    EXPECT_EQ(drive.moveAbsolute(1.0, 1.0, 1.0, 1.0), -25);
}

TEST_F(Nt60, OtherOperationsDoNotCommandTheDrive)
{
    RtelligentNT60 drive(kSlave, bus_);
    ASSERT_EQ(drive.connect(), 0);
    line_.clearRequests();

    EXPECT_EQ(drive.moveAbsolute(10.0, 1.0, 1.0, 1.0), 0);
    bool flag = true;
    EXPECT_EQ(drive.getPowerStatus(flag), 0);
    EXPECT_TRUE(flag);
    std::string type = "unchanged";
    EXPECT_EQ(drive.getDriveType(type), 0);
    EXPECT_EQ(type, "unchanged");
    int enabled = 0;
    double a = 0.0;
    double b = 0.0;
    EXPECT_EQ(drive.getSoftwareLimitSwitches(enabled, a, b), 0);
    EXPECT_EQ(enabled, 1);
    EXPECT_DOUBLE_EQ(a, 6.0);
    EXPECT_DOUBLE_EQ(b, -6.0);
    EXPECT_EQ(drive.compareInstClonesWithDrive(), 1);
    EXPECT_EQ(drive.setPowerOn(), 0);
    EXPECT_EQ(drive.moveJog(1, 1.0, 1.0, 1.0, 5.0, -5.0), 0);
    EXPECT_EQ(drive.syncRobotState(0, 2, 3, 50), 0);

    // Only the two reads of the initialisation went out; nothing was written.
    const auto requests = line_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].address, 20);
    EXPECT_EQ(requests[1].address, 84);
}

TEST_F(Nt60, DeletingOneDriveKeepsTheLineOpen)
{
    line_.addSlave(6);
    setPosition(line_, 6, 250000);
    auto first = std::make_unique<RtelligentNT60>(kSlave, bus_);
    RtelligentNT60 second(6, bus_);
    ASSERT_EQ(first->connect(), 0);
    first.reset();
    double position = 0.0;
    EXPECT_EQ(second.getPosition(position), 0);
    EXPECT_DOUBLE_EQ(position, 2.5);
}

TEST_F(Nt60, ServedThroughTheVirtualPlc)
{
    ASSERT_TRUE(startPlc());
    auto& client = client_;

    // Makes this program does not drive are refused.
    EXPECT_EQ(client.request("11000;1;3;1;"), "21000;1;-10;");
    // A CMMT is driven: it starts with its link in error.
    EXPECT_EQ(client.request("11000;1;2;127.0.0.9;"), "21000;1;0;");
    EXPECT_EQ(client.request("16300;1;"), "26300;1;-25;0;");
    EXPECT_EQ(client.request("11010;1;"), "21010;1;0;");

    EXPECT_EQ(client.request("11000;0;1;5;"), "21000;0;0;");
    // The line is not open yet: the first read fails and puts it in error.
    EXPECT_EQ(client.request("16300;0;"), "26300;0;-25;0;");
    EXPECT_EQ(client.request("16300;0;"), "26300;0;-25;0;");

    // A new client makes every drive reconnect at once.
    ASSERT_TRUE(reconnectClient());
    const auto answer = client.requestWhile("16300;0;", "26300;0;-25;0;");
    EXPECT_EQ(answer, "26300;0;0;1234.57;");
    EXPECT_EQ(client.request("13010;0;1;2;3;4;"), "23010;0;0;");
    EXPECT_EQ(client.request("16600;0;"), "26600;0;UNKNOWN;0;");
    EXPECT_EQ(client.request("16260;0;"), "26260;0;0;1;6;-6;");
}

} // namespace
