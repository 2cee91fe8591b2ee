// The RTDE byte layouts without a socket: requests, reply checks, data
// decoding and the cutting of a stream into packages.

#include "rtde/RtdeCodec.h"
#include "support/rtde/Bytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace travix::rtde;
using travix::test::bytesOf;
using travix::test::concat;

namespace {

// 125.0 as a big-endian IEEE 754 double.
const Bytes k125Hz{0x40, 0x5F, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00};

// Each command is a big-endian 16-bit size that counts the whole package, followed by one type
// character, so a bare command is 3 bytes; the version request adds a 2-byte big-endian version
// for a size of 5.
TEST(RtdeCodec, CommandsAndVersionRequest)
{
    EXPECT_EQ(encodeCommand(kGetUrControlVersion), (Bytes{0x00, 0x03, 'v'}));
    EXPECT_EQ(encodeCommand(kControlPackageStart), (Bytes{0x00, 0x03, 'S'}));
    EXPECT_EQ(encodeCommand(kControlPackagePause), (Bytes{0x00, 0x03, 'P'}));
    EXPECT_EQ(encodeProtocolVersionRequest(2), (Bytes{0x00, 0x05, 'V', 0x00, 0x02}));
    // 0x0102 checks the byte order: the high byte 0x01 goes out before 0x02.
    EXPECT_EQ(encodeProtocolVersionRequest(0x0102), (Bytes{0x00, 0x05, 'V', 0x01, 0x02}));
}

TEST(RtdeCodec, OutputSetupRequestAndExpectedReply)
{
    struct Case {
        std::vector<int> variables;
        Bytes request;
        Bytes reply;
    };
    // Request size is 3 header bytes, 8 frequency bytes and the comma-joined names: 3 + 8 + 35 =
    // 46 (0x2E) for the second case, and 11 (0x0B) with no names. The reply adds a recipe-id byte
    // to the header, so "DOUBLE,UINT32" gives 4 + 13 = 17 (0x11).
    const std::vector<Case> cases{
        {{}, concat({{0x00, 0x0B, 'O'}, k125Hz}), {0x00, 0x04, 'O', 0x00}},
        {{TargetSpeedFraction, RuntimeState},
         concat({{0x00, 0x2E, 'O'}, k125Hz, bytesOf("target_speed_fraction,runtime_state")}),
         concat({{0x00, 0x11, 'O', 0x00}, bytesOf("DOUBLE,UINT32")})},
        {{ActualQ, ActualDigitalInputBits},
         concat({{0x00, 0x2D, 'O'}, k125Hz, bytesOf("actual_q,actual_digital_input_bits")}),
         concat({{0x00, 0x13, 'O', 0x00}, bytesOf("VECTOR6D,UINT64")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variables.size());
        const std::optional<OutputSetup> setup = encodeSetupOutputs(c.variables, 125.0, 2048);
        ASSERT_TRUE(setup);
        EXPECT_EQ(setup->request, c.request);
        EXPECT_EQ(setup->expectedReply, c.reply);
        EXPECT_EQ(setup->recipe.variables, c.variables);
    }

    // kOutputVariableCount lies one past the last known id, so it is refused just like a negative
    // id.
    const std::vector<int> unknown{RuntimeState, kOutputVariableCount};
    EXPECT_FALSE(encodeSetupOutputs(unknown, 125.0, 2048));
    const std::vector<int> negative{-1};
    EXPECT_FALSE(encodeSetupOutputs(negative, 125.0, 2048));
    // A reply that could not be received whole is refused before sending.
    const std::vector<int> two{TargetSpeedFraction, RuntimeState};
    // The expected reply for these two variables is 17 bytes (0x11), so a limit of 16 fails and 17
    // is the smallest limit that passes.
    EXPECT_FALSE(encodeSetupOutputs(two, 125.0, 16));
    EXPECT_TRUE(encodeSetupOutputs(two, 125.0, 17));
}

// Only the recipe-id byte at offset 3 may differ. A different type list, a lowercase type
// character or a shorter size field makes the match fail.
TEST(RtdeCodec, SetupReplyMatchesWhateverTheRecipeId)
{
    const Bytes expected = concat({{0x00, 0x11, 'O', 0x00}, bytesOf("DOUBLE,UINT32")});
    EXPECT_TRUE(setupReplyMatches(expected, expected));
    EXPECT_TRUE(setupReplyMatches(expected, concat({{0x00, 0x11, 'O', 0x07}, bytesOf("DOUBLE,UINT32")})));
    EXPECT_FALSE(setupReplyMatches(expected, concat({{0x00, 0x11, 'O', 0x01}, bytesOf("DOUBLE,UINT64")})));
    EXPECT_FALSE(setupReplyMatches(expected, concat({{0x00, 0x11, 'o', 0x01}, bytesOf("DOUBLE,UINT32")})));
    EXPECT_FALSE(setupReplyMatches(expected, concat({{0x00, 0x10, 'O', 0x01}, bytesOf("DOUBLE,UINT3")})));
}

TEST(RtdeCodec, UrControlVersion)
{
    // The size is 3 + 4 × 4 = 19 (0x13): four big-endian 32-bit fields follow the header, and the
    // last one, 0x3039, decodes to 12345.
    const Bytes reply{0x00, 0x13, 'v', 0, 0, 0, 5, 0, 0, 0, 11, 0, 0, 0, 3, 0, 0, 0x30, 0x39};
    const UrControlVersion version = decodeUrControlVersion(reply);
    EXPECT_EQ((std::array{version.major, version.minor, version.bugfix, version.build}),
              (std::array{5, 11, 3, 12345}));
}

TEST(RtdeCodec, DataPayloadOfEveryKnownVariable)
{
    const std::vector<int> all{ActualQ, ActualDigitalInputBits, TargetSpeedFraction, ActualDigitalOutputBits,
                               RuntimeState, RobotStatusBits, SafetyStatusBits, ScriptControlLine};
    // The payload carries each value big-endian in recipe order: 48 bytes for the six joints, then
    // 8 + 8 + 8 + 4 × 4, for 88 bytes in all.
    const Recipe recipe = encodeSetupOutputs(all, 125.0, 2048)->recipe;
    const Bytes one{0x3F, 0xF0, 0, 0, 0, 0, 0, 0};     // 1.0
    const Bytes minusTwo{0xC0, 0x00, 0, 0, 0, 0, 0, 0}; // -2.0
    const Bytes payload = concat({one, minusTwo, one, minusTwo, one, minusTwo, // actual_q
                                  {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
                                  {0x3F, 0xD8, 0, 0, 0, 0, 0, 0}, // 0.375
                                  {0x80, 0, 0, 0, 0, 0, 0, 0x01},
                                  {0, 0, 0, 2},
                                  {0, 0, 0, 0x0F},
                                  {0x80, 0, 0x04, 0x01},
                                  {0, 0, 0x10, 0x92}});

    // Blocks are indexed by variable id. Reading them back with memcpy into native types shows
    // that each block holds its value in host byte order.
    OutputBlocks blocks = emptyOutputBlocks();
    ASSERT_TRUE(decodeDataPayload(recipe, payload, blocks));

    // Checks that the block is exactly the size of the native type before copying it out, so a
    // wrong width fails here rather than reading past the block.
    auto value = [&]<class T>(int id, T out) {
        EXPECT_EQ(blocks[static_cast<std::size_t>(id)].size(), sizeof out);
        std::memcpy(&out, blocks[static_cast<std::size_t>(id)].data(), sizeof out);
        return out;
    };
    EXPECT_EQ(value(ActualQ, std::array<double, 6>{}), (std::array{1.0, -2.0, 1.0, -2.0, 1.0, -2.0}));
    EXPECT_EQ(value(ActualDigitalInputBits, std::uint64_t{}), 0x0102030405060708ULL);
    EXPECT_EQ(value(TargetSpeedFraction, double{}), 0.375);
    EXPECT_EQ(value(ActualDigitalOutputBits, std::uint64_t{}), 0x8000000000000001ULL);
    EXPECT_EQ(value(RuntimeState, std::uint32_t{}), 2u);
    EXPECT_EQ(value(RobotStatusBits, std::uint32_t{}), 0x0Fu);
    EXPECT_EQ(value(SafetyStatusBits, std::uint32_t{}), 0x80000401u);
    EXPECT_EQ(value(ScriptControlLine, std::uint32_t{}), 4242u);

    // A payload of another length changes nothing.
    const OutputBlocks before = blocks;
    // The payload must match the recipe's length exactly: one byte short and one byte extra are
    // both refused, and the unchanged blocks show that nothing is partly written.
    EXPECT_FALSE(decodeDataPayload(recipe, std::span(payload).first(payload.size() - 1), blocks));
    EXPECT_FALSE(decodeDataPayload(recipe, concat({payload, {0}}), blocks));
    EXPECT_EQ(blocks, before);
}

// Packages taken off a buffer that receives `stream` in pieces of `piece` bytes.
std::vector<Bytes> packagesOf(const Bytes& stream, std::size_t piece)
{
    // 64 bytes of capacity is enough for every package in these tests.
    PackageBuffer buffer(64);
    std::vector<Bytes> packages;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        const std::size_t count = std::min(piece, stream.size() - at);
        EXPECT_EQ(buffer.append(std::span(stream).subspan(at, count)), count);
        // A positive frontSize is the length of a complete package at the front. After each piece
        // is appended, the loop drains every complete package before appending more.
        for (int size = buffer.frontSize(); size > 0; size = buffer.frontSize()) {
            const auto front = buffer.front(static_cast<std::size_t>(size));
            packages.emplace_back(front.begin(), front.end());
            buffer.dropFront(static_cast<std::size_t>(size));
        }
    }
    // Once the whole stream has been fed in, no partial package may be left waiting.
    EXPECT_EQ(buffer.frontSize(), 0);
    return packages;
}

// The packages are 3, 8, 16 and 4 bytes, 31 in all. Piece sizes of 1, 2, 5 and 7 cut them at
// different points inside the header and the body, while the whole-stream piece delivers
// everything at once.
TEST(RtdePackageBuffer, CutsAStreamIntoPackagesHoweverItArrives)
{
    const std::vector<Bytes> sent{
        {0x00, 0x03, 'S'},
        concat({{0x00, 0x08, 'M'}, bytesOf("hello")}),
        {0x00, 0x10, 'U', 0x01, 0x3F, 0xD0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03},
        {0x00, 0x04, 'S', 0x01},
    };
    Bytes stream;
    for (const Bytes& package : sent) {
        stream.insert(stream.end(), package.begin(), package.end());
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(packagesOf(stream, piece), sent);
    }
}

// Fewer than 2 bytes, or an incomplete package, gives 0. A size below 3 cannot even cover its own
// header, and one above the 64-byte capacity could never fit; both give -1.
TEST(RtdePackageBuffer, SizeFieldOutsideTheHeaderAndTheBufferIsImpossible)
{
    struct Case {
        Bytes bytes;
        int frontSize;
    };
    const std::vector<Case> cases{
        {{}, 0},
        {{0x00}, 0},
        {{0x00, 0x05, 'V'}, 0}, // incomplete
        {{0x00, 0x03, 'S'}, 3},
        {{0x00, 0x02, 'S'}, -1},
        {{0x00, 0x00}, -1},
        {{0x00, 0x40}, 0}, // exactly the buffer's size: waits for the rest
        {{0x00, 0x41}, -1},
        {{0xFF, 0xFF}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        PackageBuffer buffer(64);
        buffer.append(c.bytes);
        EXPECT_EQ(buffer.frontSize(), c.frontSize);
    }

    // append accepts only as many bytes as there is free space and returns that count, here 4 of
    // the 6. clear restores the full capacity.
    PackageBuffer full(4);
    EXPECT_EQ(full.append(Bytes{1, 2, 3, 4, 5, 6}), 4u);
    EXPECT_TRUE(full.freeSpace().empty());
    full.clear();
    EXPECT_EQ(full.freeSpace().size(), 4u);
}

} // namespace
