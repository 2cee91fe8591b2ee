#pragma once

// A client of the virtual PLC's text protocol over TCP on loopback: sends raw
// bytes and reads answer lines with a time limit.

#include "common/Socket.h"

#include <cstdint>
#include <optional>
#include <string>

namespace travix::test {

class LineClient {
public:
    LineClient() = default;
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    // Connects to 127.0.0.1:port, retrying until `timeoutMs` has passed.
    bool connect(int port, int timeoutMs = 10000);
    void close();
    bool isOpen() const { return socket_.valid(); }

    // Sends the bytes exactly as given.
    bool sendRaw(const std::string& bytes);
    // Sends the line and a line feed.
    bool sendLine(const std::string& line) { return sendRaw(line + "\n"); }
    // The next line (without line feed), or nothing when none arrives in time
    // or the server closed the connection.
    std::optional<std::string> readLine(int timeoutMs = 5000);
    // Sends a line and returns its answer.
    std::optional<std::string> request(const std::string& line, int timeoutMs = 5000);
    // Repeats the request every 10 ms until its answer is no longer `notYet`
    // or `timeoutMs` has passed; the last answer.
    std::optional<std::string> requestWhile(const std::string& line, const std::string& notYet,
                                            int timeoutMs = 10000);
    // True when the server closed the connection within the time limit.
    bool waitClosedByPeer(int timeoutMs = 10000);

private:
    FileDescriptor socket_;
    std::string buffer_;
};

} // namespace travix::test
