// travixctl's argument typing and result printing, apart from any daemon.

#include "tools/Arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace travix::ctl;

TEST(ArgumentsTest, EachTextIsReadAsItsType)
{
    // Valid texts must print back in a normal form rather than as typed: "+2147483647" loses its
    // plus and "1e3" becomes "1000". Refusals cover an int just past 2147483647, trailing or
    // leading characters, hex, a double that overflows to infinity ("1e999"), nan, a decimal
    // comma, and the array and struct types.
    const struct {
        const char* type;
        const char* text;
        bool valid;
        const char* printed; // the value as travixctl prints it
    } kCases[] = {
        {"int", "0", true, "0"},
        {"int", "-2147483648", true, "-2147483648"},
        {"int", "+2147483647", true, "2147483647"},
        {"int", "2147483648", false, ""},
        {"int", "1.0", false, ""},
        {"int", "12abc", false, ""},
        {"int", " 1", false, ""},
        {"int", "", false, ""},
        {"int", "+-1", false, ""},
        {"int", "0x10", false, ""},
        {"double", "1.5", true, "1.5"},
        {"double", "-0.1", true, "-0.1"},
        {"double", "1e3", true, "1000"},
        {"double", "7", true, "7"},
        {"double", "1e999", false, ""},
        {"double", "nan", false, ""},
        {"double", "-inf", false, ""},
        {"double", "1,5", false, ""},
        {"double", "", false, ""},
        {"string", "", true, ""},
        {"string", "127.0.0.1 mit Leerzeichen", true, "127.0.0.1 mit Leerzeichen"},
        {"boolean", "true", true, "true"},
        {"boolean", "yes", false, ""},
        {"array", "1 2", false, ""},
        {"struct", "a", false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.type) + " \"" + c.text + "\"");
        xmlrpc_c::value value;
        std::string why;
        // parseArgument answers 0 or -1; only on 0 is `value` checked, and only on -1 must `why`
        // be filled.
        const int status = parseArgument(c.type, c.text, value, why);
        EXPECT_EQ(status, c.valid ? 0 : -1);
        if (c.valid) {
            EXPECT_EQ(formatValue(value), c.printed);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

TEST(ArgumentsTest, WrongCountOrTypeNamesTheSignature)
{
    // A Signature holds the result type first, then the argument types in order; signatureText
    // joins them as "name(args) -> result".
    const Signature jog{"int", {"int", "int", "int", "double"}};
    const std::string expected = "drive_X(int, int, int, double) -> int";
    EXPECT_EQ(signatureText("drive_X", jog), expected);
    EXPECT_EQ(signatureText("get_title", Signature{"string", {}}), "get_title() -> string");

    const struct {
        std::vector<std::string> args;
        // An error here is only the start of the message; the full signature text is expected
        // after it.
        const char* error; // empty: accepted
    } kCases[] = {
        {{"0", "1", "2", "0.5"}, ""},
        {{"0", "1", "2"}, "drive_X takes 4 arguments, 3 given; expected "},
        {{}, "drive_X takes 4 arguments, 0 given; expected "},
        {{"0", "1", "2", "0.5", "9"}, "drive_X takes 4 arguments, 5 given; expected "},
        {{"0", "1", "two", "0.5"}, "drive_X: argument 3 \"two\" is not an int; expected "},
        {{"0", "1", "2", "inf"}, "drive_X: argument 4 \"inf\" is not a finite double; expected "},
    };
    for (const auto& c : kCases) {
        xmlrpc_c::paramList params;
        std::string error;
        // Argument numbers in messages count from 1, so "two" at index 2 is reported as argument
        // 3.
        const int status = typeArguments("drive_X", jog, c.args, params, error);
        if (std::string(c.error).empty()) {
            EXPECT_EQ(status, 0);
            ASSERT_EQ(params.size(), 4u);
            EXPECT_EQ(params.getInt(2), 2);
            EXPECT_EQ(params.getDouble(3), 0.5);
        } else {
            EXPECT_EQ(status, -1);
            EXPECT_EQ(error, c.error + expected);
            // A refused call leaves `params` empty, never partly typed.
            EXPECT_EQ(params.size(), 0u);
        }
    }
    std::string error;
    xmlrpc_c::paramList params;
    // With a single expected argument the message says "argument", not "arguments".
    EXPECT_EQ(typeArguments("one", Signature{"int", {"int"}}, {"0", "1"}, params, error), -1);
    EXPECT_EQ(error, "one takes 1 argument, 2 given; expected one(int) -> int");
}

TEST(ArgumentsTest, ResultsArePrintedPlainly)
{
    // Array elements are joined by single spaces, an empty array prints as nothing, and doubles
    // print without trailing zeros.
    EXPECT_EQ(formatValue(xmlrpc_c::value_array({xmlrpc_c::value_double(0), xmlrpc_c::value_double(125.5)})),
              "0 125.5");
    EXPECT_EQ(formatValue(xmlrpc_c::value_array({xmlrpc_c::value_int(-21), xmlrpc_c::value_int(0)})), "-21 0");
    EXPECT_EQ(formatValue(xmlrpc_c::value_array(std::vector<xmlrpc_c::value>{})), "");
    EXPECT_EQ(formatValue(xmlrpc_c::value_double(0.1)), "0.1");
    EXPECT_EQ(formatValue(xmlrpc_c::value_string("VirtualPLC")), "VirtualPLC");
}
