/*
 * Checks the PLC line protocol helpers with no socket involved: splitting a received line into
 * fields, looking up message table entries by code, code text or name, formatting typed values
 * into request lines, deciding whether a split response answers a request, and the number
 * encodings on both sides. Most tests loop over messages() and derive their expectations from each
 * entry's code, hasDrive, args and serverMinFields. A new table entry is therefore covered by the
 * uniqueness and round-trip checks without changing the tests. formatRequest signals a refused
 * value list with an empty optional, and the tests rely on that.
 */
#include "protocol/Protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using namespace travix::protocol;
using Fields = std::vector<std::string>;

TEST(ProtocolSplit, DropsEmptyPiecesAndKeepsCarriageReturn)
{
    // Empty pieces are dropped wherever they occur, so ";;;" and "" both give no fields. Nothing
    // is trimmed: spaces stay, and a carriage return stays too, either as a field of its own after
    // the last semicolon or glued to the last value as in "1\r".
    const std::pair<const char*, Fields> cases[] = {
        {"16300;;3;", {"16300", "3"}},
        {"16300;;2;;", {"16300", "2"}},
        {"25115;VirtualPLC", {"25115", "VirtualPLC"}},
        {"26300;2;0;125.5;", {"26300", "2", "0", "125.5"}},
        {";;;", {}},
        {"", {}},
        {"25000;1;\r", {"25000", "1", "\r"}},
        {"25000;1\r", {"25000", "1\r"}},
        {" 15000 ;", {" 15000 "}},
    };
    for (const auto& [line, fields] : cases) {
        // Every case runs under the same test name, so the line is streamed into the failure
        // message to name the case that failed.
        EXPECT_EQ(splitFields(line), fields) << line;
    }
}

TEST(ProtocolTable, CodesAreUniqueAndResolvable)
{
    // A false second result from insert means two table entries share a code.
    std::set<int> codes;
    for (const Message& m : messages()) {
        EXPECT_TRUE(codes.insert(m.code).second) << m.code;
        // All three lookups must return the address of the table entry itself, not of a copy. The
        // text lookup is fed the code exactly as formatRequestInt writes it.
        EXPECT_EQ(findMessage(m.code), &m);
        EXPECT_EQ(findMessage(formatRequestInt(m.code)), &m);
        EXPECT_EQ(findMessageByName(m.name), &m);
        // A server needs at least the code and the drive number.
        if (m.serverMinFields > 0) {
            // Only entries with a nonzero minimum are checked. An entry with a drive needs at
            // least the code and the drive, so at least 2 fields; an entry without one needs at
            // least 1.
            EXPECT_GE(m.serverMinFields, 1 + (m.hasDrive ? 1 : 0)) << m.code;
        }
    }
    // Code text is not parsed as a number. A truncated code, a leading zero and a leading space
    // all miss, so received fields must match the formatted code exactly.
    EXPECT_EQ(findMessage("1600"), nullptr);
    EXPECT_EQ(findMessage("016000"), nullptr);
    EXPECT_EQ(findMessage(" 16000"), nullptr);
    // An int code that is absent from the table gives nullptr, not a default entry.
    EXPECT_EQ(findMessage(99999), nullptr);
    EXPECT_EQ(findMessageByName("drive_Fly"), nullptr);
}

TEST(ProtocolFormat, RequestLines)
{
    const Message& move = *findMessageByName("drive_MoveAbsolute");
    const std::vector<Value> moveArgs{0.1, 12.5, -0.25, 1000.0};
    // Layout: the code, the drive, then each value in order, each followed by a semicolon, the
    // last one included. Reals are written with six decimals.
    EXPECT_EQ(formatRequest(move, 2, moveArgs), "13010;2;0.100000;12.500000;-0.250000;1000.000000;");

    const Message& homing = *findMessageByName("drive_ExecuteHoming");
    // Ints and reals may alternate in one request. Each value is written as the kind it holds, so
    // -4 has no decimals and 5.5 becomes 5.500000.
    const std::vector<Value> homingArgs{17, 1.0, 2.0, 3.0, -4, 5.5, 6.25};
    EXPECT_EQ(formatRequest(homing, 0, homingArgs),
              "13000;0;17;1.000000;2.000000;3.000000;-4;5.500000;6.250000;");

    const Message& add = *findMessageByName("drivePlc_AddDriveToPlc");
    const std::vector<Value> addArgs{2, std::string("192.168.0.10")};
    // A text value is written as it stands, dots included.
    EXPECT_EQ(formatRequest(add, 5, addArgs), "11000;5;2;192.168.0.10;");

    // Entries without a drive take std::nullopt. A request with no values is then the code alone,
    // still ending in a semicolon.
    EXPECT_EQ(formatRequest(*findMessage(15000), std::nullopt, {}), "15000;");
    const std::vector<Value> sync{3, 1, 1, 99};
    EXPECT_EQ(formatRequest(*findMessage(15300), std::nullopt, sync), "15300;3;1;1;99;");
}

TEST(ProtocolFormat, LongRequestIsNeverCut)
{
    // A cut line would carry another value in its last field: it is formatted
    // whole, and the sender refuses what is too long.
    const Message& add = *findMessageByName("drivePlc_AddDriveToPlc");
    // A 400-character text value comes back whole. Limiting the length is left to the socket
    // writer, which refuses long lines.
    const std::vector<Value> args{0, std::string(400, 'a')};
    EXPECT_EQ(formatRequest(add, 1, args), "11000;1;0;" + std::string(400, 'a') + ";");
    // With six fixed decimals, 1e300 prints as a run of over 300 digits. The line therefore
    // exceeds kMaxRequestLength, and the values after it must still arrive intact at its end.
    const std::vector<Value> reals{1e300, 1.0, 2.0, 3.0};
    // value_or turns a refused request into an empty line, which then fails the length check
    // instead of throwing.
    const std::string line = formatRequest(*findMessage(code::MoveAbsolute), 1, reals).value_or("");
    EXPECT_GT(line.size(), kMaxRequestLength);
    EXPECT_TRUE(line.ends_with(";1.000000;2.000000;3.000000;"));
}

TEST(ProtocolFormat, EveryRequestRoundTripsAndOnlyValuesOfItsKindsAreSent)
{
    // For each entry, one value per declared kind is built, and alongside it the exact field list
    // the request should split into.
    for (const Message& m : messages()) {
        // Values of the declared kinds come back field by field as sent.
        std::vector<Value> values;
        Fields expected{formatRequestInt(m.code)};
        if (m.hasDrive) {
            expected.push_back("4");
        }
        // Each character of args names one value kind: 'i' is an int, 'r' is a real, and this test
        // treats any other character as text.
        for (const char kind : std::string_view(m.args)) {
            if (kind == 'i') {
                values.emplace_back(-7);
                expected.push_back("-7");
            } else if (kind == 'r') {
                values.emplace_back(2.5);
                expected.push_back("2.500000");
            } else {
                values.emplace_back(std::string("x"));
                expected.push_back("x");
            }
        }
        const std::optional<int> drive = m.hasDrive ? std::optional<int>(4) : std::nullopt;
        const auto line = formatRequest(m, drive, values);
        ASSERT_TRUE(line.has_value()) << m.code;
        EXPECT_EQ(splitFields(*line), expected) << m.code;
        const auto fields = splitFields(*line);
        // The first field must resolve back to this same entry, which ties the formatted code text
        // to the text lookup.
        EXPECT_EQ(findMessage(fields[0]), &m);
        // A server that needs more fields than a well-formed request carries
        // would never answer it.
        EXPECT_LE(static_cast<std::size_t>(m.serverMinFields), fields.size()) << m.code;

        // One value too many, one missing, the drive number against the table.
        std::vector<Value> more = values;
        more.emplace_back(1);
        // A surplus value is refused rather than appended to the line.
        EXPECT_FALSE(formatRequest(m, drive, more).has_value()) << m.code;
        if (!values.empty()) {
            // first() drops the last value through a span without copying the vector. One value
            // short is refused as well.
            EXPECT_FALSE(formatRequest(m, drive, std::span(values).first(values.size() - 1)).has_value())
                << m.code;
        }
        // The drive argument is flipped against the table: a drive passed to an entry without one,
        // or none passed to an entry with one, is refused.
        EXPECT_FALSE(formatRequest(m, m.hasDrive ? std::nullopt : std::optional<int>(4), values).has_value())
            << m.code;
    }
    // A value of another kind than declared.
    const Message& jog = *findMessage(code::MoveJog);
    // Each of the three cases changes the kind of one value in the six-value jog request. Six
    // reals are refused, because the other two cases put the int 1 in the first place.
    const std::vector<Value> realDirection{1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    EXPECT_FALSE(formatRequest(jog, 0, realDirection).has_value());
    // Text is refused where a real is declared, even when it reads as a number.
    const std::vector<Value> textPosition{1, std::string("1"), 1.0, 1.0, 1.0, 1.0};
    EXPECT_FALSE(formatRequest(jog, 0, textPosition).has_value());
    // An int is refused where a real is declared; it is not converted.
    const std::vector<Value> intVelocity{1, 1, 1.0, 1.0, 1.0, 1.0};
    EXPECT_FALSE(formatRequest(jog, 0, intVelocity).has_value());
}

TEST(ProtocolMatch, ResponseAcceptance)
{
    // The split response fields, the request code and drive they are checked against, and whether
    // they should be accepted.
    struct Case {
        int code;
        int drive;
        Fields fields;
        bool accepted;
    };
    // In every accepted case the response code is the request code plus 10000 (12000 answers as
    // 22000), compared as exact text, so a trailing space fails. The drive is compared as text, so
    // "02" does not match 2. Each entry needs its own field count: 16300 needs 4 fields and 16150
    // needs 8, while 15300 is satisfied by the code alone.
    const Case cases[] = {
        {12000, 2, {"22000", "2", "-31"}, true},
        {12000, 3, {"22000", "2", "0"}, false},   // foreign drive echo
        {12000, 2, {"22000", "02", "0"}, false},  // echo compared as text
        {12000, 2, {"22000", "2"}, false},        // status missing
        {12001, 2, {"22001", "2"}, true},         // status not needed
        {12000, 2, {"12000", "2", "0"}, false},   // request code echoed back
        {12000, 2, {"22000 ", "2", "0"}, false},
        {15115, 0, {"25115", "VirtualPLC"}, true},
        {15115, 0, {"25115"}, false},
        {15300, 0, {"25300"}, true},
        {15300, 0, {}, false},
        {16300, 2, {"26300", "2", "0", "125.5"}, true},
        {16300, 2, {"26300", "2", "0"}, false},
        {16150, 1, {"26150", "1", "0", "1", "0", "1", "0", "1"}, true},
        {16150, 1, {"26150", "1", "0", "1", "0", "1", "0"}, false},
        {15500, 1, {"25500", "1", "0", "2"}, true},
        {15500, 2, {"25500", "1", "0", "2"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(matchesResponse(*findMessage(c.code), c.fields, c.drive), c.accepted)
            << c.code << " drive " << c.drive << " fields " << c.fields.size();
    }
}

TEST(ProtocolNumbers, Encodings)
{
    // Requests write reals with six fixed decimals. Answers use a short form with six significant
    // digits: 1234.5678 rounds to 1234.57, 1e6 switches to exponent form, and 0.0 becomes "0".
    EXPECT_EQ(formatRequestReal(0.1), "0.100000");
    EXPECT_EQ(formatRequestReal(-0.25), "-0.250000");
    EXPECT_EQ(formatRequestInt(-31), "-31");
    EXPECT_EQ(formatAnswerReal(1234.5678), "1234.57");
    EXPECT_EQ(formatAnswerReal(1e6), "1e+06");
    EXPECT_EQ(formatAnswerReal(125.5), "125.5");
    EXPECT_EQ(formatAnswerReal(0.0), "0");
    EXPECT_EQ(formatAnswerInt(-25), "-25");

    // parseInt skips leading spaces and stops at the first non-digit. It gives 0 when nothing
    // parses, and it clamps out-of-range input to the int limits instead of wrapping.
    EXPECT_EQ(parseInt("  42abc"), 42);
    EXPECT_EQ(parseInt("abc"), 0);
    EXPECT_EQ(parseInt("-31"), -31);
    EXPECT_EQ(parseInt("03"), 3);
    EXPECT_EQ(parseInt("99999999999"), 2147483647);
    EXPECT_EQ(parseInt("-99999999999"), -2147483647 - 1);
    EXPECT_DOUBLE_EQ(parseReal("1e+06"), 1e6);
    // Parsing stops at the semicolon, and text that is not a number reads as 0.0.
    EXPECT_DOUBLE_EQ(parseReal("125.5;"), 125.5);
    EXPECT_DOUBLE_EQ(parseReal("x"), 0.0);
    // Six decimals of 0.1 parse back to 0.1 within EXPECT_DOUBLE_EQ's tolerance, so a real sent in
    // a request survives the trip.
    EXPECT_DOUBLE_EQ(parseReal(formatRequestReal(0.1)), 0.1);
}

TEST(ProtocolAnswer, BuiltFieldByField)
{
    // The constructor takes the request code and writes the response code, so 16300 becomes 26300.
    // Each chained call appends one field and its semicolon, and real() uses the answer encoding
    // shown above.
    EXPECT_EQ(AnswerLine(16300).text("3").integer(0).real(1234.5678).str(), "26300;3;0;1234.57;");
    EXPECT_EQ(AnswerLine(16600).text("5").text("ERROR").integer(-31).str(), "26600;5;ERROR;-31;");
    EXPECT_EQ(AnswerLine(15000).integer(1).str(), "25000;1;");
}
