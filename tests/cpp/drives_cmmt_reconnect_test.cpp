// The CMMT's TCP link through the virtual PLC: link loss and recovery, and the
// reconnect thread, which never outlives its drive. These run under
// ThreadSanitizer too (suite names start with CmmtReconnect).

#include "common/Clock.h"
#include "sim/CmmtModel.h"
#include "support/vplc/LineClient.h"
#include "support/vplc/PlcRunner.h"
#include "virtual_plc/DriveTypes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

using travix::monotonicMicros;
using travix::sim::CmmtModel;
using travix::sim::CmmtTelegram;
using travix::test::LineClient;
using travix::test::PlcRunner;

namespace {

bool startsWith(const std::optional<std::string>& text, const std::string& prefix)
{
    return text && text->rfind(prefix, 0) == 0;
}

// Repeats the request until its answer starts with `prefix`; the last answer.
std::optional<std::string> requestUntil(LineClient& client, const std::string& line, const std::string& prefix,
                                        std::int64_t timeoutUs = 20000000)
{
    const std::int64_t deadline = monotonicMicros() + timeoutUs;
    std::optional<std::string> answer;
    while (monotonicMicros() < deadline) {
        answer = client.request(line);
        if (startsWith(answer, prefix)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return answer;
}

bool reachedPnuPoll(const std::vector<CmmtTelegram>& telegrams)
{
    for (const CmmtTelegram& t : telegrams) {
        if (t.address == 503 && t.function == 3) {
            return true;
        }
    }
    return false;
}

TEST(CmmtReconnect, LinkLossAnswersMinus25AndRecoversAfterTheDelay)
{
    CmmtModel first("127.0.0.2");
    CmmtModel second("127.0.0.3");
    ASSERT_TRUE(first.ok() && second.ok());
    PlcRunner plc(travix::test::testSettings(), travix::standardDriveFactory());
    LineClient client;
    ASSERT_TRUE(client.connect(plc.port()));
    ASSERT_EQ(client.request("11000;0;2;127.0.0.2;"), "21000;0;0;");
    ASSERT_EQ(client.request("11000;1;2;127.0.0.3;"), "21000;1;0;");
    // A new client makes every drive reconnect at once.
    client.close();
    ASSERT_TRUE(client.connect(plc.port()));
    first.setDoubleWord(105, 1250000);
    second.setDoubleWord(105, -500000);
    EXPECT_EQ(requestUntil(client, "16300;0;", "26300;0;0;"), "26300;0;0;1.25;");
    EXPECT_EQ(requestUntil(client, "16300;1;", "26300;1;0;"), "26300;1;0;-0.5;");

    first.dropLink(true);
    EXPECT_TRUE(startsWith(client.request("16300;0;"), "26300;0;-25;"));
    const std::int64_t lost = monotonicMicros();
    EXPECT_TRUE(startsWith(client.request("16300;0;"), "26300;0;-25;")); // refused before the drive
    EXPECT_EQ(client.request("16300;1;"), "26300;1;0;-0.5;");             // the other CMMT goes on
    first.dropLink(false);

    EXPECT_EQ(requestUntil(client, "16300;0;", "26300;0;0;"), "26300;0;0;1.25;");
    EXPECT_GE(monotonicMicros() - lost, 1900000); // not before the reconnect delay
    EXPECT_EQ(first.connections(), 2);
    EXPECT_EQ(second.connections(), 1);
}

// Ways a drive goes away.
struct Removal {
    const char* name;
    std::function<void(LineClient&, std::optional<PlcRunner>&)> remove;
};

TEST(CmmtReconnect, DriveGoesAwayWhileItsReconnectRuns)
{
    const Removal removals[] = {
        {"deleted", [](LineClient& c, std::optional<PlcRunner>&) { EXPECT_EQ(c.request("11010;0;"), "21010;0;0;"); }},
        {"replaced",
         [](LineClient& c, std::optional<PlcRunner>&) {
             EXPECT_EQ(c.request("11000;0;2;127.0.0.9;"), "21000;0;0;");
         }},
        {"program stopped", [](LineClient&, std::optional<PlcRunner>& plc) { plc.reset(); }},
    };
    for (const Removal& removal : removals) {
        SCOPED_TRACE(removal.name);
        CmmtModel model("127.0.0.2");
        ASSERT_TRUE(model.ok());
        // The set-up's first parameter read stays busy: the reconnect thread
        // works on the drive for the whole read time-out.
        model.setPnuBusyReads(1000000000);
        auto settings = travix::test::testSettings();
        settings.cmmt.pnuReadTimeoutUs = 1000000;
        std::optional<PlcRunner> plc(std::in_place, settings, travix::standardDriveFactory());
        LineClient client;
        ASSERT_TRUE(client.connect(plc->port()));
        ASSERT_EQ(client.request("11000;0;2;127.0.0.2;"), "21000;0;0;");
        client.close();
        ASSERT_TRUE(client.connect(plc->port()));
        ASSERT_TRUE(model.waitFor(reachedPnuPoll));

        // Meanwhile the loop serves, and answers the drive as in error.
        EXPECT_TRUE(startsWith(client.request("16300;0;"), "26300;0;-25;"));
        // A new client starts no second reconnect while this one runs.
        client.close();
        ASSERT_TRUE(client.connect(plc->port()));
        EXPECT_TRUE(startsWith(client.request("16300;0;"), "26300;0;-25;"));
        EXPECT_EQ(model.connections(), 1);

        removal.remove(client, plc);
        const std::int64_t gone = monotonicMicros();
        const auto telegrams = model.telegrams();
        ASSERT_FALSE(telegrams.empty());
        EXPECT_LT(telegrams.back().atUs, gone); // nothing of the drive is left running
    }
}

} // namespace
