/*
 * Tests the shared helpers. intToString prints plain decimal over the whole int range.
 * doubleToString follows six-significant-digit general formatting. getHostMacAddress reads one
 * value from a given file into its output, touching the output only on success. The log calls
 * write whole lines to stderr or stdout. The address cases use a fixture that makes a fresh
 * temporary directory per case and removes the file and directory after it, and the stream checks
 * use gtest's internal capture of stderr and stdout.
 */
#include "common/Helpers.h"
#include "common/Log.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <sstream>
#include <thread>
#include <vector>
#include <unistd.h>

using namespace travix;

TEST(IntToString, DecimalWithoutDecoration)
{
    EXPECT_EQ(intToString(0), "0");
    EXPECT_EQ(intToString(-5), "-5");
    EXPECT_EQ(intToString(INT_MAX), "2147483647");
    EXPECT_EQ(intToString(INT_MIN), "-2147483648");
    EXPECT_EQ(intToString(1234567), "1234567");
}

TEST(DoubleToString, SixSignificantDigits)
{
    // The cases sit on the general-format switch points. An exponent below -4 or of 6 and above
    // turns exponential, so 0.0001 stays plain while 0.00001 becomes 1e-05, and 999999 stays plain
    // while 1e6 becomes 1e+06. Beyond six digits the value rounds: 1234.5678 gives 1234.57.
    const std::pair<double, const char*> cases[] = {
        {0.5, "0.5"},         {100.0, "100"},     {1234567.0, "1.23457e+06"},
        {0.000001, "1e-06"},  {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {1234.5678, "1234.57"}, {-0.25, "-0.25"}, {0.0, "0"},
        {999999.0, "999999"}, {1e6, "1e+06"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(doubleToString(value), text) << value;
    }
}

class HostMacAddress : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
        // ending in exactly six X's.
        char dir[] = "/tmp/travix-mac-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        path_ = dir_ + "/address";
    }
    void TearDown() override
    {
        // The file goes first because rmdir removes only an empty directory. In a case that never
        // wrote the file, remove simply fails.
        std::remove(path_.c_str());
        rmdir(dir_.c_str());
    }
    // The temporary stream is flushed and closed at the end of the statement, so the text is on
    // disk before the call under test reads it.
    void write(const std::string& text) { std::ofstream(path_) << text; }

    std::string dir_;
    std::string path_;
};

TEST_F(HostMacAddress, ReadsTheKernelsWord)
{
    write("02:42:ac:11:00:02\n");
    std::string mac = "old";
    EXPECT_EQ(getHostMacAddress(mac, path_), 0);
    // The trailing newline of the file is not part of the result.
    EXPECT_EQ(mac, "02:42:ac:11:00:02");
}

TEST_F(HostMacAddress, EmptyFileFailsSilentlyAndKeepsOutput)
{
    write("");
    std::string mac = "old";
    testing::internal::CaptureStderr();
    // An empty file returns 1 like a missing one, but logs nothing, unlike the missing path below.
    EXPECT_EQ(getHostMacAddress(mac, path_), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(mac, "old");
}

TEST_F(HostMacAddress, MissingInterfaceIsReported)
{
    std::string mac = "old";
    // A path under a directory that does not exist, so opening it fails.
    const std::string missing = dir_ + "/eth0/address";
    testing::internal::CaptureStderr();
    EXPECT_EQ(getHostMacAddress(mac, missing), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "((EE) [Helpers] Can not open File: " + missing + "\n");
    EXPECT_EQ(mac, "old");
}

TEST(Log, ErrorLineOnStandardErrorWithSourceFile)
{
    testing::internal::CaptureStderr();
    // The second argument is appended to the first, and a newline ends the line.
    logError("(EE) >drive_SetPowerOn< socket-write-error. FILE: ", "Data");
    logError("(EE) [NetworkScanner] plain");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "(EE) >drive_SetPowerOn< socket-write-error. FILE: Data\n"
              "(EE) [NetworkScanner] plain\n");
}

TEST(Log, InformationLineOnStandardOutput)
{
    testing::internal::CaptureStdout();
    logOut("(II) Socket-server succesfully started.");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(II) Socket-server succesfully started.\n");
}

TEST(Log, LinesOfConcurrentThreadsStayWhole)
{
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                // Four threads of 200 lines each give 800 lines. Any interleaving inside a line
                // would break the prefix or suffix check or change the count.
                logError("(EE) thread " + intToString(t) + " line " + intToString(i) + " FILE: ", "Data");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::istringstream lines(testing::internal::GetCapturedStderr());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(line.rfind("(EE) thread ", 0) == 0 && line.ends_with(" FILE: Data")) << line;
        ++count;
    }
    EXPECT_EQ(count, 800);
}
