// The virtual PLC's TCP endpoint on its own.

#include "support/common/Netns.h"
#include "support/vplc/LineClient.h"
#include "virtual_plc/SocketServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

using travix::SocketServer;
using travix::test::LineClient;

namespace {

// A fixed port: each test's server goes out of scope at its end, freeing the port for the next
// test.
constexpr int kPort = 44331;

TEST(SocketServer, ServesOneClientLineByLine)
{
    SocketServer server(kPort);
    ASSERT_EQ(server.startServer(), 0);
    std::string line;
    EXPECT_EQ(server.acceptClient(true), 1); // nobody there yet

    LineClient client;
    ASSERT_TRUE(client.connect(kPort));
    ASSERT_EQ(server.acceptClient(false), 0);

    // 1 means no whole line has come yet, since the client has sent nothing.
    EXPECT_EQ(server.readLine(true, line), 1);
    ASSERT_TRUE(client.sendRaw("a;b\r\nc;"));
    server.waitForRequest(10000000);
    EXPECT_EQ(server.readLine(true, line), 0);
    // Lines split at the line feed only, so the carriage return stays in the line; "c;" has no
    // line feed yet, hence 1 next.
    EXPECT_EQ(line, "a;b\r");
    EXPECT_EQ(server.readLine(true, line), 1);

    // The longest answer goes out with its line feed; a longer one not at all.
    EXPECT_EQ(server.writeLine(std::string(1021, 'x')), 0);
    EXPECT_EQ(client.readLine(), std::string(1021, 'x'));
    // 1021 characters plus the line feed make 1022 bytes; one character more and the answer is
    // refused whole.
    EXPECT_EQ(server.writeLine(std::string(1022, 'y')), -1);
    EXPECT_EQ(server.writeLine("z;"), 0);
    EXPECT_EQ(client.readLine(), "z;");

    client.close();
    server.waitForRequest(10000000);
    EXPECT_EQ(server.readLine(true, line), -1);
    // Writing to a client that has gone fails without ending the process.
    server.writeLine("late;");
    // The first write after the peer closed may still be accepted locally; the second is the one
    // that meets the peer's reset.
    server.writeLine("late;");
    EXPECT_EQ(server.closeClient(), 0);
    // After closeClient there is no client left to write to.
    EXPECT_EQ(server.writeLine("none;"), -1);
}

TEST(SocketServer, PortInUseFailsToStart)
{
    SocketServer first(kPort);
    ASSERT_EQ(first.startServer(), 0);
    SocketServer second(kPort);
    testing::internal::CaptureStderr();
    // The first server still holds the port, so binding fails and the error goes to standard
    // error.
    EXPECT_EQ(second.startServer(), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("(EE) Error binding socket. FILE: SocketServer"),
              std::string::npos);
}

TEST(SocketServer, ListensOnLoopbackOnly)
{
    if (!travix::test::inPrivateNetns()) {
        GTEST_SKIP() << "needs the test network namespace";
    }
    SocketServer server(kPort);
    ASSERT_EQ(server.startServer(), 0);

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    inet_pton(AF_INET, "10.213.0.1", &address.sin_addr);
    // A server bound to loopback alone cannot be reached at a non-loopback address, so the connect
    // must fail.
    EXPECT_NE(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);
}

} // namespace
