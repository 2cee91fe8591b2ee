/*
 * Implements the descriptor owner, the line splitter and the socket steps declared alongside. Each
 * step reports an errno value or an invalid descriptor instead of logging. connectWithin needs a
 * non-blocking socket and takes its deadline from the monotonic clock.
 */
#include "common/Socket.h"

#include "common/Clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace travix {

int FileDescriptor::reset(int descriptor)
{
    const int old = std::exchange(descriptor_, descriptor);
    // The old number is swapped out before close(), so the owner never keeps a closed descriptor,
    // even when close() fails.
    return old >= 0 ? close(old) : 0;
}

bool LineBuffer::takeLine(std::string& line)
{
    const std::size_t newline = pending_.find('\n');
    if (newline == std::string::npos) {
        return false;
    }
    line.assign(pending_, 0, newline);
    // With pending "ab\ncd", line becomes "ab" and "cd" waits for the next call; a '\r' before the
    // feed stays in the line.
    pending_.erase(0, newline + 1);
    return true;
}

FileDescriptor listenOnLoopback(int port, int& boundPort, int backlog)
{
    boundPort = 0;
    FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    // The steps run in order and stop at the first failure; the local FileDescriptor closes the
    // socket on that early return.
    if (!socket.valid() || setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket.get(), backlog) != 0 ||
        getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return FileDescriptor();
    }
    // getsockname reports the port actually bound, so port 0 yields the one the kernel picked.
    boundPort = ntohs(address.sin_port);
    return socket;
}

int setNonBlocking(int descriptor, bool nonBlocking)
{
    const int flags = fcntl(descriptor, F_GETFL, 0);
    if (flags < 0) {
        return errno;
    }
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(descriptor, F_SETFL, wanted) < 0 ? errno : 0;
}

bool isNonBlocking(int descriptor)
{
    const int flags = fcntl(descriptor, F_GETFL, 0);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

int connectWithin(int descriptor, const sockaddr_in& address, int timeoutMs)
{
    if (connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return 0;
    }
    // EINTR is handled like EINPROGRESS: the attempt goes on, and its outcome is waited for.
    if (errno != EINPROGRESS && errno != EINTR) {
        return errno;
    }
    // The connection goes on in the background; wait for its outcome.
    const std::int64_t deadline = monotonicMicros() + std::int64_t{timeoutMs} * 1000;
    pollfd pfd{descriptor, POLLOUT, 0};
    int ready = 0;
    // After each EINTR the time left is worked out again from the fixed deadline, so interruptions
    // do not stretch the wait.
    while ((ready = poll(&pfd, 1, millisUntil(deadline))) < 0 && errno == EINTR) {
    }
    if (ready == 0) {
        return ETIMEDOUT;
    }
    if (ready < 0) {
        return errno;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // POLLOUT only says the attempt has ended; SO_ERROR tells whether it succeeded (0) or why it
    // failed.
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
        return errno;
    }
    return error;
}

int sendWithoutDelay(int descriptor)
{
    const int on = 1;
    return setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : errno;
}

} // namespace travix
