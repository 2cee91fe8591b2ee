/*
 * Drives one non-blocking client socket through the Idle, Reading, Calling and Writing phases.
 * readable() appends what recv returns to the input buffer, and writable() continues the output;
 * both end in flush(). flush() finishes the pending answer, then takes further pipelined requests
 * through parseRequest until one needs a call, more bytes or socket room. A complete request's
 * body is parked in call_, and the connection stays in Calling until answer() or refuseBusy()
 * queues the response. expire() and answerLast() cover deadlines and the stop.
 */
#include "daemon/HttpConnection.h"

#include "common/Clock.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace travix {

namespace {

bool wouldBlock()
{
    // EINTR is treated like a full buffer, so the operation is retried on a later poll() round
    // rather than at once.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

} // namespace

HttpConnection::HttpConnection(FileDescriptor socket, const XmlrpcLimits& limits, std::int64_t now)
    : socket_(std::move(socket)), limits_(limits), since_(now)
{
}

std::int64_t HttpConnection::deadline() const
{
    switch (phase_) {
    case Phase::Idle: return since_ + limits_.idleTimeoutUs;
    case Phase::Reading: return since_ + limits_.requestTimeoutUs;
    case Phase::Writing: return since_ + limits_.writeTimeoutUs;
    case Phase::Calling: break;
    }
    return INT64_MAX;
}

short HttpConnection::events() const
{
    switch (phase_) {
    case Phase::Writing: return POLLOUT;
    case Phase::Calling: return 0;
    default: return POLLIN;
    }
}

void HttpConnection::enter(Phase phase, std::int64_t now)
{
    phase_ = phase;
    since_ = now;
}

void HttpConnection::send(std::string response, std::int64_t now)
{
    out_ = std::move(response);
    written_ = 0;
    enter(Phase::Writing, now);
}

HttpConnection::Next HttpConnection::readable(std::int64_t now)
{
    char buffer[4096];
    const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    // Zero bytes means the peer has shut down its side, so the connection closes.
    if (n == 0 || (n < 0 && !wouldBlock())) {
        return Next::Close;
    }
    if (n > 0) {
        in_.append(buffer, static_cast<std::size_t>(n));
    }
    // Runs even when nothing was read, so the buffered input is looked at again.
    return flush(now);
}

HttpConnection::Next HttpConnection::writable(std::int64_t now)
{
    return flush(now);
}

HttpConnection::Next HttpConnection::answer(const http::CallOutcome& outcome, std::int64_t now)
{
    send(http::callResponse(outcome, persistence_), now);
    return flush(now);
}

HttpConnection::Next HttpConnection::refuseBusy(std::int64_t now)
{
    persistence_.keepAlive = false;
    send(http::refusal(503, persistence_), now);
    return flush(now);
}

HttpConnection::Next HttpConnection::flush(std::int64_t now)
{
    // Each pass sends one answer, then takes the next request if it is there.
    for (;;) {
        if (phase_ == Phase::Writing) {
            switch (sendMore()) {
            case Sent::Partly: return Next::Wait;
            case Sent::Failed: return Next::Close;
            case Sent::All: break;
            }
            // After a complete send, a non-persistent connection closes before any further
            // pipelined input is read.
            if (!persistence_.keepAlive) {
                return Next::Close;
            }
            // Idle restarts the clock; takeRequest moves on to Reading at once if pipelined bytes
            // are already buffered.
            enter(Phase::Idle, now);
        }
        if (!takeRequest(now)) {
            return Next::Close;
        }
        // Writing again means takeRequest answered on the spot, with a refusal or the nesting
        // error, and the next pass sends that answer first.
        if (phase_ != Phase::Writing) {
            return phase_ == Phase::Calling ? Next::Call : Next::Wait;
        }
    }
}

bool HttpConnection::takeRequest(std::int64_t now)
{
    if (in_.empty()) {
        // No bytes: the phase and its start time stay as they are.
        return true;
    }
    if (phase_ == Phase::Idle) {
        enter(Phase::Reading, now);
    }
    http::Request request = http::parseRequest(in_, limits_);
    switch (request.result) {
    case http::Request::Incomplete:
        // continued_ sends 100 Continue once per request, however many reads arrive before the
        // body.
        if (request.expectsContinue && !continued_) {
            // Nothing else is on its way out while a request is read, so the
            // few bytes fit the socket's buffer.
            const std::size_t length = std::char_traits<char>::length(http::kContinue);
            // Anything short of the whole line, EAGAIN included, ends the connection; there is no
            // retry for it.
            if (::send(socket_.get(), http::kContinue, length, MSG_NOSIGNAL | MSG_DONTWAIT) !=
                static_cast<ssize_t>(length)) {
                return false;
            }
            continued_ = true;
        }
        return true;
    case http::Request::Refused:
        // The rest of the input is dropped, because where a next request would start is unknown,
        // and the connection closes after the refusal.
        in_.clear();
        persistence_.keepAlive = false;
        send(http::refusal(request.status, persistence_), now);
        break;
    case http::Request::Complete:
        in_.erase(0, request.consumed);
        // Persistence is set per request, so each answer reflects that request's keep-alive choice
        // and HTTP version.
        persistence_ = {request.keepAlive, request.http10};
        // The depth check runs before any call; a body nested too deeply gets 400, but the
        // connection stays usable.
        if (http::elementDepth(request.body, limits_.maxElementDepth) > limits_.maxElementDepth) {
            send(http::response(400, "XML nested too deeply\n", persistence_, "text/plain"), now);
        } else {
            call_ = std::move(request.body);
            enter(Phase::Calling, now);
        }
        break;
    }
    // Cleared after both Refused and Complete, so the next request can get its own 100 Continue.
    continued_ = false;
    return true;
}

void HttpConnection::expire()
{
    // Only Reading gets the 408, and idle or writing connections are dropped without a word; the
    // send result is ignored because the connection is erased right after.
    if (phase_ == Phase::Reading) {
        const std::string timeout = http::refusal(408, {false, false});
        [[maybe_unused]] ssize_t n =
            ::send(socket_.get(), timeout.data(), timeout.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
}

void HttpConnection::answerLast(const http::CallOutcome& outcome, std::int64_t deadline)
{
    // Always closes afterwards, and waits in poll() up to `deadline`; a timeout or a poll error
    // abandons the rest of the answer.
    persistence_.keepAlive = false;
    out_ = http::callResponse(outcome, persistence_);
    written_ = 0;
    while (sendMore() == Sent::Partly) {
        pollfd p{socket_.get(), POLLOUT, 0};
        if (::poll(&p, 1, millisUntil(deadline)) <= 0) {
            return;
        }
    }
}

HttpConnection::Sent HttpConnection::sendMore()
{
    // Keeps going until the socket stops taking bytes, so one call may send the whole answer in
    // several pieces.
    while (written_ < out_.size()) {
        const ssize_t n = ::send(socket_.get(), out_.data() + written_, out_.size() - written_,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            written_ += static_cast<std::size_t>(n);
        } else if (n < 0 && wouldBlock()) {
            return Sent::Partly;
        } else {
            // A send returning 0 and a real error both count as failure.
            return Sent::Failed;
        }
    }
    out_.clear();
    written_ = 0;
    return Sent::All;
}

} // namespace travix
