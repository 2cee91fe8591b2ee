// The PLC link's socket client against a fake PLC on loopback.

#include "plc/SocketClient.h"
#include "support/daemon/FakePlc.h"

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using travix::SocketClient;
using travix::test::FakePlc;

namespace {

class SocketClientTest : public testing::Test {
protected:
    void SetUp() override
    {
        plc.setResponder([](const std::string&) { return std::nullopt; });
    }
    void connect(SocketClient& client, FakePlc& fake, int connectionsBefore = 0)
    {
        client.setIpAddress("127.0.0.1");
        client.setPort(fake.port());
        ASSERT_EQ(client.connectSocketServer(10000), 0);
        ASSERT_TRUE(fake.waitForConnections(connectionsBefore + 1));
    }
    // Reads until a line comes or the client gives up; 1 stays 1 when nothing came.
    int readWhenReadable(SocketClient& client, std::string& line)
    {
        client.waitReadable(10000);
        return client.readLine(true, line);
    }
    FakePlc plc;
};

TEST_F(SocketClientTest, LongestLineIsSentAndLongerRefused)
{
    SocketClient client;
    connect(client, plc);
    const std::string longest(253, 'x');
    EXPECT_EQ(client.writeString(longest), 0);
    ASSERT_TRUE(plc.waitForRequests(1));
    EXPECT_EQ(plc.requests()[0], longest);

    testing::internal::CaptureStderr();
    EXPECT_EQ(client.writeString(longest + "y"), -1);
    EXPECT_EQ(client.writeSocket(longest.c_str(), 254), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(EE) Cant send string over socket. String is too large for the output-buffer. "
                       "FILE: SocketClient\n"),
              std::string::npos);
    EXPECT_EQ(client.writeString("next"), 0);
    ASSERT_TRUE(plc.waitForRequests(2));
    EXPECT_EQ(plc.requests()[1], "next"); // nothing of the refused lines went out
}

TEST_F(SocketClientTest, LinesAreCutFromTheStreamWhateverTheChunks)
{
    SocketClient client;
    connect(client, plc);
    std::string line;
    EXPECT_EQ(client.readLine(true, line), 1);

    // Two lines in one piece: the second comes without another read.
    plc.sendRaw("26350;3;1;\n26350;;3;;1\n");
    ASSERT_EQ(readWhenReadable(client, line), 0);
    EXPECT_EQ(line, "26350;3;1;");
    ASSERT_EQ(client.readLine(true, line), 0);
    EXPECT_EQ(line, "26350;;3;;1");

    // One line in three pieces.
    plc.sendRaw("2630");
    EXPECT_EQ(readWhenReadable(client, line), 1);
    plc.sendRaw("0;2;0;1");
    EXPECT_EQ(readWhenReadable(client, line), 1);
    plc.sendRaw("25.5;\r\n");
    ASSERT_EQ(readWhenReadable(client, line), 0);
    EXPECT_EQ(line, "26300;2;0;125.5;\r"); // a carriage return stays in the line
}

TEST_F(SocketClientTest, PeerHangingUpClosesTheClient)
{
    SocketClient client;
    connect(client, plc);
    plc.dropConnection();
    testing::internal::CaptureStderr();
    std::string line;
    int result = 1;
    for (int i = 0; i < 100 && result == 1; ++i) {
        result = readWhenReadable(client, line);
    }
    EXPECT_EQ(result, -1);
    EXPECT_FALSE(client.isOpen());
    EXPECT_EQ(client.writeString("15000;"), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("(EE) ERROR_2 reading from socket. FILE: SocketClient\n"), std::string::npos);
    EXPECT_NE(err.find("(EE) Cant write to socket. Invalid socket-filedescriptor. FILE: SocketClient\n"),
              std::string::npos);
}

// Writing to a connection the PLC has closed is a failed write, not the end of the process.
TEST_F(SocketClientTest, WriteToClosedConnectionFailsWithoutSignal)
{
    // The default disposition would end the process on a write to a closed connection.
    struct sigaction defaultAction {};
    struct sigaction previous {};
    defaultAction.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &defaultAction, &previous);
    struct Restore {
        struct sigaction action;
        ~Restore() { sigaction(SIGPIPE, &action, nullptr); }
    } restore{previous};

    SocketClient client;
    connect(client, plc);
    plc.dropConnection();
    int result = 0;
    for (int i = 0; i < 200 && result == 0; ++i) {
        result = client.writeString("15000;");
        if (result == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(result, -1);
    // Later writes meet the broken pipe itself.
    EXPECT_EQ(client.writeString("15000;"), -1);
    EXPECT_EQ(client.writeString("15000;"), -1);
    EXPECT_TRUE(client.isOpen()); // only reads close the client
}

TEST_F(SocketClientTest, OverlongLineIsAnOverflowAndTheSocketStaysOpen)
{
    SocketClient client;
    connect(client, plc);
    std::string line;
    testing::internal::CaptureStderr();
    plc.sendRaw(std::string(1100, 'a'));
    int result = 1;
    for (int i = 0; i < 100 && result == 1; ++i) {
        result = readWhenReadable(client, line);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_NE(err.find("(EE) ERROR overflow socket-read-buffer. FILE: SocketClient\n"), std::string::npos);
    EXPECT_TRUE(client.isOpen());
}

// Each client keeps its own unfinished input, and a new connection starts empty.
TEST_F(SocketClientTest, PendingInputBelongsToOneConnection)
{
    FakePlc other;
    other.setResponder([](const std::string&) { return std::nullopt; });
    SocketClient first;
    SocketClient second;
    connect(first, plc);
    connect(second, other);
    std::string line;
    plc.sendRaw("26300;1;0;");
    EXPECT_EQ(readWhenReadable(first, line), 1);
    other.sendRaw("7;\n");
    ASSERT_EQ(readWhenReadable(second, line), 0);
    EXPECT_EQ(line, "7;");

    // Reconnect the first: the unfinished bytes of the old connection are gone.
    connect(first, plc, 1);
    plc.sendRaw("25000;1;\n");
    ASSERT_EQ(readWhenReadable(first, line), 0);
    EXPECT_EQ(line, "25000;1;");
}

} // namespace

// A PLC that never completes the handshake (its accept queue is full) must not
// hold the link for the minutes the system would keep retrying.
TEST(SocketClientConnect, GivesUpAfterItsTimeLimit)
{
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // Fill the accept queue; further handshakes are then left unanswered.
    std::vector<SocketClient> fillers(4);
    for (SocketClient& filler : fillers) {
        filler.setIpAddress("127.0.0.1");
        filler.setPort(ntohs(address.sin_port));
        filler.connectSocketServer(200);
    }

    SocketClient client;
    client.setIpAddress("127.0.0.1");
    client.setPort(ntohs(address.sin_port));
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.connectSocketServer(300), -1);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "(EE) Error connecting to socket-server. FILE: SocketClient"),
              std::string::npos);
    // Far below the system's own retry time of about two minutes.
    EXPECT_LT(elapsed, std::chrono::seconds(30));
    // Nothing is left half-connected that could complete later.
    EXPECT_FALSE(client.isOpen());
    close(listener);
}
