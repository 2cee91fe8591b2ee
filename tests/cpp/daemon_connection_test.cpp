// One connection of the XML-RPC endpoint over a socket pair, and the endpoint
// on loopback with a call handler that throws: a call's outcome becomes HTTP in
// one way, on the live path and during the stop alike.

#include "daemon/HttpConnection.h"
#include "daemon/XmlrpcServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace travix {
namespace {

// The call body. post() announces its exact length, so a head followed by kBody frames one
// request.
const std::string kBody = "<methodCall><methodName>m</methodName></methodCall>";

std::string post(const std::string& extra = "")
{
    // Only the head is built, with extra headers placed before Content-Length; callers append the
    // body.
    return "POST /RPC2 HTTP/1.1\r\nContent-Type: text/xml\r\n" + extra +
           "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n";
}

// Everything that arrives on `fd` until it is closed or stays quiet for a while.
std::string drain(int fd, int quietMs = 200)
{
    std::string out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A quiet spell of quietMs ends the read, as do a poll error, end of stream and a failed
        // recv.
        if (::poll(&p, 1, quietMs) <= 0) {
            return out;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

void sendAll(int fd, const std::string& data)
{
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. The assertion requires
    // the whole string to go out in one send.
    ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int fds[2];
        // Non-blocking, so the connection's reads return when nothing is queued. fds[0] goes to
        // the connection and fds[1] stays with the test as the peer.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
        // reset closes the peer left by an earlier SetUp, since the table cases call SetUp again.
        peer_.reset(fds[1]);
        // Replacing the pointer destroys the connection of the earlier SetUp.
        connection_ = std::make_unique<HttpConnection>(FileDescriptor(fds[0]), limits_, 0);
    }

    // Sends `data` from the peer and lets the connection read it.
    HttpConnection::Next arrive(const std::string& data)
    {
        sendAll(peer_.get(), data);
        // readable reads what is queued and tells what the connection needs next.
        return connection_->readable(0);
    }

    XmlrpcLimits limits_;
    FileDescriptor peer_;
    std::unique_ptr<HttpConnection> connection_;
};

TEST_F(ConnectionTest, CallOutcomeIsAnsweredAndAFailedCallCloses)
{
    const struct {
        http::CallOutcome outcome;
        const char* statusLine;
        HttpConnection::Next next;
    } cases[] = {
        {{true, "<r/>"}, "HTTP/1.1 200 OK\r\n", HttpConnection::Next::Wait},
        {{false, ""}, "HTTP/1.1 500 Internal Server Error\r\n", HttpConnection::Next::Close},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statusLine);
        // A fresh pair and connection per case, so one case's output and state cannot reach the
        // next.
        SetUp();
        ASSERT_EQ(arrive(post() + kBody), HttpConnection::Next::Call);
        EXPECT_EQ(connection_->takeCall(), kBody);
        // A successful call on a kept connection waits for the next request, while a failed one
        // closes and its answer says Connection: close.
        EXPECT_EQ(connection_->answer(c.outcome, 0), c.next);
        const std::string out = drain(peer_.get());
        EXPECT_EQ(out.rfind(c.statusLine, 0), 0U) << out;
        EXPECT_EQ(out.find("Connection: close") != std::string::npos,
                  c.next == HttpConnection::Next::Close);
    }
}

TEST_F(ConnectionTest, CallEndedDuringTheStopIsAnsweredTheSameWayAndCloses)
{
    for (const http::CallOutcome& outcome : {http::CallOutcome{true, "<r/>"}, http::CallOutcome{}}) {
        SetUp();
        ASSERT_EQ(arrive(post() + kBody), HttpConnection::Next::Call);
        // answerLast, used during the stop, always closes. Its bytes equal callResponse with
        // closing persistence, whatever the outcome.
        connection_->answerLast(outcome, INT64_MAX);
        http::Persistence closing{false, false};
        EXPECT_EQ(drain(peer_.get()), http::callResponse(outcome, closing));
    }
}

TEST_F(ConnectionTest, ContinueIsSentOnceBeforeTheBody)
{
    // The head asks for 100 Continue and no body has come, so the connection answers it. Later
    // body pieces bring no second one.
    EXPECT_EQ(arrive(post("Expect: 100-continue\r\n")), HttpConnection::Next::Wait);
    EXPECT_EQ(drain(peer_.get()), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_EQ(arrive(kBody.substr(0, 5)), HttpConnection::Next::Wait);
    EXPECT_EQ(arrive(kBody.substr(5)), HttpConnection::Next::Call);
    EXPECT_EQ(drain(peer_.get()), "");
    EXPECT_EQ(connection_->takeCall(), kBody);
}

TEST_F(ConnectionTest, PipelinedRequestIsTakenOnceTheAnswerIsOut)
{
    // Two requests in one send. The second is held while the first is unanswered, so answering the
    // first reports Call.
    ASSERT_EQ(arrive(post() + kBody + post("Connection: close\r\n") + kBody),
              HttpConnection::Next::Call);
    connection_->takeCall();
    EXPECT_EQ(connection_->answer({true, "<a/>"}, 0), HttpConnection::Next::Call);
    EXPECT_EQ(connection_->takeCall(), kBody);
    // The second request carries Connection: close, so its answer reports Close.
    EXPECT_EQ(connection_->answer({true, "<b/>"}, 0), HttpConnection::Next::Close);
    // The first answer keeps the connection open, the second closes it.
    EXPECT_EQ(drain(peer_.get()), http::response(200, "<a/>", {true, false}) +
                                      http::response(200, "<b/>", {false, false}));
}

TEST(XmlrpcServerTest, CallThatThrowsIsAnsweredWithAnInternalError)
{
    // A fixed port, so the case fails to start if something else holds it.
    constexpr int kPort = 45332;
    // The handler throws on every call, and the server has to turn that into a 500 answer that
    // closes.
    XmlrpcServer server([](const std::string&) -> std::string { throw std::runtime_error("x"); },
                        "127.0.0.1", kPort);
    ASSERT_EQ(server.start(), XmlrpcServer::Started);
    FileDescriptor client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    sendAll(client.get(), post() + kBody);
    // A long quiet time, since the server answers from its own thread.
    const std::string out = drain(client.get(), 20000);
    EXPECT_EQ(out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0U) << out;
    EXPECT_NE(out.find("\r\nConnection: close\r\n"), std::string::npos) << out;
    server.stop();
    // A throwing handler does not mark the server as failed.
    EXPECT_FALSE(server.failed());
}

} // namespace
} // namespace travix
