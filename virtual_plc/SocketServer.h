#pragma once

// TCP endpoint of the virtual PLC: listens on one port, serves one client at a
// time, reads its request lines and writes answer lines. No locking of its
// own: the service loop and the thread that runs requests share it under a
// lock of theirs.

#include "common/Socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace travix {

class SocketServer {
public:
    // The only client is travix-daemon on the same computer.
    static constexpr const char* kLoopbackAddress = "127.0.0.1";
    // Incoming bytes are read in chunks of this size; at most one byte less is kept.
    static constexpr std::size_t kReadChunk = 1024;
    static constexpr int kListenBacklog = 5;

    explicit SocketServer(int port, std::string bindAddress = kLoopbackAddress);
    SocketServer(int port, int domain, int type, std::string bindAddress = kLoopbackAddress);
    ~SocketServer();
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;

    // 0 listening, -1 failed (logged).
    int startServer();
    // 0 a client is connected, 1 no client waiting (non-blocking only),
    // -1 accept failed (blocking only). A previous client is closed first.
    int acceptClient(bool nonBlocking);
    // 0 a line was returned (without its line feed), 1 no complete line yet,
    // -1 failure (logged, reason in lastReadError()); the client stays open
    // until the next accept. A line may be up to kReadChunk - 1 bytes long;
    // any number of complete lines may arrive in one piece.
    int readLine(bool nonBlocking, std::string& line);
    const std::string& lastReadError() const { return lastReadError_; }
    // Writes the text and a line feed; 0 written, -1 failed (logged).
    int writeLine(const std::string& text);
    int closeClient();
    int closeServer();

    void setBlocking(int descriptor);
    void setNonBlocking(int descriptor);

    // Wait up to `timeoutUs` until a client is waiting to be accepted, or until
    // the connected client has sent something (or gone away). They return at
    // once when the socket concerned is not open.
    void waitForClient(std::int64_t timeoutUs) const;
    void waitForRequest(std::int64_t timeoutUs) const;

    int port() const { return port_; }

private:
    int port_;
    int domain_;
    int type_;
    FileDescriptor listen_;
    FileDescriptor client_;
    int clientNonBlocking_ = 0;
    socklen_t clientAddressLength_ = 0;
    sockaddr_in serverAddress_{};
    sockaddr_in clientAddress_{};
    std::string bindAddress_;
    // Received bytes that do not yet form a complete line.
    LineBuffer pendingInput_;
    std::string lastReadError_;
};

} // namespace travix
