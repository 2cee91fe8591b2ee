#pragma once

// Socket steps that the PLC link, the virtual PLC's server and the RTDE client
// share. Errors come back as errno values; what to log stays with the caller.

#include <netinet/in.h>

#include <cstddef>
#include <string>
#include <utility>

namespace travix {

// Owns one file descriptor (-1: none) and closes it when it is replaced or
// the owner goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }
    int release() { return std::exchange(descriptor_, -1); }
    // Closes the descriptor held, if any, and holds `descriptor` instead.
    // 0, or -1 when close() failed (errno tells why).
    int reset(int descriptor = -1);

private:
    int descriptor_ = -1;
};

// Bytes received from a stream and taken off it line by line. How much may
// wait without a line feed is the reader's rule.
class LineBuffer {
public:
    void append(const char* bytes, std::size_t count) { pending_.append(bytes, count); }
    // Moves the first complete line (without its line feed) to `line`; false
    // while no line feed has arrived.
    bool takeLine(std::string& line);
    // Bytes of the line not yet complete.
    std::size_t size() const { return pending_.size(); }
    void clear() { pending_.clear(); }

private:
    std::string pending_;
};

// A stream socket (close-on-exec, SO_REUSEADDR) listening on 127.0.0.1:`port`,
// or on a free port when `port` is 0; `boundPort` gets the port it listens on.
// Invalid (and `boundPort` 0) when that failed.
FileDescriptor listenOnLoopback(int port, int& boundPort, int backlog = 8);

// Sets or clears O_NONBLOCK on the descriptor. 0, or the errno value of the
// failed fcntl().
int setNonBlocking(int descriptor, bool nonBlocking);
// Whether O_NONBLOCK is set; false when the flags cannot be read.
bool isNonBlocking(int descriptor);
// Sends each write of the stream socket at once (TCP_NODELAY): a line must not
// wait for the peer to acknowledge the one before, as a robot state written
// while a request's line is still unacknowledged would (up to the peer's
// delayed acknowledgement, some 40 ms). 0, or the errno value.
int sendWithoutDelay(int descriptor);

// Connects the non-blocking stream socket to `address`, waiting at most
// `timeoutMs` for the outcome (an unreachable peer must not hold the caller
// for minutes). 0 connected; else why not, as an errno value (ETIMEDOUT when
// the time ran out; the handshake may then still go on in the background).
int connectWithin(int descriptor, const sockaddr_in& address, int timeoutMs);

} // namespace travix
