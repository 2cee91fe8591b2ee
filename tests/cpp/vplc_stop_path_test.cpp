// The stop's path in virtual-plc, over real links: V90s on a simulated RTU
// line (slaves 3 and 5 answer, slave 9 is silent) and CMMT models on loopback
// TCP. In each case a slow operation is under way on one drive when a robot
// stop arrives; the stop must reach every other drive whose link works (and
// the busy drive itself where its link is free between telegrams) before the
// slow operation is over. Conditions only: how fast is measured in bench/.

#include "common/Clock.h"
#include "drives/FestoCmmt.h"
#include "drives/SiemensV90.h"
#include "protocol/Protocol.h"
#include "sim/CmmtModel.h"
#include "sim/SimulatedRtuLine.h"
#include "sim/V90Model.h"
#include "support/common/Wait.h"
#include "support/vplc/LineClient.h"
#include "support/vplc/PlcRunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using travix::test::eventually;
using travix::test::LineClient;

namespace {

constexpr int kPort = 44331;
// Slow operations last seconds here, so that a loaded machine cannot end
// them before the stop is even sent.
constexpr std::int64_t kLongWaitUs = 3000000;

// A V90 whose reset pause lasts seconds, the program's CMMT and the NT60.
travix::DriveFactory stopPathDrives()
{
    return travix::DriveFactory({
        {0, travix::DriveLink::SharedSerialLine,
         [](const std::string& parameter, const travix::DriveLinks& links) -> std::unique_ptr<travix::Drive> {
             travix::SiemensV90Timing timing;
             timing.resetPulsePauseUs = kLongWaitUs;
             return std::make_unique<travix::SiemensV90>(travix::protocol::parseInt(parameter), links.serialBus,
                                                         timing);
         }},
        travix::networkDriveType<travix::FestoCmmt>(2),
    });
}

// Safety status bit 4: safeguard stop.
constexpr const char* kStop = "15300;16;2;3;100;";
constexpr const char* kRelease = "15300;0;2;3;100;";

struct Written {
    bool any = false;
    std::int64_t firstUs = 0;
};

template <class Telegrams>
Written firstWrite(const Telegrams& telegrams, std::int64_t sinceUs)
{
    for (const auto& t : telegrams) {
        if (t.function != 3 && t.atUs >= sinceUs) {
            return {true, t.atUs};
        }
    }
    return {};
}

class StopPath : public ::testing::Test {
protected:
    // Slots: 0 V90 slave 3, 1 CMMT A, 2 V90 slave 5, 3 CMMT B.
    void SetUp() override
    {
        ASSERT_TRUE(cmmtA_.ok());
        ASSERT_TRUE(cmmtB_.ok());
        line_.addSlave(3, v90a_);
        line_.addSlave(5, v90b_);
        auto settings = travix::test::testSettings();
        settings.port = kPort;
        settings.serialLine.devicePath = line_.devicePath();
        settings.cmmt.acknowledgeTimeoutUs = kLongWaitUs;
        runner_ = std::make_unique<travix::test::PlcRunner>(settings, stopPathDrives());
        ASSERT_TRUE(client_.connect(kPort));
        for (const char* add : {"11000;0;0;3;", "11000;1;2;127.0.0.3;", "11000;2;0;5;", "11000;3;2;127.0.0.4;"}) {
            ASSERT_EQ(client_.request(add), "21000;" + travix::protocol::splitFields(add)[1] + ";0;");
        }
        // A new client opens every link.
        client_.close();
        ASSERT_TRUE(client_.connect(kPort));
        for (const char* slot : {"0", "1", "2", "3"}) {
            const std::string request = std::string("16300;") + slot + ";";
            const auto answer = client_.requestWhile(request, "26300;" + std::string(slot) + ";-25;0;");
            ASSERT_TRUE(answer && answer->rfind("26300;" + std::string(slot) + ";0;", 0) == 0) << slot;
        }
        ASSERT_EQ(client_.request(kRelease), "25300;1;");
    }

    void TearDown() override
    {
        client_.close();
        runner_.reset();
    }

    // Sends `slow`, waits until `underWay` holds, sends the stop, and checks
    // that every drive of `mustStop` (slot numbers) got a stop telegram before
    // the slow request's answer came.
    void stopWhile(const std::string& slow, const std::function<bool()>& underWay, std::vector<int> mustStop)
    {
        ASSERT_TRUE(client_.sendLine(slow));
        ASSERT_TRUE(eventually(underWay)) << "the slow operation never began";
        const std::int64_t stopSent = travix::monotonicMicros();
        // The stop is answered at once, ahead of the slow request.
        ASSERT_EQ(client_.readLine(0), std::nullopt) << "the slow operation ended too soon to test";
        ASSERT_EQ(client_.request(kStop), "25300;1;");
        for (int slot : mustStop) {
            EXPECT_TRUE(eventually([&] { return stopOf(slot, stopSent).any; })) << "no stop at slot " << slot;
        }
        const auto answer = client_.readLine(20000);
        const std::int64_t answered = travix::monotonicMicros();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(travix::protocol::splitFields(*answer)[0],
                  std::to_string(travix::protocol::parseInt(travix::protocol::splitFields(slow)[0]) + 10000));
        for (int slot : mustStop) {
            const Written stop = stopOf(slot, stopSent);
            EXPECT_TRUE(stop.any && stop.firstUs < answered) << "slot " << slot << " stopped only after "
                                                             << *answer;
        }
    }

    Written stopOf(int slot, std::int64_t sinceUs)
    {
        switch (slot) {
        case 0:
            return firstWrite(v90a_->telegrams(), sinceUs);
        case 1:
            return firstWrite(cmmtA_.telegrams(), sinceUs);
        case 2:
            return firstWrite(v90b_->telegrams(), sinceUs);
        case 3:
            return firstWrite(cmmtB_.telegrams(), sinceUs);
        default:
            return {};
        }
    }

    travix::sim::SimulatedRtuLine line_;
    std::shared_ptr<travix::sim::V90Model> v90a_ = std::make_shared<travix::sim::V90Model>();
    std::shared_ptr<travix::sim::V90Model> v90b_ = std::make_shared<travix::sim::V90Model>();
    travix::sim::CmmtModel cmmtA_{"127.0.0.3"};
    travix::sim::CmmtModel cmmtB_{"127.0.0.4"};
    std::unique_ptr<travix::test::PlcRunner> runner_;
    LineClient client_;
};

TEST_F(StopPath, GuiIdle)
{
    const std::int64_t sent = travix::monotonicMicros();
    ASSERT_EQ(client_.request(kStop), "25300;1;");
    for (int slot : {0, 1, 2, 3}) {
        EXPECT_TRUE(eventually([&] { return stopOf(slot, sent).any; })) << slot;
    }
}

// Requests keep coming on the slot while the stop arrives: it goes ahead of
// those still waiting.
TEST_F(StopPath, GuiCallingOverAndOver)
{
    constexpr int kRequests = 60;
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(client_.sendLine("16300;0;"));
    }
    const std::int64_t sent = travix::monotonicMicros();
    ASSERT_TRUE(client_.sendLine(kStop));
    bool stopAnswered = false;
    int positions = 0;
    while (positions < kRequests) {
        const auto line = client_.readLine(20000);
        ASSERT_TRUE(line.has_value());
        if (*line == "25300;1;") {
            stopAnswered = true;
        } else {
            ++positions;
        }
    }
    EXPECT_TRUE(stopAnswered || client_.readLine() == "25300;1;");
    for (int slot : {0, 1, 2, 3}) {
        EXPECT_TRUE(eventually([&] { return stopOf(slot, sent).any; })) << slot;
    }
    // On the line, the stop went out before the last of the position reads.
    const auto telegrams = v90a_->telegrams();
    const Written stop = firstWrite(telegrams, sent);
    const auto lastRead = std::find_if(telegrams.rbegin(), telegrams.rend(), [](const auto& t) {
        return t.function == 3;
    });
    ASSERT_NE(lastRead, telegrams.rend());
    EXPECT_LT(stop.firstUs, lastRead->atUs);
}

// The silent drive's two tries: the others keep their stops, and the drives
// that answer on the same line keep answering.
TEST_F(StopPath, RequestToASilentDriveOnTheLine)
{
    // Slot 4: a V90 at slave 9, which nothing answers; new, so not yet known
    // to be silent.
    ASSERT_EQ(client_.request("11000;4;0;9;"), "21000;4;0;");
    const std::int64_t start = travix::monotonicMicros();
    const auto silentTried = [&] {
        const auto requests = line_.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [&](const auto& r) { return r.slave == 9 && r.atUs >= start; });
    };
    stopWhile("16300;4;", silentTried, {0, 1, 2, 3});
    // Slot 4 alone is in error; its neighbours on the line still answer.
    EXPECT_EQ(client_.request("16300;4;"), "26300;4;-25;0;");
    EXPECT_EQ(client_.request("16300;2;").value_or("").rfind("26300;2;0;", 0), 0u);
    const std::int64_t again = travix::monotonicMicros();
    ASSERT_EQ(client_.request(kRelease), "25300;1;");
    ASSERT_EQ(client_.request(kStop), "25300;1;");
    EXPECT_TRUE(eventually([&] { return stopOf(2, again).any; }));
}

TEST_F(StopPath, V90ParameterChannelBusy)
{
    v90a_->setChannelReply(travix::sim::V90Model::ChannelReply::NeverReady);
    stopWhile("16250;0;", [&] { return !v90a_->channelRequests().empty(); }, {0, 1, 2, 3});
}

TEST_F(StopPath, V90Reset)
{
    const std::int64_t start = travix::monotonicMicros();
    const auto pulsed = [&] {
        const auto telegrams = v90a_->telegrams();
        return std::any_of(telegrams.begin(), telegrams.end(), [&](const auto& t) {
            return t.atUs >= start && t.function == 6 && !t.values.empty() && (t.values[0] & 0x80) != 0;
        });
    };
    stopWhile("12010;0;", pulsed, {0, 1, 2, 3});
}

TEST_F(StopPath, CmmtAcknowledgeNeverComes)
{
    cmmtA_.stallAcknowledge(true);
    cmmtA_.clearTelegrams();
    const auto setpointsWritten = [&] {
        const auto telegrams = cmmtA_.telegrams();
        return std::any_of(telegrams.begin(), telegrams.end(),
                           [](const auto& t) { return t.function == 16 && t.address == 5; });
    };
    stopWhile("13010;1;0.5;0.1;1;1;", setpointsWritten, {0, 1, 2, 3});
}

TEST_F(StopPath, CmmtParameterChannelTimesOut)
{
    cmmtA_.setPnuBusyReads(1000000);
    cmmtA_.clearTelegrams();
    const auto requested = [&] {
        const auto telegrams = cmmtA_.telegrams();
        return std::any_of(telegrams.begin(), telegrams.end(),
                           [](const auto& t) { return t.function != 3 && t.address == 503; });
    };
    stopWhile("16650;1;", requested, {0, 1, 2, 3});
}

// A zero-point procedure runs over several requests; stops go out meanwhile
// and the procedure goes on.
TEST_F(StopPath, CmmtProcedureInProgress)
{
    travix::sim::CmmtProcedureBehaviour slow;
    slow.readsUntilDone = 1000000;
    cmmtA_.setProcedure(1007, slow);
    ASSERT_EQ(client_.request("12510;1;0;"), "22510;1;2;");
    const std::int64_t sent = travix::monotonicMicros();
    ASSERT_TRUE(client_.sendLine("12510;1;1;"));
    ASSERT_TRUE(client_.sendLine(kStop));
    ASSERT_TRUE(client_.sendLine("12510;1;1;"));
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i) {
        const auto line = client_.readLine(20000);
        ASSERT_TRUE(line.has_value());
        answers.push_back(*line);
    }
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "25300;1;"), 1);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), "22510;1;2;"), 2);
    for (int slot : {0, 1, 2, 3}) {
        EXPECT_TRUE(eventually([&] { return stopOf(slot, sent).any; })) << slot;
    }
}

// CMMT B's link is down and its reconnect runs: the other drives stop.
TEST_F(StopPath, CmmtLinkDownWhileItReconnects)
{
    cmmtB_.dropLink(true);
    ASSERT_TRUE(client_.requestWhile("16300;3;", "26300;3;0;0;").has_value());
    const std::int64_t sent = travix::monotonicMicros();
    ASSERT_EQ(client_.request(kStop), "25300;1;");
    for (int slot : {0, 1, 2}) {
        EXPECT_TRUE(eventually([&] { return stopOf(slot, sent).any; })) << slot;
    }
    cmmtB_.dropLink(false);
}

} // namespace
