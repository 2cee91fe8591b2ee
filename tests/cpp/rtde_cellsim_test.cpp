// The simulated cell's robot seen through travix-daemon's RTDE client: the
// recipe the daemon asks for, and every robot command's effect on the stream.

#include "rtde/RtdeClient.h"
#include "rtde/RtdeSyncRobotState.h"
#include "sim/Cell.h"
#include "support/common/Wait.h"
#include "support/rtde/FakeRtdeController.h"
#include "support/rtde/OutputCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using travix::rtde::RtdeClient;
using travix::sim::Cell;
using travix::test::eventually;

namespace {

// The four recipe values from one data package. They are compared as a whole, so a step passes
// only when all four match in the same package.
struct Streamed {
    double speed;
    std::uint32_t runtime, robot, safety;
    bool operator==(const Streamed&) const = default;
};

// readOutput's return codes are ignored here, so the recipe set up in the test must hold all four
// ids.
Streamed read(const RtdeClient& client)
{
    Streamed s{};
    client.readOutput(travix::rtde::TargetSpeedFraction, &s.speed);
    client.readOutput(travix::rtde::RuntimeState, &s.runtime);
    client.readOutput(travix::rtde::RobotStatusBits, &s.robot);
    client.readOutput(travix::rtde::SafetyStatusBits, &s.safety);
    return s;
}

} // namespace

TEST(CellRtdeTest, RobotCommandsChangeTheStreamedState)
{
    // Capture stays active for the whole test, which keeps the client's and the cell's log lines
    // out of the test output.
    travix::test::OutputCapture quiet(1); // the client's and the cell's lines
    Cell cell(0);
    RtdeClient client("127.0.0.1", cell.rtdePort(), 5000);
    ASSERT_EQ(client.connectRtdeServer(), 0);
    int major = 0, minor = 0, bugfix = 0, build = 0;
    ASSERT_EQ(client.getUrControlVersion(major, minor, bugfix, build), 0);
    // The daemon's own recipe.
    const int recipe[] = {travix::rtde::TargetSpeedFraction, travix::rtde::RuntimeState,
                          travix::rtde::RobotStatusBits, travix::rtde::SafetyStatusBits};
    // The same four ids as Streamed, at the daemon's robot state frequency, so the decoded values
    // match what the daemon would see.
    ASSERT_EQ(client.setupOutputs(recipe, travix::rtde::kRobotStateFrequency), 0);
    ASSERT_EQ(client.startTransmission(), 0);

    // command, streamed afterwards: speed, runtime state, robot bits, safety bits
    const struct {
        const char* command;
        Streamed streamed;
    } kSteps[] = {
        {"robot state", {1.0, 1, 0x0, 0x01}},
        {"robot power-on", {1.0, 1, 0x1, 0x01}},
        {"robot play", {1.0, 2, 0x3, 0x01}},
        {"robot speed 0.5", {0.5, 2, 0x3, 0x01}},
        {"robot safeguard-stop", {0.5, 4, 0x1, 0x10}},
        {"robot release", {0.5, 2, 0x3, 0x01}},
        {"robot reduced on", {0.5, 2, 0x3, 0x03}},
        {"robot pause", {0.5, 4, 0x1, 0x03}},
        {"robot emergency-stop", {0.5, 1, 0x0, 0xC2}},
        {"robot release", {0.5, 1, 0x0, 0x03}},
    };
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.command);
        // The reply is checked only for its "ok" prefix; the stream is checked below.
        ASSERT_EQ(cell.command(step.command).substr(0, 2), "ok");
        // Packages keep arriving at the recipe frequency, so polling goes on until one carries all
        // four expected values. Packages sent before the command took effect are skipped.
        const bool arrived = eventually([&] {
            return client.receiveDataPackage() == 0 && read(client) == step.streamed;
        });
        // Reads again for the message, so the values shown are those of the latest package, which
        // may be newer than the one compared.
        EXPECT_TRUE(arrived) << "runtime " << read(client).runtime << " robot " << read(client).robot
                             << " safety " << read(client).safety;
    }

    // A dropped connection is seen by the client; a new one streams again.
    ASSERT_EQ(cell.command("rtde drop"), "ok");
    // "rtde drop" closes the stream from the cell's side, and a poll must then report a negative
    // result within eventually's limit.
    EXPECT_TRUE(eventually([&] { return client.receiveDataPackage() < 0; }));
    // A new connection needs the recipe and the start again before packages flow.
    ASSERT_EQ(client.connectRtdeServer(), 0);
    ASSERT_EQ(client.setupOutputs(recipe, travix::rtde::kRobotStateFrequency), 0);
    ASSERT_EQ(client.startTransmission(), 0);
    // The count restarts with each connection. Waiting until it is more than two past its value
    // after start shows a steady stream, not one leftover package.
    const std::uint64_t before = client.dataPackagesSinceConnect();
    EXPECT_TRUE(eventually([&] {
        return client.receiveDataPackage() == 0 && client.dataPackagesSinceConnect() > before + 2;
    }));
}

TEST(CellRtdeTest, ControlLanguageRefusesWhatItCannotDo)
{
    travix::test::OutputCapture quiet(1);
    Cell cell(0);
    // Each line is refused for its own reason: an unknown word, a missing argument, a speed above
    // 1 or not a number, "robot play" on an unpowered robot, a negative or zero number for "axis
    // add", or an argument after "quit".
    const char* kRefused[] = {
        "", "fly", "robot", "robot jump", "robot speed 2", "robot speed x", "robot play",
        "robot reduced maybe", "axis", "axis y state", "axis add", "axis add x -1",
        "axis add x 0", "rtde", "quit now",
    };
    for (const char* line : kRefused) {
        // Only the "error " prefix is compared, so the wording of the messages is free except
        // where checked exactly below.
        EXPECT_EQ(cell.command(line).substr(0, 6), "error ") << '"' << line << '"';
    }
    ASSERT_EQ(cell.command("axis add x 100"), "ok");
    // The error names the existing axis even though the number is missing, so the duplicate name
    // is checked before the arguments.
    EXPECT_EQ(cell.command("axis add x"), "error axis \"x\" exists");
    // Commands on an existing axis must still refuse each of these lines with the error prefix.
    const char* kRefusedAxis[] = {
        "axis x move 1 2 3", "axis x move 1 2 3 4 5", "axis x move 1 0 1 1", "axis x fault 1.5",
        "axis x link sideways", "axis x spin", "axis x position nan", "axis x move 1 1 1 1",
    };
    for (const char* line : kRefusedAxis) {
        EXPECT_EQ(cell.command(line).substr(0, 6), "error ") << '"' << line << '"';
    }
    // "axis list" answers with the names of the added axes after "ok".
    EXPECT_EQ(cell.command("axis list"), "ok x");
    EXPECT_FALSE(cell.quitRequested());
    // quit only sets a flag that the owner of the cell reads; the cell keeps answering commands.
    EXPECT_EQ(cell.command("quit"), "ok");
    EXPECT_TRUE(cell.quitRequested());
}
