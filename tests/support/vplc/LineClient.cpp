/*
 * Drives a loopback TCP connection that speaks a line protocol: connect retries until a deadline,
 * sendRaw writes every byte, and readLine returns whole lines from a receive buffer that keeps any
 * bytes after the last line feed for later calls. request, requestWhile and waitClosedByPeer build
 * on these, and close drops both the socket and the buffered bytes.
 */
#include "support/vplc/LineClient.h"

#include "common/Clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace travix::test {

LineClient::~LineClient()
{
    close();
}

bool LineClient::connect(int port, int timeoutMs)
{
    close();
    const std::int64_t deadline = monotonicMicros() + std::int64_t{timeoutMs} * 1000;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (;;) {
        // Each attempt opens a new socket; a failed one is closed before the pause.
        socket_.reset(socket(AF_INET, SOCK_STREAM, 0));
        if (!socket_.valid()) {
            return false;
        }
        if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return true;
        }
        close();
        if (monotonicMicros() >= deadline) {
            return false;
        }
        // The server may not be listening yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void LineClient::close()
{
    socket_.reset();
    buffer_.clear();
}

bool LineClient::sendRaw(const std::string& bytes)
{
    std::size_t sent = 0;
    while (socket_.valid() && sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE
        // in the test process.
        const ssize_t n = send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    // With no socket this is false, even for empty bytes.
    return socket_.valid();
}

std::optional<std::string> LineClient::readLine(int timeoutMs)
{
    const std::int64_t deadline = monotonicMicros() + std::int64_t{timeoutMs} * 1000;
    for (;;) {
        // Lines already buffered are returned without polling: two lines that arrived in one chunk
        // come back on two calls.
        const std::size_t newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            return line;
        }
        if (!socket_.valid()) {
            return std::nullopt;
        }
        pollfd watched{socket_.get(), POLLIN, 0};
        const int ready = poll(&watched, 1, millisUntil(deadline));
        // Zero means the deadline passed and a negative value is a poll error; both end the wait
        // with no line.
        if (ready <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t n = recv(socket_.get(), chunk, sizeof chunk, 0);
        // Zero bytes means the peer closed; a partial line stays in the buffer.
        if (n <= 0) {
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> LineClient::request(const std::string& line, int timeoutMs)
{
    if (!sendLine(line)) {
        return std::nullopt;
    }
    return readLine(timeoutMs);
}

std::optional<std::string> LineClient::requestWhile(const std::string& line, const std::string& notYet,
                                                    int timeoutMs)
{
    const std::int64_t deadline = monotonicMicros() + static_cast<std::int64_t>(timeoutMs) * 1000;
    std::optional<std::string> answer = request(line);
    // An empty optional never equals notYet, so a failed request ends the loop; each request also
    // waits up to its own default 5000 ms, so the whole call can run past timeoutMs.
    while (answer == notYet && monotonicMicros() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answer = request(line);
    }
    return answer;
}

bool LineClient::waitClosedByPeer(int timeoutMs)
{
    const std::int64_t deadline = monotonicMicros() + std::int64_t{timeoutMs} * 1000;
    while (socket_.valid()) {
        pollfd watched{socket_.get(), POLLIN, 0};
        if (poll(&watched, 1, millisUntil(deadline)) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = recv(socket_.get(), chunk, sizeof chunk, 0);
        // EINTR and EAGAIN keep waiting; any other receive error counts as a closed connection.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return true;
        }
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    return false;
}

} // namespace travix::test
