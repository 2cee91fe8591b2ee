// RtdeClient against a fake controller on loopback: the bytes it sends, the
// replies it accepts and refuses (codes and lines), the decoding of every
// variable type, and how it cuts the byte stream into packages as reads
// deliver it. The byte layouts alone are tested in rtde_codec_test.

#include "rtde/RtdeClient.h"
#include "support/rtde/Bytes.h"
#include "support/common/Wait.h"
#include "support/rtde/FakeRtdeController.h"
#include "support/rtde/OutputCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace travix::rtde;
using travix::test::Bytes;
using travix::test::FakeRtdeController;
using travix::test::OutputCapture;
using travix::test::bytesOf;
using travix::test::concat;
using travix::test::bigEndianDouble;
using travix::test::bigEndianUint32;
using travix::test::rtdePackage;
using travix::test::rtdeTextMessage;
using travix::test::eventually;

namespace {

// The daemon's four robot-state outputs. The setup request below must list their names in this
// order.
const std::array<int, 4> kRobotStateRecipe{TargetSpeedFraction, RuntimeState, RobotStatusBits,
                                           SafetyStatusBits};

// Copies the half-open range [from, to), which is used to split one package across several writes.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t to)
{
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

// A data package for the recipe target_speed_fraction, runtime_state.
Bytes speedAndStatePackage(double speed, std::uint32_t state)
{
    // The payload starts with the recipe id 1 and carries the two values big-endian in recipe
    // order; the size and type header comes from rtdePackage.
    return rtdePackage('U', concat({{1}, bigEndianDouble(speed), bigEndianUint32(state)}));
}

double readDouble(const RtdeClient& client, int id)
{
    // Starts at -1, so a readOutput that copies nothing fails any comparison with a sent value.
    double value = -1.0;
    EXPECT_EQ(client.readOutput(id, &value), 0);
    return value;
}

std::uint32_t readUint32(const RtdeClient& client, int id)
{
    // Starts at a value no test sends, so a read that copies nothing is noticed.
    std::uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(client.readOutput(id, &value), 0);
    return value;
}

// Polls the client until `done` holds; false on a failed poll or after 15 s.
bool receiveUntil(RtdeClient& client, const std::function<bool()>& done)
{
    // A failed poll makes only that attempt false; polling goes on until the deadline.
    return eventually([&] { return client.receiveDataPackage() == 0 && done(); });
}

// Polls the client until a poll fails; false when none does within 15 s.
bool receiveUntilFailure(RtdeClient& client)
{
    return eventually([&] { return client.receiveDataPackage() < 0; });
}

class RtdeClientTest : public ::testing::Test {
protected:
    // Connects and sets up `recipe` (no streaming: packages are sent by hand).
    void connectWithRecipe(std::span<const int> recipe)
    {
        // Runs the three steps in handshake order. The reconnect test calls this twice on the same
        // client.
        ASSERT_EQ(client.connectRtdeServer(), 0);
        ASSERT_EQ(client.setupOutputs(recipe, 125.0), 0);
        ASSERT_EQ(client.startTransmission(), 0);
    }

    FakeRtdeController fake;
    // The fake is declared before the client, so it is built, and its port exists, before the
    // client is constructed.
    RtdeClient client{"127.0.0.1", fake.port()};
};

TEST_F(RtdeClientTest, HandshakeSendsExactRequestsAndReportsEachStep)
{
    std::string out;
    int major = 0, minor = 0, bugfix = 0, build = 0;
    std::vector<int> results;
    {
        OutputCapture stdoutCapture(1);
        // A braced list evaluates its elements left to right, so the calls run in handshake order.
        results = {client.connectRtdeServer(),
                   client.getUrControlVersion(major, minor, bugfix, build),
                   client.setupOutputs(kRobotStateRecipe, 125.0),
                   client.startTransmission(),
                   client.pauseTransmission(),
                   client.disconnectRtdeServer()};
        out = stdoutCapture.text();
    }
    EXPECT_EQ(results, std::vector<int>(6, 0));
    // Only connect and disconnect print lines on success. The rtde_version_2 line belongs to
    // connect, as the refused-version case below shows; the version, setup, start and pause steps
    // print nothing.
    EXPECT_EQ(out,
              "(II) [RtdeClient] Try to connect to rtde-server.\n"
              "(II) [RtdeClient] Try to connect to socket-server.\n"
              "(II) [RtdeClient] Succesfully connected to socket-server.\n"
              "(II) [RtdeClient] Succesfully connected to rtde-server.\n"
              "(II) [RtdeClient] The robot controller is successfully set to rtde_version_2\n"
              "(II) [RtdeClient] Try to disconnect from rtde-server.\n"
              "(II) [RtdeClient] Successfully disconnected from rtde-server.\n");
    // These numbers are whatever the fake controller reports.
    EXPECT_EQ((std::array{major, minor, bugfix, build}), (std::array{5, 11, 3, 12345}));

    // The setup request is a fixed header followed by the names joined with commas, with no spaces
    // and no trailing comma. The size check keeps the header and the name list in step.
    const Bytes setup = concat(
        {{0x00, 0x53, 'O', 0x40, 0x5F, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00},
         bytesOf("target_speed_fraction,runtime_state,robot_status_bits,safety_status_bits")});
    ASSERT_EQ(setup.size(), 83u);
    // One request per call, in call order: the version request from connect, the controller
    // version, setup, start, pause. Disconnect sends nothing.
    const std::vector<Bytes> expected{
        {0x00, 0x05, 'V', 0x00, 0x02}, {0x00, 0x03, 'v'}, setup, {0x00, 0x03, 'S'},
        {0x00, 0x03, 'P'}};
    // The fake records requests on its own side, so the test waits until all of them have arrived.
    ASSERT_TRUE(eventually([&] { return fake.requests().size() >= expected.size(); }));
    EXPECT_EQ(fake.requests(), expected);
}

TEST_F(RtdeClientTest, EmptyRecipeSendsElevenBytesAndExpectsFourBack)
{
    ASSERT_EQ(client.connectRtdeServer(), 0);
    EXPECT_EQ(client.setupOutputs({}, 125.0), 0);
    ASSERT_TRUE(eventually([&] { return fake.requests().size() >= 2; }));
    // Index 1, because index 0 is the version request sent by connect.
    EXPECT_EQ(fake.requests()[1], (Bytes{0x00, 0x0B, 'O', 0x40, 0x5F, 0x40, 0, 0, 0, 0, 0}));
}

TEST_F(RtdeClientTest, UnknownVariableIdIsRefusedBeforeSending)
{
    ASSERT_EQ(client.connectRtdeServer(), 0);
    // Id 8 lies outside the known outputs; the decoding test shows readOutput(8) refused.
    const std::array<int, 2> recipe{RuntimeState, 8};
    EXPECT_EQ(client.setupOutputs(recipe, 125.0), -1);
    // Only the version request and the start reached the fake. The refused setup sent nothing, so
    // the start did not pick up a reply meant for the setup.
    ASSERT_EQ(client.startTransmission(), 0); // the next request still gets its own answer
    EXPECT_EQ(fake.requests().size(), 2u);
}

// Each step of the handshake, answered in a way the client must accept or refuse.
enum class Step { Connect, Version, Setup, Start, Pause };

// One handshake scenario: how the fake is scripted, the step whose result counts, that result, and
// the output lines it must print.
struct ReplyCase {
    const char* name;
    std::function<void(FakeRtdeController&)> script;
    Step step;
    int expected;
    std::vector<std::string> lines; // each expected on standard output
};

// Runs the handshake up to and including the given step and returns that step's result. An earlier
// step that fails is reported and its result returned.
int runUpTo(RtdeClient& client, Step step)
{
    int major = 0, minor = 0, bugfix = 0, build = 0;
    const std::vector<std::pair<Step, std::function<int()>>> steps{
        {Step::Connect, [&] { return client.connectRtdeServer(); }},
        {Step::Version, [&] { return client.getUrControlVersion(major, minor, bugfix, build); }},
        {Step::Setup, [&] { return client.setupOutputs(kRobotStateRecipe, 125.0); }},
        {Step::Start, [&] { return client.startTransmission(); }},
        {Step::Pause, [&] { return client.pauseTransmission(); }},
    };
    for (const auto& [which, run] : steps) {
        const int result = run();
        if (which == step) {
            return result;
        }
        if (result != 0) {
            ADD_FAILURE() << "an earlier step failed with " << result;
            return result;
        }
    }
    return 0;
}

TEST(RtdeClientReplies, EachReplyIsAcceptedOrRefusedWithItsCodeAndLines)
{
    // One id byte, 27 characters of type names and the 3-byte header make 31 bytes. The id is 7
    // rather than the 1 that data packages carry, and the case still expects success.
    const Bytes setupReply31 = rtdePackage('O', concat({{7}, bytesOf("DOUBLE,UINT32,UINT32,UINT32")}));
    // Each expected string is searched as a substring of the output. Where two adjacent literals
    // are joined, the two lines must appear one right after the other.
    const std::vector<ReplyCase> cases{
        {"version reply split over two writes",
         [](auto& fake) { fake.setReply('V', {{0x00, 0x04}, {'V', 0x01}}); }, Step::Connect, 0, {}},
        {"text messages before every reply",
         [](auto& fake) { fake.setTextMessageBeforeReplies(true); }, Step::Pause, 0, {}},
        {"version refused", [](auto& fake) { fake.setProtocolAccepted(false); }, Step::Connect, -2,
         {"(EE) [RtdeClient] The robot do not support the rtde-version (RTDE_REQUEST_PROTOCOL_VERSION).\n"
          "(EE) [RtdeClient] The robot controller do not support the rtde_version_2\n"}},
        {"version reply of another type",
         [](auto& fake) { fake.setReply('V', {rtdePackage('X', {1})}); }, Step::Connect, -3,
         {"(EE) [RtdeClient] Incorrect packet received (RTDE_REQUEST_PROTOCOL_VERSION).\n",
          "(EE) [RtdeClient] An error occurred while setting the RTDE version.\n"}},
        {"version reply one byte long",
         [](auto& fake) { fake.setReply('V', {rtdePackage('V', {1, 0})}); }, Step::Connect, -3,
         {"(EE) [RtdeClient] Incorrect packet size received (RTDE_REQUEST_PROTOCOL_VERSION).\n"}},
        {"no version reply", [](auto& fake) { fake.setReply('V', {}); }, Step::Connect, -3,
         {"(II) [RtdeClient] Succesfully connected to rtde-server.\n"
          "(EE) [RtdeClient] An error occurred while setting the RTDE version.\n"}},
        {"controller version reply too short",
         [](auto& fake) { fake.setReply('v', {rtdePackage('v', Bytes(12, 0))}); }, Step::Version, -2,
         {"(EE) [RtdeClient] Incorrect packet size received (RTDE_GET_URCONTROL_VERSION).\n"}},
        {"controller version reply of another type",
         [](auto& fake) { fake.setReply('v', {rtdePackage('w', Bytes(16, 0))}); }, Step::Version, -2,
         {"(EE) [RtdeClient] Incorrect packet received (RTDE_GET_URCONTROL_VERSION).\n"}},
        {"31-byte setup reply with another recipe id",
         [&](auto& fake) { fake.setReply('O', {setupReply31}); }, Step::Setup, 0, {}},
        {"variable unknown to the controller",
         [](auto& fake) { fake.setUnknownVariable("robot_status_bits"); }, Step::Setup, -2,
         {"(EE) [RtdeClient] Incorrect packet size received (RTDE_CONTROL_PACKAGE_SETUP_OUTPUTS).\n"}},
        {"setup reply with another type of the same length",
         [](auto& fake) {
             // UINT64 in place of UINT32 keeps the length the same. The size check therefore
             // passes, and only the comparison of the returned types catches it.
             fake.setReply('O', {rtdePackage('O', concat({{1}, bytesOf("DOUBLE,UINT32,UINT64,UINT32")}))});
         },
         Step::Setup, -2,
         {"(EE) [RtdeClient] Incorrect return packet (RTDE_CONTROL_PACKAGE_SETUP_OUTPUTS).\n"}},
        {"setup reply one byte longer",
         [](auto& fake) {
             // A trailing comma makes the reply one byte longer than expected, which the size
             // check refuses.
             fake.setReply('O', {rtdePackage('O', concat({{1}, bytesOf("DOUBLE,UINT32,UINT32,UINT32,")}))});
         },
         Step::Setup, -2,
         {"(EE) [RtdeClient] Incorrect packet size received (RTDE_CONTROL_PACKAGE_SETUP_OUTPUTS).\n"}},
        {"no setup reply", [](auto& fake) { fake.setReply('O', {}); }, Step::Setup, -2,
         {"(EE) [RtdeClient] Incorrect packet size received (RTDE_CONTROL_PACKAGE_SETUP_OUTPUTS).\n"}},
        {"start refused", [](auto& fake) { fake.setStartAccepted(false); }, Step::Start, -1,
         {"(EE) [RtdeClient] The robot did not accept the command (RTDE_CONTROL_PACKAGE_START).\n"}},
        {"start reply too long",
         [](auto& fake) { fake.setReply('S', {rtdePackage('S', {1, 1})}); }, Step::Start, -2,
         {"(EE) [RtdeClient] Incorrect packet size received (RTDE_CONTROL_PACKAGE_START).\n"}},
        {"pause answered as start",
         [](auto& fake) { fake.setReply('P', {rtdePackage('S', {1})}); }, Step::Pause, -2,
         {"(EE) [RtdeClient] Incorrect packet received (RTDE_CONTROL_PACKAGE_PAUSE).\n"}},
        {"impossible reply size", [](auto& fake) { fake.setReply('S', {{0x00, 0x01, 'S', 1}}); },
         Step::Start, -2, {"(EE) [RtdeClient] Invalid package size received.\n"}},
    };
    // A fresh fake and client for each case keep one case's script from affecting the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRtdeController fake;
        c.script(fake);
        RtdeClient client("127.0.0.1", fake.port());
        int result = 0;
        std::string out;
        {
            OutputCapture stdoutCapture(1);
            result = runUpTo(client, c.step);
            out = stdoutCapture.text();
        }
        EXPECT_EQ(result, c.expected);
        for (const auto& line : c.lines) {
            EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "in:\n" << out;
        }
        if (c.expected == 0) {
            // Accepted cases must print no error line at all, not just the expected return code.
            EXPECT_EQ(out.find("(EE)"), std::string::npos) << out;
        }
    }
}

TEST(RtdeClientConnect, NoServerListeningGivesMinusOneAndTheConnectionLines)
{
    // A bound socket that does not listen: connections to it are refused.
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);

    RtdeClient client("127.0.0.1", ntohs(address.sin_port));
    std::string out;
    {
        OutputCapture stdoutCapture(1);
        EXPECT_EQ(client.connectRtdeServer(), -1);
        out = stdoutCapture.text();
    }
    close(blocker);
    // The errno line carries the system's text for the failed connect. The last line shows that
    // connectRtdeServer reports the failure of the whole connect as well.
    EXPECT_EQ(out,
              "(II) [RtdeClient] Try to connect to rtde-server.\n"
              "(II) [RtdeClient] Try to connect to socket-server.\n"
              "(EE) [RtdeClient] Error connecting to socket-server.\n"
              "(EE) [RtdeClient] errno: Connection refused\n"
              "(EE) [RtdeClient] Connection to the rtde-server could not be established.\n");
}

TEST_F(RtdeClientTest, DecodesEveryVariableTypeAndReadsZeroBeforeTheFirstPackage)
{
    // All eight ids, covering the six-double vector, 64-bit bits, double and 32-bit types.
    const std::array<int, 8> all{ActualQ, ActualDigitalInputBits, TargetSpeedFraction,
                                 ActualDigitalOutputBits, RuntimeState, RobotStatusBits,
                                 SafetyStatusBits, ScriptControlLine};
    connectWithRecipe(all);

    std::array<double, 6> q{};
    // Filled with -1, so reading zeros proves that the all-zero outputs before any package were
    // actually copied.
    q.fill(-1.0);
    ASSERT_EQ(client.readOutput(ActualQ, q.data()), 0);
    EXPECT_EQ(q, (std::array<double, 6>{}));
    EXPECT_EQ(readDouble(client, TargetSpeedFraction), 0.0);
    EXPECT_EQ(readUint32(client, SafetyStatusBits), 0u);

    // The values include 1e-300 and bits set at both ends of the 64- and 32-bit values, so a
    // byte-order or width mistake changes the result.
    const std::array<double, 6> joints{1.5, -2.25, 3.0, -0.001, 6.283185307179586, 1e-300};
    fake.setVector6d("actual_q", joints);
    fake.setUint64("actual_digital_input_bits", 0x0102030405060708ULL);
    fake.setDouble("target_speed_fraction", 0.375);
    fake.setUint64("actual_digital_output_bits", 0x8000000000000001ULL);
    fake.setUint32("runtime_state", 2);
    fake.setUint32("robot_status_bits", 0x0000000F);
    fake.setUint32("safety_status_bits", 0x80000401);
    fake.setUint32("script_control_line", 4242);
    fake.sendDataPackages(1);
    // The fake was set up by variable name; one package is sent, and the count of 1 shows it was
    // decoded.
    ASSERT_TRUE(receiveUntil(client, [&] { return client.dataPackagesSinceConnect() == 1; }));

    ASSERT_EQ(client.readOutput(ActualQ, q.data()), 0);
    EXPECT_EQ(q, joints);
    std::uint64_t bits = 0;
    ASSERT_EQ(client.readOutput(ActualDigitalInputBits, &bits), 0);
    EXPECT_EQ(bits, 0x0102030405060708ULL);
    ASSERT_EQ(client.readOutput(ActualDigitalOutputBits, &bits), 0);
    EXPECT_EQ(bits, 0x8000000000000001ULL);
    EXPECT_EQ(readDouble(client, TargetSpeedFraction), 0.375);
    EXPECT_EQ(readUint32(client, RuntimeState), 2u);
    EXPECT_EQ(readUint32(client, RobotStatusBits), 0x0000000Fu);
    EXPECT_EQ(readUint32(client, SafetyStatusBits), 0x80000401u);
    EXPECT_EQ(readUint32(client, ScriptControlLine), 4242u);

    // Ids outside the table copy nothing.
    std::array<std::uint8_t, 64> untouched{};
    untouched.fill(0xAB);
    const auto before = untouched;
    // Both an id past the table and a negative id are refused before anything is written, so the
    // whole 64-byte buffer stays as filled.
    EXPECT_EQ(client.readOutput(8, untouched.data()), -1);
    EXPECT_EQ(client.readOutput(-1, untouched.data()), -1);
    EXPECT_EQ(untouched, before);
}

TEST_F(RtdeClientTest, CutsTheStreamIntoPackagesWhateverTheReadsReturn)
{
    const std::array<int, 2> recipe{TargetSpeedFraction, RuntimeState};
    connectWithRecipe(recipe);
    auto values = [&] {
        return std::pair{readDouble(client, TargetSpeedFraction), readUint32(client, RuntimeState)};
    };
    // Requires both the package count and the values, so a skipped or doubled package fails even
    // when the values happen to match.
    auto receivedValues = [&](double speed, std::uint32_t state, std::uint64_t packages) {
        return receiveUntil(client, [&] {
            return client.dataPackagesSinceConnect() == packages && values() == std::pair{speed, state};
        });
    };

    // Two packages in one write: both are decoded, the newer one wins.
    fake.sendRaw(concat({speedAndStatePackage(0.25, 1), speedAndStatePackage(0.5, 2)}));
    // Two packages in one read are decoded in order: the count reaches 2, and the values are those
    // of the second package.
    ASSERT_TRUE(receivedValues(0.5, 2, 2));

    // A package split over two writes waits for its rest.
    const Bytes third = speedAndStatePackage(0.75, 3);
    // Only the first 7 bytes are sent, which is less than the whole package.
    fake.sendRaw(slice(third, 0, 7));
    const auto start = std::chrono::steady_clock::now();
    // For 50 ms every poll succeeds and the values stay at those of the previous package. A
    // partial package is held back, neither decoded nor treated as an error.
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50)) {
        ASSERT_EQ(client.receiveDataPackage(), 0);
        ASSERT_EQ(values(), (std::pair{0.5, 2u}));
    }
    fake.sendRaw(slice(third, 7, third.size()));
    ASSERT_TRUE(receivedValues(0.75, 3, 3));

    // The end of one package and the start of the next in one write; text
    // messages between data packages are skipped.
    const Bytes fourth = speedAndStatePackage(1.0, 4);
    const Bytes fifth = speedAndStatePackage(0.125, 5);
    // The first write carries a text message and the start of the fourth package. The second write
    // finishes the fourth package and starts the fifth, so the decoder must carry the leftover
    // bytes across reads.
    fake.sendRaw(concat({rtdeTextMessage("hello"), slice(fourth, 0, 10)}));
    fake.sendRaw(concat({slice(fourth, 10, fourth.size()), slice(fifth, 0, 2)}));
    ASSERT_TRUE(receivedValues(1.0, 4, 4));
    fake.sendRaw(concat({slice(fifth, 2, fifth.size()), rtdeTextMessage("bye")}));
    ASSERT_TRUE(receivedValues(0.125, 5, 5));
}

// The decoder driven without a socket: bytes handed over in one piece larger
// than the receive buffer are taken in turns, and a broken package still fails.
TEST(RtdeClientBytes, StreamLargerThanTheBufferIsDecodedWithoutASocket)
{
    // A client with no socket: useRecipe sets the recipe locally, and receiveBytes feeds bytes
    // straight to the decoder.
    RtdeClient client;
    const std::array<int, 2> recipe{TargetSpeedFraction, RuntimeState};
    ASSERT_EQ(client.useRecipe(recipe), 0);
    // kOutputVariableCount is past the last known id, so the recipe is refused.
    const std::array<int, 2> unknown{TargetSpeedFraction, kOutputVariableCount};
    EXPECT_EQ(client.useRecipe(unknown), -1);

    Bytes stream;
    // 300 data packages, each followed by a text message. The values grow with the index, so the
    // last package can be recognised.
    for (std::uint32_t i = 1; i <= 300; ++i) {
        stream = concat({stream, speedAndStatePackage(i / 1000.0, i), rtdeTextMessage("tick")});
    }
    // The stream must be larger than the receive buffer, or the test would not exercise decoding
    // in turns.
    ASSERT_GT(stream.size(), kRtdeBufferSize);
    EXPECT_EQ(client.receiveBytes(stream), 0);
    EXPECT_EQ(client.dataPackagesSinceConnect(), 300u);
    EXPECT_EQ(readDouble(client, TargetSpeedFraction), 300 / 1000.0);
    EXPECT_EQ(readUint32(client, RuntimeState), 300u);

    OutputCapture stdoutCapture(1);
    // The size field says 2 bytes, which is below the 3-byte header, so the package is refused.
    EXPECT_EQ(client.receiveBytes(Bytes{0x00, 0x02, 'U', 0x00}), -1);
    EXPECT_EQ(stdoutCapture.text(), "(EE) [RtdeClient] Invalid package size received.\n");
}

TEST(RtdeClientStreamFailures, EachBrokenStreamFailsThePollWithItsLine)
{
    const struct {
        const char* name;
        std::function<void(FakeRtdeController&)> act;
        const char* line;
    } cases[] = {
        {"size below the header", [](auto& fake) { fake.sendRaw({0x00, 0x02, 'U', 0x00}); },
         "(EE) [RtdeClient] Invalid package size received.\n"},
        {"size beyond the buffer", [](auto& fake) { fake.sendRaw({0x0B, 0xB8, 'U', 0x01}); },
         "(EE) [RtdeClient] Invalid package size received.\n"},
        {"data package shorter than the recipe",
         [](auto& fake) { fake.sendRaw(rtdePackage('U', concat({{1}, bigEndianDouble(0.5)}))); },
         "(EE) [RtdeClient] Error (copyPackageDataToOutputsMemory).\n"},
        {"data package longer than the recipe",
         [](auto& fake) {
             fake.sendRaw(rtdePackage('U', concat({{1}, bigEndianDouble(0.5), bigEndianUint32(1),
                                                   bigEndianUint32(2)})));
         },
         "(EE) [RtdeClient] Error (copyPackageDataToOutputsMemory).\n"},
        {"controller closes", [](auto& fake) { fake.closeConnection(); },
         "(EE) ERROR_2 reading from socket.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRtdeController fake;
        RtdeClient client("127.0.0.1", fake.port());
        ASSERT_EQ(client.connectRtdeServer(), 0);
        const std::array<int, 2> recipe{TargetSpeedFraction, RuntimeState};
        ASSERT_EQ(client.setupOutputs(recipe, 125.0), 0);
        bool failed = false;
        std::string out;
        {
            OutputCapture stdoutCapture(1);
            c.act(fake);
            // The failure may take more than one poll to show, so polling goes on until a poll
            // fails.
            failed = receiveUntilFailure(client);
            out = stdoutCapture.text();
        }
        EXPECT_TRUE(failed);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

TEST(RtdeClientStreamFailures, PollWithoutConnectionFails)
{
    // A client that never connected has no socket, so the poll fails at once.
    RtdeClient client;
    int result = 0;
    std::string out;
    {
        OutputCapture stdoutCapture(1);
        result = client.receiveDataPackage();
        out = stdoutCapture.text();
    }
    EXPECT_EQ(result, -1);
    // The whole line is compared, including its empty FILE field.
    EXPECT_EQ(out,
              "(EE) ERROR reading from socket. Invalid socket-filedescriptor. FILE: \n");
}

TEST_F(RtdeClientTest, ReconnectingDropsTheOldStreamAndItsPackageCount)
{
    const std::array<int, 2> recipe{TargetSpeedFraction, RuntimeState};
    connectWithRecipe(recipe);
    const Bytes first = speedAndStatePackage(0.5, 1);
    // A whole package followed by the first 6 bytes of another, so the old connection ends with
    // unfinished bytes.
    fake.sendRaw(concat({first, slice(first, 0, 6)})); // a whole package and a piece
    ASSERT_TRUE(receiveUntil(client, [&] { return client.dataPackagesSinceConnect() == 1; }));

    // Reconnecting the same client resets the package count, and the fake sees a second
    // connection.
    connectWithRecipe(recipe);
    EXPECT_EQ(client.dataPackagesSinceConnect(), 0u);
    EXPECT_EQ(fake.connections(), 2);
    // The new stream starts at a package boundary, not after the old piece.
    fake.sendRaw(speedAndStatePackage(0.25, 9));
    ASSERT_TRUE(receiveUntil(client, [&] { return client.dataPackagesSinceConnect() == 1; }));
    EXPECT_EQ(readDouble(client, TargetSpeedFraction), 0.25);
    EXPECT_EQ(readUint32(client, RuntimeState), 9u);
}

} // namespace
