#pragma once

// One client connection of the XML-RPC endpoint: its socket, what it has sent
// and is to be sent, and where it stands between requests:
//   Idle     waiting for a request (idle deadline);
//   Reading  a request has begun (request deadline);
//   Calling  the request's method runs (no deadline: the call's own time-outs hold);
//   Writing  the answer is being sent (write deadline).
// A connection never blocks: it reads and writes what the socket takes when the
// serve loop's poll() says so.

#include "common/Socket.h"
#include "daemon/HttpCodec.h"

#include <cstdint>
#include <string>
#include <utility>

namespace travix {

class HttpConnection {
public:
    enum class Phase { Idle, Reading, Calling, Writing };

    HttpConnection(FileDescriptor socket, const XmlrpcLimits& limits, std::int64_t now);

    int descriptor() const { return socket_.get(); }
    Phase phase() const { return phase_; }
    // Start of the current phase (µs, monotonic).
    std::int64_t since() const { return since_; }
    // When the current phase has lasted too long.
    std::int64_t deadline() const;
    // The poll() events it waits for; none while calling.
    short events() const;

    // What the serve loop is to do after a step: nothing until the socket or
    // the call is ready, run the call (takeCall()), or close the connection.
    enum class Next { Wait, Call, Close };

    // The socket has something to read, or room to write.
    Next readable(std::int64_t now);
    Next writable(std::int64_t now);
    // The call has ended.
    Next answer(const http::CallOutcome& outcome, std::int64_t now);
    // The call could not be queued (never Next::Call).
    Next refuseBusy(std::int64_t now);
    // The body of the request to be called; the connection waits in Calling
    // for answer().
    std::string takeCall() { return std::move(call_); }
    // The deadline has passed; a client in the middle of a request is told so
    // as far as the socket takes it without waiting.
    void expire();
    // During the stop: the call's answer, written within `deadline` (waits).
    void answerLast(const http::CallOutcome& outcome, std::int64_t deadline);

private:
    // Takes the next request out of the input if it is all there: refused
    // (Writing) or handed to a call (Calling). False when the connection is
    // done with.
    bool takeRequest(std::int64_t now);
    void send(std::string response, std::int64_t now);
    enum class Sent { All, Partly, Failed };
    // Sends as much of the answer as the socket takes now.
    Sent sendMore();
    // Sends what the socket takes, and goes on with the next request once
    // the answer is out; false when the connection is done with.
    Next flush(std::int64_t now);
    void enter(Phase phase, std::int64_t now);

    FileDescriptor socket_;
    const XmlrpcLimits& limits_;
    Phase phase_ = Phase::Idle;
    std::int64_t since_;
    std::string in_;
    std::string out_;
    std::size_t written_ = 0;
    std::string call_;
    http::Persistence persistence_;
    // "100 Continue" has been sent for the request being read.
    bool continued_ = false;
};

} // namespace travix
