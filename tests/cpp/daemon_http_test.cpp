// The XML-RPC endpoint's request framing and nesting count, apart from sockets.

#include "daemon/XmlrpcServer.h"

#include <gtest/gtest.h>

#include <string>

namespace travix {
namespace {

std::string post(const std::string& body, const std::string& extra = "")
{
    return "POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

TEST(HttpRequest, FramingTable)
{
    const XmlrpcLimits limits;
    struct Case {
        std::string buffer;
        http::Request::Status result;
        int status;
        bool keepAlive;
    };
    const std::string complete = post("<x/>");
    const Case cases[] = {
        {complete, http::Request::Complete, 0, true},
        {complete.substr(0, complete.size() - 1), http::Request::Incomplete, 0, true},
        {"POST /RPC2 HTTP/1.1\r\nContent-Ty", http::Request::Incomplete, 0, true},
        {post("<x/>", "Connection: close\r\n"), http::Request::Complete, 0, false},
        {"POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: 0\r\n\r\n",
         http::Request::Complete, 0, false},
        {"POST /RPC2 HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Type: text/xml\r\n"
         "Content-Length: 0\r\n\r\n",
         http::Request::Complete, 0, true},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\n\r\n", http::Request::Refused, 411, false},
        {"POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n",
         http::Request::Refused, 411, false},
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
        const http::Request r = http::parseRequest(c.buffer, limits);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.keepAlive, c.keepAlive);
    }
}

TEST(HttpRequest, CompleteRequestLeavesTheNextOneInTheBuffer)
{
    const std::string buffer = post("<a>1</a>") + post("<b/>");
    const http::Request r = http::parseRequest(buffer, XmlrpcLimits{});
    ASSERT_EQ(r.result, http::Request::Complete);
    EXPECT_EQ(r.body, "<a>1</a>");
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
        // Counted on the safe side: a tag-like text in a comment counts.
        {"<a><!-- <b> --></a>", 2},
        {"<a>" + std::string(300, 'x') + "</a><b><c><d></d></c></b>", 3},
        // A stray closing tag never lets deeper nesting pass unseen.
        {"</a></a><a><a></a></a>", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(http::elementDepth(c.xml, 100), c.depth);
    }
    std::string deep;
    for (int i = 0; i < 100000; ++i) {
        deep += "<v>";
    }
    EXPECT_EQ(http::elementDepth(deep, 200), 201);
}

TEST(HttpResponse, CarriesLengthAndConnection)
{
    EXPECT_EQ(http::response(200, "<r/>", true),
              "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4\r\n\r\n<r/>");
    EXPECT_EQ(http::response(413, "x", false, "text/plain"),
              "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n"
              "Connection: close\r\n\r\nx");
}

} // namespace
} // namespace travix
