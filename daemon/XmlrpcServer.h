#pragma once

// The thread `xmlrpcServer` of travix-daemon: an xmlrpc-c Abyss HTTP server
// that serves the remote methods of an AbyssServer's registry.
//
// The server listens on one local address only (the GUI runs on the same
// computer) and leaves the process's signals alone: stopping it is the job of
// stop(), called by the main routine.

#include <xmlrpc-c/server_abyss.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace travix {

class AbyssServer;

class XmlrpcServer {
public:
    static constexpr const char* kListenAddress = "127.0.0.1";
    static constexpr int kPort = 44332;

    enum StartResult : int {
        Started = 0,
        ThreadFailed = -1, // the thread could not be created (not logged)
        SetupFailed = -2,  // the server could not listen (logged)
    };

    // `onEnd` runs on the server thread when its serve loop has ended, for
    // whatever reason.
    XmlrpcServer(const AbyssServer& abyssServer, std::string listenAddress = kListenAddress,
                 int port = kPort, std::function<void()> onEnd = {});
    // Stops and joins the thread.
    ~XmlrpcServer();

    XmlrpcServer(const XmlrpcServer&) = delete;
    XmlrpcServer& operator=(const XmlrpcServer&) = delete;

    // Creates the thread and waits until the server listens or has failed to.
    StartResult start();
    // Ends the serve loop (calls that are being served are finished first)
    // and joins the thread. Harmless when not started or already stopped.
    void stop();
    // True while the serve loop runs.
    bool serving() const;
    // True when the serve loop ended by itself, not through stop().
    bool failed() const;

private:
    enum class State { Idle, Starting, Serving, SetupFailed, Ended };

    void run();
    void setState(State state);

    const AbyssServer& abyssServer_;
    const std::string listenAddress_;
    const int port_;
    const std::function<void()> onEnd_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Idle;
    bool stopCalled_ = false;
    bool endedOnItsOwn_ = false;
    std::unique_ptr<xmlrpc_c::serverAbyss> server_;
    std::thread thread_;
};

} // namespace travix
