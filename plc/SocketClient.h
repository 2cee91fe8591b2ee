#pragma once

// Client socket of the drive PLC link: a TCP stream client exchanging
// newline-terminated text lines with a drive PLC, or a UDP datagram client
// sending single datagrams. No locking of its own: every use is serialised by
// the owner (Data).

#include "common/Socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>

namespace travix {

class SocketClient {
public:
    static constexpr int kDefaultPort = 3000;
    // Bytes taken from the socket per read.
    static constexpr std::size_t kReadChunk = 1024;

    SocketClient();
    ~SocketClient();

    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    void setPort(int port) { port_ = port; }
    void setDomain(int domain) { domain_ = domain; }
    void setType(int type) { type_ = type; }
    // Dotted IPv4 text; an unparsable text gives 255.255.255.255.
    void setIpAddress(const std::string& ipAddress);

    int port() const { return port_; }
    int domain() const { return domain_; }
    int type() const { return type_; }
    int socketFd() const { return socket_.get(); }

    bool isOpen() const { return socket_.valid(); }
    // 0 when nothing was open, else the result of close().
    int closeSocket();
    void setBlocking();
    void setNonBlocking();

    // Opens a new socket (closing an open one) and fills the server address.
    // 0 or -1.
    int createSocket(bool broadcast);
    // Opens a stream socket and connects it, waiting at most `timeoutMs` for
    // the outcome (an unreachable PLC must not hold the link for minutes).
    // The connected socket is in blocking mode. 0 or -1.
    int connectSocketServer(int timeoutMs);
    // Sends `length` bytes of `text`: on a stream with a line feed appended,
    // else as one datagram. At most 253 bytes. 0 or -1.
    int writeSocket(const char* text, int length);
    int writeString(const std::string& text);
    // 0: a line (without its line feed) or datagram is in `line`; 1: no
    // complete line yet; -1: failure (the socket is closed, except on overflow).
    int readLine(bool nonBlocking, std::string& line);
    // Why the last readLine() failed, as a text for the log.
    const std::string& lastReadError() const { return lastReadError_; }

    // Waits up to `timeoutMs` for the socket to become readable (or to report
    // an error or hang-up). 1 readable, 0 time-out, -1 not open or poll failed.
    int waitReadable(int timeoutMs) const;

private:
    int port_ = kDefaultPort;
    int domain_ = AF_INET;
    int type_ = SOCK_STREAM;
    FileDescriptor socket_;
    in_addr ipAddress_{};
    int nonBlocking_ = 0;
    sockaddr_in serverAddress_{};
    // Received bytes that do not yet form a complete line; belongs to this
    // client's current socket only.
    LineBuffer pendingInput_;
    std::string lastReadError_;
};

} // namespace travix
