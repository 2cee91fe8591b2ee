#include "daemon/XmlrpcServer.h"

#include "common/Helpers.h"
#include "common/Log.h"
#include "daemon/AbyssServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <system_error>
#include <utility>

namespace travix {

XmlrpcServer::XmlrpcServer(const AbyssServer& abyssServer, std::string listenAddress, int port,
                           std::function<void()> onEnd)
    : abyssServer_(abyssServer),
      listenAddress_(std::move(listenAddress)),
      port_(port),
      onEnd_(std::move(onEnd))
{
}

XmlrpcServer::~XmlrpcServer()
{
    stop();
}

XmlrpcServer::StartResult XmlrpcServer::start()
{
    std::unique_lock lock(mutex_);
    if (state_ != State::Idle) {
        return state_ == State::Serving ? Started : SetupFailed;
    }
    state_ = State::Starting;
    try {
        thread_ = std::thread(&XmlrpcServer::run, this);
    } catch (const std::system_error&) {
        state_ = State::Idle;
        return ThreadFailed;
    }
    changed_.wait(lock, [this] { return state_ != State::Starting; });
    return state_ == State::SetupFailed ? SetupFailed : Started;
}

void XmlrpcServer::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopCalled_ = true;
        if (server_) {
            // Ends run() on the server thread; safe from another thread.
            server_->terminate();
        }
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool XmlrpcServer::serving() const
{
    std::lock_guard lock(mutex_);
    return state_ == State::Serving;
}

bool XmlrpcServer::failed() const
{
    std::lock_guard lock(mutex_);
    return endedOnItsOwn_ || state_ == State::SetupFailed;
}

void XmlrpcServer::setState(State state)
{
    std::lock_guard lock(mutex_);
    state_ = state;
    changed_.notify_all();
}

void XmlrpcServer::run()
{
    const std::string where = listenAddress_ + ":" + intToString(port_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (inet_pton(AF_INET, listenAddress_.c_str(), &address.sin_addr) != 1) {
        logError("(EE) [XmlrpcServerDaemon] Invalid listen address of the XML-RPC server: " + where);
        setState(State::SetupFailed);
        return;
    }

    std::unique_ptr<xmlrpc_c::serverAbyss> server;
    try {
        // serverOwnsSignals(false): the library would otherwise install its
        // own handlers for SIGINT, SIGTERM, SIGHUP and SIGUSR1 that end the
        // process with status 1, bypassing the daemon's orderly stop.
        server = std::make_unique<xmlrpc_c::serverAbyss>(
            xmlrpc_c::serverAbyss::constrOpt()
                .registryP(abyssServer_.getRegistry())
                .sockAddrP(reinterpret_cast<const sockaddr*>(&address))
                .sockAddrLen(sizeof address)
                .serverOwnsSignals(false));
    } catch (const std::exception& e) {
        logError("(EE) [XmlrpcServerDaemon] Can not start the XML-RPC server on " + where + ": " +
                 e.what());
        setState(State::SetupFailed);
        return;
    }

    xmlrpc_c::serverAbyss* serverP = server.get();
    {
        std::lock_guard lock(mutex_);
        server_ = std::move(server);
        state_ = State::Serving;
        changed_.notify_all();
        if (stopCalled_) {
            server_->terminate();
        }
    }

    try {
        serverP->run();
    } catch (const std::exception& e) {
        logError(std::string("(EE) [XmlrpcServerDaemon] XML-RPC server failed: ") + e.what());
    }

    {
        std::lock_guard lock(mutex_);
        endedOnItsOwn_ = !stopCalled_;
        state_ = State::Ended;
        server = std::move(server_);
        changed_.notify_all();
    }
    server.reset();
    if (onEnd_) {
        onEnd_();
    }
}

} // namespace travix
