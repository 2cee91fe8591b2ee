// The PLC link against a fake drive PLC on loopback: request lines, answer
// conversion, failures, the motion gate, time-outs, stale input, a PLC that
// hangs up, concurrency across both slots, the settings broadcast.

#include "common/Clock.h"
#include "plc/Data.h"
#include "protocol/Protocol.h"
#include "support/common/Netns.h"
#include "support/daemon/FakePlc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

using travix::Data;
using travix::test::FakePlc;

namespace {

// Short answer time so that failure cases stay quick.
constexpr std::int64_t kShortTimeout = 300000;

// Turns an int result into decimal text, so every operation's return value can be compared as a
// string in the case tables. The overload is picked by the return type of the Data method.
std::string show(int v)
{
    return std::to_string(v);
}

// Uses the stream's default formatting, six significant digits with no trailing zeros. For example
// 12.5 prints as "12.5", 3000.0 as "3000" and 1000000.0 as "1e+06", which is the form the expected
// results in the tables use.
std::string show(double v)
{
    std::ostringstream s;
    s << v;
    return s.str();
}

// Wraps text in double quotes, so a string result such as ERROR_1 shows as "\"ERROR_1\"" and can
// never be mistaken for a numeric result like "1".
std::string show(const std::string& v)
{
    return "\"" + v + "\"";
}

// Formats a vector as a bracketed, comma-separated list with no spaces, using the element
// overload. For example {-20.0, 0.0} gives "[-20,0]" and an empty vector gives "[]".
template <class T>
std::string show(const std::vector<T>& list)
{
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Only the first element goes without a leading comma. For {0,2,7,0} this builds "[0",
        // then ",2", ",7", ",0".
        text += (i ? "," : "") + show(list[i]);
    }
    return text + "]";
}

// Standard output and standard error written while it lives.
class Capture {
public:
    // Starts gtest's capture of both streams at once. Googletest allows only one capture per
    // stream at a time, so the tests either scope each Capture in its own block or finish it
    // before they create the next one.
    Capture()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    // Ends the capture even when a fatal assertion leaves the scope early. Without this, the
    // streams would stay redirected for the rest of the test run.
    ~Capture()
    {
        if (!done_) {
            finish();
        }
    }
    // Stops capturing and keeps the text. Call it before reading out or err, and before any EXPECT
    // whose failure message should reach the real console instead of the captured text. done_
    // keeps the destructor from collecting a second time.
    void finish()
    {
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        done_ = true;
    }
    // Empty until finish has run.
    std::string out;
    std::string err;

private:
    // Set by finish; the destructor checks it so that collection happens at most once.
    bool done_ = false;
};

// Each test gets a fresh FakePlc on loopback through this fixture. Each test builds its own Data
// with the answer time it needs, so time-out cases can run quickly while concurrency cases get
// long limits.
class PlcLinkTest : public testing::Test {
protected:
    // A failed ASSERT inside this helper returns only from the helper, not from the test. The test
    // then carries on against a link that is not connected and reports its own failures from
    // there.
    void connect(Data& data, FakePlc& plc, int slot = 0)
    {
        // 0 means connectDrivePlc succeeded. Waiting for one accepted connection makes sure the
        // fake has the socket before the first request, so request counts start from a known
        // state.
        ASSERT_EQ(data.connectDrivePlc("127.0.0.1", plc.port(), slot), 0);
        ASSERT_TRUE(plc.waitForConnections(1));
    }
    // Sets the robot power state to 1 on slot 0, which sets bit 0, the bit the motion gate checks.
    // Then it forgets that state line so later request checks see only the test's own requests.
    void robotOn(Data& data, FakePlc& plc)
    {
        ASSERT_EQ(data.drivePlc_SyncRobotState(0, 0, 0, 1, 0), 0);
        plc.clearRequests();
    }
    // A listening fake, created anew for each test. Tests that need another PLC or a dead port
    // create their own.
    FakePlc plc;
};

using Operation = std::function<std::string(Data&)>;

// One row of the request-line table. name labels the SCOPED_TRACE, call runs the operation through
// show, and line is the exact request text the fake must record, without its line end.
struct LineCase {
    const char* name;
    Operation call;
    // Compared with the last request the fake recorded, so a row only passes if its own call
    // produced this text.
    const char* line;
};

// Every request operation produces exactly its line.
TEST_F(PlcLinkTest, EveryOperationSendsItsRequestLine)
{
    // 300 characters is more than the 253-character limit on a request line shown by the fitting
    // case at the end of this test, so an AddDriveToPlc with this address cannot fit.
    const std::string longAddress(300, 'a');
    // Each lambda wraps its call in show so that operations with int, double, string and vector
    // results all fit the one Operation type. The results themselves are ignored here; only the
    // request lines count.
    const LineCase cases[] = {
        {"AddDriveToPlc", [](Data& d) { return show(d.drivePlc_AddDriveToPlc(0, 2, 1, "7")); },
         "11000;2;1;7;"},
        {"AddDriveToPlc ip", [](Data& d) { return show(d.drivePlc_AddDriveToPlc(0, 5, 2, "192.168.0.9")); },
         "11000;5;2;192.168.0.9;"},
        {"DeleteDriveFromPlc", [](Data& d) { return show(d.drivePlc_DeleteDriveFromPlc(0, 3)); }, "11010;3;"},
        {"SetPowerOn", [](Data& d) { return show(d.drive_SetPowerOn(0, 2)); }, "12000;2;"},
        {"SetPowerOff", [](Data& d) { return show(d.drive_SetPowerOff(0, 2)); }, "12001;2;"},
        {"SetResetTrigger", [](Data& d) { return show(d.drive_SetResetTrigger(0, 2)); }, "12010;2;"},
        {"SetHaltTrigger", [](Data& d) { return show(d.drive_SetHaltTrigger(0, 2)); }, "12020;2;"},
        {"SetDistancePerMotorRotation", [](Data& d) { return show(d.drive_SetDistancePerMotorRotation(0, 2, 0.1)); },
         "12100;2;0.100000;"},
        {"SetInstCloneSoftwareLimitSwitches",
         [](Data& d) { return show(d.drive_SetInstCloneSoftwareLimitSwitches(0, 2, 1, -0.25, 12.5)); },
         "12110;2;1;-0.250000;12.500000;"},
        {"CompareInstClonesWithDrive", [](Data& d) { return show(d.drivePlc_CompareInstClonesWithDrive(0, 2)); }, "12200;2;"},
        {"CheckDriveBasicSettings", [](Data& d) { return show(d.drive_CheckDriveBasicSettings(0, 2)); }, "12250;2;"},
        {"ResetBusWatchdog", [](Data& d) { return show(d.drive_ResetBusWatchdog(0, 2)); }, "12300;2;"},
        {"Reboot", [](Data& d) { return show(d.drive_Reboot(0, 2)); }, "12500;2;"},
        {"SaveZeroPointOffset", [](Data& d) { return show(d.drive_SaveZeroPointOffset(0, 2, -7)); }, "12510;2;-7;"},
        {"SaveInstClonesToDrive", [](Data& d) { return show(d.drive_SaveInstClonesToDrive(0, 2, 3)); }, "12520;2;3;"},
        {"ExecuteHoming", [](Data& d) { return show(d.drive_ExecuteHoming(0, 1, 35, 1.5, 2, 3, 4, 5, 6)); },
         "13000;1;35;1.500000;2.000000;3.000000;4;5.000000;6.000000;"},
        {"MoveAbsolute", [](Data& d) { return show(d.drive_MoveAbsolute(0, 2, 100.5, 10, 20, 30)); },
         "13010;2;100.500000;10.000000;20.000000;30.000000;"},
        {"MoveRelative", [](Data& d) { return show(d.drive_MoveRelative(0, 2, -5, 1, 2, 3)); },
         "13020;2;-5.000000;1.000000;2.000000;3.000000;"},
        {"MoveVelocity", [](Data& d) { return show(d.drive_MoveVelocity(0, 2, 2, 1, 2, 3)); },
         "13030;2;2;1.000000;2.000000;3.000000;"},
        {"MoveJog", [](Data& d) { return show(d.drive_MoveJog(0, 2, 1, 1, 2, 3, 400, -400)); },
         "13040;2;1;1.000000;2.000000;3.000000;400.000000;-400.000000;"},
        {"isDrivePlcConnected", [](Data& d) { return show(d.isDrivePlcConnected(0)); }, "15000;"},
        {"GetMacAdress", [](Data& d) { return show(d.drivePlc_GetMacAdress(0)); }, "15100;"},
        {"GetSubNetMask", [](Data& d) { return show(d.drivePlc_GetSubNetMask(0)); }, "15105;"},
        {"GetGateway", [](Data& d) { return show(d.drivePlc_GetGateway(0)); }, "15110;"},
        {"GetDeviceName", [](Data& d) { return show(d.drivePlc_GetDeviceName(0)); }, "15115;"},
        {"GetNumberOfDrives", [](Data& d) { return show(d.drivePlc_GetNumberOfDrives(0)); }, "15120;"},
        {"SyncRobotState", [](Data& d) { return show(d.drivePlc_SyncRobotState(0, 4, 2, 1, 99)); }, "15300;4;2;1;99;"},
        {"GetCurrentFaultCodes", [](Data& d) { return show(d.drive_GetCurrentFaultCodes(0, 1, 3)); }, "15500;1;3;"},
        {"GetPowerStatus", [](Data& d) { return show(d.drive_GetPowerStatus(0, 4)); }, "16000;4;"},
        {"GetHomingStatus", [](Data& d) { return show(d.drive_GetHomingStatus(0, 4)); }, "16010;4;"},
        {"GetFaultStatus", [](Data& d) { return show(d.drive_GetFaultStatus(0, 4)); }, "16020;4;"},
        {"GetStatusBits", [](Data& d) { return show(d.drive_GetStatusBits(0, 4)); }, "16150;4;"},
        {"GetPowerSetpoint", [](Data& d) { return show(d.drive_GetPowerSetpoint(0, 4)); }, "16200;4;"},
        {"GetDistancePerMotorRotation", [](Data& d) { return show(d.drive_GetDistancePerMotorRotation(0, 4)); }, "16250;4;"},
        {"GetSoftwareLimitSwitches", [](Data& d) { return show(d.drive_GetSoftwareLimitSwitches(0, 4)); }, "16260;4;"},
        {"GetPosition", [](Data& d) { return show(d.drive_GetPosition(0, 4)); }, "16300;4;"},
        {"GetStationary", [](Data& d) { return show(d.drive_GetStationary(0, 4)); }, "16330;4;"},
        {"GetInTargetPosition", [](Data& d) { return show(d.drive_GetInTargetPosition(0, 4)); }, "16350;4;"},
        {"GetDriveType", [](Data& d) { return show(d.drive_GetDriveType(0, 4)); }, "16600;4;"},
        {"GetMaxRotationSpeed", [](Data& d) { return show(d.drive_GetMaxRotationSpeed(0, 4)); }, "16650;4;"},
    };
    // The silent fake answers nothing: each line is checked on its own.
    plc.setResponder([](const std::string&) { return std::nullopt; });
    // Answers come within the short time-out even on a loaded machine.
    Data data(kShortTimeout);
    // Uses the default slot 0. Every row in the table addresses slot 0.
    connect(data, plc);
    // Motion needs the robot on; the state request itself is answered by
    // nobody and waits out the time-out.
    data.drivePlc_SyncRobotState(1, 0, 0, 1, 0);
    // From here on every request gets its normal answer, so each call returns promptly and the
    // next row's request cannot overlap the last one.
    plc.setResponder(FakePlc::standardAnswer);

    // Tracks how many requests the fake should have recorded. The final check requires the fake's
    // count to equal it exactly, so nothing may reach the fake except the listed operations and
    // the fitting line. That includes the state call above, which was sent to slot 1, where
    // nothing is connected.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows run in table order. The motion rows pass the gate only because the robot state set
        // above has bit 0 set.
        c.call(data);
        // Waiting for the count to reach this row's number ensures back() is this row's line and
        // not one left over from the row before.
        ASSERT_TRUE(plc.waitForRequests(++sent));
        EXPECT_EQ(plc.requests().back(), c.line);
    }
    // Every request of the protocol has its operation here (the settings
    // broadcast has a test of its own).
    std::set<std::string> codesSent;
    // The code of a request is its text before the first ';'. For example
    // "12110;2;1;-0.250000;12.500000;" gives "12110".
    for (const std::string& line : plc.requests()) {
        // A set, so a code sent twice still counts once.
        codesSent.insert(line.substr(0, line.find(';')));
    }
    // Checks every message in the protocol catalog against the codes actually sent, so an
    // operation added to the protocol without a row here makes this test fail.
    for (const travix::protocol::Message& m : travix::protocol::messages()) {
        if (m.code != travix::protocol::kIpSettingsCode) {
            // count on a set is 0 or 1, so this checks that at least one request with the catalog
            // code went out.
            EXPECT_EQ(codesSent.count(travix::protocol::formatRequestInt(m.code)), 1u) << m.name;
        }
    }

    // A request too long for one line is refused whole, never cut: a cut
    // line would carry another address or motion value than the caller gave.
    {
        // Capture is scoped to this block so the error lines can be checked before the later
        // requests run.
        Capture capture;
        // -20 is the same socket-error result an unanswered request gets. Nothing reaches the
        // fake, as the final count check shows.
        EXPECT_EQ(data.drivePlc_AddDriveToPlc(0, 1, 2, longAddress), -20);
        // With six decimals, 1e200 prints as 201 integer digits plus ".000000". Together with the
        // other fields that makes roughly 258 characters, which is past the 253 that fit.
        EXPECT_EQ(data.drive_MoveJog(0, 1, 1, 1.0, 1.0, 1.0, 1e200, -512.0), -20);
        capture.finish();
        // The socket layer reports the oversized line once per refused request. find only needs
        // one of them to be present.
        EXPECT_NE(capture.err.find("(EE) Cant send string over socket. String is too large for the "
                                   "output-buffer. FILE: SocketClient\n"),
                  std::string::npos);
        // The Data level names the operation whose write failed. This checks the name for MoveJog.
        EXPECT_NE(capture.err.find("(EE) >drive_MoveJog< socket-write-error. FILE: Data\n"),
                  std::string::npos);
    }
    // The longest line that fits goes out as it is.
    const std::string fitting(253 - std::string("11000;1;2;;").size(), 'b');
    // At the limit the request is accepted and answered normally.
    EXPECT_EQ(data.drivePlc_AddDriveToPlc(0, 1, 2, fitting), 0);
    ASSERT_TRUE(plc.waitForRequests(++sent));
    // Checks that the line arrives whole, with the full address and the closing separator.
    EXPECT_EQ(plc.requests().back(), "11000;1;2;" + fitting + ";");
    // Equal counts prove that neither refused request sent anything, not even a cut-off piece.
    EXPECT_EQ(plc.requestCount(), sent);
}

// One row of the answer table. The fake replies with answer, or stays silent when answer is null.
// result is the show text the operation must return, and errorLine is a line that must appear on
// standard error.
struct AnswerCase {
    const char* name;
    Operation call;
    const char* answer; // nullptr: no answer at all
    const char* result;
    // An empty string checks nothing specific here. If an answer was given, standard error must
    // then be empty; for silent rows it is left unchecked apart from the time-out line.
    const char* errorLine; // expected on standard error, "" for none
};

// Answers of every shape, and what each operation makes of them.
TEST_F(PlcLinkTest, AnswersAreConvertedAndFailuresReported)
{
    // The rows cover several conventions. -20 means no answer, -21 a wrong echo, code or field
    // count. Echoes are compared as text, so "02" does not match drive 2. Empty fields from
    // doubled separators are skipped, so "22520;;3;;-7" yields status -7. Some commands return 0
    // whatever status came back, and some failures are silent on standard error. String queries
    // report ERROR_1 for mismatches or non-printable bytes and ERROR_2 for a time-out. Vector
    // results keep their length and put the error code in the first element, for example
    // "[-20,-1,0,0]".
    const AnswerCase cases[] = {
        // commands: status, or 0 whatever the PLC reported
        {"power on ok", [](Data& d) { return show(d.drive_SetPowerOn(0, 2)); }, "22000;2;0;", "0", ""},
        {"power on refused", [](Data& d) { return show(d.drive_SetPowerOn(0, 2)); }, "22000;2;-31;", "-31", ""},
        {"power off ignores status", [](Data& d) { return show(d.drive_SetPowerOff(0, 2)); }, "22001;2;-31;", "0", ""},
        {"wrong echo", [](Data& d) { return show(d.drive_SetPowerOn(0, 2)); }, "22000;3;0;", "-21",
         "(EE) TCP send confirmation does not match <drive_SetPowerOn()>. FILE: Data"},
        {"echo with zero", [](Data& d) { return show(d.drive_Reboot(0, 2)); }, "22500;02;0;", "-21",
         "(EE) TCP send confirmation does not match <drive_Reboot()>. FILE: Data"},
        {"wrong code", [](Data& d) { return show(d.drivePlc_DeleteDriveFromPlc(0, 2)); }, "21000;2;0;", "-21",
         "(EE) TCP send confirmation does not match <drivePlc_DeleteDriveFromPlc()>. FILE: Data"},
        {"too few fields", [](Data& d) { return show(d.drive_SaveZeroPointOffset(0, 2, 1)); }, "22510;2;", "-21",
         "(EE) TCP send confirmation does not match <drive_SaveZeroPointOffset()>. FILE: Data"},
        {"two fields suffice", [](Data& d) { return show(d.drive_SetHaltTrigger(0, 2)); }, "22020;2", "0", ""},
        {"doubled separators", [](Data& d) { return show(d.drive_SaveInstClonesToDrive(0, 3, 1)); }, "22520;;3;;-7", "-7", ""},
        {"no answer", [](Data& d) { return show(d.drive_SetPowerOn(0, 2)); }, nullptr, "-20",
         "(EE) >drive_SetPowerOn< socket-read-error. FILE: Data"},
        {"watchdog silent", [](Data& d) { return show(d.drive_ResetBusWatchdog(0, 2)); }, "22300;9;0;", "-21", ""},
        // PLC queries
        {"connected", [](Data& d) { return show(d.isDrivePlcConnected(0)); }, "25000;1;", "1", ""},
        {"connected wrong code", [](Data& d) { return show(d.isDrivePlcConnected(0)); }, "25100;1;", "-21", ""},
        {"device name", [](Data& d) { return show(d.drivePlc_GetDeviceName(0)); }, "25115;VirtualPLC", "\"VirtualPLC\"", ""},
        {"mac mismatch", [](Data& d) { return show(d.drivePlc_GetMacAdress(0)); }, "25100;", "\"ERROR_1\"", ""},
        // Bytes other than printable ASCII: a corrupted line, whose text XML-RPC could not carry.
        {"device name not text", [](Data& d) { return show(d.drivePlc_GetDeviceName(0)); }, "25115;Virt\xff" "al;", "\"ERROR_1\"", ""},
        {"device name control", [](Data& d) { return show(d.drivePlc_GetDeviceName(0)); }, "25115;Virt\x01" "al;", "\"ERROR_1\"", ""},
        {"power status control", [](Data& d) { return show(d.drive_GetPowerStatus(0, 2)); }, "26000;2;1;\t", "-21", ""},
        {"gateway timeout", [](Data& d) { return show(d.drivePlc_GetGateway(0)); }, nullptr, "\"ERROR_2\"",
         "(EE) >drivePlc_GetGateway< socket-read-error. FILE: Data"},
        {"subnet", [](Data& d) { return show(d.drivePlc_GetSubNetMask(0)); }, "25105;255.0.0.0;", "\"255.0.0.0\"", ""},
        {"number of drives", [](Data& d) { return show(d.drivePlc_GetNumberOfDrives(0)); }, "25120;2;0;", "2", ""},
        {"number of drives status", [](Data& d) { return show(d.drivePlc_GetNumberOfDrives(0)); }, "25120;2;-25;", "-25", ""},
        {"number of drives two fields", [](Data& d) { return show(d.drivePlc_GetNumberOfDrives(0)); }, "25120;4;", "4", ""},
        {"robot state", [](Data& d) { return show(d.drivePlc_SyncRobotState(0, 1, 2, 3, 4)); }, "25300;", "0", ""},
        {"robot state mismatch", [](Data& d) { return show(d.drivePlc_SyncRobotState(0, 1, 2, 3, 4)); }, "25000;1;", "-21", ""},
        {"robot state silent", [](Data& d) { return show(d.drivePlc_SyncRobotState(0, 1, 2, 3, 4)); }, nullptr, "-20", ""},
        // drive queries
        {"fault codes", [](Data& d) { return show(d.drive_GetCurrentFaultCodes(0, 1, 2)); }, "25500;1;0;2;7;0;", "[0,2,7,0]", ""},
        {"fault codes failed", [](Data& d) { return show(d.drive_GetCurrentFaultCodes(0, 1, 2)); }, "25500;1;-25;2;0;0;", "[-4]", ""},
        {"fault codes short", [](Data& d) { return show(d.drive_GetCurrentFaultCodes(0, 1, 3)); }, "25500;1;0;3;7;", "[-21]", ""},
        {"fault codes too few fields", [](Data& d) { return show(d.drive_GetCurrentFaultCodes(0, 1, 3)); }, "25500;1;0;", "[-21]", ""},
        {"fault codes timeout", [](Data& d) { return show(d.drive_GetCurrentFaultCodes(0, 1, 3)); }, nullptr, "[-20]",
         "(EE) >drive_GetCurrentFaultCodes< socket-read-error. FILE: Data"},
        {"power status", [](Data& d) { return show(d.drive_GetPowerStatus(0, 2)); }, "26000;2;1;", "1", ""},
        {"power status failed", [](Data& d) { return show(d.drive_GetPowerStatus(0, 2)); }, "26000;2;-31;", "-31", ""},
        {"homing status", [](Data& d) { return show(d.drive_GetHomingStatus(0, 2)); }, "26010;2;0;", "0", ""},
        {"fault status", [](Data& d) { return show(d.drive_GetFaultStatus(0, 2)); }, "26020;2;1;", "1", ""},
        {"fault status failed", [](Data& d) { return show(d.drive_GetFaultStatus(0, 2)); }, "26020;2;-31;", "-25", ""},
        {"status bits", [](Data& d) { return show(d.drive_GetStatusBits(0, 2)); }, "26150;2;0;1;0;1;1;0;", "[0,1,0,1,1,0]", ""},
        {"status bits failed", [](Data& d) { return show(d.drive_GetStatusBits(0, 2)); }, "26150;2;-25;0;0;0;0;0;", "[-21,0,0,0,0,0]", ""},
        {"status bits short", [](Data& d) { return show(d.drive_GetStatusBits(0, 2)); }, "26150;2;0;1;", "[-21,0,0,0,0,0]", ""},
        {"status bits timeout", [](Data& d) { return show(d.drive_GetStatusBits(0, 2)); }, nullptr, "[-20,0,0,0,0,0]", ""},
        {"power setpoint", [](Data& d) { return show(d.drive_GetPowerSetpoint(0, 2)); }, "26200;2;1;", "1", ""},
        {"power setpoint failed", [](Data& d) { return show(d.drive_GetPowerSetpoint(0, 2)); }, "26200;2;-31;", "0", ""},
        {"distance", [](Data& d) { return show(d.drive_GetDistancePerMotorRotation(0, 2)); }, "26250;2;12.5;0;", "12.5", ""},
        {"distance mismatch", [](Data& d) { return show(d.drive_GetDistancePerMotorRotation(0, 2)); }, "26250;2;", "-1", ""},
        {"distance timeout", [](Data& d) { return show(d.drive_GetDistancePerMotorRotation(0, 2)); }, nullptr, "-20", ""},
        {"limits", [](Data& d) { return show(d.drive_GetSoftwareLimitSwitches(0, 2)); }, "26260;2;0;1;-10.5;1e+06;", "[0,1,-10.5,1e+06]", ""},
        {"limits failed", [](Data& d) { return show(d.drive_GetSoftwareLimitSwitches(0, 2)); }, "26260;2;-25;0;0;0;", "[-25,-1,0,0]", ""},
        {"limits short", [](Data& d) { return show(d.drive_GetSoftwareLimitSwitches(0, 2)); }, "26260;2;0;1;", "[-21,-1,0,0]",
         "(EE) >drive_GetSoftwareLimitSwitches< Nachrichtenformat-Fehler. FILE: Data"},
        {"limits timeout", [](Data& d) { return show(d.drive_GetSoftwareLimitSwitches(0, 2)); }, nullptr, "[-20,-1,0,0]", ""},
        {"position", [](Data& d) { return show(d.drive_GetPosition(0, 2)); }, "26300;2;0;125.5;", "[0,125.5]", ""},
        {"position failed", [](Data& d) { return show(d.drive_GetPosition(0, 2)); }, "26300;2;-31;0;", "[-25,0]", ""},
        {"position other drive", [](Data& d) { return show(d.drive_GetPosition(0, 2)); }, "26300;3;0;1;", "[-21,0]",
         "(EE) >drive_GetPosition< Nachrichtenformat-Fehler. FILE: Data"},
        {"position timeout", [](Data& d) { return show(d.drive_GetPosition(0, 2)); }, nullptr, "[-20,0]", ""},
        {"stationary", [](Data& d) { return show(d.drive_GetStationary(0, 2)); }, "26330;2;1;0;", "1", ""},
        {"stationary no", [](Data& d) { return show(d.drive_GetStationary(0, 2)); }, "26330;2;0;0;", "0", ""},
        {"stationary mismatch", [](Data& d) { return show(d.drive_GetStationary(0, 2)); }, "26330;2", "-21",
         "(EE) >drive_GetStationary< Nachrichtenformat-Fehler. FILE: Data"},
        {"in target", [](Data& d) { return show(d.drive_GetInTargetPosition(0, 2)); }, "26350;2;1;0;", "1", ""},
        {"drive type", [](Data& d) { return show(d.drive_GetDriveType(0, 5)); }, "26600;5;ERROR;-31;", "\"ERROR\"", ""},
        {"drive type mismatch", [](Data& d) { return show(d.drive_GetDriveType(0, 5)); }, "26650;5;x;0;", "\"ERROR_1\"",
         "(EE) >drive_GetDriveType< Nachrichtenformat-Fehler. FILE: Data"},
        {"max speed", [](Data& d) { return show(d.drive_GetMaxRotationSpeed(0, 2)); }, "26650;2;3000;0;", "3000", ""},
        {"max speed timeout", [](Data& d) { return show(d.drive_GetMaxRotationSpeed(0, 2)); }, nullptr, "-20",
         "(EE) >drive_GetMaxRotationSpeed< socket-read-error. FILE: Data"},
    };
    // The answer time is short because the silent rows each wait it out in full.
    Data data(kShortTimeout);
    connect(data, plc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // nullopt makes the responder below stay silent for this row.
        const std::optional<std::string> answer =
            c.answer ? std::optional<std::string>(c.answer) : std::nullopt;
        // answer is captured by value, so the responder keeps its own copy after the loop moves on
        // to the next row.
        plc.setResponder([answer](const std::string&) -> std::optional<FakePlc::Reply> {
            if (!answer) {
                return std::nullopt;
            }
            // Every request in this row gets the same reply text, whatever was asked.
            return FakePlc::line(*answer);
        });
        // A fresh capture per row, so each row's standard error is checked on its own.
        Capture capture;
        const std::string result = c.call(data);
        // Finished before the EXPECTs, so failure messages print to the real console instead of
        // being swallowed by the capture.
        capture.finish();
        EXPECT_EQ(result, c.result);
        if (*c.errorLine) {
            // A newline is added so the whole log line must match, not just a prefix of a longer
            // one.
            EXPECT_NE(capture.err.find(std::string(c.errorLine) + "\n"), std::string::npos) << capture.err;
        } else if (c.answer) {
            EXPECT_EQ(capture.err, "");
        }
        // Every silent row must log the read time-out, whatever else it logs.
        if (!c.answer) {
            EXPECT_NE(capture.err.find("(EE) <readDataFromTcpSocketAndSort> Socket read time-out. FILE: Data\n"),
                      std::string::npos);
        }
    }
    // Time-outs and mismatches leave the connection open.
    EXPECT_EQ(plc.connections(), 1);
}

// Motion commands are refused with -80, and nothing is sent, unless bit 0 of the robot power state
// is set.
TEST_F(PlcLinkTest, MotionRunsOnlyWhileTheRobotIsOn)
{
    // No robot state has been given yet, so bit 0 starts clear.
    Data data(kShortTimeout);
    connect(data, plc);
    {
        Capture capture;
        // The gate is checked before anything is written to the socket.
        EXPECT_EQ(data.drive_MoveAbsolute(0, 2, 1, 1, 1, 1), -80);
        EXPECT_EQ(data.drive_MoveJog(0, 2, 1, 1, 1, 1, 1, 1), -80);
        capture.finish();
        EXPECT_NE(capture.err.find("(EE) The robot is not fully turned on (PowerOff) <drive_MoveAbsolute()>. FILE: Data\n"),
                  std::string::npos);
    }
    // Neither refused command reached the fake.
    EXPECT_EQ(plc.requestCount(), 0u);

    // The robot state is taken even while slot 0 is not connected.
    EXPECT_EQ(data.drivePlc_SyncRobotState(1, 0, 0, 3, 0), 1);
    // 3 is binary 11, so bit 0 is set.
    EXPECT_EQ(data.getRobotPowerState(), 3);
    EXPECT_EQ(data.drive_MoveAbsolute(0, 2, 1, 1, 1, 1), 0);
    EXPECT_EQ(data.drive_ExecuteHoming(0, 2, 1, 1, 1, 1, 1, 1, 1), 0);
    // Two requests: the MoveAbsolute and the ExecuteHoming above. The state on slot 1 sent
    // nothing.
    EXPECT_EQ(plc.requestCount(), 2u);

    // Bit 0 clear again (other bits set): refused again.
    EXPECT_EQ(data.drivePlc_SyncRobotState(0, 0, 0, 6, 0), 0);
    Capture capture;
    // Power state 6 is binary 110, so bit 0 is clear even though other bits are set.
    EXPECT_EQ(data.drive_MoveVelocity(0, 2, 1, 1, 1, 1), -80);
    EXPECT_EQ(data.drive_MoveRelative(0, 2, 1, 1, 1, 1), -80);
    capture.finish();
    // Three requests: the two motions let through earlier plus the state request on slot 0. The
    // two refused motions add nothing.
    EXPECT_EQ(plc.requestCount(), 3u);
}

// A state read from the robot controller opens the gate only for as long as
// it says something about the robot; a caller-given one has no such limit.
TEST_F(PlcLinkTest, ControllerStateGatesMotionOnlyUntilItAges)
{
    // The gate here also depends on a deadline on the monotonic clock, in microseconds.
    Data data(kShortTimeout);
    connect(data, plc);
    Capture capture;
    // One minute is 60,000,000 microseconds, so the state stays valid well beyond this test's run
    // time.
    const std::int64_t minute = 60000000;
    EXPECT_EQ(data.drivePlc_SyncRobotStateKnownUntil(0, 0, 0, 1, 0, travix::monotonicMicros() + minute), 0);
    EXPECT_EQ(data.drive_MoveAbsolute(0, 2, 1, 1, 1, 1), 0);
    // A deadline one microsecond in the past makes the same power state 1 already too old to let
    // motion through.
    EXPECT_EQ(data.drivePlc_SyncRobotStateKnownUntil(0, 0, 0, 1, 0, travix::monotonicMicros() - 1), 0);
    EXPECT_EQ(data.drive_MoveAbsolute(0, 2, 1, 1, 1, 1), -80);
    // Homing is gated in the same way as the moves.
    EXPECT_EQ(data.drive_ExecuteHoming(0, 2, 1, 1, 1, 1, 1, 1, 1), -80);
    // Only the gate closes; the stored power state is still 1.
    EXPECT_EQ(data.getRobotPowerState(), 1);
    // The plain sync stores the state without a deadline, and this reopens the gate.
    EXPECT_EQ(data.drivePlc_SyncRobotState(0, 0, 0, 1, 0), 0);
    EXPECT_EQ(data.drive_MoveAbsolute(0, 2, 1, 1, 1, 1), 0);
    capture.finish();
    // Five requests: the three state syncs and the two moves that were let through. The two
    // refused commands are not counted.
    EXPECT_EQ(plc.requestCount(), 5u);
}

// A reply to drive 1 that arrives after the client gave up must not be taken as the answer to the
// next request.
TEST_F(PlcLinkTest, LateAnswerIsDiscardedAndTheLinkRecovers)
{
    Data data(kShortTimeout);
    connect(data, plc);
    plc.setResponder([](const std::string& line) -> std::optional<FakePlc::Reply> {
        if (line == "16300;1;") {
            // The delay puts this reply after the client's short answer time has run out, so the
            // call below times out first.
            return FakePlc::Reply{"26300;1;0;111;\n", 700}; // after the client gave up
        }
        return FakePlc::standardAnswer(line);
    });
    {
        Capture capture;
        // A time-out leaves the position result at -20 with position 0.
        EXPECT_EQ(show(data.drive_GetPosition(0, 1)), "[-20,0]");
        capture.finish();
        EXPECT_NE(capture.err.find("(EE) <readDataFromTcpSocketAndSort> Socket read time-out. FILE: Data\n"),
                  std::string::npos);
    }
    // Once the late answer is on its way, ask for another drive.
    ASSERT_TRUE(plc.waitForReplies(1));
    plc.setResponder([](const std::string& line) -> std::optional<FakePlc::Reply> {
        if (line == "16300;2;") {
            return FakePlc::line("26300;2;0;222;");
        }
        return FakePlc::standardAnswer(line);
    });
    Capture capture;
    // Drive 2 gets its own position, 222, and not the 111 left over from drive 1.
    EXPECT_EQ(show(data.drive_GetPosition(0, 2)), "[0,222]");
    capture.finish();
    // The stale line is reported on standard output as discarded, not as an error.
    EXPECT_NE(capture.out.find("!!!!!!!!!!!!!!! IP/TCP-Daten verworfen: 26300;1;0;111;\n"), std::string::npos)
        << capture.out;
}

// The late answer arrives only after the next request went out, in front of
// that request's own answer. Taking it as the answer would leave every later
// request reading its predecessor's answer for as long as requests keep coming.
TEST_F(PlcLinkTest, LateAnswerArrivingAfterTheNextRequestIsSkipped)
{
    // The 450 delay exceeds the short answer time. Because the fake answers in order, the drive 2
    // reply comes behind the late drive 1 reply.
    Data data(kShortTimeout);
    connect(data, plc);
    plc.setResponder([](const std::string& line) -> std::optional<FakePlc::Reply> {
        if (line == "16300;1;") {
            return FakePlc::Reply{"26300;1;0;111;\n", 450}; // the fake answers in order
        }
        if (line == "16300;2;") {
            return FakePlc::line("26300;2;0;222;");
        }
        return FakePlc::standardAnswer(line);
    });
    Capture capture;
    // The first request times out, which is what lets the client skip the late line that follows.
    EXPECT_EQ(show(data.drive_GetPosition(0, 1)), "[-20,0]");
    EXPECT_EQ(show(data.drive_GetPosition(0, 2)), "[0,222]");
    // Repeated requests after the skip show that no answer has shifted: each one still gets its
    // own reply.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(data.drive_GetPowerStatus(0, 3), 0);
        EXPECT_EQ(show(data.drive_GetPosition(0, 2)), "[0,222]");
    }
    capture.finish();
    EXPECT_NE(capture.out.find("!!!!!!!!!!!!!!! IP/TCP-Daten verworfen: 26300;1;0;111;\n"), std::string::npos)
        << capture.out;
    // Without a request that timed out, a line that does not answer is reported at once.
    plc.setResponder([](const std::string&) { return FakePlc::line("26300;4;0;1;"); });
    // This time no earlier request timed out, so the wrong drive number is not skipped. It is
    // reported as a mismatch, -21.
    EXPECT_EQ(show(data.drive_GetPosition(0, 2)), "[-21,0]");
}

// Lines nobody asked for are cleared away before the next request is sent.
TEST_F(PlcLinkTest, UnaskedLinesAreDiscardedBeforeEachRequest)
{
    Data data(kShortTimeout);
    connect(data, plc);
    // Two surplus lines ride along with the answer to the first request.
    plc.setResponder([](const std::string&) {
        // The first line answers the request; the two lines after it are surplus.
        return FakePlc::line("25000;1;\n26000;2;1;\n26000;2;1");
    });
    // The first line matches the 15000 request, so the answer is 1.
    ASSERT_EQ(data.isDrivePlcConnected(0), 1);
    plc.setResponder([](const std::string&) { return FakePlc::line("26000;2;0;"); });
    Capture capture;
    // Without the clearing, the stale "26000;2;1" would answer this request with 1 instead of 0.
    EXPECT_EQ(data.drive_GetPowerStatus(0, 2), 0);
    capture.finish();
    // Exactly the two surplus lines are logged, in order, and nothing else is.
    EXPECT_EQ(capture.out, "!!!!!!!!!!!!!!! IP/TCP-Daten verworfen: 26000;2;1;\n"
                           "!!!!!!!!!!!!!!! IP/TCP-Daten verworfen: 26000;2;1\n");
}

// If the PLC hangs up during a request, the slot is closed.
TEST_F(PlcLinkTest, PlcClosingMidRequestClosesTheSlot)
{
    // A two-second answer time, so the failure seen comes from the hang-up and not from a
    // time-out.
    Data data(2000000);
    connect(data, plc);
    // The third Reply field makes the fake close the connection instead of answering.
    plc.setResponder([](const std::string&) { return FakePlc::Reply{"", 0, true}; });
    {
        Capture capture;
        // The gate refuses before anything is sent, so the fake does not hang up here.
        EXPECT_EQ(data.drive_MoveAbsolute(0, 1, 1, 1, 1, 1), -80); // robot still off
        // The state goes to slot 1, which has no connection, so the closing fake never sees it,
        // and the gate opens for slot 0.
        data.drivePlc_SyncRobotState(1, 0, 0, 1, 0);
        // This is the request the fake hangs up on.
        EXPECT_EQ(data.drive_MoveAbsolute(0, 1, 1, 1, 1, 1), -20);
        capture.finish();
        EXPECT_NE(capture.err.find("(EE) ERROR_2 reading from socket. FILE: SocketClient\n"), std::string::npos);
        EXPECT_NE(capture.err.find("(EE) >drive_MoveAbsolute< socket-read-error. FILE: Data\n"), std::string::npos);
        // The reason logged is the one that happened, not whatever errno held.
        EXPECT_NE(capture.err.find("Error occurred while reading. errno: connection closed by the PLC FILE: Data\n"),
                  std::string::npos)
            << capture.err;
    }
    // The slot is closed: the next requests fail at once, without a word.
    {
        Capture capture;
        // On a closed slot each operation returns at once with its own not-connected value:
        // ERROR_4 for strings, -20 for commands, 0 for the connection check, and 1 from both the
        // watchdog reset and the state sync.
        EXPECT_EQ(data.drivePlc_GetDeviceName(0), "ERROR_4");
        EXPECT_EQ(data.drive_SetPowerOn(0, 1), -20);
        EXPECT_EQ(data.isDrivePlcConnected(0), 0);
        EXPECT_EQ(data.drive_ResetBusWatchdog(0, 1), 1);
        EXPECT_EQ(data.drivePlc_SyncRobotState(0, 0, 0, 1, 0), 1);
        capture.finish();
        EXPECT_EQ(capture.err, "");
    }
    // Reconnecting brings it back, with nothing of the old connection.
    plc.setResponder(FakePlc::standardAnswer);
    // Reconnecting the same slot works, and the next command gets a normal answer.
    ASSERT_EQ(data.connectDrivePlc("127.0.0.1", plc.port(), 0), 0);
    EXPECT_EQ(data.drive_SetPowerOn(0, 1), 0);
    EXPECT_EQ(data.disconnectDrivePlc(0), 0);
    // A second disconnect of a slot that is already closed also returns 0.
    EXPECT_EQ(data.disconnectDrivePlc(0), 0);
    EXPECT_EQ(data.isDrivePlcConnected(0), 0);
}

// Connecting and disconnecting report success or failure, and only failures write to the logs.
TEST_F(PlcLinkTest, ConnectAndDisconnectReportTheirOutcome)
{
    Data data(kShortTimeout);
    {
        Capture capture;
        // A slot that was never connected reports 0, and disconnecting it returns 0 without
        // logging anything.
        EXPECT_EQ(data.isDrivePlcConnected(1), 0);
        EXPECT_EQ(data.disconnectDrivePlc(1), 0);
        capture.finish();
        EXPECT_EQ(capture.err, "");
        EXPECT_EQ(capture.out, "");
    }
    // A port nobody listens on (the fake's port after it is gone).
    int deadPort;
    {
        // Destroying the fake at the end of this block closes its listener, leaving the port with
        // no one listening.
        FakePlc gone;
        deadPort = gone.port();
    }
    Capture capture;
    // A refused connection gives -20 and logs the attempt on standard output and two errors on
    // standard error.
    EXPECT_EQ(data.connectDrivePlc("127.0.0.1", deadPort, 1), -20);
    // The failure on slot 1 does not stop slot 0 from connecting.
    EXPECT_EQ(data.connectDrivePlc("127.0.0.1", plc.port(), 0), 0);
    capture.finish();
    EXPECT_NE(capture.out.find("(II) Try to connect to 127.0.0.1:" + std::to_string(deadPort) +
                               " plcDeviceNumber:1\n"),
              std::string::npos);
    EXPECT_NE(capture.err.find("(EE) Error connecting to socket-server. FILE: SocketClient\n"), std::string::npos);
    EXPECT_NE(capture.err.find("(EE) Connection to plc-server failed.\n"), std::string::npos);
    EXPECT_EQ(data.isDrivePlcConnected(0), 1);
}

// Slot numbers other than 0 and 1 never reach a connection.
TEST_F(PlcLinkTest, UnknownSlotNumbersGetTheSocketErrorResult)
{
    Data data(kShortTimeout);
    connect(data, plc);
    // The gate is opened first, so a later MoveAbsolute result of -20 comes from the slot check
    // and not from the gate's -80.
    data.drivePlc_SyncRobotState(0, 0, 0, 1, 0);
    plc.clearRequests();
    // These cover just past the valid range, negative values and both extremes of int.
    for (int slot : {2, -1, 1000000, INT_MIN}) {
        SCOPED_TRACE(slot);
        Capture capture;
        EXPECT_EQ(data.connectDrivePlc("127.0.0.1", plc.port(), slot), -20);
        // disconnect is the one call that returns -1 here; the rest return -20 or their
        // error-shaped results.
        EXPECT_EQ(data.disconnectDrivePlc(slot), -1);
        EXPECT_EQ(data.isDrivePlcConnected(slot), -20);
        EXPECT_EQ(data.drive_ResetBusWatchdog(slot, 1), -20);
        EXPECT_EQ(data.drivePlc_SyncRobotState(slot, 0, 0, 1, 0), -20);
        EXPECT_EQ(data.drive_SetPowerOn(slot, 1), -20);
        EXPECT_EQ(data.drive_MoveAbsolute(slot, 1, 1, 1, 1, 1), -20);
        // String and vector results take the same shapes as for a closed slot: ERROR_4, or -20 in
        // the first element.
        EXPECT_EQ(data.drivePlc_GetDeviceName(slot), "ERROR_4");
        EXPECT_EQ(data.drive_GetDriveType(slot, 1), "ERROR_4");
        EXPECT_EQ(data.drive_GetMaxRotationSpeed(slot, 1), -20.0);
        EXPECT_EQ(show(data.drive_GetCurrentFaultCodes(slot, 1, 2)), "[-20]");
        EXPECT_EQ(show(data.drive_GetStatusBits(slot, 1)), "[-20,0,0,0,0,0]");
        EXPECT_EQ(show(data.drive_GetSoftwareLimitSwitches(slot, 1)), "[-20,-1,0,0]");
        EXPECT_EQ(show(data.drive_GetPosition(slot, 1)), "[-20,0]");
        capture.finish();
    }
    // Nothing was sent, and no second connection was opened to the fake.
    EXPECT_EQ(plc.requestCount(), 0u);
    EXPECT_EQ(plc.connections(), 1);
    // Slot 0 still works after all the refused calls.
    EXPECT_EQ(data.drive_SetPowerOn(0, 1), 0);
}

// Text that would add fields or lines to the request is refused, nothing is sent.
TEST_F(PlcLinkTest, AddressTextCannotSmuggleRequests)
{
    Data data(kShortTimeout);
    connect(data, plc);
    // A newline would start a second request line. This one is refused with -10 before any write.
    EXPECT_EQ(data.drivePlc_AddDriveToPlc(0, 1, 2, "10.0.0.1\n13010;1;9999.000000;1;1;1;"), -10);
    // A ';' would add a field to the request, so it is refused too.
    EXPECT_EQ(data.drivePlc_AddDriveToPlc(0, 1, 2, "1;2"), -10);
    EXPECT_EQ(data.drivePlc_AddDriveToPlc(0, 1, 2, "10.0.0.1"), 0);
    ASSERT_TRUE(plc.waitForRequests(1));
    // Waits a little, so that any stray line still on its way would show up before the exact check
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Only the valid address reached the fake.
    EXPECT_EQ(plc.requests(), std::vector<std::string>{"11000;1;2;10.0.0.1;"});
}

// Many threads through both slots: every request gets its own answer and no
// two exchanges are ever outstanding at once.
TEST_F(PlcLinkTest, ConcurrentRequestsOnBothSlotsEachGetTheirOwnAnswer)
{
    // A second fake serves slot 1, so both slots are exercised at once.
    FakePlc second;
    // The count is shared by both fakes. Outside the robot state request, any moment with two
    // exchanges in progress sets overlap.
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlap{false};
    // Answers 16300 for drive d with position d * 10 + slot after a short pause.
    // The GUI's requests go one at a time across both slots; the robot state
    // request goes out beside them.
    auto responder = [&](int slotTag) {
        // Takes the requested drive and slot and answers with a position of drive * 10 + slot. For
        // example drive 37 on slot 1 answers 371, so a reply delivered to the wrong caller shows
        // up as a wrong value.
        return [&, slotTag](const std::string& line) -> std::optional<FakePlc::Reply> {
            const auto f = travix::protocol::splitFields(line);
            // The state request is answered at once and left out of the overlap count, since it
            // may go out beside an outstanding request.
            if (f[0] == "15300") {
                return FakePlc::line("25300;1;");
            }
            if (++inFlight > 1) {
                overlap = true;
            }
            // The short pause widens the window in which two exchanges could overlap.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            --inFlight;
            const int drive = travix::protocol::parseInt(f[1]);
            return FakePlc::line("26300;" + f[1] + ";0;" + std::to_string(drive * 10 + slotTag) + ";");
        };
    };
    plc.setResponder(responder(0));
    second.setResponder(responder(1));
    // Ten seconds is long enough that waiting behind other threads never turns into a time-out.
    Data data(10000000);
    connect(data, plc, 0);
    ASSERT_EQ(data.connectDrivePlc("127.0.0.1", second.port(), 1), 0);

    constexpr int kThreads = 6;
    constexpr int kRounds = 150;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Threads 1, 3 and 5 use slot 1, and threads 2 and 4 use slot 0.
            const int slot = t % 2;
            for (int i = 0; i < kRounds; ++i) {
                // Thread 0 only sends robot state on slot 0, each time expecting 0.
                if (t == 0) {
                    if (data.drivePlc_SyncRobotState(0, 0, 0, 1, 0) != 0) {
                        ++wrong;
                    }
                    continue;
                }
                // For example thread 3 in round 10 asks for drive (21 + 10) % 100 = 31.
                const int drive = (t * 7 + i) % 100;
                const auto position = data.drive_GetPosition(slot, drive);
                // The expected position is the same drive * 10 + slot value the responder builds.
                if (position != std::vector<double>{0, static_cast<double>(drive * 10 + slot)}) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(overlap);
    // 6 threads times 150 rounds makes 900 requests: 150 state requests and 750 position requests.
    EXPECT_EQ(plc.requestCount() + second.requestCount(), static_cast<std::size_t>(kThreads * kRounds));
    for (const auto* fake : {&plc, &second}) {
        for (const auto& line : fake->requests()) {
            const auto f = travix::protocol::splitFields(line);
            // Every recorded line is either the state line or a two-field 16300 request; nothing
            // got garbled or merged.
            ASSERT_TRUE(line == "15300;0;0;1;0;" || (f.size() == 2 && f[0] == "16300")) << line;
        }
    }
}

// The title has a lock of its own: a request waiting for its answer does not hold it up.
TEST_F(PlcLinkTest, TitleIsNotHeldUpByAWaitingRequest)
{
    // The fake stays silent, so the power status request below stays outstanding.
    plc.setResponder([](const std::string&) { return std::nullopt; });
    // A 60-second answer time, so the request is still waiting when the title calls run.
    Data data(60000000);
    connect(data, plc);
    EXPECT_EQ(data.getTitle(), "");
    // Runs on its own thread, since this call blocks until its answer arrives.
    auto pending = std::async(std::launch::async, [&] { return data.drive_GetPowerStatus(0, 1); });
    // Waiting for the request to arrive ensures the title calls really happen while it is
    // outstanding.
    ASSERT_TRUE(plc.waitForRequests(1));
    data.setTitle("Cell 7");
    EXPECT_EQ(data.getTitle(), "Cell 7");
    // Still waiting: the title calls did not wait for it.
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Sending the answer by hand releases the pending call with status 1.
    plc.sendRaw("26000;1;1;\n");
    EXPECT_EQ(pending.get(), 1);
}

// The settings record leaves as one broadcast datagram; slot 1 can serve a PLC afterwards.
TEST_F(PlcLinkTest, SettingsBroadcastAndSlotOneAfterwards)
{
    // Broadcast datagrams are only sent inside the test's own network namespace; elsewhere the
    // test is skipped.
    if (!travix::test::inPrivateNetns()) {
        GTEST_SKIP() << "broadcasts only inside the test network namespace";
    }
    const int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binds to any local address on the port passed to setIpSettingsPlc below.
    address.sin_port = htons(47001);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Waits up to timeoutMs for one datagram. It returns nullopt on a time-out or poll error, and
    // an empty string if recv fails.
    auto receive = [&](int timeoutMs) -> std::optional<std::string> {
        pollfd pfd{receiver, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0) {
            return std::nullopt;
        }
        char buffer[2048];
        const ssize_t n = recv(receiver, buffer, sizeof buffer, 0);
        return std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0));
    };

    Data data(kShortTimeout);
    // The PLC connection sits on slot 1, which the broadcast then takes over.
    connect(data, plc, 1);
    EXPECT_EQ(data.setIpSettingsPlc("A", 47001, "B", "C", "D"), 0);
    // The port given to the call is where the datagram goes; it is not part of the text.
    EXPECT_EQ(receive(10000), std::optional<std::string>("10000;A;B;C;D;"));
    // Draws off any extra copies, so the check further down sees only new datagrams.
    while (receive(200)) {
        // a second copy may arrive over the other end of the veth pair
    }
    // Slot 1 no longer carries a PLC connection; nothing is sent as a datagram.
    EXPECT_EQ(data.isDrivePlcConnected(1), 0);
    // A command on slot 1 now fails with -20, and no datagram goes out in its place.
    EXPECT_EQ(data.drive_SetPowerOn(1, 1), -20);
    EXPECT_EQ(receive(300), std::nullopt);

    // Slot 1 connects to the fake again after the broadcast.
    ASSERT_EQ(data.connectDrivePlc("127.0.0.1", plc.port(), 1), 0);
    EXPECT_EQ(data.drive_SetPowerOn(1, 1), 0);
    // The command on slot 1 reached the TCP fake as an ordinary request line.
    EXPECT_EQ(plc.requests().back(), "12000;1;");
    // With port 0 the call still returns 0.
    EXPECT_EQ(data.setIpSettingsPlc("A", 0, "B", "C", "D"), 0);
    close(receiver);
}

// An unanswered request waits out the program's full answer time (its CPU
// use meanwhile is measured by bench/run).
TEST_F(PlcLinkTest, UnansweredRequestWaitsTheWholeAnswerTime)
{
    // The fake stays silent, so the request runs into the full answer time.
    plc.setResponder([](const std::string&) { return std::nullopt; });
    // Uses the default answer time.
    Data data;
    connect(data, plc);
    const auto wallStart = std::chrono::steady_clock::now();
    Capture capture;
    EXPECT_EQ(data.drive_GetPowerStatus(0, 1), -20);
    capture.finish();
    // The default answer time is therefore at least two seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - wallStart, std::chrono::milliseconds(2000));
}

} // namespace

// The robot state request goes out while a GUI request waits for its answer,
// and each takes its own answer: from a PLC that acts on the robot state at
// once (its answer first) and from one that answers strictly in order.
TEST_F(PlcLinkTest, RobotStateGoesOutWhileAGuiRequestIsOutstanding)
{
    // The answer time is long enough for the state exchange and the by-hand answer to happen while
    // the position request waits.
    Data data(5000000);
    connect(data, plc);
    // Out of order: the GUI's answer is sent by hand after the robot state's.
    plc.setResponder([](const std::string& line) -> std::optional<FakePlc::Reply> {
        // Drive 1's position request gets no automatic reply; its answer is sent by hand below.
        if (line == "16300;1;") {
            return std::nullopt;
        }
        return FakePlc::standardAnswer(line);
    });
    auto position = std::async(std::launch::async, [&] { return data.drive_GetPosition(0, 1); });
    // Makes sure the position request is outstanding before the state request goes out.
    ASSERT_TRUE(plc.waitForRequests(1));
    // The state request gets its answer and returns 0 while the position request is still waiting.
    EXPECT_EQ(data.drivePlc_SyncRobotState(0, 16, 1, 1, 100), 0);
    EXPECT_EQ(position.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // The position answer comes after the state answer, and is still handed to the waiting
    // position call.
    plc.sendRaw("26300;1;0;12.5;\n");
    EXPECT_EQ(show(position.get()), "[0,12.5]");

    // In order: the robot state's answer comes behind the GUI's.
    plc.clearRequests();
    plc.setResponder([](const std::string& line) -> std::optional<FakePlc::Reply> {
        if (line == "16300;2;") {
            // The delay keeps this request outstanding while the state request goes out, and the
            // in-order fake answers this one first.
            return FakePlc::Reply{"26300;2;0;7;\n", 300};
        }
        return FakePlc::standardAnswer(line);
    });
    auto second = std::async(std::launch::async, [&] { return data.drive_GetPosition(0, 2); });
    ASSERT_TRUE(plc.waitForRequests(1));
    EXPECT_EQ(data.drivePlc_SyncRobotState(0, 0, 2, 1, 100), 0);
    EXPECT_EQ(show(second.get()), "[0,7]");
    // The order shows the state request went out while the position request was still outstanding.
    EXPECT_EQ(plc.requests(), (std::vector<std::string>{"16300;2;", "15300;0;2;1;100;"}));
}

// An answer that comes as two lines (junk in front, split in two) while
// robot state requests keep going out: the junk is nobody's answer, and no
// extra line shifts the answers of the GUI requests after it.
TEST_F(PlcLinkTest, AnExtraLineNeverShiftsTheAnswersAfterIt)
{
    // Five seconds gives plenty of margin for the short delays used here.
    Data data(5000000);
    connect(data, plc);
    plc.setResponder([](const std::string& line) -> std::optional<FakePlc::Reply> {
        const auto fields = travix::protocol::splitFields(line);
        if (fields.size() == 2 && fields[0] == "16300") {
            const std::string& drive = fields[1];
            // For example drive 4 gets "26300;4;0;4.5;", which shows as "[0,4.5]".
            std::string answer = "26300;" + drive + ";0;" + drive + ".5;\n";
            if (drive == "1") {
                // The junk line comes before drive 1's answer; drive 1 must still get 1.5.
                answer = "99999;x;\n" + answer; // junk in front
            } else if (drive == "3") {
                // The first part lacks the position, so drive 3 gets -21. The leftover ";3.5;"
                // must not be taken as drive 4's answer.
                answer = "26300;3;0\n;3.5;\n"; // split in two lines
            }
            return FakePlc::Reply{answer, 2};
        }
        return FakePlc::standardAnswer(line);
    });
    std::atomic<bool> stop{false};
    // Sends state requests about once per millisecond, so they keep mixing in with the position
    // exchanges.
    std::thread robotState([&] {
        while (!stop.load()) {
            data.drivePlc_SyncRobotState(0, 0, 2, 1, 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Three rounds of five drives, so any shift caused by the junk or the split line would show up
    // on later drives.
    for (int round = 0; round < 3; ++round) {
        for (int drive = 1; drive <= 5; ++drive) {
            const std::string expected = drive == 3 ? "[-21,0]" : "[0," + std::to_string(drive) + ".5]";
            EXPECT_EQ(show(data.drive_GetPosition(0, drive)), expected) << "round " << round;
        }
    }
    // Stops the state thread and joins it before data goes out of scope.
    stop.store(true);
    robotState.join();
}
