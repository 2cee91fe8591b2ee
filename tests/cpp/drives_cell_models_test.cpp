// The drivers against the cell simulator's drive models glued to axes: what a
// driver writes moves the axis with its profile, the status bits and actual
// values the driver reads follow the axis, a robot safety stop brakes it with
// the quick-stop deceleration, and an axis whose link is down leaves its
// driver without answers. The test lets the axes' time pass itself.

#include "drives/FestoCmmt.h"
#include "drives/RtelligentNT60.h"
#include "drives/SerialBusState.h"
#include "drives/SiemensV90.h"
#include "sim/Axis.h"
#include "sim/CmmtModel.h"
#include "sim/MotionProfile.h"
#include "sim/Nt60Model.h"
#include "sim/SimulatedRtuLine.h"
#include "sim/V90Model.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

using travix::Drive;
using travix::sim::Axis;
using travix::sim::MotionProfile;

namespace {

constexpr double kQuickStop = 2.0;
constexpr int kSlave = 3;
constexpr int kNormalMode = 0x0001;
constexpr int kSafeguardStop = 0x0010;
constexpr int kPlaying = 2;
constexpr int kPaused = 4;
constexpr int kRobotOn = 1;

// Lets `seconds` pass for the axis in steps of 10 ms.
void pass(Axis& axis, double seconds)
{
    for (double t = 0; t < seconds; t += 0.01) {
        axis.advance(10000);
    }
}

travix::SerialLineSettings lineOf(const travix::sim::SimulatedRtuLine& line)
{
    travix::SerialLineSettings s;
    s.devicePath = line.devicePath();
    return s;
}

// A driver on its model, the model on the axis.
struct Rig {
    virtual ~Rig() = default;
    virtual Drive& drive() = 0;
    Axis axis{"axis", kQuickStop};
};

struct V90Rig : Rig {
    V90Rig()
    {
        line.addSlave(kSlave, std::make_shared<travix::sim::V90Model>(&axis));
        EXPECT_EQ(v90.connect(), 0);
    }
    Drive& drive() override { return v90; }
    travix::sim::SimulatedRtuLine line;
    travix::SerialBusState bus{lineOf(line)};
    travix::SiemensV90 v90{kSlave, bus};
};

struct CmmtRig : Rig {
    CmmtRig()
    {
        EXPECT_TRUE(model.ok());
        cmmt.connect();
        EXPECT_EQ(cmmt.initializeDrive(), 0);
    }
    static travix::FestoCmmtSettings patient()
    {
        travix::FestoCmmtSettings s;
        s.acknowledgeTimeoutUs = 5000000; // the model answers from its own thread on a loaded machine
        return s;
    }
    Drive& drive() override { return cmmt; }
    travix::sim::CmmtModel model{"127.0.0.2", travix::sim::CmmtModel::kPort, &axis};
    travix::FestoCmmt cmmt{"127.0.0.2", patient()};
};

struct Make {
    const char* name;
    std::function<std::unique_ptr<Rig>()> make;
};

void PrintTo(const Make& make, std::ostream* out)
{
    *out << make.name;
}

class CellModel : public ::testing::TestWithParam<Make> {};

struct Bits {
    bool power = false, fault = false, inTarget = false, stationary = false, homed = false;
};

Bits bitsOf(Drive& drive)
{
    Bits b;
    EXPECT_EQ(drive.getStatusBits(b.power, b.fault, b.inTarget, b.stationary, b.homed), 0);
    return b;
}

double positionOf(Drive& drive)
{
    double position = -99;
    EXPECT_EQ(drive.getPosition(position), 0);
    return position;
}

TEST_P(CellModel, HomesMovesBrakesOnASafetyStopAndMovesOnAfterIt)
{
    const auto rig = GetParam().make();
    Drive& drive = rig->drive();
    Axis& axis = rig->axis;
    ASSERT_EQ(drive.syncRobotState(kNormalMode, kPlaying, kRobotOn, 100), 0);

    ASSERT_EQ(drive.setPowerOn(), 0);
    EXPECT_TRUE(axis.state().powered);
    EXPECT_TRUE(bitsOf(drive).power);

    // Homing runs to the switch; there the position becomes 0.
    axis.setTruePosition(0.3);
    axis.setHomeSwitch(0.1);
    ASSERT_EQ(drive.executeHoming(0, 0, 0, 0, 0, 0, 0), 0);
    EXPECT_TRUE(axis.state().homing);
    pass(axis, 5.0);
    Bits bits = bitsOf(drive);
    EXPECT_TRUE(bits.homed && bits.stationary);
    EXPECT_NEAR(positionOf(drive), 0.0, 1e-6);

    // A move takes the time its profile says, with the velocity, acceleration
    // and deceleration the driver wrote.
    const double duration = MotionProfile::moveDuration(1.0, 0.25, 0.5, 1.0);
    ASSERT_EQ(drive.moveAbsolute(1.0, 0.25, 0.5, 1.0), 0);
    pass(axis, duration / 2);
    bits = bitsOf(drive);
    EXPECT_FALSE(bits.inTarget || bits.stationary);
    EXPECT_NEAR(axis.state().velocity, 0.25, 1e-6);
    EXPECT_NEAR(positionOf(drive), axis.state().position, 1e-5);
    pass(axis, duration / 2 - 0.05);
    EXPECT_FALSE(axis.state().stationary);
    pass(axis, 0.1);
    bits = bitsOf(drive);
    EXPECT_TRUE(bits.inTarget && bits.stationary);
    EXPECT_NEAR(positionOf(drive), 1.0, 1e-5);

    // A safeguard stop (the program pauses with it) brakes with the
    // quick-stop deceleration, well short of the target.
    ASSERT_EQ(drive.moveAbsolute(0.0, 0.25, 0.5, 1.0), 0);
    pass(axis, 2.0);
    const double stoppedFrom = axis.state().position;
    ASSERT_EQ(drive.syncRobotState(kNormalMode | kSafeguardStop, kPaused, kRobotOn, 100), 0);
    pass(axis, 0.5);
    EXPECT_TRUE(axis.state().stationary);
    EXPECT_NEAR(stoppedFrom - axis.state().position, MotionProfile::brakingDistance(0.25, kQuickStop), 1e-6);
    EXPECT_FALSE(bitsOf(drive).inTarget);

    // Released: powered on again, the move runs to its target.
    ASSERT_EQ(drive.syncRobotState(kNormalMode, kPlaying, kRobotOn, 100), 0);
    ASSERT_EQ(drive.setPowerOn(), 0);
    ASSERT_EQ(drive.moveAbsolute(0.0, 0.25, 0.5, 1.0), 0);
    pass(axis, 10.0);
    EXPECT_TRUE(bitsOf(drive).inTarget);
    EXPECT_NEAR(positionOf(drive), 0.0, 1e-5);

    // A fault shows; the reset clears it.
    axis.injectFault(7);
    bits = bitsOf(drive);
    EXPECT_TRUE(bits.fault && !bits.power);
    ASSERT_EQ(drive.setResetTrigger(), 0);
    EXPECT_FALSE(axis.state().fault);

    // Link down: the driver gets no answer.
    axis.setLinkUp(false);
    double position = 0;
    EXPECT_NE(drive.getPosition(position), 0);
}

INSTANTIATE_TEST_SUITE_P(Makes, CellModel,
                         ::testing::Values(Make{"V90", [] { return std::unique_ptr<Rig>(new V90Rig); }},
                                           Make{"CMMT", [] { return std::unique_ptr<Rig>(new CmmtRig); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CellNt60, ThePositionFollowsTheAxisUntilItsLinkIsDown)
{
    Axis axis("nt60", kQuickStop);
    travix::sim::SimulatedRtuLine line;
    line.addSlave(kSlave, std::make_shared<travix::sim::Nt60Model>(axis));
    travix::SerialBusState bus(lineOf(line));
    travix::RtelligentNT60 drive(kSlave, bus);
    ASSERT_EQ(drive.connect(), 0);
    for (const double where : {-1.5, 0.0, 2.34567}) {
        axis.setTruePosition(where);
        EXPECT_NEAR(positionOf(drive), where, 1e-5);
    }
    axis.setLinkUp(false);
    double position = 0;
    EXPECT_NE(drive.getPosition(position), 0);
}

} // namespace
