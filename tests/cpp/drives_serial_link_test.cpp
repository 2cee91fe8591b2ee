// The shared serial Modbus link against simulated slaves on a pty.

#include "common/Clock.h"
#include "drives/RtelligentNT60.h"
#include "drives/SiemensV90.h"
#include "drives/SerialLink.h"
#include "support/vplc/SerialLineTest.h"
#include "sim/SimulatedRtuLine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

using travix::RetryRule;
using travix::SerialBusState;
using travix::SerialLink;
using travix::SerialLinkProfile;
using travix::sim::SimulatedRtuLine;

namespace {

// A make with a telegram gap, two tries and 40001-based register numbers.
const SerialLinkProfile& kPacedProfile = travix::SiemensV90::kLinkProfile;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class SerialLinkTest : public travix::test::SerialLineTest {};

TEST_F(SerialLinkTest, TelegramsKeepTheMinimumGap)
{
    line_.addSlave(2);
    line_.addSlave(3);
    SerialLink paced(bus_, 2, kPacedProfile);
    SerialLink unpaced(bus_, 3, travix::RtelligentNT60::kLinkProfile);
    ASSERT_TRUE(paced.open());

    std::uint16_t value = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(paced.getRegisters(40100, 1, &value), 0);
        ASSERT_EQ(unpaced.getRegisters(5, 1, &value), 0); // ends a transaction on the same line
    }
    const auto requests = line_.requests();
    ASSERT_EQ(requests.size(), 8u);
    for (std::size_t i = 0; i < requests.size(); i += 2) {
        EXPECT_EQ(requests[i].slave, 2);
        EXPECT_EQ(requests[i].address, 99); // 40100 goes out 40001-based
        if (i > 0) {
            // The gap counts from the end of the other drive's transaction.
            EXPECT_GT(requests[i].atUs - requests[i - 1].atUs, 4000);
        }
    }
}

TEST_F(SerialLinkTest, TwoTriesBeforeTheLineIsInError)
{
    line_.addSlave(2);
    line_.setRegister(2, 9, 1234);
    SerialLink link(bus_, 2, kPacedProfile);
    ASSERT_TRUE(link.open());
    std::uint16_t value = 0;

    line_.failNext(2, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(link.getRegisters(40010, 1, &value), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(value, 1234);
    EXPECT_EQ(link.isCommunicationError(), 0);
    EXPECT_TRUE(contains(log, "(EE) [LocalHostDrivePlcDaemon] Error Mobus connection (first try). errno: "));
    EXPECT_TRUE(contains(log, "(EE) [LocalHostDrivePlcDaemon] Error >getRegisters()< (first try). "
                              "FirstRegisterNumber: 40010. "));
    EXPECT_FALSE(contains(log, "second try"));

    struct Failing {
        const char* name;
        std::function<int()> transfer;
        int code;
        const char* message;
    };
    const std::uint16_t words[3] = {1, 2, 3};
    const Failing failing[] = {
        {"read", [&] { return link.getRegisters(40010, 1, &value); }, -25,
         ">getRegisters()< (second try). FirstRegisterNumber: 40010. "},
        {"write many", [&] { return link.setRegisters(40102, 3, words); }, -1,
         ">setRegisters()< (second try). FirstRegister: 40102 NumberOfRegisters: 3"},
        {"write one", [&] { return link.setRegister(40100, 7); }, -1,
         ">setRegister()< (second try). FirstRegister: 40100"},
    };
    for (const Failing& f : failing) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(link.open());
        line_.clearRequests();
        line_.failNext(2, 2);
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.transfer(), f.code);
        log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(link.isCommunicationError(), 1);
        EXPECT_EQ(line_.requests().size(), 2u);
        EXPECT_TRUE(contains(log, "Error Mobus connection (second try). errno: "));
        EXPECT_TRUE(contains(log, f.message));
    }

    // Writes reach the registers.
    ASSERT_TRUE(link.open());
    EXPECT_EQ(link.setRegisters(40102, 3, words), 0);
    EXPECT_EQ(link.setRegister(40100, 0x0400), 0);
    EXPECT_EQ(line_.registerValue(2, 101), 1);
    EXPECT_EQ(line_.registerValue(2, 103), 3);
    EXPECT_EQ(line_.registerValue(2, 99), 0x0400);
}

TEST_F(SerialLinkTest, OneTryPutsTheLineInErrorAtOnce)
{
    line_.addSlave(4);
    SerialLink link(bus_, 4, travix::RtelligentNT60::kLinkProfile);
    ASSERT_TRUE(link.open());
    std::uint16_t value = 0;
    line_.failNext(4, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(link.getRegisters(8, 2, &value), -25);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(link.isCommunicationError(), 1);
    EXPECT_EQ(line_.requests().size(), 1u);
    EXPECT_TRUE(contains(log, "Error Mobus connection. errno: "));
    EXPECT_TRUE(contains(log, "(EE) [LocalHostDrivePlcDaemon] Error >getRegisters()< firstRegisterNumber: 8. "));

    // A silent slave id fails the same way after libmodbus's response time-out.
    SerialLink absent(bus_, 9, travix::RtelligentNT60::kLinkProfile);
    EXPECT_EQ(absent.getRegisters(8, 1, &value), -25);
}

// A drive that does not answer is in error by itself; the line fails when no
// drive on it answers, or when the device itself fails.
TEST_F(SerialLinkTest, SilentDriveIsInErrorAloneUntilNoDriveAnswers)
{
    line_.addSlave(2);
    line_.addSlave(3);
    SerialLink answering(bus_, 2, travix::RtelligentNT60::kLinkProfile);
    SerialLink other(bus_, 3, travix::RtelligentNT60::kLinkProfile);
    SerialLink silent(bus_, 9, travix::RtelligentNT60::kLinkProfile);
    ASSERT_TRUE(answering.open());
    std::uint16_t value = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(silent.getRegisters(8, 1, &value), -25);
    EXPECT_EQ(silent.isCommunicationError(), 1);
    EXPECT_EQ(answering.isCommunicationError(), 0);
    EXPECT_FALSE(bus_.commError);
    EXPECT_EQ(answering.getRegisters(8, 1, &value), 0);

    // One drive answering wrongly is in error alone as well; the last one
    // failing makes the line count as failed.
    line_.failNext(2, 1);
    EXPECT_EQ(answering.getRegisters(8, 1, &value), -25);
    EXPECT_FALSE(bus_.commError);
    EXPECT_EQ(other.isCommunicationError(), 0);
    line_.failNext(3, 1);
    EXPECT_EQ(other.getRegisters(8, 1, &value), -25);
    EXPECT_TRUE(bus_.commError);

    // Reopening the line gives every drive a fresh start.
    ASSERT_TRUE(answering.open());
    for (const SerialLink* link : {&answering, &other, &silent}) {
        EXPECT_EQ(link->isCommunicationError(), 0);
    }

    // The device failing puts the line, and so every drive, in error at once.
    line_.unplug();
    EXPECT_EQ(answering.getRegisters(8, 1, &value), -25);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(bus_.commError);
    EXPECT_EQ(other.isCommunicationError(), 1);
}

TEST_F(SerialLinkTest, AStrayAnswerNeverShiftsTheAnswersAfterIt)
{
    line_.addSlave(2);
    line_.setRegister(2, 8, 1234);
    SerialLink link(bus_, 2, travix::RtelligentNT60::kLinkProfile);
    ASSERT_TRUE(link.open());
    std::uint16_t value = 0;
    ASSERT_EQ(link.getRegisters(8, 1, &value), 0);

    // An answer that came after its request had timed out: same slave, same
    // function, same length as the next request's answer.
    std::vector<std::uint8_t> late{2, 3, 2, 0x11, 0x11};
    const std::uint16_t crc = travix::sim::modbusCrc(late.data(), late.size());
    late.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    late.push_back(static_cast<std::uint8_t>(crc >> 8));
    line_.sendStray(late);
    line_.clearRequests();

    for (std::uint16_t written : {77, 78, 79}) {
        SCOPED_TRACE(written);
        EXPECT_EQ(link.getRegisters(8, 1, &value), 0);
        EXPECT_EQ(value, 1234);
        EXPECT_EQ(link.setRegister(9, written), 0);
        EXPECT_EQ(line_.registerValue(2, 9), written);
    }
    EXPECT_EQ(line_.requests().size(), 6u); // each at the first try
}

TEST_F(SerialLinkTest, NoTelegramForAnIdThatDoesNotNameOneDrive)
{
    line_.addSlave(2);
    SerialLink valid(bus_, 2, kPacedProfile);
    ASSERT_TRUE(valid.open());
    std::uint16_t value = 0;
    // Slave 2 is the id selected on the line now.
    ASSERT_EQ(valid.getRegisters(40100, 1, &value), 0);

    // 0 would reach every drive on the line; ids above 247 or below 0 cannot
    // be selected and must not fall back to the id selected before.
    for (const int id : {0, 248, 300, -1}) {
        SCOPED_TRACE(id);
        SerialLink invalid(bus_, id, kPacedProfile);
        line_.clearRequests();
        testing::internal::CaptureStderr();
        EXPECT_EQ(invalid.setRegister(40100, 0x047F), -1);
        EXPECT_EQ(invalid.setRegisters(40102, 1, &value), -1);
        EXPECT_EQ(invalid.getRegisters(40100, 1, &value), -25);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(line_.requests().empty());
        EXPECT_TRUE(contains(log, "(EE) [LocalHostDrivePlcDaemon] Error >setSlaveIdAndCheckMinTime()<."));
        // The line itself is sound: the other drives keep working.
        EXPECT_EQ(invalid.isCommunicationError(), 0);
    }
    EXPECT_EQ(valid.getRegisters(40100, 1, &value), 0);
    EXPECT_EQ(line_.requests().size(), 1u);
}

// Runs supervision passes until `done` holds or 10 s have passed.
bool superviseUntil(travix::Drive& drive, const std::function<bool()>& done)
{
    const std::int64_t deadline = travix::monotonicMicros() + 10000000;
    while (!done()) {
        if (travix::monotonicMicros() > deadline) {
            return false;
        }
        drive.updateCommunicationErrorEdge();
        drive.superviseConnection();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(SerialLinkTest, LineInErrorIsReopenedAfterTheDelay)
{
    line_.addSlave(1);
    line_.setRegister(1, 8, 500);
    travix::RtelligentNT60 drive(1, bus_);
    double position = 0.0;

    // A reconnect request opens the line on the next pass.
    drive.setReconnectRequest(true);
    drive.updateCommunicationErrorEdge();
    drive.superviseConnection();
    ASSERT_NE(bus_.context, nullptr);
    EXPECT_EQ(drive.getPosition(position), 0);
    EXPECT_DOUBLE_EQ(position, 0.005);

    line_.unplug();
    EXPECT_EQ(drive.getPosition(position), -25);
    EXPECT_EQ(drive.isCommunicationError(), 1);
    drive.updateCommunicationErrorEdge();
    const std::int64_t errorSince = bus_.errorSince;
    const std::int64_t attemptBefore = bus_.lastReconnectAttempt;

    // The first attempt comes no sooner than 2 s after the error began; the
    // line is still away, so it stays in error.
    ASSERT_TRUE(superviseUntil(drive, [&] { return bus_.lastReconnectAttempt != attemptBefore; }));
    EXPECT_GT(bus_.lastReconnectAttempt - errorSince, 2000000);
    EXPECT_EQ(drive.isCommunicationError(), 1);
    const std::int64_t firstAttempt = bus_.lastReconnectAttempt;

    // Back on the line: the next attempt, 2 s after the first, succeeds.
    line_.plugIn();
    ASSERT_TRUE(superviseUntil(drive, [&] { return drive.isCommunicationError() == 0; }));
    EXPECT_GT(bus_.lastReconnectAttempt - firstAttempt, 2000000);
    line_.clearRequests();
    EXPECT_EQ(drive.getPosition(position), 0);
    EXPECT_DOUBLE_EQ(position, 0.005);
    // The drive initialises itself again after the reconnect.
    const auto requests = line_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].address, 20);
    EXPECT_EQ(requests[1].address, 84);
}

TEST(SerialLinkOpenTest, AMissingDeviceIsSaidOnceAnOutage)
{
    SimulatedRtuLine line;
    travix::SerialLineSettings settings;
    settings.devicePath = "/nonexistent/ttyUSB0";
    SerialBusState bus(settings);
    SerialLink link(bus, 1, kPacedProfile);
    const std::string said =
        "(EE) [LocalHostDrivePlcDaemon] Can not open the serial line /nonexistent/ttyUSB0: "
        "No such file or directory\n";

    auto openTwice = [&link](bool expected) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(link.open(), expected);
        EXPECT_EQ(link.open(), expected);
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(openTwice(false), said);

    // The adapter is there again: it opens, and its next loss is said again.
    bus.settings.devicePath = line.devicePath();
    EXPECT_EQ(openTwice(true), "");
    bus.settings.devicePath = "/nonexistent/ttyUSB0";
    EXPECT_EQ(openTwice(false), said);
}

} // namespace
