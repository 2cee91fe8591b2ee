#pragma once

// The thread `xmlrpcServer` of travix-daemon: the HTTP endpoint of the remote
// methods of a method registry.
//
// The endpoint has an HTTP layer of its own rather than the XML-RPC library's
// Abyss server, for three reasons: a request is measured against its limits
// (head, body) before any of it is parsed; the XML's nesting is counted before
// the library parses it (the library frees its element tree recursively and
// would overflow the stack on deep nesting); and every connection has
// deadlines (a request must be completed in time once begun, an idle
// connection goes, an answer nobody reads is dropped), so that no client can
// hold the GUI up.
//
// The endpoint listens on one local address only (the GUI runs on the same
// computer) and leaves the process's signals alone: stopping it is the job of
// stop(), called by the main routine.
//
// The parts: one thread serves every connection with poll() (serve()): a
// connection (HttpConnection) reads its requests and writes its answers, the
// connection table (ConnectionTable) accepts, makes room and enforces the
// deadlines, and a complete request is run by the call pool (CallPool) through
// the registry. The pure codecs (HttpCodec) frame requests and answers.

#include "common/Socket.h"
#include "daemon/CallPool.h"
#include "daemon/HttpCodec.h"
#include "daemon/HttpConnection.h"

#include <xmlrpc-c/registry.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace travix {

class ConnectionTable;

class XmlrpcServer {
public:
    static constexpr const char* kListenAddress = "127.0.0.1";
    static constexpr int kPort = 44332;
    static constexpr const char* kUriPath = http::kUriPath;

    enum StartResult : int {
        Started = 0,
        ThreadFailed = -1, // the thread could not be created (not logged)
        SetupFailed = -2,  // the server could not listen (logged)
    };

    // Serves the methods of `registry` (not owned). `onEnd` runs on the server
    // thread when its serve loop has ended, for whatever reason.
    XmlrpcServer(const xmlrpc_c::registry& registry, std::string listenAddress = kListenAddress,
                 int port = kPort, std::function<void()> onEnd = {}, XmlrpcLimits limits = {});
    // Serves every call with `handler`.
    XmlrpcServer(CallPool::Handler handler, std::string listenAddress, int port,
                 std::function<void()> onEnd = {}, XmlrpcLimits limits = {});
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

    void run();
    // Binds and listens; an invalid descriptor when that failed (logged).
    FileDescriptor listen();
    void serve(int listenSocket);
    // Acts on what a connection wants next.
    void proceed(ConnectionTable& connections, CallPool& calls, int id,
                 HttpConnection::Next next, std::int64_t now);
    bool stopCalled() const;
    void wake();

    const CallPool::Handler handler_;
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
    // Wakes the serve loop's poll() (stop, a call's answer).
    FileDescriptor wakeRead_;
    FileDescriptor wakeWrite_;
};

} // namespace travix
