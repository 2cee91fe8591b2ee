// The XML-RPC endpoint's request framing, nesting count and answers, apart
// from sockets.

#include "daemon/HttpCodec.h"

#include <gtest/gtest.h>

#include <string>

namespace travix {
namespace {

// Unlike the connection tests' post, this one appends the body and puts extra headers after
// Content-Length.
std::string post(const std::string& body, const std::string& extra = "")
{
    return "POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

TEST(HttpRequest, FramingTable)
{
    // Default limits. The 65537-byte body (413) and the 9000-byte unterminated head (431) cases
    // assume the defaults lie below those sizes.
    const XmlrpcLimits limits;
    // status is 0 unless refused. A refused request never keeps the connection.
    struct Case {
        std::string buffer;
        http::Request::Status result;
        int status;
        bool keepAlive;
        bool http10 = false;
        bool expectsContinue = false;
    };
    const std::string complete = post("<x/>");
    // Refusal statuses in the table: 400 for heads that are malformed or readable two ways (bare
    // LF or CR, continuation lines, space before the colon, NUL, repeated Host or Content-Length,
    // a length beside chunked, a doubled space, a bad length, a wrong type, an unknown version or
    // garbage), 404 for another path, 405 for GET, 411 for no length, 413, 417 for an unknown
    // expectation, and 431. Chunked alone is 411 on HTTP/1.1 but 400 on HTTP/1.0. An absolute URI
    // is accepted when its path is /RPC2, even with a query.
    const Case cases[] = {
        {complete, http::Request::Complete, 0, true},
        {complete.substr(0, complete.size() - 1), http::Request::Incomplete, 0, true},
        {"POST /RPC2 HTTP/1.1\r\nContent-Ty", http::Request::Incomplete, 0, true},
        {post("<x/>", "Connection: close\r\n"), http::Request::Complete, 0, false},
        {"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 0\r\n\r\n",
         http::Request::Complete, 0, false, true},
        // HTTP/1.0 keep-alive, as ab -k sends it: kept, and to be announced.
        {"POST /RPC2 HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Type: text/xml\r\n"
         "Content-Length: 0\r\n\r\n",
         http::Request::Complete, 0, true, true},
        // A client waiting for "100 Continue" before it sends the body.
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nExpect: 100-continue\r\n"
         "Content-Length: 4\r\n\r\n",
         http::Request::Incomplete, 0, true, false, true},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nExpect: 100-Continue\r\n"
         "Content-Length: 4\r\n\r\n<x/>",
         http::Request::Complete, 0, true},
        // Part of the body sent without waiting: no "100 Continue" any more.
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nExpect: 100-continue\r\n"
         "Content-Length: 4\r\n\r\n<x",
         http::Request::Incomplete, 0, true},
        // An HTTP/1.0 client's expectation is ignored; an unknown one refused.
        {"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nExpect: 100-continue\r\n"
         "Content-Length: 4\r\n\r\n",
         http::Request::Incomplete, 0, false, true},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nExpect: 200-ok\r\n"
         "Content-Length: 4\r\n\r\n",
         http::Request::Refused, 417, false},
        // Empty lines before a request are skipped.
        {"\r\n\r\n" + complete, http::Request::Complete, 0, true},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\n\r\n", http::Request::Refused, 411, false},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n",
         http::Request::Refused, 411, false},
        // Request smuggling: a head that could be framed two ways is refused.
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n"
         "Transfer-Encoding: chunked\r\n\r\n<x/>",
         http::Request::Refused, 400, false},
        {"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n",
         http::Request::Refused, 400, false},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n"
         " 5\r\n\r\n<x/>",
         http::Request::Refused, 400, false},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nX-A: 1\r\n\tContent-Length: 9\r\n"
         "Content-Length: 4\r\n\r\n<x/>",
         http::Request::Refused, 400, false},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\nContent-Length: 4\r\n\r\n<x/>",
         http::Request::Refused, 400, false},
        {"POST /RPC2 HTTP/1.1\nContent-Type: text/xml\n", http::Request::Refused, 400, false},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\rContent-Length: 4\r\n\r\n<x/>",
         http::Request::Refused, 400, false},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r", http::Request::Incomplete, 0, true},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length : 4\r\n\r\n<x/>",
         http::Request::Refused, 400, false},
        {std::string("POST /RPC2 HTTP/1.1\r\nX-A: \0\r\n\r\n", 31), http::Request::Refused,
         400, false},
        {"POST /RPC2 HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Type: text/xml\r\n"
         "Content-Length: 0\r\n\r\n",
         http::Request::Refused, 400, false},
        {"POST  /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n",
         http::Request::Refused, 400, false},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 1x\r\n\r\n",
         http::Request::Refused, 400, false},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 2\r\n"
         "Content-Length: 3\r\n\r\n",
         http::Request::Refused, 400, false},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 65537\r\n\r\n",
         http::Request::Refused, 413, false},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n",
         http::Request::Refused, 400, false},
        {"POST / HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 0\r\n\r\n",
         http::Request::Refused, 404, false},
        {"POST http://127.0.0.1:44332/RPC2?x=1 HTTP/1.1\r\nContent-Type: text/xml\r\n"
         "Content-Length: 0\r\n\r\n",
         http::Request::Complete, 0, true},
        {"POST http://127.0.0.1:44332/other HTTP/1.1\r\nContent-Type: text/xml\r\n"
         "Content-Length: 0\r\n\r\n",
         http::Request::Refused, 404, false},
        {"GET /RPC2 HTTP/1.1\r\n\r\n", http::Request::Refused, 405, false},
        {"POST /RPC2 HTTP/2\r\n\r\n", http::Request::Refused, 400, false},
        {"garbage\r\n\r\n", http::Request::Refused, 400, false},
        {std::string(9000, 'x'), http::Request::Refused, 431, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer.substr(0, 60));
        // parseRequest only reads the buffer and reports how far a complete request reaches.
        const http::Request r = http::parseRequest(c.buffer, limits);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.keepAlive, c.keepAlive);
        // http10 is compared only for requests that were not refused.
        if (r.result != http::Request::Refused) {
            EXPECT_EQ(r.http10, c.http10);
        }
        EXPECT_EQ(r.expectsContinue, c.expectsContinue);
    }
}

TEST(HttpRequest, CompleteRequestLeavesTheNextOneInTheBuffer)
{
    const std::string buffer = post("<a>1</a>") + post("<b/>");
    // The buffer holds two requests back to back.
    const http::Request r = http::parseRequest(buffer, XmlrpcLimits{});
    ASSERT_EQ(r.result, http::Request::Complete);
    EXPECT_EQ(r.body, "<a>1</a>");
    // consumed covers the head and body of the first request, so the next one starts right there.
    // Here that is the second post.
    EXPECT_EQ(buffer.substr(r.consumed), post("<b/>"));
}

TEST(HttpRequest, ElementDepthTable)
{
    const struct {
        std::string xml;
        int depth;
    } cases[] = {
        {"", 0},
        {"<?xml version='1.0'?><a><b/><c>x</c></a>", 2},
        {"<a>" + std::string(300, 'x') + "</a><b><c><d></d></c></b>", 3},
        // A stray closing tag never lets deeper nesting pass unseen.
        {"</a></a><a><a></a></a>", 2},
        // An empty element is one level.
        {"<a><b><c/></b></a>", 3},
        {"<a><b x='1' /></a>", 2},
        // Element nesting only: markup-like text in CDATA, comments,
        // processing instructions and the declaration does not count (a
        // string of a few hundred "<" sent as CDATA is a valid call).
        {"<a><![CDATA[" + std::string(300, '<') + "<b><c>]]></a>", 1},
        {"<a><![CDATA[]]]]><![CDATA[>]]><b/></a>", 2},
        {"<a><!-- <b><c><d> --></a>", 1},
        {"<?xml version='1.0' encoding='UTF-8'?><?pi <b><c>?><a/>", 1},
        // A '>' or "/>" in a quoted attribute value ends no tag.
        {"<a x='>' y=\"/>\"><b>", 2},
        // Unterminated sections hide nothing the parser would see.
        {"<a><!-- <b>", 1},
        // A document type declaration can nest elements through entities.
        {"<!DOCTYPE a [<!ENTITY e \"<b><c/></b>\">]><a>&e;</a>", 101},
        {"<a><!x></a>", 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        // The second argument is the nesting limit. The DOCTYPE and "<!x>" cases return limit + 1,
        // so markup that is not counted is treated as too deep.
        EXPECT_EQ(http::elementDepth(c.xml, 100), c.depth);
    }
    std::string deep;
    for (int i = 0; i < 100000; ++i) {
        deep += "<v>";
    }
    // 100000 unclosed elements with a limit of 200 give 201: the result stops one past the limit
    // rather than counting every level.
    EXPECT_EQ(http::elementDepth(deep, 200), 201);
}

TEST(HttpResponse, CarriesLengthAndConnection)
{
    // A kept HTTP/1.1 connection needs no Connection header, while a closing one gets Connection:
    // close. The second persistence flag marks an HTTP/1.0 client, which is told keep-alive.
    EXPECT_EQ(http::response(200, "<r/>", {true, false}),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n\r\n<r/>");
    // The optional fourth argument replaces the text/xml content type.
    EXPECT_EQ(http::response(413, "x", {false, false}, "text/plain"),
              "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n"
              "Connection: close\r\n\r\nx");
    // An HTTP/1.0 client learns that the connection stays open.
    EXPECT_EQ(http::response(200, "<r/>", {true, true}),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n"
              "Connection: keep-alive\r\n\r\n<r/>");
    // When closing, an HTTP/1.0 client gets the same close header.
    EXPECT_EQ(http::response(200, "<r/>", {false, true}),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n"
              "Connection: close\r\n\r\n<r/>");
    // A 405 refusal names the one allowed method.
    EXPECT_NE(http::refusal(405, {false, false}).find("\r\nAllow: POST\r\n"), std::string::npos);
}

TEST(HttpResponse, CallThatThrewIsAnInternalErrorAndCloses)
{
    // callResponse takes persistence by reference. A success leaves it unchanged and gives the
    // plain 200 response.
    http::Persistence persistence{true, true};
    EXPECT_EQ(http::callResponse({true, "<r/>"}, persistence),
              http::response(200, "<r/>", {true, true}));
    EXPECT_TRUE(persistence.keepAlive);
    // A failed call gives 500 whatever its text, and clears keepAlive so the caller closes the
    // connection.
    const std::string failed = http::callResponse({false, ""}, persistence);
    EXPECT_EQ(failed.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0U);
    EXPECT_NE(failed.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_FALSE(persistence.keepAlive);
}

} // namespace
} // namespace travix
