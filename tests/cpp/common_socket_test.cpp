// The shared socket steps against sockets on loopback.

#include "common/Socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace {

using travix::FileDescriptor;

// A non-blocking stream socket, closed at the end of the scope.
struct StreamSocket {
    // The socket is created non-blocking and close-on-exec. A failed socket call leaves -1, which
    // the tests reject with ASSERT_GE.
    FileDescriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    // Declared after socket so it is initialized from it, members being initialized in declaration
    // order.
    const int fd = socket.get();
};

bool isOpen(int descriptor)
{
    // F_GETFD fails on a closed descriptor, which tells whether a FileDescriptor closed it.
    return fcntl(descriptor, F_GETFD) >= 0;
}

sockaddr_in loopback(in_port_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is stored as given, so callers pass it already in network byte order.
    address.sin_port = port;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

TEST(Socket, FileDescriptorClosesWhatItOwnsOnce)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    {
        FileDescriptor read(ends[0]);
        FileDescriptor write(ends[1]);
        // Moving leaves the source invalid, so read will not close the descriptor again at scope
        // end.
        FileDescriptor moved(std::move(read));
        EXPECT_FALSE(read.valid());
        EXPECT_EQ(moved.get(), ends[0]);
        write = std::move(moved); // closes the write end, takes the read end
        EXPECT_FALSE(isOpen(ends[1]));
        EXPECT_TRUE(isOpen(ends[0]));
        // reset closes the held descriptor and returns 0.
        EXPECT_EQ(write.reset(), 0);
        EXPECT_FALSE(isOpen(ends[0]));
        EXPECT_EQ(write.reset(), 0); // nothing held: nothing closed
    }
    int kept[2];
    ASSERT_EQ(pipe(kept), 0);
    {
        FileDescriptor owner(kept[0]);
        // release hands the descriptor back without closing it, so the test closes both pipe ends
        // itself.
        EXPECT_EQ(owner.release(), kept[0]);
    }
    EXPECT_TRUE(isOpen(kept[0])); // released: not closed by the owner
    close(kept[0]);
    close(kept[1]);
}

TEST(Socket, LinesTakenOneByOneKeepingTheRest)
{
    travix::LineBuffer buffer;
    // Only "\n" ends a line, so the "\r" before it stays in the line taken.
    const std::string first = "25000;1;\r\n26300;2;0;";
    buffer.append(first.data(), first.size());
    std::string line;
    ASSERT_TRUE(buffer.takeLine(line));
    EXPECT_EQ(line, "25000;1;\r");
    // The rest has no newline yet, so no line is taken and its 10 bytes are kept.
    EXPECT_FALSE(buffer.takeLine(line));
    EXPECT_EQ(buffer.size(), 10u); // "26300;2;0;"
    buffer.append("1.5;\n\n", 6);
    ASSERT_TRUE(buffer.takeLine(line));
    EXPECT_EQ(line, "26300;2;0;1.5;");
    ASSERT_TRUE(buffer.takeLine(line));
    // The second "\n" gives an empty line rather than being skipped.
    EXPECT_EQ(line, "");
    EXPECT_EQ(buffer.size(), 0u);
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

    // Failure is reported as the errno value, not as -1.
    EXPECT_EQ(travix::setNonBlocking(-1, true), EBADF);
    EXPECT_FALSE(travix::isNonBlocking(-1));
}

TEST(Socket, ConnectWithinReportsTheOutcomeAsAnErrnoValue)
{
    StreamSocket listener;
    // Port 0 lets bind pick a free port, and getsockname writes it back into address in network
    // byte order.
    sockaddr_in address = loopback(0);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // Bound but not listening: refused.
    StreamSocket refused;
    // A loopback port that is bound but not listening refuses at once, and the refusal comes back
    // as ECONNREFUSED.
    EXPECT_EQ(travix::connectWithin(refused.fd, address, 5000), ECONNREFUSED);

    ASSERT_EQ(listen(listener.fd, 1), 0);
    StreamSocket accepted;
    EXPECT_EQ(travix::connectWithin(accepted.fd, address, 5000), 0);

    EXPECT_EQ(travix::connectWithin(-1, address, 5000), EBADF);
}

TEST(Socket, ListensOnLoopbackOnAFreeOrAGivenPort)
{
    int port = -1;
    // Port 0 asks for any free port. The chosen one comes back in host order, hence the htons
    // below.
    const FileDescriptor listener = travix::listenOnLoopback(0, port);
    ASSERT_TRUE(listener.valid());
    ASSERT_GT(port, 0);
    StreamSocket client;
    EXPECT_EQ(travix::connectWithin(client.fd, loopback(htons(static_cast<std::uint16_t>(port))), 5000), 0);

    // The port is taken: no second listener, and no port.
    int again = -1;
    EXPECT_FALSE(travix::listenOnLoopback(port, again).valid());
    // A failed listen also sets the out port to 0.
    EXPECT_EQ(again, 0);
}

} // namespace
