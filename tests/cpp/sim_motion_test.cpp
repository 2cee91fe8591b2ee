// The cell simulator's motion: the trapezoidal profile against its closed
// form, braking distances, and the axis and robot state machines.

#include "sim/Axis.h"
#include "sim/MotionProfile.h"
#include "sim/Robot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using travix::sim::Axis;
using travix::sim::MotionProfile;
using travix::sim::Robot;

namespace {

struct MoveCase {
    const char* name;
    double start, target, velocity, acceleration, deceleration;
};

// Trapezoids and triangles, both directions, uneven ramps.
const MoveCase kMoves[] = {
    {"trapezoid", 0, 100, 10, 5, 5},
    {"trapezoid uneven ramps", 5, 65, 20, 40, 10},
    {"triangle", 0, 4, 10, 5, 5},
    {"triangle uneven ramps", 10, 9.5, 3, 1, 8},
    {"backwards", 50, -25, 7.5, 30, 30},
    {"tiny", 0, 1e-3, 100, 1000, 1000},
};

// Integrates in steps of `step` seconds until standstill; the time it took.
double runToStandstill(MotionProfile& profile, double step, double& peakSpeed, bool& overshot,
                       double target)
{
    double t = 0;
    const double start = profile.position();
    peakSpeed = 0;
    overshot = false;
    for (int i = 0; i < 10000000 && !profile.stationary(); ++i) {
        profile.advance(step);
        t += step;
        peakSpeed = std::max(peakSpeed, std::fabs(profile.velocity()));
        overshot = overshot || (target - start) * (profile.position() - target) > 1e-9;
    }
    return t;
}

} // namespace

TEST(MotionProfileTest, MoveReachesItsTargetInTheTimeItsProfileSays)
{
    for (const MoveCase& move : kMoves) {
        const double expected = MotionProfile::moveDuration(move.target - move.start, move.velocity,
                                                            move.acceleration, move.deceleration);
        for (const double step : {0.0005, 0.008, 0.1}) {
            SCOPED_TRACE(std::string(move.name) + ", step " + std::to_string(step));
            MotionProfile profile;
            profile.setPosition(move.start);
            ASSERT_EQ(profile.moveTo(move.target, move.velocity, move.acceleration, move.deceleration), 0);
            double peak = 0;
            bool overshot = false;
            const double took = runToStandstill(profile, step, peak, overshot, move.target);
            EXPECT_DOUBLE_EQ(profile.position(), move.target);
            EXPECT_EQ(profile.velocity(), 0.0);
            EXPECT_TRUE(profile.inTarget());
            EXPECT_FALSE(overshot);
            EXPECT_LE(peak, move.velocity * (1 + 1e-9));
            // Standstill is seen at the end of the step in which it happened.
            EXPECT_GE(took, expected - 1e-9);
            EXPECT_LT(took, expected + step + 1e-9);
        }
    }
}

TEST(MotionProfileTest, PositionFollowsTheClosedFormAtEveryInstant)
{
    // 0 -> 100 at 10/s, ramps 5/s^2: 2 s up (10 units), 8 s cruise, 2 s down.
    const struct {
        double t, position, velocity;
    } kSamples[] = {{1, 2.5, 5}, {2, 10, 10}, {6, 50, 10}, {10, 90, 10}, {11, 97.5, 5}, {12, 100, 0}};
    MotionProfile profile;
    profile.moveTo(100, 10, 5, 5);
    double now = 0;
    for (const auto& sample : kSamples) {
        profile.advance(sample.t - now);
        now = sample.t;
        EXPECT_NEAR(profile.position(), sample.position, 1e-9) << "t=" << sample.t;
        EXPECT_NEAR(profile.velocity(), sample.velocity, 1e-9) << "t=" << sample.t;
    }
}

TEST(MotionProfileTest, QuickStopBrakesWithinTheDistanceTheDecelerationAllows)
{
    const struct {
        double velocity, acceleration, quickStop, brakeAt;
    } kCases[] = {{10, 5, 50, 3.0}, {10, 5, 5, 1.0}, {250, 1000, 2000, 0.5}, {1, 1, 0.25, 0.4}};
    for (const auto& c : kCases) {
        for (const double step : {0.001, 0.008}) {
            SCOPED_TRACE("v " + std::to_string(c.velocity) + " quick stop " + std::to_string(c.quickStop));
            MotionProfile profile;
            profile.moveTo(1e6, c.velocity, c.acceleration, c.acceleration);
            profile.advance(c.brakeAt);
            const double speed = std::fabs(profile.velocity());
            const double from = profile.position();
            ASSERT_EQ(profile.brake(c.quickStop), 0);
            double t = 0;
            while (!profile.stationary()) {
                profile.advance(step);
                t += step;
                ASSERT_LT(t, 1e4);
            }
            const double allowed = MotionProfile::brakingDistance(speed, c.quickStop);
            EXPECT_NEAR(profile.position() - from, allowed, 1e-9 * std::max(1.0, allowed));
            EXPECT_LT(t, speed / c.quickStop + step + 1e-9);
            EXPECT_FALSE(profile.inTarget());
        }
    }
}

TEST(MotionProfileTest, ChangedTargetsAndVelocityMode)
{
    MotionProfile profile;
    profile.moveTo(100, 10, 5, 5);
    profile.advance(4); // at 30, full speed
    // A target behind: brakes, turns and arrives.
    profile.moveTo(0, 10, 5, 5);
    profile.advance(100);
    EXPECT_DOUBLE_EQ(profile.position(), 0.0);
    EXPECT_TRUE(profile.inTarget());

    // Velocity mode: reaches the velocity, keeps it, reverses through standstill.
    profile.moveAt(-4, 2, 8);
    profile.advance(3); // 2 s to ramp (-4 units), 1 s at -4
    EXPECT_DOUBLE_EQ(profile.velocity(), -4.0);
    EXPECT_NEAR(profile.position(), -8.0, 1e-9);
    profile.moveAt(4, 2, 8);
    profile.advance(0.5); // braking at 8: standstill after 0.5 s, 1 unit on
    EXPECT_NEAR(profile.velocity(), 0.0, 1e-9);
    EXPECT_NEAR(profile.position(), -9.0, 1e-9);
    profile.advance(2);
    EXPECT_DOUBLE_EQ(profile.velocity(), 4.0);
    profile.halt(); // with the move's deceleration, 8
    profile.advance(0.5);
    EXPECT_TRUE(profile.stationary());
}

TEST(MotionProfileTest, InvalidMotionValuesAreRefused)
{
    MotionProfile profile;
    for (const double bad : {0.0, -1.0, double(NAN), double(INFINITY)}) {
        EXPECT_EQ(profile.moveTo(1, bad, 1, 1), -1);
        EXPECT_EQ(profile.moveTo(1, 1, bad, 1), -1);
        EXPECT_EQ(profile.moveTo(1, 1, 1, bad), -1);
        EXPECT_EQ(profile.brake(bad), -1);
    }
    EXPECT_EQ(profile.moveTo(NAN, 1, 1, 1), -1);
    EXPECT_EQ(profile.moveAt(INFINITY, 1, 1), -1);
    EXPECT_TRUE(profile.stationary());
}

TEST(AxisTest, PowerFaultsAndHoming)
{
    Axis axis("x", 100);
    EXPECT_EQ(axis.moveTo(10, 5, 10, 10), -1); // not powered
    ASSERT_EQ(axis.powerOn(), 0);
    ASSERT_EQ(axis.moveTo(10, 5, 10, 10), 0);
    axis.advance(1'000'000);
    EXPECT_FALSE(axis.state().stationary);

    // Power off brakes with the quick-stop deceleration: 5/s stops within 0.125.
    const double from = axis.state().position;
    axis.powerOff();
    axis.advance(100'000);
    EXPECT_TRUE(axis.state().stationary);
    EXPECT_NEAR(axis.state().position - from, 0.125, 1e-9);
    EXPECT_FALSE(axis.state().powered);

    // A fault stops and depowers the axis until it is reset.
    axis.powerOn();
    axis.moveTo(10, 5, 10, 10);
    axis.advance(500'000);
    axis.injectFault(7);
    EXPECT_TRUE(axis.state().fault);
    EXPECT_EQ(axis.state().faultCode, 7);
    EXPECT_FALSE(axis.state().powered);
    EXPECT_EQ(axis.powerOn(), -1);
    axis.resetFault();
    EXPECT_EQ(axis.powerOn(), 0);

    // Homing runs to the switch, which then reads as the home position.
    axis.setHomeSwitch(-3);
    ASSERT_EQ(axis.home(5, 50, 0), 0);
    EXPECT_TRUE(axis.state().homing);
    axis.advance(10'000'000);
    EXPECT_TRUE(axis.state().homed);
    EXPECT_FALSE(axis.state().homing);
    EXPECT_DOUBLE_EQ(axis.state().position, 0.0);
    // Homing again finds the switch where it is now.
    axis.moveTo(2, 5, 50, 50);
    axis.advance(10'000'000);
    axis.home(5, 50, 0);
    axis.advance(10'000'000);
    EXPECT_DOUBLE_EQ(axis.state().position, 0.0);

    axis.setTruePosition(42);
    axis.setLinkUp(false);
    EXPECT_DOUBLE_EQ(axis.state().position, 42.0);
    EXPECT_FALSE(axis.state().linkUp);
}

TEST(RobotTest, StatesAsTheControllerReportsThem)
{
    using namespace travix::sim;
    Robot robot;
    std::string why;
    EXPECT_EQ(robot.play(why), -1); // powered off
    ASSERT_EQ(robot.powerOn(why), 0);
    ASSERT_EQ(robot.play(why), 0);
    EXPECT_EQ(robot.outputs().robotStatusBits, kRobotPowerOn | kRobotProgramRunning);
    EXPECT_EQ(robot.outputs().runtimeState, kRuntimePlaying);

    // A safeguard stop pauses the program; the release lets it play on.
    robot.safeguardStop(why);
    EXPECT_EQ(robot.outputs().safetyStatusBits, kSafetySafeguardStopped);
    EXPECT_EQ(robot.outputs().runtimeState, kRuntimePaused);
    EXPECT_EQ(robot.play(why), -1);
    ASSERT_EQ(robot.release(why), 0);
    EXPECT_EQ(robot.outputs().safetyStatusBits, kSafetyNormalMode);
    EXPECT_EQ(robot.outputs().runtimeState, kRuntimePlaying);
    EXPECT_EQ(robot.release(why), -1);

    // An emergency stop powers off and stops; power stays off after release.
    robot.emergencyStop(why);
    EXPECT_EQ(robot.outputs().robotStatusBits, 0u);
    EXPECT_EQ(robot.outputs().runtimeState, kRuntimeStopped);
    EXPECT_EQ(robot.outputs().safetyStatusBits, kSafetyEmergencyStopped | kSafetyRobotEmergencyStopped);
    EXPECT_EQ(robot.powerOn(why), -1);
    robot.release(why);
    EXPECT_EQ(robot.outputs().robotStatusBits, 0u);
    EXPECT_EQ(robot.powerOn(why), 0);

    EXPECT_EQ(robot.setSpeed(0.25, why), 0);
    EXPECT_DOUBLE_EQ(robot.outputs().targetSpeedFraction, 0.25);
    for (const double bad : {-0.1, 1.5, double(NAN)}) {
        EXPECT_EQ(robot.setSpeed(bad, why), -1);
    }
    robot.setReducedMode(true, why);
    EXPECT_EQ(robot.outputs().safetyStatusBits, kSafetyNormalMode | kSafetyReducedMode);
}
