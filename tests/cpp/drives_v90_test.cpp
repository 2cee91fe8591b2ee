// The SINAMICS V90 driver against a register-level V90 on a simulated serial
// line: the telegrams it sends, the values in them and its parameter channel.

#include "common/Clock.h"
#include "drives/RtelligentNT60.h"
#include "drives/SiemensV90.h"
#include "drives/V90ParameterChannel.h"
#include "support/vplc/SerialLineTest.h"
#include "sim/V90Model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using travix::SiemensV90;
using travix::sim::V90Model;
namespace v90 = travix::v90;

namespace {

// Slave id of the V90 model on the simulated line; KeepsTheGapOnALineSharedWithAnNt60 also uses it
// to pick the V90's requests out of the shared request log.
constexpr int kSlave = 3;

// Substring test used to match expected messages inside captured stderr, which may also hold other
// log lines.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A telegram as text: "R40100x1" read, "W40100=1040" one register written,
// "M40102=0,1,2,3" several registers written (register numbers 40001-based).
std::string describe(const travix::sim::RtuRequest& r)
{
    // The request carries the wire address, so adding kRegisterBase turns it back into the
    // register number the expected strings use.
    const int number = r.address + V90Model::kRegisterBase;
    if (r.function == 3) {
        return "R" + std::to_string(number) + "x" + std::to_string(r.count);
    }
    // Function 6 prints as a single write; any function other than 3 or 6 prints as "M" with all
    // written values joined by commas.
    std::string text = (r.function == 6 ? "W" : "M") + std::to_string(number) + "=";
    for (std::size_t i = 0; i < r.values.size(); ++i) {
        text += (i > 0 ? "," : "") + std::to_string(r.values[i]);
    }
    return text;
}

// The two words of a signed 32-bit register value, high word first, as text.
std::string pair(std::int32_t value)
{
    // Casting to unsigned keeps the two's-complement bits, so negative values split cleanly:
    // -150000 is 0xFFFDB610, giving "65533,46608".
    const auto bits = static_cast<std::uint32_t>(value);
    return std::to_string(bits >> 16) + "," + std::to_string(bits & 0xFFFF);
}

class V90Test : public travix::test::SerialLineTest {
protected:
    // model_ is built by its member initialiser before this body runs, so the same model instance
    // is registered on the line as slave kSlave and can be inspected by the tests.
    V90Test()
    {
        line_.addSlave(kSlave, model_);
    }

    // A drive on the open line with its initialisation done; the telegrams so
    // far are forgotten.
    std::unique_ptr<SiemensV90> connected(travix::SiemensV90Timing timing = shortTiming())
    {
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value; a failed connect is still reported and the drive is handed back.
        auto drive = std::make_unique<SiemensV90>(kSlave, bus_, timing);
        EXPECT_EQ(drive->connect(), 0);
        EXPECT_EQ(drive->isCommunicationError(), 0);
        // Dropping the initialisation telegrams lets each test compare only the telegrams its own
        // operations send.
        model_->clearTelegrams();
        return drive;
    }

    // Parameter time-out, reset pulse pause and jog watchdog are cut to fractions of a second so
    // the tests run fast; ParameterChannelGivesUpAfterThreeSeconds passes a default
    // SiemensV90Timing instead to see the full time-out.
    static travix::SiemensV90Timing shortTiming()
    {
        travix::SiemensV90Timing timing;
        timing.parameterTimeoutUs = 300000;
        timing.resetPulsePauseUs = 20000;
        timing.jogWatchdogUs = 200000;
        return timing;
    }

    // Drains the model's log: each call returns only what was sent since the previous call, so a
    // bare telegrams() call is used to discard telegrams.
    std::vector<std::string> telegrams()
    {
        std::vector<std::string> out;
        for (const auto& r : model_->telegrams()) {
            out.push_back(describe(r));
        }
        model_->clearTelegrams();
        return out;
    }

    // Shared with the line through addSlave, so register presets and failure switches set here act
    // on the slave the driver talks to.
    std::shared_ptr<V90Model> model_ = std::make_shared<V90Model>();
};

TEST_F(V90Test, ConnectInitialisesThenHalts)
{
    model_->set(V90Model::kControlWord, 0x0006);
    model_->set32(V90Model::kMaxAcceleration, 25000);
    model_->set32(V90Model::kMaxDeceleration, 20000); // 200.00
    model_->set(V90Model::kDecelerationOverride, 5000); // 50 %
    model_->set32(V90Model::kTargetPosition, -150000);
    model_->set32(V90Model::kTargetVelocity, 1200);   // 0.2 effective
    SiemensV90 drive(kSlave, bus_);
    ASSERT_EQ(drive.connect(), 0);

    const std::vector<std::string> expected{
        // The seven initialisation steps; the control request bit is set once.
        "R40100x1", "W40100=1030", "R40880x2", "R40882x2", "R40934x1", "R40935x1", "R40102x2", "R40104x2",
        // The halt after connecting: 1.5 × 50 % × 200 is 75 % of the maximum,
        // a relative task of length 0, the actual speed, then the remaining
        // distance (0 at rest) at the remembered setpoint speed, 0 before the
        // first robot state.
        "W40935=7500", "M40102=0,0,0,0", "W40100=1046", "W40100=1030", "R40114x2", "M40102=0,0,0,0",
        "W40100=1046", "W40100=1030"};
    // telegrams() clears the log, so the next check sees only the position read.
    EXPECT_EQ(telegrams(), expected);

    // Initialised once: later operations go straight to their registers.
    model_->set32(V90Model::kActualPosition, -12345678);
    double position = 0.0;
    EXPECT_EQ(drive.getPosition(position), 0);
    // The two-word actual position is divided by 100000: -12345678 becomes -123.45678.
    EXPECT_DOUBLE_EQ(position, -123.45678);
    EXPECT_EQ(telegrams(), std::vector<std::string>{"R40350x2"});

    // A failed control-word write makes the drive read the word again first.
    model_->failNext(2);
    // With both tries failing the write returns -1 and the link is put in error.
    EXPECT_EQ(drive.setPowerOff(), -1);
    EXPECT_EQ(drive.isCommunicationError(), 1);
    // Discards the failed attempts so only the recovery telegrams are compared.
    telegrams();
    EXPECT_EQ(drive.setPowerOff(), 0);
    // After the failure the control word is read back and rewritten before the power-off write
    // itself goes out, hence three telegrams.
    EXPECT_EQ(telegrams(), (std::vector<std::string>{"R40100x1", "W40100=1030", "W40100=1030"}));
}

TEST_F(V90Test, CommandsAndQueries)
{
    auto drive = connected();
    EXPECT_EQ(drive->setPowerOn(), 0);
    EXPECT_EQ(drive->executeHoming(0, 0, 0, 0, 0, 0, 0), 0);
    // Power-on writes 1038; homing writes 1039 twice and then 9231.
    EXPECT_EQ(telegrams(), (std::vector<std::string>{"W40100=1038", "W40100=1039", "W40100=1039", "W40100=9231"}));

    model_->set(V90Model::kStatusWord, 0x080B); // power, fault, stationary, homed
    bool power = false, fault = false, inTarget = true, stationary = false, homed = false;
    EXPECT_EQ(drive->getStatusBits(power, fault, inTarget, stationary, homed), 0);
    EXPECT_TRUE(power && fault && !inTarget && stationary && homed);
    EXPECT_EQ(drive->getHomingStatus(homed), 0);
    EXPECT_TRUE(homed);
    bool setpoint = false;
    EXPECT_EQ(drive->getPowerSetpoint(setpoint), 0);
    EXPECT_TRUE(setpoint);
    double speed = 0;
    // No speed register is set in this test, so 3000 is what the driver reports from the model's
    // starting registers.
    EXPECT_EQ(drive->getMaxRotationSpeed(speed), 0);
    EXPECT_DOUBLE_EQ(speed, 3000);
    std::string type;
    EXPECT_EQ(drive->getDriveType(type), 0);
    EXPECT_EQ(type, "Siemens_V90");
    // Discards the reads made by the queries above.
    telegrams();

    // Fault acknowledge: two pulses of bit 7.
    EXPECT_EQ(drive->setResetTrigger(), 0);
    // 0x240F and 0x248F differ only in 0x80, bit 7, so each acknowledge pulse is a low, high, low
    // triple of control-word writes.
    const std::string low = "W40100=" + std::to_string(0x240F);
    const std::string high = "W40100=" + std::to_string(0x248F);
    EXPECT_EQ(telegrams(), (std::vector<std::string>{low, high, low, low, high, low}));
    // With every transfer failing the acknowledge returns -25; failures are switched off again
    // afterwards.
    model_->failForGood(true);
    EXPECT_EQ(drive->setResetTrigger(), -25);
    model_->failForGood(false);
}

TEST_F(V90Test, AbsoluteAndRelativeMoves)
{
    auto drive = connected();
    // Program override 50 scales every velocity setpoint by 0.5 from here on.
    ASSERT_EQ(drive->syncRobotState(0, 2, 3, 50), 0);
    telegrams();

    // Absolute: task bits set up, setpoints (×100000; v × 0.5 × 6000), the
    // overrides of a maximum of 100, then the start bit pulsed.
    EXPECT_EQ(drive->moveAbsolute(1.234567, 0.1, 50, 25), 0);
    // 1.234567 × 100000 = 123456.7 rounds to 123457; 0.1 × 0.5 × 6000 = 300; overrides 50 and 25
    // go out as 5000 and 2500; the start pulse is 1088 → 1104 → 1088.
    EXPECT_EQ(telegrams(), (std::vector<std::string>{"W40100=1088", "M40102=" + pair(123457) + "," + pair(300),
                                                      "M40934=5000,2500", "W40100=1104", "W40100=1088"}));
    // The bits already read right: no set-up write.
    EXPECT_EQ(drive->moveAbsolute(-1.5, 0.2, 100, 100), 0);
    // -1.5 × 100000 = -150000 and 0.2 × 0.5 × 6000 = 600; the absolute task bits are still set, so
    // the setpoints are the first telegram.
    EXPECT_EQ(telegrams().front(), "M40102=" + pair(-150000) + "," + pair(600));

    EXPECT_EQ(drive->moveRelative(0.5, 0.1, 10, 10), 0);
    // A relative move sets up with 1024 and pulses 1040; overrides of 10 go out as 1000.
    EXPECT_EQ(telegrams(), (std::vector<std::string>{"W40100=1024", "M40102=" + pair(50000) + "," + pair(300),
                                                      "M40934=1000,1000", "W40100=1040", "W40100=1024"}));

    // Rounding to the nearest, to the edges of 32 bits.
    struct Case {
        double position;
        std::int32_t raw;
    };
    // 0.0000075 × 100000 = 0.75 rounds to 1 and 0.25 rounds to 0; 21474.83647 and -21474.83648
    // land exactly on the int32 maximum and minimum.
    for (const Case& c : {Case{0.0000075, 1}, Case{-0.0000075, -1}, Case{0.0000025, 0}, Case{21474.83647, 2147483647},
                          Case{-21474.83648, std::numeric_limits<std::int32_t>::min()}}) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(drive->moveRelative(c.position, 0.1, 10, 10), 0);
        EXPECT_EQ(telegrams()[0], "M40102=" + pair(c.raw) + "," + pair(300));
    }
}

TEST_F(V90Test, OverridesAreClamped)
{
    model_->set32(V90Model::kMaxAcceleration, 0); // unknown: every quotient is 0 / 0 or infinite
    auto drive = connected();
    // Override 100 keeps velocities unscaled, so only the override pair changes between cases.
    ASSERT_EQ(drive->syncRobotState(0, 2, 3, 100), 0);
    struct Case {
        double acceleration;
        double deceleration;
        const char* registers;
    };
    const Case cases[] = {
        {0.0, 100.0, "M40934=10,10000"},  // 0 / 0 counts as the least
        {5.0, 250.0, "M40934=10000,10000"}, // beyond the maximum: 100 %
        {5.0, 0.05, "M40934=10000,10"},   // 0.05 %: at least 0.1 %
        {5.0, 0.1, "M40934=10000,10"},
        {5.0, 12.5, "M40934=10000,1250"},
        {5.0, -3.0, "M40934=10000,10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registers);
        telegrams();
        EXPECT_EQ(drive->moveRelative(1.0, 0.1, c.acceleration, c.deceleration), 0);
        // Index 1 is the override pair at 40934, the telegram after the setpoints.
        EXPECT_EQ(telegrams()[1], c.registers);
    }
}

TEST_F(V90Test, SetpointsThatDoNotFitAreNeverSent)
{
    auto drive = connected();
    // Override 100: a velocity of 400000 would be 400000 × 6000 raw, far past the int32 range,
    // like the positions just beyond ±21474.83647.
    ASSERT_EQ(drive->syncRobotState(0, 2, 3, 100), 0);
    telegrams();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double position;
        double velocity;
        const char* named;
    };
    const Case cases[] = {
        {21474.83648, 0.1, "21474.8"}, {-21474.83649, 0.1, "-21474.8"}, {nan, 0.1, "nan"},
        {inf, 0.1, "inf"}, {1.0, 400000.0, "400000"}, {1.0, nan, "nan"}, {1.0, -inf, "-inf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        testing::internal::CaptureStderr();
        // A setpoint that does not fit is rejected with -1 and an error log naming the value; the
        // loop below checks that no setpoint telegram to 40102 went out.
        EXPECT_EQ(drive->moveAbsolute(c.position, c.velocity, 10, 10), -1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(contains(log, "(EE) [LocalHostDrivePlcDaemon SiemensV90] ")) << log;
        EXPECT_TRUE(contains(log, c.named)) << log;
        for (const std::string& t : telegrams()) {
            EXPECT_FALSE(contains(t, "M40102")) << t;
        }
    }
}

TEST_F(V90Test, HaltBrakesOverTheRemainingDistance)
{
    model_->set32(V90Model::kMaxDeceleration, 100); // 1.00 per s²
    auto drive = connected();
    ASSERT_EQ(drive->syncRobotState(0, 2, 3, 100), 0);
    // This move leaves 0.5 × 6000 = 3000 as the remembered setpoint speed that the halt reuses.
    ASSERT_EQ(drive->moveAbsolute(10.0, 0.5, 1.0, 1.0), 0);

    struct Case {
        std::uint16_t high;
        std::uint16_t low;
        double velocity; // what the words mean
    };
    // A high word of 0 or 65535 leaves the low word alone as a signed value.
    const Case cases[] = {{0, 3000, 0.5}, {0xFFFF, static_cast<std::uint16_t>(-3000), -0.5},
                          {0, static_cast<std::uint16_t>(-3000), -0.5}, {1, 0x1170, 70000 / 6000.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.velocity);
        model_->set(V90Model::kActualVelocity, c.high);
        model_->set(V90Model::kActualVelocity + 1, c.low);
        telegrams();
        ASSERT_EQ(drive->setHaltTrigger(), 0);
        const auto sent = model_->telegrams();
        // The halt always sends nine telegrams; index 5 reads the actual velocity and index 6
        // writes the braking task.
        ASSERT_EQ(sent.size(), 9u);
        // Bits 4 and 6 cleared, deceleration override to 1.5 times 100 %.
        EXPECT_EQ(describe(sent[1]), "W40935=10000");
        EXPECT_EQ(describe(sent[5]), "R40114x2");
        // s = v'² / 2d with v' a little below |v| (the time the read took).
        const auto& last = sent[6];
        // Rebuilds the signed 32-bit target from its two words, high word first, as pair() splits
        // it.
        const auto raw = static_cast<std::int32_t>((static_cast<std::uint32_t>(last.values[0]) << 16) | last.values[1]);
        const double s = raw / 100000.0;
        // With d = 1.00, a velocity of 0.5 gives at most 0.25 / 2 = 0.125 of braking distance.
        const double most = c.velocity * c.velocity / 2.0;
        EXPECT_EQ(s < 0, c.velocity < 0);
        EXPECT_LE(std::fabs(s), most + 1e-5);
        // A non-zero velocity must always leave some distance, so the halt cannot degrade to a
        // plain zero-length stop.
        EXPECT_GT(std::fabs(s), 0.0);
        // At the setpoint speed remembered from the move.
        EXPECT_EQ(last.values[3], 0.5 * 6000);
        // Starts a fresh absolute move so the next case halts from the same setpoint.
        ASSERT_EQ(drive->moveAbsolute(10.0, 0.5, 1.0, 1.0), 0);
    }

    // Deceleration unknown (0): the axis stays where the zero-length task
    // stopped it.
    model_->set32(V90Model::kMaxDeceleration, 0);
    // Makes the next operation run the initialisation again, so the new maximum deceleration of 0
    // is read.
    drive->resetInitialization();
    ASSERT_EQ(drive->moveAbsolute(10.0, 0.5, 1.0, 1.0), 0);
    model_->set(V90Model::kActualVelocity, 0);
    model_->set(V90Model::kActualVelocity + 1, 3000);
    telegrams();
    ASSERT_EQ(drive->setHaltTrigger(), 0);
    const auto sent = telegrams();
    ASSERT_EQ(sent.size(), 9u);
    // A maximum of 0 sends the override at its 0.1 % floor, 10.
    EXPECT_EQ(sent[1], "W40935=10");
    // Zero distance at the remembered speed 3000: the axis stays where the zero-length task
    // stopped it.
    EXPECT_EQ(sent[6], "M40102=0,0,0,3000");

    // While homing, halting only drops the homing bit.
    ASSERT_EQ(drive->executeHoming(0, 0, 0, 0, 0, 0, 0), 0);
    telegrams();
    ASSERT_EQ(drive->setHaltTrigger(), 0);
    EXPECT_EQ(telegrams(), std::vector<std::string>{"W40100=1024"});
    // With the line failing for good the halt returns -25.
    model_->failForGood(true);
    EXPECT_EQ(drive->setHaltTrigger(), -25);
}

TEST_F(V90Test, JogIsRefreshedAndWatched)
{
    auto drive = connected();
    ASSERT_EQ(drive->syncRobotState(0, 2, 3, 100), 0);
    ASSERT_EQ(drive->setPowerOn(), 0);
    telegrams();
    // Direction 1 targets the positive limit, 5.0 × 100000 = 500000, at 0.1 × 6000 = 600; index 0
    // is the task set-up.
    ASSERT_EQ(drive->moveJog(1, 0.1, 10, 10, 5.0, -5.0), 0);
    EXPECT_EQ(telegrams()[1], "M40102=" + pair(500000) + "," + pair(600));
    // Same direction again: no new telegram; the watchdog refreshes the word.
    ASSERT_EQ(drive->moveJog(1, 0.1, 10, 10, 5.0, -5.0), 0);
    EXPECT_TRUE(telegrams().empty());
    // The watchdog refresh is a single control-word write.
    ASSERT_EQ(drive->resetBusWatchdog(), 0);
    EXPECT_EQ(telegrams(), std::vector<std::string>{"W40100=1103"});
    ASSERT_EQ(drive->moveJog(2, 0.1, 10, 10, 5.0, -5.0), 0);
    // Direction 2 targets the negative limit, -500000.
    EXPECT_EQ(telegrams()[0], "M40102=" + pair(-500000) + "," + pair(600));

    // No jog call for longer than the watchdog allows: quick stop.
    const std::int64_t last = travix::monotonicMicros();
    // Waits past the 0.2 s jog watchdog with 20 ms of margin so the next refresh must find it
    // expired.
    while (travix::monotonicMicros() - last <= shortTiming().jogWatchdogUs + 20000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    testing::internal::CaptureStderr();
    ASSERT_EQ(drive->resetBusWatchdog(), 0);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                         "(EE) [LocalHostDrivePlcDaemon SiemensV90] MoveJog-Command error. Maximum time between two "
                         "jog command calls has been exceeded."));
    // 1099 differs from the refresh word 1103 only in bit 2, the same bit the safety stop bits
    // clear below.
    EXPECT_EQ(telegrams(), std::vector<std::string>{"W40100=1099"});

    // Direction 0 halts.
    ASSERT_EQ(drive->moveJog(0, 0.1, 10, 10, 5.0, -5.0), 0);
    const auto halt = telegrams();
    // Jog direction 0 runs the same nine-telegram halt as setHaltTrigger, with the velocity read
    // at index 5.
    ASSERT_EQ(halt.size(), 9u);
    EXPECT_EQ(halt[5], "R40114x2");
}

TEST_F(V90Test, RobotStateStopsAndRescalesMotion)
{
    auto drive = connected();
    // Before the first robot state nothing moves: speed 0, reduced mode.
    ASSERT_EQ(drive->moveAbsolute(2.0, 0.3, 10, 10), 0);
    // No robot state yet, so the velocity setpoint is 0.
    EXPECT_EQ(telegrams()[1], "M40102=" + pair(200000) + "," + pair(0));

    // The first state of a playing program re-issues the absolute move.
    ASSERT_EQ(drive->syncRobotState(0, 2, 3, 50), 0);
    auto sent = telegrams();
    ASSERT_FALSE(sent.empty());
    // 0.3 × 0.5 × 6000 = 900.
    EXPECT_EQ(sent[0], "M40102=" + pair(200000) + "," + pair(900));
    // A change under 0.001 leaves it be; a step of one percent re-issues.
    ASSERT_EQ(drive->syncRobotState(0, 2, 3, 50), 0);
    EXPECT_TRUE(telegrams().empty());
    ASSERT_EQ(drive->syncRobotState(0, 2, 3, 51), 0);
    // 0.3 × 0.51 × 6000 = 918, one percent above 900.
    EXPECT_EQ(telegrams()[0], "M40102=" + pair(200000) + "," + pair(918));
    // Reduced mode: 0.05 × 0.51 × 6000.
    ASSERT_EQ(drive->syncRobotState(0x0002, 2, 3, 51), 0);
    EXPECT_EQ(telegrams()[0], "M40102=" + pair(200000) + "," + pair(153));
    // Clearing the reduced bit restores the full 918.
    ASSERT_EQ(drive->syncRobotState(0, 2, 3, 51), 0);
    EXPECT_EQ(telegrams()[0], "M40102=" + pair(200000) + "," + pair(918));

    // Not during a relative move or a jog, nor while the program does not play.
    ASSERT_EQ(drive->moveRelative(1.0, 0.3, 10, 10), 0);
    telegrams();
    // A different override during a relative move re-issues nothing; the later telegrams() calls
    // discard whatever these calls send.
    ASSERT_EQ(drive->syncRobotState(0, 2, 3, 80), 0);
    ASSERT_EQ(drive->moveJog(1, 0.3, 10, 10, 5, -5), 0);
    telegrams();
    ASSERT_EQ(drive->syncRobotState(0, 2, 3, 20), 0);
    ASSERT_EQ(drive->syncRobotState(0, 1, 3, 20), 0);
    ASSERT_EQ(drive->moveAbsolute(2.0, 0.3, 10, 10), 0);
    telegrams();
    ASSERT_EQ(drive->syncRobotState(0, 1, 3, 60), 0);
    // With program state 1 even an absolute move is not re-issued.
    EXPECT_TRUE(telegrams().empty());

    // Program stop or pause after playing, stopping or pausing halts.
    struct Change {
        int from;
        int to;
        bool halts;
    };
    for (const Change& c : {Change{2, 1, true}, Change{2, 4, true}, Change{0, 1, true}, Change{3, 4, true},
                            Change{1, 4, false}, Change{4, 1, false}, Change{2, 3, false}}) {
        SCOPED_TRACE(std::to_string(c.from) + "->" + std::to_string(c.to));
        ASSERT_EQ(drive->syncRobotState(0, c.from, 3, 60), 0);
        telegrams();
        ASSERT_EQ(drive->syncRobotState(0, c.to, 3, 60), 0);
        sent = telegrams();
        // A halt is recognised by its read of the actual velocity, 40114.
        EXPECT_EQ(std::find(sent.begin(), sent.end(), "R40114x2") != sent.end(), c.halts);
    }

    // Each safety stop bit clears control bit 2 at once.
    ASSERT_EQ(drive->syncRobotState(0, 1, 3, 60), 0);
    for (const int bit : {4, 5, 6, 7, 10}) {
        SCOPED_TRACE(bit);
        ASSERT_EQ(drive->setPowerOn(), 0);
        telegrams();
        ASSERT_EQ(drive->syncRobotState(1 << bit, 1, 3, 60), 0);
        // 1035 is the power-on word 1039 with bit 2 cleared.
        EXPECT_EQ(telegrams(), std::vector<std::string>{"W40100=1035"});
    }
    // Other bits do not.
    ASSERT_EQ(drive->setPowerOn(), 0);
    telegrams();
    // 0x0B0D sets bits 0, 2, 3, 8, 9 and 11, none of the stop bits 4, 5, 6, 7 and 10.
    ASSERT_EQ(drive->syncRobotState(0x0B0D, 1, 3, 60), 0);
    EXPECT_TRUE(telegrams().empty());
}

TEST_F(V90Test, KeepsTheGapOnALineSharedWithAnNt60)
{
    line_.addSlave(7);
    travix::RtelligentNT60 nt60(7, bus_);
    auto drive = connected();
    double position = 0;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(drive->getPosition(position), 0);
        ASSERT_EQ(nt60.getPosition(position), 0);
        ASSERT_EQ(drive->setPowerOn(), 0);
    }
    const auto requests = line_.requests();
    int checked = 0;
    for (std::size_t i = 1; i < requests.size(); ++i) {
        if (requests[i].slave == kSlave) {
            // The gap counts from the answer to the previous request on the line, whichever drive
            // sent it.
            EXPECT_GE(requests[i].atUs - requests[i - 1].answeredUs, 4000) << i;
            ++checked;
        }
    }
    // At least 15 checked V90 telegrams, so the loop cannot pass with few or none.
    EXPECT_GE(checked, 15);
}

TEST_F(V90Test, TwoTriesThenTheLineIsInError)
{
    auto drive = connected();
    double position = 0;
    model_->failNext(1);
    testing::internal::CaptureStderr();
    // One failed try is retried at once and the read succeeds, logging only the first try.
    EXPECT_EQ(drive->getPosition(position), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "Error >getRegisters()< (first try). FirstRegisterNumber: 40350. "));
    EXPECT_EQ(drive->isCommunicationError(), 0);

    model_->failNext(2);
    testing::internal::CaptureStderr();
    // Two failed tries return -25 and put the link in error.
    EXPECT_EQ(drive->getPosition(position), -25);
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "(EE) [LocalHostDrivePlcDaemon] Error Mobus connection (second try). errno: "));
    EXPECT_TRUE(contains(log, "Error >getRegisters()< (second try). FirstRegisterNumber: 40350. "));
    EXPECT_EQ(drive->isCommunicationError(), 1);

    // Reconnecting clears the error so the write failure below is seen on its own.
    ASSERT_EQ(drive->connect(), 0);
    model_->failNext(2);
    testing::internal::CaptureStderr();
    // The setpoint write covers four registers from 40102; after two failed tries the move returns
    // -1.
    EXPECT_EQ(drive->moveRelative(1.0, 0.1, 1, 1), -1);
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "Error >setRegisters()< (second try). FirstRegister: 40102 NumberOfRegisters: 4"));
}

TEST_F(V90Test, ParameterRequestsWordForWord)
{
    auto drive = connected();
    EXPECT_EQ(drive->reboot(), 0);
    model_->setParameter(945, v90::Unsigned16, {7491, 7492, 30001});
    std::uint16_t codes[10] = {};
    EXPECT_EQ(drive->getCurrentFaultCodes(10, codes), 0);
    const std::vector<std::uint16_t> expectedCodes{7491, 7492, 30001, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint16_t>(codes, codes + 10), expectedCodes);
    // The reboot writes parameter 972 exactly once.
    EXPECT_EQ(model_->writtenParameter(972), 1u);

    const auto requests = model_->channelRequests();
    ASSERT_EQ(requests.size(), 2u);
    // Word 5 of each request is the parameter number: 0x03CC is 972 for the reboot write and
    // 0x03B1 is 945 for the fault read; word 1 is 0x2F00 or'ed with 2 × words − 4, 14 for nine
    // words and 10 for seven.
    EXPECT_EQ(requests[0], (std::vector<std::uint16_t>{0x0001, 0x2F0E, 0x8002, 0x0201, 0x1001, 0x03CC, 0x0000,
                                                       0x0601, 0x0001}));
    EXPECT_EQ(requests[1], (std::vector<std::uint16_t>{0x0001, 0x2F0A, 0x8001, 0x0201, 0x1008, 0x03B1, 0x0000}));
    // Each request in one telegram from 40601, then polls of 122 words until
    // ready (the model is busy for two).
    const auto sent = telegrams();
    EXPECT_EQ(sent[0].rfind("M40601=", 0), 0u);
    // Each of the two requests is polled three times, two busy answers and one ready, giving six.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "R40601x122"), 6);

    // Gear: 10000 × 0.00001 × 3 / 2.
    model_->setParameter(29247, v90::Unsigned32, {10000});
    model_->setParameter(29248, v90::Unsigned32, {3});
    model_->setParameter(29249, v90::Unsigned32, {2});
    double distance = 0;
    EXPECT_EQ(drive->getDistancePerMotorRotation(distance), 0);
    EXPECT_DOUBLE_EQ(distance, 0.15);
    // A zero denominator fails with -1 and leaves the previous result in place.
    model_->setParameter(29249, v90::Unsigned32, {0});
    EXPECT_EQ(drive->getDistancePerMotorRotation(distance), -1);
    EXPECT_DOUBLE_EQ(distance, 0.15);

    EXPECT_EQ(drive->saveZeroPointOffset(5), 0);
    // The offset is saved by writing parameter 977 once.
    EXPECT_EQ(model_->writtenParameter(977), 1u);
}

TEST(V90ParameterChannel, EveryDataTypeInBothDirections)
{
    struct Case {
        std::uint8_t type;
        std::uint32_t value;
        std::vector<std::uint16_t> words; // type word and value words
        double number;
    };
    // One-byte values sit in the high byte of their word (0xFE00), 32-bit values go high word
    // first, and the first of each case's words is the type word.
    const Case cases[] = {
        {v90::Integer8, 0xFE, {0x0201, 0xFE00}, -2},
        {v90::Integer16, 0xFFFE, {0x0301, 0xFFFE}, -2},
        {v90::Integer32, 0xFFFFFFFE, {0x0401, 0xFFFF, 0xFFFE}, -2},
        {v90::Unsigned8, 0xFE, {0x0501, 0xFE00}, 254},
        {v90::Unsigned16, 0xFFFE, {0x0601, 0xFFFE}, 65534},
        {v90::Unsigned32, 0x12345678, {0x0701, 0x1234, 0x5678}, 305419896},
        {v90::FloatingPoint, 0x3FC00000, {0x0801, 0x3FC0, 0x0000}, 1.5},
        {v90::Byte, 0xAB, {0x4101, 0xAB00}, 171},
        {v90::Word, 0xABCD, {0x4201, 0xABCD}, 43981},
        {v90::DoubleWord, 0x89ABCDEF, {0x4301, 0x89AB, 0xCDEF}, 2309737967.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const v90::ParameterWrite write{1234, c.type, c.value};
        std::vector<std::uint16_t> words;
        ASSERT_EQ(v90::encodeWriteRequest({&write, 1}, words), v90::ChannelError::None);
        std::vector<std::uint16_t> expected{0x0001, 0, 0x8002, 0x0201, 0x1001, 1234, 0x0000};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        // The length word for one parameter: a single value word gives ten words, so 0x2F00 | 16 =
        // 0x2F10; two value words give 0x2F12.
        expected[1] = static_cast<std::uint16_t>(0x2F00 | (2 * expected.size() - 4));
        EXPECT_EQ(words, expected);

        // A ready read response for one parameter: four header words, then the type word and the
        // value words.
        std::vector<std::uint16_t> response{2, 0, 0x8001, 0x0201};
        response.insert(response.end(), c.words.begin(), c.words.end());
        std::vector<v90::ParameterValues> values;
        ASSERT_EQ(v90::decodeReadResponse(response, 1, values), v90::ChannelError::None);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_EQ(values[0].dataType, c.type);
        EXPECT_EQ(values[0].values, std::vector<std::uint32_t>{c.value});
        EXPECT_DOUBLE_EQ(v90::numericValue(c.type, c.value), c.number);
        // One word short: never read past the end.
        response.pop_back();
        // Dropping the last value word must be caught as Truncated for every type.
        EXPECT_EQ(v90::decodeReadResponse(response, 1, values), v90::ChannelError::Truncated);
    }
}

TEST(V90ParameterChannel, RequestsThatCannotBeSent)
{
    // words holds a stale value so the checks below can show what an error leaves in it.
    std::vector<std::uint16_t> words{42};
    EXPECT_EQ(v90::encodeWriteRequest({}, words), v90::ChannelError::NoParameters);
    EXPECT_EQ(v90::encodeReadRequest({}, words), v90::ChannelError::NoParameters);
    const v90::ParameterWrite unknown{1, 0x09, 0};
    EXPECT_EQ(v90::encodeWriteRequest({&unknown, 1}, words), v90::ChannelError::UnknownDataType);
    const v90::ParameterRead none{945, 0};
    EXPECT_EQ(v90::encodeReadRequest({&none, 1}, words), v90::ChannelError::BadElementCount);
    const v90::ParameterRead tooMany{945, 256};
    EXPECT_EQ(v90::encodeReadRequest({&tooMany, 1}, words), v90::ChannelError::BadElementCount);
    // 122 words hold 39 parameter reads (4 + 3 × 39 = 121), not 40.
    std::vector<v90::ParameterRead> reads(39, v90::ParameterRead{945, 1});
    EXPECT_EQ(v90::encodeReadRequest(reads, words), v90::ChannelError::None);
    EXPECT_EQ(words.size(), 121u);
    reads.push_back({945, 1});
    EXPECT_EQ(v90::encodeReadRequest(reads, words), v90::ChannelError::TooLong);
    EXPECT_EQ(words.size(), 121u); // untouched
    std::vector<v90::ParameterWrite> writes(20, v90::ParameterWrite{1, v90::Unsigned32, 0});
    // Twenty 32-bit writes, at six words each as in the single write above, make 4 + 120 = 124
    // words, past the 122 of the channel.
    EXPECT_EQ(v90::encodeWriteRequest(writes, words), v90::ChannelError::TooLong);

    // Element counts that run past the response.
    std::vector<v90::ParameterValues> values;
    std::vector<std::uint16_t> response(v90::kChannelWords, 0);
    response[2] = 0x8001;
    response[3] = 0x0201;
    // 122 words less the five before the values leave 117; 255 values cannot fit.
    response[4] = 0x06FF; // 255 Unsigned16 values in 117 words
    EXPECT_EQ(v90::decodeReadResponse(response, 1, values), v90::ChannelError::Truncated);
    response[4] = 0x0675; // 117 fit exactly
    EXPECT_EQ(v90::decodeReadResponse(response, 1, values), v90::ChannelError::None);
    EXPECT_EQ(values[0].values.size(), 117u);
    // Asking for a second parameter runs past the response once the first has used every word.
    EXPECT_EQ(v90::decodeReadResponse(response, 2, values), v90::ChannelError::Truncated);
    // Type byte 0x09 is the same unknown type the write request above refuses.
    response[4] = 0x0901;
    EXPECT_EQ(v90::decodeReadResponse(response, 1, values), v90::ChannelError::UnknownDataType);
}

TEST_F(V90Test, ParameterChannelFailures)
{
    auto drive = connected();
    model_->setParameter(945, v90::Unsigned16, {1});
    std::uint16_t codes[2] = {};
    using Reply = V90Model::ChannelReply;
    struct Case {
        Reply reply;
        const char* writeMessage;
        const char* readMessage;
    };
    const Case cases[] = {
        {Reply::Refused, "Acyclic communiction error: The drive could not complete the write request.",
         "Acyclic communiction error: The drive could not complete the read request."},
        {Reply::WrongReference, "Acyclic communiction (write parameter) error: Modbusregister 40603.",
         "Acyclic communiction error: Modbusregister 40603."},
        {Reply::NegativeAck, "Acyclic communiction (write parameter) error: Modbusregister 40603.",
         "Acyclic communiction error: Modbusregister 40603."},
        {Reply::WrongCount,
         "Acyclic communiction (write parameter) error: Modbusregister 40604 (number of parameters).",
         "Acyclic communiction error: Modbusregister 40604 (number of parameters)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.readMessage);
        model_->setChannelReply(c.reply);
        testing::internal::CaptureStderr();
        EXPECT_EQ(drive->reboot(), -1);
        // Every refused or malformed reply fails the reboot with -1 and the fault-buffer read with
        // -500, each logging its own message.
        EXPECT_EQ(drive->getCurrentFaultCodes(2, codes), -500);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(contains(log, c.writeMessage)) << log;
        EXPECT_TRUE(contains(log, c.readMessage)) << log;
        EXPECT_TRUE(contains(log, "Error while writing parameter p0972 (reboot) to servo drive."));
        EXPECT_TRUE(contains(log, "Error while reading fault buffer (parameter r0945) from servo drive."));
    }
    model_->setChannelReply(Reply::Ready);

    // Busy for a while, then ready.
    model_->setChannelBusyPolls(10);
    EXPECT_EQ(drive->reboot(), 0);

    // Responses that run past the words read.
    model_->setChannelResponse({2, 0x2F0A, 0x8001, 0x0201, 0x06FF});
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive->getCurrentFaultCodes(2, codes), -500);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                         "(EE) [LocalHostDrivePlcDaemon SiemensV90] Acyclic communiction error: The response runs "
                         "past the parameter channel."));
    model_->setChannelResponse({2, 0x2F0A, 0x8001, 0x0201, 0x0901, 5});
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive->getCurrentFaultCodes(2, codes), -500);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                         "(EE) [LocalHostDrivePlcDaemon SiemensV90] Acyclic communiction error: Unknown datetype."));

    // A request that does not fit the channel is not sent.
    model_->clearTelegrams();
    std::vector<v90::ParameterWrite> writes(20, v90::ParameterWrite{1, v90::Unsigned32, 0});
    // Twenty 32-bit writes exceed the channel, as in RequestsThatCannotBeSent, so nothing is sent.
    EXPECT_EQ(drive->writeParameters(writes), -1);
    const v90::ParameterWrite unknown{1, 0x09, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive->writeParameters({&unknown, 1}), -1);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                         "Acyclic communiction write error: Unknown datetype."));
    EXPECT_TRUE(model_->telegrams().empty());

    // A poll read that fails for good.
    model_->setChannelBusyPolls(1000);
    // Switches failures on 30 ms into the polling, so the request itself goes out and a later poll
    // read fails.
    std::thread failLater([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        model_->failForGood(true);
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive->getCurrentFaultCodes(2, codes), -500);
    failLater.join();
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                         "Error while reading modbusregister 40601 from drive (acyclic parameter read)."));
}

TEST_F(V90Test, ParameterChannelGivesUpAfterThreeSeconds)
{
    auto drive = connected(travix::SiemensV90Timing{});
    model_->setChannelReply(V90Model::ChannelReply::NeverReady);
    const std::int64_t start = travix::monotonicMicros();
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive->reboot(), -1);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::int64_t took = travix::monotonicMicros() - start;
    EXPECT_TRUE(contains(log, "(EE) [LocalHostDrivePlcDaemon SiemensV90] Acyclic communiction error: The drive "
                              "could not complete the read request (timeout)."));
    // With default timing the time-out is 3 s; the upper bound allows up to 2 s of polling and
    // scheduling overhead.
    EXPECT_GT(took, 3000000);
    EXPECT_LT(took, 3000000 + 2000000);
}

TEST_F(V90Test, DestroyingTheDriveClosesTheLine)
{
    auto drive = connected();
    ASSERT_NE(bus_.context, nullptr);
    drive.reset();
    // The only drive on the line closes it when destroyed.
    EXPECT_EQ(bus_.context, nullptr);
}

TEST_F(V90Test, ServedThroughTheVirtualPlcBesideAnNt60)
{
    line_.addSlave(7);
    ASSERT_TRUE(startPlc());
    auto& client = client_;
    // Each answer code is the request code plus 10000, followed by the axis and a result.
    EXPECT_EQ(client.request("11000;0;0;3;"), "21000;0;0;");
    EXPECT_EQ(client.request("11000;1;1;7;"), "21000;1;0;");
    // Make 5 is refused with -10, like the unsupported make in the NT60 test.
    EXPECT_EQ(client.request("11000;2;5;1;"), "21000;2;-10;");
    // A new client makes the drives open the line.
    ASSERT_TRUE(reconnectClient());
    const auto answer = client.requestWhile("16600;0;", "26600;0;ERROR;-25;");
    EXPECT_EQ(answer, "26600;0;Siemens_V90;0;");
    model_->set32(V90Model::kActualPosition, 250000);
    EXPECT_EQ(client.request("12000;0;"), "22000;0;0;");
    // 250000 / 100000 = 2.5.
    EXPECT_EQ(client.request("16300;0;"), "26300;0;0;2.5;");
    // Axis 1 is the NT60 at slave 7, for which no position was set.
    EXPECT_EQ(client.request("16300;1;"), "26300;1;0;0;");
}

} // namespace
