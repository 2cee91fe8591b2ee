#pragma once

// The pure parts of the XML-RPC endpoint's HTTP layer, apart from sockets:
// taking a request off the bytes a connection has received, the nesting count
// of its XML, and the bytes of an answer. Only what an XML-RPC server needs of
// HTTP/1.1 (RFC 9112) is understood: POST to one path with a body of known
// length, persistent connections, pipelining and "Expect: 100-continue".
// Anything that could frame a request in two ways (request smuggling) is
// refused, and the connection closed.

#include <cstddef>
#include <cstdint>
#include <string>

namespace travix {

// Limits of the XML-RPC endpoint. The GUI's requests are a few hundred bytes,
// nested a few levels deep, and sent in one piece.
struct XmlrpcLimits {
    std::size_t maxHeaderBytes = 8 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;
    int maxElementDepth = 200; // XML elements inside each other, methodCall included
    // From a request's first byte to its last.
    std::int64_t requestTimeoutUs = 5 * 1000000LL;
    // Between two requests of a kept-alive connection, and before the first.
    std::int64_t idleTimeoutUs = 15 * 1000000LL;
    // Writing an answer to a client that does not read it.
    std::int64_t writeTimeoutUs = 5 * 1000000LL;
    std::size_t maxConnections = 64;
    std::size_t maxCallThreads = 16;
};

namespace http {

// The one path served.
inline constexpr const char* kUriPath = "/RPC2";

// Sent when the client waits for leave to send the body.
inline constexpr const char* kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How far a request buffer has got.
struct Request {
    enum Status {
        Incomplete, // more bytes are needed
        Complete,   // `consumed` bytes make one request
        Refused,    // answer `status` and close the connection
    } result = Incomplete;
    int status = 0;
    std::size_t consumed = 0;
    std::string body;
    // The connection stays open after the answer.
    bool keepAlive = true;
    // HTTP/1.0: a connection kept open must be announced in the answer.
    bool http10 = false;
    // The head is complete and valid and asks for "100 Continue" before the
    // body is sent (set while the body is incomplete).
    bool expectsContinue = false;
};

// Looks for one whole request at the start of `buffer`.
Request parseRequest(const std::string& buffer, const XmlrpcLimits& limits);

// The deepest nesting of XML elements in `xml`, an empty element counting as
// one level: start and end tags are counted, comments, CDATA sections,
// processing instructions and the XML declaration are skipped. Never less than
// the real depth of a well-formed document; on input that is not well formed
// it counts on the safe side. A document type declaration, which can nest
// elements through entities out of sight of any count, counts as deeper than
// `limit`. Stops counting once `limit` is passed.
int elementDepth(const std::string& xml, int limit);

// How the connection goes on after an answer.
struct Persistence {
    bool keepAlive = true;
    bool http10 = false; // keep-alive is then announced
};

// A whole HTTP response with the given status and body. A 405 names the one
// method allowed.
std::string response(int status, const std::string& body, Persistence persistence,
                     const char* contentType = "text/xml");

// A refusal: the status with a short text saying why.
std::string refusal(int status, Persistence persistence);

// What became of a call: the XML-RPC answer, or none when the call threw.
struct CallOutcome {
    bool answered = false;
    std::string xml;
};

// The one conversion of a call's outcome into HTTP: 200 with the XML, or 500
// when the call threw, after which the connection is closed (`persistence`
// says so on return).
std::string callResponse(const CallOutcome& outcome, Persistence& persistence);

} // namespace http

} // namespace travix
