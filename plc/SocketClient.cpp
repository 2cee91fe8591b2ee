/*
 * Implements the PLC link's client socket on top of a FileDescriptor. createSocket opens a fresh
 * socket and fills the server address from the port, domain and IPv4 address set beforehand.
 * connectSocketServer adds a connect bounded in time and then puts the stream back in blocking
 * mode. Writes append a line feed on streams or send one datagram, and readLine returns whole
 * lines out of pendingInput_, reading more bytes in kReadChunk pieces until a line is complete.
 * Every close goes through closeSocket, which empties pendingInput_ so bytes of an old connection
 * never join lines of a new one.
 */
#include "plc/SocketClient.h"

#include "common/Log.h"
#include "common/Socket.h"
#include "protocol/Protocol.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace travix {

namespace {

constexpr const char* kFile = "SocketClient";

// Logs `message` without disturbing errno, which callers report afterwards.
void logKeepingErrno(const char* message)
{
    const int saved = errno;
    logError(message, kFile);
    errno = saved;
}

} // namespace

SocketClient::SocketClient()
{
    // Loopback is the target until setIpAddress is called.
    ipAddress_.s_addr = htonl(INADDR_LOOPBACK);
}

SocketClient::~SocketClient()
{
    closeSocket();
}

void SocketClient::setIpAddress(const std::string& ipAddress)
{
    ipAddress_.s_addr = inet_addr(ipAddress.c_str());
}

int SocketClient::closeSocket()
{
    // The buffer is emptied together with the socket, since its bytes belong only to the
    // connection being closed.
    pendingInput_.clear();
    return socket_.reset();
}

void SocketClient::setBlocking()
{
    // A socket whose mode cannot be changed is closed; callers find out through isOpen().
    if (travix::setNonBlocking(socket_.get(), false) != 0) {
        closeSocket();
    }
}

void SocketClient::setNonBlocking()
{
    if (travix::setNonBlocking(socket_.get(), true) != 0) {
        closeSocket();
    }
}

int SocketClient::createSocket(bool broadcast)
{
    if (isOpen()) {
        closeSocket();
    }
    pendingInput_.clear();
    // A socket fresh from socket() is blocking, so the recorded mode starts at 0 to match.
    nonBlocking_ = 0;
    socket_.reset(socket(domain_, type_ | SOCK_CLOEXEC, 0));
    if (!socket_.valid()) {
        logKeepingErrno("(EE) Can not create socket. FILE: ");
        return -1;
    }
    std::memset(&serverAddress_, 0, sizeof serverAddress_);
    if (broadcast) {
        const int enable = 1;
        // A failed SO_BROADCAST is only logged; createSocket still reports success.
        if (setsockopt(socket_.get(), SOL_SOCKET, SO_BROADCAST, &enable, sizeof enable) < 0) {
            logKeepingErrno("(EE) setsockopt failed. FILE: ");
        }
    }
    serverAddress_.sin_family = static_cast<sa_family_t>(domain_);
    serverAddress_.sin_port = htons(static_cast<std::uint16_t>(port_));
    serverAddress_.sin_addr = ipAddress_;
    return 0;
}

int SocketClient::connectSocketServer(int timeoutMs)
{
    if (createSocket(false) != 0) {
        return -1;
    }
    // Connecting in non-blocking mode lets connectWithin bound the wait to timeoutMs instead of
    // the system's connect time-out.
    setNonBlocking();
    if (!isOpen()) {
        logKeepingErrno("(EE) Error connecting to socket-server. FILE: ");
        return -1;
    }
    const int error = connectWithin(socket_.get(), serverAddress_, timeoutMs);
    if (error != 0) {
        // The owner reports errno after this line.
        errno = error;
        logKeepingErrno("(EE) Error connecting to socket-server. FILE: ");
        if (error == ETIMEDOUT) {
            // The handshake would go on in the background and could still
            // complete later, leaving a connection the caller was told failed.
            closeSocket();
        }
        return -1;
    }
    // Emptied again so no bytes from before the handshake can start the first answer line.
    pendingInput_.clear();
    sendWithoutDelay(socket_.get());
    setBlocking();
    if (!isOpen()) {
        return -1;
    }
    // Records the mode the socket really has, so readLine switches modes only when the requested
    // one differs.
    nonBlocking_ = isNonBlocking(socket_.get()) ? 1 : 0;
    return 0;
}

int SocketClient::writeSocket(const char* text, int length)
{
    if (!socket_.valid()) {
        logKeepingErrno("(EE) Cant write to socket. Invalid socket-filedescriptor. FILE: ");
        return -1;
    }
    // A negative length is refused here as well as one above the protocol's request limit.
    if (length < 0 || length > static_cast<int>(protocol::kMaxRequestLength)) {
        logKeepingErrno(
            "(EE) Cant send string over socket. String is too large for the output-buffer. FILE: ");
        return -1;
    }
    if (type_ == SOCK_STREAM) {
        char buffer[1000];
        // The request and its line feed go out in one send, so the PLC sees a terminated line in a
        // single write.
        std::memcpy(buffer, text, static_cast<std::size_t>(length));
        buffer[length] = '\n';
        // MSG_NOSIGNAL: a connection the PLC has closed gives EPIPE, not SIGPIPE.
        const ssize_t written = send(socket_.get(), buffer, static_cast<std::size_t>(length) + 1,
                                     MSG_NOSIGNAL);
        return written < 0 ? -1 : 0;
    }
    const ssize_t sent = sendto(socket_.get(), text, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&serverAddress_),
                                sizeof serverAddress_);
    return sent < 0 ? -1 : 0;
}

int SocketClient::writeString(const std::string& text)
{
    // The size is checked before the cast to int, so an oversized string cannot wrap into a small
    // or negative length.
    if (text.size() <= protocol::kMaxRequestLength) {
        return writeSocket(text.data(), static_cast<int>(text.size()));
    }
    logKeepingErrno(
        "(EE) Cant send string over socket. String is too large for the output-buffer. FILE: ");
    return -1;
}

int SocketClient::readLine(bool nonBlocking, std::string& line)
{
    if (!socket_.valid()) {
        lastReadError_ = "no connection";
        logError("(EE) ERROR reading from socket. Invalid socket-filedescriptor. FILE: ", kFile);
        return -1;
    }
    // Example: a non-blocking read while nonBlocking_ is 0 calls setNonBlocking and then records
    // 1; a repeated non-blocking read changes nothing.
    if ((nonBlocking ? 1 : 0) != nonBlocking_) {
        if (nonBlocking) {
            setNonBlocking();
        } else {
            setBlocking();
        }
        if (!isOpen()) {
            lastReadError_ = "no connection";
            return -1;
        }
        nonBlocking_ = nonBlocking ? 1 : 0;
    }

    char buffer[kReadChunk];
    if (type_ != SOCK_STREAM) {
        // One byte is kept free for the terminating zero; each datagram counts as one line.
        const ssize_t received = recv(socket_.get(), buffer, kReadChunk - 1, 0);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return 1;
            }
            lastReadError_ = std::strerror(errno);
            logError("(EE) ERROR_3 reading from socket. FILE: ", kFile);
            closeSocket();
            return -1;
        }
        logOut("result: " + std::to_string(received));
        buffer[received] = '\0';
        line.assign(buffer);
        return 0;
    }

    for (;;) {
        // A line left over from an earlier read is returned before the socket is touched, so one
        // read holding two lines serves two calls.
        if (pendingInput_.takeLine(line)) {
            return 0;
        }
        const ssize_t received = read(socket_.get(), buffer, kReadChunk);
        if (nonBlocking_ != 0) {
            // In non-blocking mode 0 bytes means the PLC closed the connection, while EAGAIN only
            // means no more bytes yet (result 1).
            if (received == 0) {
                lastReadError_ = "connection closed by the PLC";
                logError("(EE) ERROR_2 reading from socket. FILE: ", kFile);
                closeSocket();
                return -1;
            }
            if (received < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return 1;
                }
                if (errno == EINTR) {
                    continue;
                }
                lastReadError_ = std::strerror(errno);
                logError("(EE) ERROR_3 reading from socket. FILE: ", kFile);
                closeSocket();
                return -1;
            }
        } else if (received <= 0) {
            if (received < 0 && errno == EINTR) {
                continue;
            }
            lastReadError_ = received == 0 ? "connection closed by the PLC" : std::strerror(errno);
            logError("(EE) ERROR_1 reading from socket. FILE: ", kFile);
            closeSocket();
            return -1;
        }
        // Example: with 1000 bytes pending and no line feed, a read of 24 bytes gives 24 >= 1024 -
        // 1000, so the read fails as an overflow without closing the socket.
        if (static_cast<std::size_t>(received) >= kReadChunk - pendingInput_.size()) {
            lastReadError_ = "line longer than the socket-read-buffer";
            logError("(EE) ERROR overflow socket-read-buffer. FILE: ", kFile);
            return -1;
        }
        pendingInput_.append(buffer, static_cast<std::size_t>(received));
    }
}

int SocketClient::waitReadable(int timeoutMs) const
{
    if (!socket_.valid()) {
        return -1;
    }
    pollfd pfd{socket_.get(), POLLIN, 0};
    const int result = poll(&pfd, 1, timeoutMs);
    if (result < 0) {
        // An interrupted poll counts as a time-out (0), so the caller's wait loop simply checks
        // its deadline and polls again.
        return errno == EINTR ? 0 : -1;
    }
    return result > 0 ? 1 : 0;
}

} // namespace travix
