// The shared socket steps against sockets on loopback.

#include "common/Socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A non-blocking stream socket, closed at the end of the scope.
struct StreamSocket {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ~StreamSocket() { close(fd); }
};

sockaddr_in loopback(in_port_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = port;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

TEST(Socket, NonBlockingModeIsSetAndCleared)
{
    StreamSocket s;
    ASSERT_GE(s.fd, 0);
    EXPECT_TRUE(travix::isNonBlocking(s.fd));
    EXPECT_EQ(travix::setNonBlocking(s.fd, false), 0);
    EXPECT_FALSE(travix::isNonBlocking(s.fd));
    EXPECT_EQ(travix::setNonBlocking(s.fd, true), 0);
    EXPECT_TRUE(travix::isNonBlocking(s.fd));

    EXPECT_EQ(travix::setNonBlocking(-1, true), EBADF);
    EXPECT_FALSE(travix::isNonBlocking(-1));
}

TEST(Socket, ConnectWithinReportsTheOutcomeAsAnErrnoValue)
{
    StreamSocket listener;
    sockaddr_in address = loopback(0);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // Bound but not listening: refused.
    StreamSocket refused;
    EXPECT_EQ(travix::connectWithin(refused.fd, address, 5000), ECONNREFUSED);

    ASSERT_EQ(listen(listener.fd, 1), 0);
    StreamSocket accepted;
    EXPECT_EQ(travix::connectWithin(accepted.fd, address, 5000), 0);

    EXPECT_EQ(travix::connectWithin(-1, address, 5000), EBADF);
}

} // namespace
