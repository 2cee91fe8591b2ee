// The FestoCmmt driver against the register-level CMMT model on loopback
// Modbus TCP (127.0.0.x port 502, in the test's own network namespace).

#include "common/Clock.h"
#include "drives/CmmtParameterChannel.h"
#include "drives/FestoCmmt.h"
#include "sim/CmmtModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using travix::FestoCmmt;
using travix::FestoCmmtSettings;
using travix::sim::CmmtModel;
using travix::sim::CmmtTelegram;

namespace {

// Both the model and every driver in these tests use this loopback address, so each Modbus
// telegram a driver sends lands in the model, which records it.
constexpr const char* kAddress = "127.0.0.2";

// "R 100 1" for a read of one register at 100, "W 5 1 2" for a write of 1, 2 at 5.
std::vector<std::string> trace(const std::vector<CmmtTelegram>& telegrams)
{
    // Renders each recorded telegram as one line. Function 3 becomes a read with its start
    // register and count; any other function becomes a write with its start register and the
    // written values in order. Whole exchanges can then be compared as vectors of strings.
    std::vector<std::string> lines;
    for (const CmmtTelegram& t : telegrams) {
        std::ostringstream line;
        if (t.function == 3) {
            line << "R " << t.address << " " << t.count;
        } else {
            line << "W " << t.address;
            for (std::uint16_t v : t.values) {
                line << " " << v;
            }
        }
        lines.push_back(line.str());
    }
    return lines;
}

// The exact telegrams the driver sends to read one parameter: the PNU, 0 and 1 go to register 500
// and 1 goes to register 503. Then 503 and 504 are each read once, and `words` registers are read
// from 510. Only one poll of 503 appears, so this matches only an exchange whose first status read
// ends the wait.
std::vector<std::string> pnuRead(int pnu, int words)
{
    return {"W 500 " + std::to_string(pnu) + " 0 1", "W 503 1", "R 503 1", "R 504 1", "R 510 " + std::to_string(words)};
}

template <class... Parts>
std::vector<std::string> concat(Parts... parts)
{
    // The fold expression appends every part in argument order. Each part is taken by value and
    // must offer begin and end.
    std::vector<std::string> all;
    (all.insert(all.end(), parts.begin(), parts.end()), ...);
    return all;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string words32(std::int32_t value)
{
    // Splits a signed 32-bit value into the two registers the driver writes, low word first.
    // 1500000 is 0x0016E360 and gives "58208 22"; -250000 becomes 0xFFFC2F70 and gives "12144
    // 65532".
    const auto raw = static_cast<std::uint32_t>(value);
    return std::to_string(raw & 0xFFFF) + " " + std::to_string(raw >> 16);
}

FestoCmmtSettings patientSettings()
{
    // Starts from the default settings and lengthens only the two time-outs.
    FestoCmmtSettings s;
    // The model answers in its own thread on a loaded machine; procedure
    // steps are not to time out between the test's calls.
    s.acknowledgeTimeoutUs = 5000000;
    s.procedureTimeoutUs = 5000000;
    return s;
}

// Each test gets a model and a driver that are already connected, initialized and synchronized
// with a robot state. The model's log is cleared, so a test sees only its own telegrams.
class Cmmt : public ::testing::Test {
protected:
    // model_ is declared before drive_, so it is constructed first and destroyed last; the model
    // exists whenever the driver can talk to it.
    explicit Cmmt(FestoCmmtSettings settings = patientSettings()) : model_(kAddress), drive_(kAddress, settings) {}

    void SetUp() override
    {
        // A failed assertion returns from SetUp, and gtest then skips the test body.
        ASSERT_TRUE(model_.ok());
        drive_.connect();
        ASSERT_EQ(drive_.isCommunicationError(), 0);
        ASSERT_EQ(drive_.initializeDrive(), 0);
        // The fixture's baseline robot state: safety bits 0, second argument 2 and speed 100 %.
        // The scaling and reaction tests below change it from here.
        ASSERT_EQ(drive_.syncRobotState(0, 2, 1, 100), 0);
        // Dropping the set-up traffic lets each expected telegram list start with the test's own
        // first call.
        model_.clearTelegrams();
    }

    std::vector<std::string> telegrams() { return trace(model_.telegrams()); }

    CmmtModel model_;
    FestoCmmt drive_;
};

TEST_F(Cmmt, ConnectRunsTheSetupAndForgetsIt)
{
    // A second driver on the same model. The fixture's drive_ sends nothing during this test, so
    // every recorded telegram comes from this one.
    FestoCmmt drive(kAddress);
    EXPECT_EQ(drive.isCommunicationError(), 1); // a new drive's link starts in error
    drive.connect();
    EXPECT_EQ(drive.isCommunicationError(), 0);
    // The whole set-up in order: control and status register traffic, two four-byte parameter
    // reads, then four more status reads. The same list must reappear on the first operation after
    // connect.
    const auto expected = concat(std::vector<std::string>{"W 400 1000 0", "R 0 1", "W 0 1024", "R 3 1", "R 1 1",
                                                          "R 2 1", "W 2 16384", "W 4 16384", "R 4 1"},
                                 pnuRead(12346, 2), pnuRead(12347, 2),
                                 std::vector<std::string>{"R 9 1", "R 10 1", "R 5 2", "R 7 2"});
    EXPECT_EQ(telegrams(), expected);

    // The set-up runs again before the next operation.
    model_.clearTelegrams();
    std::string type;
    EXPECT_EQ(drive.getDriveType(type), 0);
    EXPECT_EQ(type, "Festo CMMT");
    EXPECT_EQ(telegrams(), expected);
    model_.clearTelegrams();
    // Only the first operation after connect repeats the set-up; the second sends no telegram,
    // since getDriveType itself needs none.
    EXPECT_EQ(drive.getDriveType(type), 0);
    EXPECT_TRUE(telegrams().empty());
}

TEST_F(Cmmt, MoveAbsoluteWritesSetpointsThenHandshakes)
{
    // Maximum acceleration 2 and deceleration 4 (model): 1.0 is 50 %, 8.0 is clamped to 100 %.
    ASSERT_EQ(drive_.syncRobotState(0, 2, 1, 50), 0);
    // Velocity 0.2 at 50 % speed gives 100 in the setpoint (0.2 × 1000 × 0.5). Acceleration 1.0 of
    // a maximum 2 is half of 16384, so 8192; deceleration 8.0 of a maximum 4 is clamped to 16384.
    ASSERT_EQ(drive_.moveAbsolute(1.5, 0.2, 1.0, 8.0), 0);
    EXPECT_EQ(telegrams(), (std::vector<std::string>{
                               "W 0 1072",                                          // bits 4, 5 and control request
                               "W 1 33024",                                         // bits 8 and 15
                               "W 5 " + words32(1500000) + " 100 0 8192 16384",     // low word first
                               "R 100 1", "W 0 1136",                               // acknowledge low, start
                               "R 100 1", "W 0 1072",                               // acknowledge high, start off
                           }));
    // The model completes the move, so reading back gives the target and reports the drive in
    // target.
    double position = 0.0;
    EXPECT_EQ(drive_.getPosition(position), 0);
    EXPECT_DOUBLE_EQ(position, 1.5);
    bool inTarget = false;
    EXPECT_EQ(drive_.getInTargetPosition(inTarget), 0);
    EXPECT_TRUE(inTarget);

    // The next move needs no control word preparation.
    model_.clearTelegrams();
    ASSERT_EQ(drive_.moveAbsolute(-0.25, 0.2, 2.0, 4.0), 0);
    // With the control word already prepared, the first telegram of the second move is the
    // setpoint write. Acceleration 2.0 of a maximum 2 becomes 16384.
    EXPECT_EQ(telegrams().front(), "W 5 " + words32(-250000) + " 100 0 16384 16384");
}

// One row of the scaling table: the robot state to apply, the move's arguments, the expected
// return code and the expected payload of register 5.
struct SetpointCase {
    const char* name;
    int safetyBits;
    int speedPercent;
    double position, velocity, acceleration, deceleration;
    int result;
    std::string setpoints; // the write at register 5, empty when nothing goes out
};

TEST_F(Cmmt, SetpointScalingAndRefusals)
{
    const double inf = std::numeric_limits<double>::infinity();
    const SetpointCase cases[] = {
        {"full speed", 0, 100, 0.000001, 0.25, 1.0, 1.0, 0, words32(1) + " 250 0 8192 4096"},
        {"speed slider", 0, 40, -2.0, 0.25, 0.5, 2.0, 0, words32(-2000000) + " 100 0 4096 8192"},
        {"reduced mode", 2, 100, 0.0, 0.7, 0.0, 0.0, 0, words32(0) + " 50 0 16 16"},
        {"override floor", 0, 100, 0.0, 0.0, 0.002, 0.001, 0, words32(0) + " 0 0 16 16"},
        {"override rounded", 0, 100, 0.0, 0.0, 1.23456, 3.0, 0, words32(0) + " 0 0 10114 12288"},
        {"negative velocity", 0, 100, 0.0, -1.0, 2.0, 4.0, 0, words32(0) + " " + words32(-1000) + " 16384 16384"},
        {"largest position", 0, 100, 2147.483647, 0.0, 2.0, 4.0, 0, words32(2147483647) + " 0 0 16384 16384"},
        {"position beyond 32 bits", 0, 100, 2147.4837, 0.1, 2.0, 4.0, -1, ""},
        {"position not a number", 0, 100, std::nan(""), 0.1, 2.0, 4.0, -1, ""},
        {"velocity infinite", 0, 100, 1.0, inf, 2.0, 4.0, -1, ""},
        {"velocity beyond 32 bits", 0, 100, 1.0, 2147484.0, 2.0, 4.0, -1, ""},
    };
    // Worked rows: "speed slider" gives 0.25 at 40 % as 100, acceleration 0.5 of 2 as 4096 and
    // deceleration 2.0 of 4 as 8192. In "override rounded", 1.23456 / 2 of 16384 is 10113.5 and is
    // written as 10114. "override floor" gives 16 where plain scaling would give about 16.4 and 4.
    // Position 2147.483647 becomes 2147483647, the int32 maximum; 2147.4837 and a velocity of
    // 2147484 (2147484000) exceed it and send nothing.
    for (const SetpointCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The robot state is applied before the clear, so any re-issue of an earlier move that
        // this call triggers is not counted. Its return code is not checked.
        drive_.syncRobotState(c.safetyBits, 1, 1, c.speedPercent);
        model_.clearTelegrams();
        // Stderr is captured around the move alone, so the log check sees only that move's
        // messages.
        testing::internal::CaptureStderr();
        EXPECT_EQ(drive_.moveAbsolute(c.position, c.velocity, c.acceleration, c.deceleration), c.result);
        const std::string log = testing::internal::GetCapturedStderr();
        std::vector<std::string> writes;
        for (const std::string& t : telegrams()) {
            // Only the setpoint write at register 5 is compared; the handshake telegrams around it
            // are left out.
            if (t.rfind("W 5 ", 0) == 0) {
                writes.push_back(t);
            }
        }
        // Refused rows expect no setpoint write at all and the out-of-range error in the log.
        if (c.setpoints.empty()) {
            EXPECT_TRUE(writes.empty());
            EXPECT_TRUE(contains(log, "(EE) [LocalHostDrivePlcDaemon FestoCmmt] Setpoint out of range")) << log;
        } else {
            EXPECT_EQ(writes, std::vector<std::string>{"W 5 " + c.setpoints});
        }
    }
}

class CmmtQuickAcknowledge : public Cmmt {
protected:
    // Uses the default settings, with no lengthened acknowledge time-out.
    CmmtQuickAcknowledge() : Cmmt(FestoCmmtSettings{}) {}
};

TEST_F(CmmtQuickAcknowledge, AcknowledgeTimeOutsFailTheMove)
{
    struct {
        // Chooses which acknowledge level the model withholds: true stalls the low phase before
        // start, false stalls the high phase after start has been written.
        bool stalledAt;
        const char* message;
        bool startWritten;
    } cases[] = {
        {true, "(EE) [LocalHostDrivePlcDaemon FestoCmmt] Error -> Timeout drive acknowlege bit (LOW).", false},
        {false, "(EE) [LocalHostDrivePlcDaemon FestoCmmt] Error -> Timeout drive acknowlege bit (HIGH).", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        model_.stallAcknowledge(c.stalledAt);
        model_.clearTelegrams();
        const std::int64_t start = travix::monotonicMicros();
        testing::internal::CaptureStderr();
        EXPECT_EQ(drive_.moveAbsolute(1.0, 0.1, 1.0, 1.0), -1);
        const std::string log = testing::internal::GetCapturedStderr();
        // The failing move must wait at least 50 ms before it returns -1.
        EXPECT_GE(travix::monotonicMicros() - start, 50000);
        EXPECT_TRUE(contains(log, c.message)) << log;
        bool startBitWritten = false;
        for (const CmmtTelegram& t : model_.telegrams()) {
            // Bit 0x40 of a write to register 0 is the start bit of the handshake; in the move
            // test, 1072 becomes 1136 (1072 + 64).
            startBitWritten |= t.address == 0 && !t.values.empty() && (t.values[0] & 0x40) != 0;
        }
        EXPECT_EQ(startBitWritten, c.startWritten);
        // Releases the stall and halts, so the next case begins with no handshake in progress.
        model_.stallAcknowledge(std::nullopt);
        drive_.setHaltTrigger();
    }
}

TEST_F(Cmmt, PowerResetHaltAndHoming)
{
    ASSERT_EQ(drive_.setPowerOn(), 0);
    EXPECT_EQ(telegrams().front(), "W 0 1038"); // bits 1-3 with bit 0 clear
    EXPECT_EQ(telegrams().back(), "W 0 1039");
    bool on = false;
    EXPECT_EQ(drive_.getPowerStatus(on), 0);
    EXPECT_TRUE(on);
    EXPECT_EQ(drive_.getPowerSetpoint(on), 0);
    EXPECT_TRUE(on);

    // Adds bit 3 to the current value of register 100, keeping its other bits, and stores the
    // result as status word 0, so the driver reports a fault.
    model_.setRegister(FestoCmmt::kStatusWord0, static_cast<std::uint16_t>(model_.reg(100) | 0x0008));
    bool fault = false;
    EXPECT_EQ(drive_.getFaultStatus(fault), 0);
    EXPECT_TRUE(fault);
    model_.clearTelegrams();
    EXPECT_EQ(drive_.setResetTrigger(), 0);
    // The reset is a pulse: the control word goes out before it, then with bit 7 added (1039 + 128
    // = 1167), then again without it.
    EXPECT_EQ(telegrams(), (std::vector<std::string>{"W 0 1039", "W 0 1167", "W 0 1039"}));
    EXPECT_EQ(drive_.getFaultStatus(fault), 0);
    EXPECT_FALSE(fault);

    model_.clearTelegrams();
    EXPECT_EQ(drive_.executeHoming(0, 0, 0, 0, 0, 0, 0), 0);
    // Homing adds bit 11 (1039 + 2048 = 3087), and the model completes it at once.
    EXPECT_EQ(telegrams(), (std::vector<std::string>{"W 0 1039", "W 0 3087"}));
    bool homed = false;
    EXPECT_EQ(drive_.getHomingStatus(homed), 0);
    EXPECT_TRUE(homed);
    bool power = false, inTarget = false, stationary = false;
    EXPECT_EQ(drive_.getStatusBits(power, fault, inTarget, stationary, homed), 0);
    EXPECT_TRUE(power && homed && stationary);
    EXPECT_FALSE(fault);

    model_.clearTelegrams();
    EXPECT_EQ(drive_.setHaltTrigger(), 0);
    // Halt writes the current word again, then clears bit 11, returning to 1039.
    EXPECT_EQ(telegrams(), (std::vector<std::string>{"W 0 3087", "W 0 1039"}));
    model_.clearTelegrams();
    EXPECT_EQ(drive_.setPowerOff(), 0);
    // Power off clears only bit 0: 1039 becomes 1038.
    EXPECT_EQ(telegrams(), (std::vector<std::string>{"W 0 1038"}));
}

TEST_F(Cmmt, FaultCodesFromStatusWordTwo)
{
    // 0x00C0 sets bits 6 and 7, which are reported as 7491 and 7492 in that order. The remaining
    // slots up to the given count are zeroed.
    model_.setRegister(FestoCmmt::kStatusWord2, 0x00C0);
    std::uint16_t codes[3] = {9, 9, 9};
    EXPECT_EQ(drive_.getCurrentFaultCodes(3, codes), 0);
    EXPECT_EQ(std::vector<std::uint16_t>(codes, codes + 3), (std::vector<std::uint16_t>{7491, 7492, 0}));
    // The count limits the writes: with 1, only the first slot gets a code, and the 5 behind it
    // stays.
    std::uint16_t one[2] = {0, 5};
    EXPECT_EQ(drive_.getCurrentFaultCodes(1, one), 0);
    EXPECT_EQ(one[0], 7491);
    EXPECT_EQ(one[1], 5);
    model_.setRegister(FestoCmmt::kStatusWord2, 0x0080);
    EXPECT_EQ(drive_.getCurrentFaultCodes(2, codes), 0);
    EXPECT_EQ(codes[0], 7492);
    EXPECT_EQ(codes[1], 0);
}

class CmmtJog : public Cmmt {
protected:
    static FestoCmmtSettings jogSettings()
    {
        FestoCmmtSettings s = patientSettings();
        // Allows one second between jog calls before the watchdog trips.
        s.jogWatchdogUs = 1000000;
        return s;
    }
    CmmtJog() : Cmmt(jogSettings()) {}
};

TEST_F(CmmtJog, RefreshKeepsMovingAndSilenceTripsTheWatchdog)
{
    ASSERT_EQ(drive_.setPowerOn(), 0);
    // Direction 1 drives the model to the fifth argument, 3.0, which is 3000000 in the model.
    // Direction 2 drives it to -3.0.
    ASSERT_EQ(drive_.moveJog(1, 0.1, 1.0, 1.0, 3.0, -3.0), 0);
    EXPECT_EQ(model_.doubleWord(FestoCmmt::kActualPosition), 3000000);
    model_.clearTelegrams();
    // Repeating an identical jog sends nothing and only refreshes the watchdog.
    EXPECT_EQ(drive_.moveJog(1, 0.1, 1.0, 1.0, 3.0, -3.0), 0); // only refreshes
    EXPECT_TRUE(telegrams().empty());
    // Within the watchdog time, resetBusWatchdog only reads register 100.
    EXPECT_EQ(drive_.resetBusWatchdog(), 0);
    EXPECT_EQ(telegrams(), std::vector<std::string>{"R 100 1"});

    ASSERT_EQ(drive_.moveJog(2, 0.1, 1.0, 1.0, 3.0, -3.0), 0);
    EXPECT_EQ(model_.doubleWord(FestoCmmt::kActualPosition), -3000000);
    // 1.1 s without a jog call exceeds the 1 s jogWatchdogUs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100)); // lets the watchdog time run out
    model_.clearTelegrams();
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive_.resetBusWatchdog(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(log, "(EE) [LocalHostDrivePlcDaemon FestoCmmt] MoveJog-Command error. Maximum time between "
                              "two jog command calls has been exceeded. timediff:"))
        << log;
    // The trip ends with a write of 1086, which has bit 0 clear.
    EXPECT_EQ(telegrams().back(), "W 0 1086"); // power off
    // Powered off, the watchdog forgets the jog.
    model_.clearTelegrams();
    // Once the drive is powered off, the watchdog check goes back to the single read.
    EXPECT_EQ(drive_.resetBusWatchdog(), 0);
    EXPECT_EQ(telegrams(), std::vector<std::string>{"R 100 1"});

    // Direction 0 halts.
    ASSERT_EQ(drive_.setPowerOn(), 0);
    ASSERT_EQ(drive_.moveJog(1, 0.1, 1.0, 1.0, 3.0, -3.0), 0);
    model_.clearTelegrams();
    EXPECT_EQ(drive_.moveJog(0, 0.1, 1.0, 1.0, 3.0, -3.0), 0);
    // Direction 0 sends the same pair of writes that a program stop sends below.
    EXPECT_EQ(telegrams(), (std::vector<std::string>{"W 0 1071", "W 0 1071"}));
}

TEST_F(Cmmt, RobotStateReactions)
{
    ASSERT_EQ(drive_.setPowerOn(), 0);
    ASSERT_EQ(drive_.moveAbsolute(1.0, 0.5, 2.0, 4.0), 0);

    // A speed slider change during the move re-issues it with the new speed.
    model_.clearTelegrams();
    // An unchanged robot state writes nothing, even with a move running.
    EXPECT_EQ(drive_.syncRobotState(0, 2, 1, 100), 0);
    EXPECT_TRUE(telegrams().empty()); // unchanged
    EXPECT_EQ(drive_.syncRobotState(0, 2, 1, 60), 0);
    // The running move to 1.0 is re-issued at the new speed: 0.5 at 60 % gives 300.
    EXPECT_EQ(telegrams().at(0), "W 5 " + words32(1000000) + " 300 0 16384 16384");
    // Reduced mode re-issues it at the reduced velocity.
    model_.clearTelegrams();
    EXPECT_EQ(drive_.syncRobotState(2, 2, 1, 60), 0);
    // With safety bit 1 set, the same move's 300 is written as 30.
    EXPECT_EQ(telegrams().at(0), "W 5 " + words32(1000000) + " 30 0 16384 16384");

    // Program stop halts.
    model_.clearTelegrams();
    EXPECT_EQ(drive_.syncRobotState(0, 1, 1, 60), 0);
    EXPECT_EQ(telegrams(), (std::vector<std::string>{"W 0 1071", "W 0 1071"})); // bit 4, then bit 11 clear
    // Stopped, a slider change re-issues nothing.
    model_.clearTelegrams();
    // After the stop, changing the speed writes nothing.
    EXPECT_EQ(drive_.syncRobotState(0, 1, 1, 20), 0);
    EXPECT_TRUE(telegrams().empty());

    // Each safety stop bit powers off.
    for (int bit : {4, 5, 6, 7, 10}) {
        SCOPED_TRACE(bit);
        ASSERT_EQ(drive_.setPowerOn(), 0);
        model_.clearTelegrams();
        // Each bit alone (16, 32, 64, 128 and 1024) gives 1070, which is 1071 with bit 0 clear.
        EXPECT_EQ(drive_.syncRobotState(1 << bit, 2, 1, 100), 0);
        EXPECT_EQ(telegrams(), std::vector<std::string>{"W 0 1070"}); // bit 0 clear
    }
}

TEST_F(Cmmt, ParameterChannelValuesOfEachSize)
{
    // writePnu stores a value least significant byte first; for example, an int64 of -2 becomes FE
    // followed by seven FF.
    EXPECT_EQ(drive_.writePnu<std::uint8_t>(11583, 0xA5), 0);
    EXPECT_EQ(model_.pnu(11583), std::vector<std::uint8_t>{0xA5});
    EXPECT_EQ(drive_.writePnu<std::uint16_t>(1000, 0x1234), 0);
    EXPECT_EQ(model_.pnu(1000), (std::vector<std::uint8_t>{0x34, 0x12}));
    EXPECT_EQ(drive_.writePnu<std::uint32_t>(3651, 0x01020304), 0);
    EXPECT_EQ(model_.pnu(3651), (std::vector<std::uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(drive_.writePnu<std::int64_t>(11584, -2), 0);
    EXPECT_EQ(model_.pnu(11584), (std::vector<std::uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(drive_.writePnu<float>(11694, 1.5F), 0);
    EXPECT_EQ(model_.pnuValue<float>(11694), 1.5F);

    // A single byte goes into the low half of register 510; words are written low byte first.
    model_.clearTelegrams();
    EXPECT_EQ(drive_.writePnu<std::uint8_t>(11583, 7), 0);
    // The second telegram carries the data: the single byte 7 fills the low half of register 510.
    EXPECT_EQ(telegrams().at(1), "W 510 7");
    model_.clearTelegrams();
    EXPECT_EQ(drive_.writePnu<std::uint16_t>(1000, 0x0102), 0);
    // For 0x0102, byte 02 fills the low half and 01 the high half, so the register holds 258.
    EXPECT_EQ(telegrams().at(1), "W 510 258");
    // A write starts by putting 2 into register 503, where reads put 1.
    EXPECT_EQ(telegrams().at(2), "W 503 2");

    model_.setPnu(11583, {0x81});
    model_.setPnu(1000, {0xCD, 0xAB});
    model_.setPnu(3651, {0x78, 0x56, 0x34, 0x12});
    model_.setPnuValue<std::int64_t>(11585, -123456789012345LL);
    model_.setPnuValue<float>(11694, -0.25F);
    std::uint8_t b = 0;
    std::uint16_t w = 0;
    std::uint32_t d = 0;
    std::int64_t q = 0;
    float f = 0.0F;
    // The model answers busy to the next three status polls; the reads must wait them out and
    // still succeed.
    model_.setPnuBusyReads(3); // busy answers are waited out
    EXPECT_EQ(drive_.readPnu(11583, b), 0);
    EXPECT_EQ(b, 0x81);
    EXPECT_EQ(drive_.readPnu(1000, w), 0);
    EXPECT_EQ(w, 0xABCD);
    EXPECT_EQ(drive_.readPnu(3651, d), 0u);
    EXPECT_EQ(d, 0x12345678u);
    EXPECT_EQ(drive_.readPnu(11585, q), 0);
    EXPECT_EQ(q, -123456789012345LL);
    EXPECT_EQ(drive_.readPnu(11694, f), 0);
    EXPECT_EQ(f, -0.25F);
}

TEST(CmmtParameterChannel, BytesStatusAndLengths)
{
    namespace cmmt = travix::cmmt;
    struct Case {
        std::vector<std::uint8_t> bytes; // least significant first
        std::vector<std::uint16_t> words; // registers 510 on, low byte first
    };
    const Case cases[] = {
        {{0xA5}, {0x00A5, 0, 0, 0}},
        {{0x34, 0x12}, {0x1234, 0, 0, 0}},
        {{4, 3, 2, 1}, {0x0304, 0x0102, 0, 0}},
        {{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, {0xFFFE, 0xFFFF, 0xFFFF, 0x7FFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        // The words are prefilled with 1 to show that packing zeroes every word the bytes do not
        // use.
        std::uint16_t words[cmmt::kPnuDataWords] = {1, 1, 1, 1};
        ASSERT_TRUE(cmmt::packPnuBytes(c.bytes.data(), c.bytes.size(), words));
        EXPECT_EQ(std::vector<std::uint16_t>(std::begin(words), std::end(words)), c.words);
        const auto length = static_cast<std::uint16_t>(c.bytes.size());
        // Two bytes per word, rounded up: 1 byte takes 1 word and 8 bytes take 4.
        EXPECT_EQ(cmmt::pnuDataWordsOf(length), static_cast<int>((c.bytes.size() + 1) / 2));
        // Read into a value of the same size, and of the largest: the high bytes are zero.
        std::vector<std::uint8_t> value(8, 0xEE);
        ASSERT_TRUE(cmmt::pnuLengthFits(length, 8));
        cmmt::unpackPnuBytes(words, length, value.data(), 8);
        std::vector<std::uint8_t> expected = c.bytes;
        expected.resize(8, 0);
        EXPECT_EQ(value, expected);
        // More bytes than the value takes is refused.
        if (c.bytes.size() > 1) {
            // A length one byte larger than the value's size is refused.
            EXPECT_FALSE(cmmt::pnuLengthFits(length, c.bytes.size() - 1));
        }
    }
    const std::uint8_t nine[9] = {};
    std::uint16_t words[cmmt::kPnuDataWords] = {};
    // Nine bytes exceed the kPnuDataWords registers, so both packing and the length check refuse
    // them.
    EXPECT_FALSE(cmmt::packPnuBytes(nine, 9, words));
    EXPECT_FALSE(cmmt::pnuLengthFits(9, 9));

    // Typed values: their bits, least significant byte first.
    std::uint8_t half[2] = {};
    cmmt::pnuBytesOfValue<std::int16_t>(-2, half);
    EXPECT_EQ(half[0], 0xFE);
    EXPECT_EQ(half[1], 0xFF);
    EXPECT_EQ(cmmt::valueOfPnuBytes<std::int16_t>(half), -2);
    std::uint8_t single[4] = {};
    cmmt::pnuBytesOfValue(1.5F, single);
    // 0x3FC00000 is the IEEE 754 single-precision pattern of 1.5, so a float's bits go out
    // unchanged.
    EXPECT_EQ(cmmt::valueOfPnuBytes<std::uint32_t>(single), 0x3FC00000u);
    EXPECT_EQ(cmmt::valueOfPnuBytes<float>(single), 1.5F);

    // The status word of register 503.
    EXPECT_EQ(cmmt::channelState(cmmt::kPnuDone, cmmt::kPnuRead), cmmt::ChannelState::Done);
    // channelState(status, request) gives Done for kPnuDone and Busy for a status equal to the
    // request. Any other status, including 0, gives Failed.
    EXPECT_EQ(cmmt::channelState(cmmt::kPnuRead, cmmt::kPnuRead), cmmt::ChannelState::Busy);
    EXPECT_EQ(cmmt::channelState(cmmt::kPnuWrite, cmmt::kPnuWrite), cmmt::ChannelState::Busy);
    EXPECT_EQ(cmmt::channelState(cmmt::kPnuWrite, cmmt::kPnuRead), cmmt::ChannelState::Failed);
    EXPECT_EQ(cmmt::channelState(0, cmmt::kPnuWrite), cmmt::ChannelState::Failed);
    // The three words written at register 500: the PNU, the second argument, then 1.
    const auto address = cmmt::pnuAddressWords(11585, 2);
    EXPECT_EQ(std::vector<std::uint16_t>(address.begin(), address.end()), (std::vector<std::uint16_t>{11585, 2, 1}));
}

class CmmtChannel : public Cmmt {
protected:
    static FestoCmmtSettings channelSettings()
    {
        FestoCmmtSettings s = patientSettings();
        // Short read and write time-outs make the busy cases fail within 0.1 s.
        s.pnuReadTimeoutUs = 100000;
        s.pnuWriteTimeoutUs = 100000;
        return s;
    }
    CmmtChannel() : Cmmt(channelSettings()) {}
};

TEST_F(CmmtChannel, ChannelFailures)
{
    const std::string tag = "(EE) [LocalHostDrivePlcDaemon FestoCmmt] Acyclic communiction error: ";
    struct {
        const char* name;
        std::function<void(CmmtModel&)> arrange;
        bool write;
        std::string message;
    } cases[] = {
        {"refused read", [](CmmtModel& m) { m.refusePnu(3651, true); }, false,
         tag + "The drive could not complete the read request."},
        {"refused write", [](CmmtModel& m) { m.refusePnu(3651, true); }, true,
         tag + "The drive could not complete the read request."},
        {"busy read", [](CmmtModel& m) { m.setPnuBusyReads(1000000); }, false,
         tag + "The drive could not complete the read request (timeout)."},
        {"busy write", [](CmmtModel& m) { m.setPnuBusyReads(1000000); }, true,
         tag + "The drive could not complete the write request (timeout)."},
        {"length beyond the value", [](CmmtModel& m) { m.setPnuLengthAnswer(5); }, false, tag},
        {"length beyond what was read", [](CmmtModel& m) { m.setPnuLengthAnswer(200); }, false, tag},
    };
    // Every failure must return -25, leave the caller's value at 77 and log its message. The two
    // length cases check only the common prefix. The model is reset after each case, so the next
    // case starts from a plain channel.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(model_);
        testing::internal::CaptureStderr();
        std::uint32_t value = 77;
        const int result = c.write ? drive_.writePnu<std::uint32_t>(3651, 1) : drive_.readPnu(3651, value);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, -25);
        EXPECT_EQ(value, 77u);
        EXPECT_TRUE(contains(log, c.message)) << log;
        model_.refusePnu(3651, false);
        model_.setPnuBusyReads(0);
        model_.setPnuLengthAnswer(std::nullopt);
    }
    // A shorter value than the type is zero-extended.
    model_.setPnu(3651, {3, 1, 1, 1});
    // With a length of 1, only the first byte, 3, counts, and the upper three bytes of the value
    // become zero.
    model_.setPnuLengthAnswer(1);
    std::uint32_t value = 0;
    EXPECT_EQ(drive_.readPnu(3651, value), 0);
    EXPECT_EQ(value, 3u);
}

TEST_F(Cmmt, BasicSettingsCheck)
{
    // With the model's stock parameters, the check passes.
    EXPECT_EQ(drive_.checkDriveBasicSettings(), 0);
    struct {
        int pnu;
        std::vector<std::uint8_t> value;
        int code;
    } cases[] = {
        {3651, {4, 0, 0, 0}, -300}, {3490, {110, 0}, -305}, {11277, {6, 0, 0, 1}, -310},
        {11724, {251}, -315},       {11725, {252}, -315},
    };
    // Each bad value yields its own code, while a refused read yields -40 and names the PNU. The
    // saved value is restored afterwards, so each later row sees only its own fault.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pnu);
        const std::vector<std::uint8_t> good = model_.pnu(c.pnu);
        model_.setPnu(c.pnu, c.value);
        EXPECT_EQ(drive_.checkDriveBasicSettings(), c.code);
        model_.refusePnu(c.pnu, true);
        testing::internal::CaptureStderr();
        EXPECT_EQ(drive_.checkDriveBasicSettings(), -40);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(contains(log, "(EE) [LocalHostDrivePlcDaemon FestoCmmt] Error while reading pnu (PNU " +
                                      std::to_string(c.pnu) + ") from servo drive."))
            << log;
        model_.refusePnu(c.pnu, false);
        model_.setPnu(c.pnu, good);
    }
}

TEST_F(Cmmt, GearLimitsAndSpeedFromParameters)
{
    double distance = 0.0;
    EXPECT_EQ(drive_.getDistancePerMotorRotation(distance), 0);
    EXPECT_DOUBLE_EQ(distance, 5.0); // (20 / 1) / (4 / 1)
    int enabled = 0;
    double a = 0.0, b = 0.0;
    model_.setPnu(FestoCmmt::kPnuLimitEnable, {0});
    EXPECT_EQ(drive_.getSoftwareLimitSwitches(enabled, a, b), 0);
    EXPECT_EQ(enabled, 1); // whatever the drive holds
    // The limits come from the model's stock parameters.
    EXPECT_DOUBLE_EQ(a, 0.5);
    EXPECT_DOUBLE_EQ(b, -0.5);
    double speed = 0.0;
    EXPECT_EQ(drive_.getMaxRotationSpeed(speed), 0);
    EXPECT_DOUBLE_EQ(speed, 3000.0);

    // A refused gear parameter makes the whole distance calculation fail with -25.
    model_.refusePnu(FestoCmmt::kPnuGearNumeratorB, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive_.getDistancePerMotorRotation(distance), -25);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                         "(EE) [LocalHostDrivePlcDaemon FestoCmmt] Error while reading pnu (PNU 11329.0) from servo drive."));
}

TEST_F(Cmmt, ZeroPointProcedure)
{
    using travix::sim::CmmtProcedureBehaviour;
    // saveZeroPointOffset takes 0 to start, 1 to poll and 2 to abort. It returns 2 while running,
    // 1 when finished or idle, 0 when the drive reports failure, and -25 on a refused transfer.
    // Aborting leaves 0 in PNU 1007.
    ASSERT_EQ(drive_.saveZeroPointOffset(2), 1); // abort: idle from here, whatever ran before
    EXPECT_EQ(model_.pnuValue<std::uint16_t>(1007), 0);

    // The model reports the procedure running for three reads: the start returns 2, two polls
    // return 2, and the third returns 1. Meanwhile PNU 1007 goes from 1 back to 0.
    model_.setProcedure(1007, CmmtProcedureBehaviour{.readsUntilDone = 3});
    EXPECT_EQ(drive_.saveZeroPointOffset(0), 2);
    EXPECT_EQ(model_.pnuValue<std::uint16_t>(1007), 1);
    EXPECT_EQ(drive_.saveZeroPointOffset(1), 2);
    EXPECT_EQ(drive_.saveZeroPointOffset(1), 2);
    EXPECT_EQ(drive_.saveZeroPointOffset(1), 1); // state 2, result 1
    EXPECT_EQ(model_.pnuValue<std::uint16_t>(1007), 0);
    EXPECT_EQ(drive_.saveZeroPointOffset(1), 1);

    // A result of 5 counts as failure for both the start and the poll that follows.
    model_.setProcedure(1007, CmmtProcedureBehaviour{.readsUntilDone = 0, .result = 5});
    EXPECT_EQ(drive_.saveZeroPointOffset(0), 0); // the drive reports failure
    EXPECT_EQ(drive_.saveZeroPointOffset(1), 0);
    // A final state of 3 also ends with 1.
    model_.setProcedure(1007, CmmtProcedureBehaviour{.readsUntilDone = 0, .finalState = 3});
    EXPECT_EQ(drive_.saveZeroPointOffset(0), 1);

    // A failed transfer leaves the state as it was and reports the PNU.
    model_.refusePnu(1007, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive_.saveZeroPointOffset(0), -25);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                         "(EE) [LocalHostDrivePlcDaemon FestoCmmt] Error while writing pnu (PNU 1007) to servo drive."));
    model_.refusePnu(1007, false);
    // After the refused start the state is still idle, so a poll returns 1.
    EXPECT_EQ(drive_.saveZeroPointOffset(1), 1);
}

class CmmtProcedureTimeOut : public Cmmt {
protected:
    CmmtProcedureTimeOut() : Cmmt(FestoCmmtSettings{}) {}
};

TEST_F(CmmtProcedureTimeOut, AStateThatNeverEndsCountsAsDone)
{
    using travix::sim::CmmtProcedureBehaviour;
    ASSERT_EQ(drive_.saveZeroPointOffset(2), 1);
    model_.setProcedure(1007, CmmtProcedureBehaviour{.readsUntilDone = 1000000});
    const std::int64_t start = travix::monotonicMicros();
    int state = drive_.saveZeroPointOffset(0);
    // Polls until the state leaves 2 or 20 s pass. The default procedure time-out ends the wait
    // first, after at least about 200 ms. The driver then reports 1 and leaves 0 in PNU 1007.
    while (state == 2 && travix::monotonicMicros() - start < 20000000) {
        state = drive_.saveZeroPointOffset(1);
    }
    EXPECT_EQ(state, 1);
    EXPECT_GE(travix::monotonicMicros() - start, 199999);
    EXPECT_EQ(model_.pnuValue<std::uint16_t>(1007), 0);
}

TEST_F(Cmmt, CloneSaveAndCompare)
{
    using travix::sim::CmmtProcedureBehaviour;
    // Before any clone values are set, compare returns -60 without touching the bus.
    EXPECT_EQ(drive_.compareInstClonesWithDrive(), -60);
    EXPECT_TRUE(telegrams().empty());

    ASSERT_EQ(drive_.saveInstClonesToDrive(2), 1); // abort: idle from here
    // The limits are held in the driver until saveInstClonesToDrive writes them.
    ASSERT_EQ(drive_.setInstCloneSoftwareLimitSwitches(1, 0.123456, -2.5), 0);
    EXPECT_EQ(drive_.compareInstClonesWithDrive(), 0); // the drive holds 0.5 / -0.5

    model_.setProcedure(1018, CmmtProcedureBehaviour{.readsUntilDone = 2});
    EXPECT_EQ(drive_.saveInstClonesToDrive(0), 2);
    EXPECT_EQ(model_.pnu(11583), std::vector<std::uint8_t>{1});
    // 0.123456 rounds to 0.12346 and is stored as 1234600000; -2.5 is stored as -25000000000, a
    // factor of 10^10 in both cases.
    EXPECT_EQ(model_.pnuValue<std::int64_t>(11585), 1234600000LL); // in steps of 10^-5
    EXPECT_EQ(model_.pnuValue<std::int64_t>(11584), -25000000000LL);
    // Starting the save sets PNU 1020 and the procedure PNU 1018 to 1. The procedure then runs for
    // two reads, and PNU 1018 returns to 0.
    EXPECT_EQ(model_.pnuValue<std::uint16_t>(1020), 1);
    EXPECT_EQ(model_.pnuValue<std::uint16_t>(1018), 1);
    EXPECT_EQ(drive_.saveInstClonesToDrive(1), 1);
    EXPECT_EQ(model_.pnuValue<std::uint16_t>(1018), 0);
    EXPECT_EQ(drive_.saveInstClonesToDrive(1), 1);
    // The drive now holds the clone, so compare returns 1.
    EXPECT_EQ(drive_.compareInstClonesWithDrive(), 1);

    model_.setPnu(11583, {0});
    // Changing just the enable value at 11583 makes compare return 0.
    EXPECT_EQ(drive_.compareInstClonesWithDrive(), 0);
    model_.refusePnu(11583, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive_.compareInstClonesWithDrive(), -25);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                         "(EE) [LocalHostDrivePlcDaemon FestoCmmt] Error while reading pnu (PNU 11583) to servo drive."));
    model_.refusePnu(11583, false);

    // Limits that do not fit the drive's value are never written.
    ASSERT_EQ(drive_.setInstCloneSoftwareLimitSwitches(1, 1e300, 0.0), 0);
    model_.clearTelegrams();
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive_.saveInstClonesToDrive(0), -1);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "(EE) [LocalHostDrivePlcDaemon FestoCmmt]"));
    EXPECT_TRUE(telegrams().empty());
    EXPECT_EQ(drive_.saveInstClonesToDrive(1), 1);
}

TEST_F(Cmmt, RebootWritesPnu1000)
{
    model_.setPnu(1000, {9, 9});
    // reboot writes 1 to PNU 1000, replacing the 9, 9 preset; a refused write returns -25.
    EXPECT_EQ(drive_.reboot(), 0);
    EXPECT_EQ(model_.pnuValue<std::uint16_t>(1000), 1);
    model_.refusePnu(1000, true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive_.reboot(), -25);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(),
                         "(EE) [LocalHostDrivePlcDaemon FestoCmmt] Error while writing pnu (PNU 1010) to servo drive."));
}

} // namespace
