#pragma once

// The thread `xmlrpcServer` of travix-daemon: the HTTP endpoint of the remote
// methods of an AbyssServer's registry.
//
// The endpoint listens on one local address only (the GUI runs on the same
// computer) and leaves the process's signals alone: stopping it is the job of
// stop(), called by the main routine.
//
// One thread reads requests from every connection with poll(), so an idle or
// slow connection costs no thread and holds nothing up; a complete request is
// handed to a call thread, which runs the method through the registry. Every
// connection has to complete a request within a time limit once it has started
// one, and may stay idle between requests for a while; when the connection
// table is full, the connection that has waited longest without a call in
// progress makes room for the new one. A request too large or nested too deeply
// for any real GUI is refused with an HTTP error before its XML is parsed: the
// XML library frees its element tree recursively and would overflow the stack
// on deep nesting.

#include <xmlrpc-c/registry.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace travix {

class AbyssServer;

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

class XmlrpcServer {
public:
    static constexpr const char* kListenAddress = "127.0.0.1";
    static constexpr int kPort = 44332;
    static constexpr const char* kUriPath = "/RPC2";

    enum StartResult : int {
        Started = 0,
        ThreadFailed = -1, // the thread could not be created (not logged)
        SetupFailed = -2,  // the server could not listen (logged)
    };

    // `onEnd` runs on the server thread when its serve loop has ended, for
    // whatever reason.
    XmlrpcServer(const AbyssServer& abyssServer, std::string listenAddress = kListenAddress,
                 int port = kPort, std::function<void()> onEnd = {}, XmlrpcLimits limits = {});
    // Stops and joins the thread.
    ~XmlrpcServer();

    XmlrpcServer(const XmlrpcServer&) = delete;
    XmlrpcServer& operator=(const XmlrpcServer&) = delete;

    // Creates the thread and waits until the server listens or has failed to.
    StartResult start();
    // Ends the serve loop (calls that are being served are finished and
    // answered first) and joins the thread. Harmless when not started or
    // already stopped.
    void stop();
    // True while the serve loop runs.
    bool serving() const;
    // True when the serve loop ended by itself, not through stop().
    bool failed() const;

private:
    enum class State { Idle, Starting, Serving, SetupFailed, Ended };
    struct Connection;
    struct Call {
        int connectionId;
        std::string body;
    };
    struct Answer {
        int connectionId;
        std::string response;
    };

    void run();
    void serve(int listenSocket);
    void setState(State state);
    void callThread();
    bool queueCall(Call call);
    void wake();

    const AbyssServer& abyssServer_;
    const std::string listenAddress_;
    const int port_;
    const std::function<void()> onEnd_;
    const XmlrpcLimits limits_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Idle;
    bool stopCalled_ = false;
    bool endedOnItsOwn_ = false;
    std::thread thread_;
    int wakePipe_[2] = {-1, -1};

    // Shared by the serve loop and the call threads, under callMutex_.
    std::mutex callMutex_;
    std::condition_variable callQueued_;
    std::deque<Call> calls_;
    std::vector<Answer> answers_;
    std::vector<std::thread> callThreads_;
    std::size_t idleCallThreads_ = 0;
    bool callThreadsEnd_ = false;
};

// Pure parts of the endpoint, apart from the sockets.
namespace http {

// How far a request buffer has got.
struct Request {
    enum Status {
        Incomplete,  // more bytes are needed
        Complete,    // `consumed` bytes make one request
        Refused,     // answer `status` and close the connection
    } result = Incomplete;
    int status = 0;
    std::size_t consumed = 0;
    std::string body;
    bool keepAlive = true;
};

// Looks for one whole request at the start of `buffer`.
Request parseRequest(const std::string& buffer, const XmlrpcLimits& limits);

// The deepest nesting of XML elements in `xml`, counted conservatively (a
// text that only looks like a tag counts too); stops counting once `limit`
// is passed.
int elementDepth(const std::string& xml, int limit);

// A whole HTTP response with the given status and body.
std::string response(int status, const std::string& body, bool keepAlive,
                     const char* contentType = "text/xml");

} // namespace http

} // namespace travix
