// The dispatcher as a function over the drive table, and the service loop
// over a real TCP connection, with scripted drives behind the Drive interface
// and with the program's drives on their simulated links.

#include "common/Clock.h"
#include "protocol/Protocol.h"
#include "support/common/Wait.h"
#include "support/vplc/LineClient.h"
#include "support/vplc/PlcRunner.h"
#include "support/vplc/ScriptedDrive.h"
#include "support/vplc/SerialLineTest.h"
#include "sim/CmmtModel.h"
#include "sim/V90Model.h"
#include "virtual_plc/Dispatcher.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using travix::test::DriveScript;
using travix::test::DriveScripts;
using travix::test::eventually;
using travix::test::LineClient;
using travix::test::PlcRunner;

namespace {

constexpr int kPort = 44331;

bool contains(const std::vector<std::string>& calls, const std::string& call)
{
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override { start(travix::test::testSettings()); }

    void start(travix::VirtualPlcSettings settings)
    {
        settings.port = kPort;
        runner_ = std::make_unique<PlcRunner>(settings, travix::test::scriptedDrives(scripts_));
        ASSERT_TRUE(client_.connect(kPort));
        // Drive A in slot 1, drive B in slot 4.
        ASSERT_EQ(client_.request("11000;1;1;A;"), "21000;1;0;");
        ASSERT_EQ(client_.request("11000;4;0;B;"), "21000;4;0;");
        scripts_.clearCalls();
    }

    void TearDown() override
    {
        client_.close();
        runner_.reset();
    }

    DriveScripts scripts_;
    std::unique_ptr<PlcRunner> runner_;
    LineClient client_;
};

// The dispatcher alone: request fields in, answer line (or none) out.
class DispatchFunction : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drive A in slot 1, drive B in slot 4.
        ASSERT_EQ(dispatch("11000;1;1;A;"), "21000;1;0;");
        ASSERT_EQ(dispatch("11000;4;0;B;"), "21000;4;0;");
        scripts_.clearCalls();
    }

    std::optional<std::string> dispatch(const std::string& line)
    {
        return travix::dispatchRequest(plc_, travix::protocol::splitFields(line));
    }

    DriveScripts scripts_;
    travix::LocalHostDrivePlc plc_{travix::test::testSettings(), travix::test::scriptedDrives(scripts_)};
};

struct Case {
    const char* request;
    std::optional<std::string> answer; // nothing: no answer at all
    std::vector<std::string> callsOfA;  // what drive A was asked to do
    std::function<void(DriveScript&)> script = [](DriveScript&) {};
};

TEST_F(DispatchFunction, AnswersEachRequestAsTheProtocolSays)
{
    const std::vector<Case> cases{
        // PLC queries.
        {"15000;", "25000;1;", {}},
        {"15105;", "25105;255.0.0.0;", {}},
        {"15110;", "25110;0.0.0.0;", {}},
        {"15115;", "25115;VirtualPLC;", {}},
        {"15120;", "25120;2;0;", {}},
        {"15100;", "25100;;", {}}, // no address readable in the test
        // Drive commands: status from the slot check, then the operation.
        {"12000;1;", "22000;1;0;", {"setPowerOn"}},
        {"12000;1", "22000;1;0;", {"setPowerOn"}},
        {"12000;3;", "22000;3;-31;", {}},
        {"12001;01;", "22001;01;0;", {"setPowerOff"}},
        {"12010;1;", "22010;1;-25;", {"setResetTrigger"}, [](DriveScript& s) { s.results["setResetTrigger"] = -25; }},
        {"12020;1;", "22020;1;0;", {"setHaltTrigger"}},
        {"12100;1;2.5;", "22100;1;0;", {"setDistancePerMotorRotation"}},
        {"12110;1;1;2.5;-3;", "22110;1;0;", {"setInstCloneSoftwareLimitSwitches(1,2.5,-3)"}},
        {"12200;1;", "22200;1;1;", {"compareInstClonesWithDrive"},
         [](DriveScript& s) { s.results["compareInstClonesWithDrive"] = 1; }},
        {"12250;1;", "22250;1;-305;", {"checkDriveBasicSettings"},
         [](DriveScript& s) { s.results["checkDriveBasicSettings"] = -305; }},
        {"12300;1;", "22300;1;0;", {"resetBusWatchdog"}},
        {"12500;1;", "22500;1;0;", {"reboot"}},
        {"12510;1;7;", "22510;1;2;", {"saveZeroPointOffset(7)"},
         [](DriveScript& s) { s.results["saveZeroPointOffset"] = 2; }},
        {"12520;1;1;", "22520;1;0;", {"saveInstClonesToDrive(1)"}},
        {"13000;1;3;1.5;2;3;4;5.25;6;", "23000;1;0;", {"executeHoming(3,1.5,2,3,4,5.25,6)"}},
        {"13010;1;10.5;2.000000;3;4;", "23010;1;0;", {"moveAbsolute(10.5,2,3,4)"}},
        {"13020;1;-1.25;2;3;4;", "23020;1;-1;", {"moveRelative(-1.25,2,3,4)"},
         [](DriveScript& s) { s.results["moveRelative"] = -1; }},
        {"13030;1;2;1;2;3;", "23030;1;0;", {"moveVelocity(2,1,2,3)"}},
        {"13040;1;1;1;2;3;40;-40;", "23040;1;0;", {"moveJog(1,1,2,3,40,-40)"}},
        // Drive queries and their answer layouts.
        {"16000;1;", "26000;1;1;", {"getPowerStatus"}},
        {"16000;1;", "26000;1;-25;", {"getPowerStatus"}, [](DriveScript& s) { s.results["getPowerStatus"] = -25; }},
        {"16010;1;", "26010;1;1;", {"getHomingStatus"}},
        {"16020;1;", "26020;1;0;", {"getFaultStatus"}, [](DriveScript& s) { s.flags[0] = false; }},
        {"16150;1;", "26150;1;0;1;0;1;1;0;", {"getStatusBits"}},
        {"16200;1;", "26200;1;1;", {"getPowerSetpoint"}},
        {"16250;1;", "26250;1;1234.57;0;", {"getDistancePerMotorRotation"}, [](DriveScript& s) { s.real = 1234.5678; }},
        {"16260;1;", "26260;1;0;1;6;-6;", {"getSoftwareLimitSwitches"},
         [](DriveScript& s) {
             s.integer = 1;
             s.limitA = 6.0;
             s.limitB = -6.0;
         }},
        {"16300;;1;", "26300;1;0;1234.57;", {"getPosition"}, [](DriveScript& s) { s.real = 1234.5678; }},
        {"16300;7;", "26300;7;-31;0;", {}},
        {"16330;1;", "26330;1;1;0;", {"getStationary"}},
        {"16350;1;", "26350;1;1;0;", {"getInTargetPosition"}},
        {"16600;1;", "26600;1;Scripted;0;", {"getDriveType"}},
        {"16600;5;", "26600;5;ERROR;-31;", {}},
        {"16650;1;", "26650;1;1e+06;0;", {"getMaxRotationSpeed"}, [](DriveScript& s) { s.real = 1e6; }},
        // Fault codes: the list always has the requested length.
        {"15500;1;3;", "25500;1;0;3;7;0;0;", {"getCurrentFaultCodes(3)"}, [](DriveScript& s) { s.faultCodes = {7}; }},
        {"15500;1;-2;", "25500;1;0;0;", {"getCurrentFaultCodes(0)"}},
        {"15500;2;2;", "25500;2;-31;2;0;0;", {}},
        // Configuration.
        {"11000;6;0;X;", "21000;6;-10;", {}},
        {"11000;-1;0;X;", "21000;-1;-10;", {}},
        {"11000;2;3;X;", "21000;2;-10;", {}},
        {"11000;2;01;X;", "21000;2;-10;", {}},
        {"11010;6;", "21010;6;-10;", {}},
        {"11010;3;", "21010;3;0;", {}},
        // No answer: unknown code, too few fields, no fields, a code that is never served.
        {"99999;1;", std::nullopt, {}},
        {"1300;1;", std::nullopt, {}},
        {"13010;1;1;2;3;", std::nullopt, {}},
        {"12510;1;", std::nullopt, {}},
        {";;;", std::nullopt, {}},
        {"10000;a;b;c;d;", std::nullopt, {}},
        {"15300;1;2;3;", std::nullopt, {}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        scripts_.edit("A", [&](DriveScript& s) {
            s = DriveScript{};
            c.script(s);
        });
        scripts_.clearCalls();
        EXPECT_EQ(dispatch(c.request), c.answer);
        EXPECT_EQ(scripts_.callsOf("A"), c.callsOfA);
    }
}

TEST_F(Dispatcher, DriveInCommunicationErrorIsNotCommanded)
{
    scripts_.edit("A", [](DriveScript& s) { s.communicationError = 1; });

    EXPECT_EQ(client_.request("16600;1;"), "26600;1;ERROR;-25;");
    EXPECT_EQ(client_.request("13010;1;1;2;3;4;"), "23010;1;-25;");
    EXPECT_EQ(client_.request("15500;1;2;"), "25500;1;-25;2;0;0;");
    EXPECT_TRUE(scripts_.callsOf("A").empty());

    // The clone values are taken all the same; the robot state is not.
    EXPECT_EQ(client_.request("12110;1;1;2;3;"), "22110;1;0;");
    // B's link supervises it on its own timers meanwhile: only its robot
    // states are looked at.
    const auto statesOfB = [this] {
        std::vector<std::string> states;
        for (const std::string& call : scripts_.callsOf("B")) {
            if (call.rfind("syncRobotState(", 0) == 0) {
                states.push_back(call);
            }
        }
        return states;
    };
    EXPECT_EQ(client_.request("15300;0;1;1;100;"), "25300;1;");
    ASSERT_TRUE(eventually([&] { return !statesOfB().empty(); }));
    // A second state behind it: once B has it, A has been passed over for both.
    EXPECT_EQ(client_.request("15300;0;2;1;100;"), "25300;1;");
    ASSERT_TRUE(eventually([&] { return statesOfB().size() == 2; }));
    EXPECT_EQ(scripts_.callsOf("A"),
              (std::vector<std::string>{"setInstCloneSoftwareLimitSwitches(1,2,3)"}));
    EXPECT_EQ(statesOfB(), (std::vector<std::string>{"syncRobotState(0,1,1,100)", "syncRobotState(0,2,1,100)"}));
}

TEST_F(Dispatcher, DriveTableAddsReplacesAndDeletes)
{
    // The old drive is gone before its successor is made.
    EXPECT_EQ(client_.request("11000;1;2;C;"), "21000;1;0;");
    EXPECT_EQ(scripts_.calls(), (std::vector<std::string>{"A:destroyed", "C:created"}));

    // An unknown type empties nothing, a valid number with any type is checked first.
    EXPECT_EQ(client_.request("11000;1;7;D;"), "21000;1;-10;");
    EXPECT_EQ(client_.request("15120;"), "25120;2;0;");

    EXPECT_EQ(client_.request("11010;4;"), "21010;4;0;");
    EXPECT_TRUE(contains(scripts_.calls(), "B:destroyed"));
    EXPECT_EQ(client_.request("11010;4;"), "21010;4;0;");
    EXPECT_EQ(client_.request("15120;"), "25120;1;0;");
    EXPECT_EQ(client_.request("12000;4;"), "22000;4;-31;");
}

TEST_F(Dispatcher, LargeFaultCodeCountIsCappedToFitOneLine)
{
    scripts_.edit("A", [](DriveScript& s) { s.faultCodes = std::vector<std::uint16_t>(400, 65535); });
    const auto answer = client_.request("15500;1;100000;");
    ASSERT_TRUE(answer);
    EXPECT_LE(answer->size(), 1021u);
    const auto fields = travix::protocol::splitFields(*answer);
    ASSERT_GE(fields.size(), 4u);
    EXPECT_EQ(fields[2], "0");
    const int count = travix::protocol::parseInt(fields[3]);
    EXPECT_GT(count, 100);
    EXPECT_EQ(fields.size(), 4u + static_cast<std::size_t>(count));
    EXPECT_EQ(fields.back(), "65535");

    // A count written with many leading zeros is echoed as received; the codes
    // still fit beside it.
    const std::string paddedCount = std::string(600, '0') + "150";
    const auto padded = client_.request("15500;1;" + paddedCount + ";");
    ASSERT_TRUE(padded);
    EXPECT_LE(padded->size(), 1021u);
    const auto paddedFields = travix::protocol::splitFields(*padded);
    ASSERT_GE(paddedFields.size(), 4u);
    const std::size_t carried = static_cast<std::size_t>(travix::protocol::parseInt(paddedFields[3]));
    EXPECT_GT(carried, 10u);
    EXPECT_EQ(paddedFields.size(), 4u + carried);
}

TEST_F(Dispatcher, MacAddressIsReadForEveryRequest)
{
    client_.close();
    runner_.reset();
    char directory[] = "/tmp/travix-mac-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string path = std::string(directory) + "/address";
    std::ofstream(path) << "02:42:ac:11:00:02\n";

    auto settings = travix::test::testSettings();
    settings.macAddressPath = path;
    start(settings);
    EXPECT_EQ(client_.request("15100;"), "25100;02:42:ac:11:00:02;");

    std::remove(path.c_str());
    rmdir(directory);
    // Unreadable now: an empty address, never the one read before.
    EXPECT_EQ(client_.request("15100;"), "25100;;");
}

TEST_F(Dispatcher, RequestWithoutAnswerDoesNotHoldUpTheNext)
{
    for (const char* unanswered : {"99999;1;", "13010;1;1;2;3;", ";;;", "15300;1;2;3;"}) {
        SCOPED_TRACE(unanswered);
        ASSERT_TRUE(client_.sendLine(unanswered));
        EXPECT_EQ(client_.request("15115;"), "25115;VirtualPLC;");
    }
}

TEST_F(Dispatcher, LinesInOneSegmentAndInPieces)
{
    ASSERT_TRUE(client_.sendRaw("15000;\n15115;\n15120;\n"));
    EXPECT_EQ(client_.readLine(), "25000;1;");
    EXPECT_EQ(client_.readLine(), "25115;VirtualPLC;");
    EXPECT_EQ(client_.readLine(), "25120;2;0;");

    scripts_.edit("A", [](DriveScript& s) { s.real = -2.5; });
    for (const char* piece : {"163", "00;", "1", ";", "\n"}) {
        ASSERT_TRUE(client_.sendRaw(piece));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(client_.readLine(), "26300;1;0;-2.5;");
}

TEST_F(Dispatcher, NewClientReplacesLostOneAndDrivesReconnect)
{
    // A partial line of the old client is not continued by the new one.
    ASSERT_TRUE(client_.sendRaw("15115"));
    client_.close();

    LineClient next;
    ASSERT_TRUE(next.connect(kPort));
    ASSERT_TRUE(eventually([this] {
        const auto calls = scripts_.calls();
        return contains(calls, "A:setReconnectRequest(1)") && contains(calls, "B:setReconnectRequest(1)");
    }));
    ASSERT_TRUE(next.sendRaw(";\n15000;\n"));
    EXPECT_EQ(next.readLine(), "25000;1;");
}

TEST_F(Dispatcher, SecondClientWaitsUntilFirstHasGone)
{
    LineClient second;
    ASSERT_TRUE(second.connect(kPort));
    ASSERT_TRUE(second.sendLine("15000;"));
    EXPECT_EQ(second.readLine(300), std::nullopt);
    EXPECT_EQ(client_.request("15120;"), "25120;2;0;");

    client_.close();
    EXPECT_EQ(second.readLine(), "25000;1;");
}

TEST_F(Dispatcher, OverlongInputDropsTheClient)
{
    ASSERT_TRUE(client_.sendRaw(std::string(1100, '1')));
    EXPECT_TRUE(client_.waitClosedByPeer());

    LineClient next;
    ASSERT_TRUE(next.connect(kPort));
    EXPECT_EQ(next.request("15120;"), "25120;2;0;");
}

TEST(DispatcherServer, SecondServerOnTheSamePortEndsItsLoop)
{
    auto settings = travix::test::testSettings();
    settings.port = kPort;
    DriveScripts scripts;
    PlcRunner first(settings, travix::test::scriptedDrives(scripts));
    LineClient client;
    ASSERT_TRUE(client.connect(kPort));
    EXPECT_EQ(client.request("15000;"), "25000;1;");

    PlcRunner second(settings, travix::test::scriptedDrives(scripts));
    EXPECT_TRUE(eventually([&] { return second.finished(); }));
    EXPECT_EQ(client.request("15000;"), "25000;1;");
}

// The program's drive makes: a V90 on the simulated serial line and a CMMT
// model on its TCP link. Each link takes the robot state on its own: the stop
// reaches the V90 on the serial line and the CMMT on its TCP link.
class DispatcherOnLinks : public travix::test::SerialLineTest {};

TEST_F(DispatcherOnLinks, RobotStopReachesEveryLink)
{
    const auto v90 = std::make_shared<travix::sim::V90Model>();
    line_.addSlave(3, v90);
    travix::sim::CmmtModel cmmt("127.0.0.3");
    ASSERT_TRUE(cmmt.ok());
    ASSERT_TRUE(startPlc());
    EXPECT_EQ(client_.request("11000;0;0;3;"), "21000;0;0;");
    EXPECT_EQ(client_.request("11000;1;2;127.0.0.3;"), "21000;1;0;");
    ASSERT_TRUE(reconnectClient());
    EXPECT_EQ(client_.requestWhile("16600;0;", "26600;0;ERROR;-25;"), "26600;0;Siemens_V90;0;");
    ASSERT_TRUE(client_.requestWhile("16300;1;", "26300;1;-25;0;").has_value());
    EXPECT_EQ(client_.request("15300;1;2;3;100;"), "25300;1;");
    v90->clearTelegrams();
    cmmt.clearTelegrams();

    // Safeguard stop.
    EXPECT_EQ(client_.request("15300;17;2;3;100;"), "25300;1;");
    const auto writes = [](const auto& telegrams) {
        return std::any_of(telegrams.begin(), telegrams.end(), [](const auto& t) { return t.function != 3; });
    };
    EXPECT_TRUE(eventually([&] { return writes(v90->telegrams()); }));
    EXPECT_TRUE(eventually([&] { return writes(cmmt.telegrams()); }));
}

} // namespace
