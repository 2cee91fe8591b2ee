/*
 * Runs the XML-RPC endpoint on a thread of its own. start() creates the thread and blocks on the
 * condition variable until run() has either opened the listening socket and the wake pipe
 * (Serving) or failed (SetupFailed). serve() then loops on poll() over the wake pipe, the listen
 * socket while the connection table has room, and every connection's entries; it hands complete
 * requests to the call pool and feeds the pool's answers back to their connections. stop() sets
 * the flag under the mutex and writes to the wake pipe so that poll() returns, and the loop then
 * answers calls in progress and closes every connection before run() records how it ended and
 * calls onEnd.
 */
#include "daemon/XmlrpcServer.h"

#include "common/Clock.h"
#include "common/Helpers.h"
#include "common/Log.h"
#include "daemon/CallPool.h"
#include "daemon/ConnectionTable.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace travix {

XmlrpcServer::XmlrpcServer(const xmlrpc_c::registry& registry, std::string listenAddress, int port,
                           std::function<void()> onEnd, XmlrpcLimits limits)
    : XmlrpcServer(CallPool::registryHandler(registry), std::move(listenAddress), port,
                   std::move(onEnd), limits)
{
}

XmlrpcServer::XmlrpcServer(CallPool::Handler handler, std::string listenAddress, int port,
                           std::function<void()> onEnd, XmlrpcLimits limits)
    : handler_(std::move(handler)),
      listenAddress_(std::move(listenAddress)),
      port_(port),
      onEnd_(std::move(onEnd)),
      limits_(limits)
{
}

XmlrpcServer::~XmlrpcServer()
{
    // The thread must be joined before the mutex, pipe and handler it uses are destroyed; a
    // std::thread destroyed while still joinable would call std::terminate.
    stop();
}

XmlrpcServer::StartResult XmlrpcServer::start()
{
    std::unique_lock lock(mutex_);
    // No second thread is ever started: Serving reports Started, and any other state (Starting,
    // Ended, SetupFailed) reports SetupFailed.
    if (state_ != State::Idle) {
        return state_ == State::Serving ? Started : SetupFailed;
    }
    // Starting is set before the thread exists so that the wait below has a state to wait on.
    state_ = State::Starting;
    try {
        thread_ = std::thread(&XmlrpcServer::run, this);
    } catch (const std::system_error&) {
        // Back to Idle so that a later start() may try again.
        state_ = State::Idle;
        return ThreadFailed;
    }
    // The wait releases the mutex so that run() can take it and publish Serving or SetupFailed.
    changed_.wait(lock, [this] { return state_ != State::Starting; });
    return state_ == State::SetupFailed ? SetupFailed : Started;
}

void XmlrpcServer::stop()
{
    {
        std::lock_guard lock(mutex_);
        // The flag is set even if no thread runs yet; run() reads it right after setup, so a stop
        // that comes while starting skips serve() entirely.
        stopCalled_ = true;
    }
    wake();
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

bool XmlrpcServer::stopCalled() const
{
    std::lock_guard lock(mutex_);
    return stopCalled_;
}

void XmlrpcServer::wake()
{
    std::lock_guard lock(mutex_);
    // The descriptor is checked and used under the mutex, so run() cannot close it in between;
    // before setup and after the end there is no pipe and the flag alone stops the loop.
    if (wakeWrite_.valid()) {
        const char byte = 1;
        // The result is ignored: if the nonblocking pipe is full, a wake byte is already pending
        // and poll() returns anyway.
        [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), &byte, 1);
    }
}

FileDescriptor XmlrpcServer::listen()
{
    // Logs the address and port with the reason and yields an invalid descriptor, so each failing
    // step is a single return.
    auto failed = [this](const std::string& reason) {
        logError("(EE) [XmlrpcServerDaemon] Can not start the XML-RPC server on " + listenAddress_ +
                 ":" + intToString(port_) + ": " + reason);
        return FileDescriptor();
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    // inet_pton returns 1 only for a numeric IPv4 address, so a host name such as "localhost" is
    // refused here.
    if (port_ < 1 || port_ > 65535 ||
        inet_pton(AF_INET, listenAddress_.c_str(), &address.sin_addr) != 1) {
        return failed("invalid listen address");
    }
    FileDescriptor listenSocket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listenSocket.valid()) {
        return failed(std::strerror(errno));
    }
    const int yes = 1;
    ::setsockopt(listenSocket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listenSocket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0 ||
        ::listen(listenSocket.get(), static_cast<int>(limits_.maxConnections)) != 0) {
        return failed(std::strerror(errno));
    }
    return listenSocket;
}

void XmlrpcServer::run()
{
    FileDescriptor listenSocket = listen();
    int pipeFds[2] = {-1, -1};
    // The pipe is only made once listening worked; if it fails the socket is closed, so the single
    // invalid-socket branch below reports SetupFailed and no descriptor leaks.
    if (listenSocket.valid() && ::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        logError(std::string("(EE) [XmlrpcServerDaemon] Can not start the XML-RPC server: ") +
                 std::strerror(errno));
        listenSocket.reset();
    }
    bool stopAtOnce;
    {
        std::lock_guard lock(mutex_);
        if (!listenSocket.valid()) {
            state_ = State::SetupFailed;
            changed_.notify_all();
            return;
        }
        // The pipe ends become visible to wake() only under the mutex, together with Serving.
        wakeRead_.reset(pipeFds[0]);
        wakeWrite_.reset(pipeFds[1]);
        state_ = State::Serving;
        changed_.notify_all();
        stopAtOnce = stopCalled_;
    }

    if (!stopAtOnce) {
        try {
            serve(listenSocket.get());
        } catch (const std::exception& e) {
            logError(std::string("(EE) [XmlrpcServerDaemon] XML-RPC server failed: ") + e.what());
        }
    }
    // Closed before Ended is published, so new connections are refused from here on.
    listenSocket.reset();

    {
        std::lock_guard lock(mutex_);
        // A loop ended by a poll() error or an exception from serve() counts as ending on its own;
        // failed() reports it.
        endedOnItsOwn_ = !stopCalled_;
        state_ = State::Ended;
        // Closing the pipe under the mutex keeps a concurrent wake() from writing to a closed
        // descriptor.
        wakeRead_.reset();
        wakeWrite_.reset();
        changed_.notify_all();
    }
    // Called outside the mutex, so onEnd may call serving() or failed() without deadlocking.
    if (onEnd_) {
        onEnd_();
    }
}

void XmlrpcServer::proceed(ConnectionTable& connections, CallPool& calls, int id,
                           HttpConnection::Next next, std::int64_t now)
{
    // The connection may already have been closed (expired or evicted) while its call ran; then
    // nothing is done.
    HttpConnection* connection = connections.find(id);
    if (connection == nullptr) {
        return;
    }
    // A call the pool will not take gets a busy refusal instead, whose result may itself be Close.
    if (next == HttpConnection::Next::Call && !calls.submit(id, connection->takeCall())) {
        next = connection->refuseBusy(now);
    }
    if (next == HttpConnection::Next::Close) {
        connections.close(id);
    }
}

void XmlrpcServer::serve(int listenSocket)
{
    ConnectionTable connections(limits_);
    CallPool calls(handler_, limits_.maxCallThreads, [this] { wake(); });
    std::vector<pollfd> pollFds;
    std::vector<int> pollIds;
    // Marker ids for the two entries that are not connections; pollIds parallels pollFds index by
    // index.
    constexpr int kWakeId = -1;
    constexpr int kListenId = -2;

    while (!stopCalled()) {
        std::int64_t now = monotonicMicros();
        // Answers are delivered first, so each connection's poll entry below reflects its state
        // after its answer.
        for (CallPool::Answer& answer : calls.takeAnswers()) {
            if (HttpConnection* c = connections.find(answer.connectionId)) {
                proceed(connections, calls, answer.connectionId, c->answer(answer.outcome, now), now);
            }
        }

        pollFds.assign({{wakeRead_.get(), POLLIN, 0}});
        pollIds.assign({kWakeId});
        // Only while the table has room; otherwise new connections wait in the listen backlog.
        if (connections.canAccept()) {
            pollFds.push_back({listenSocket, POLLIN, 0});
            pollIds.push_back(kListenId);
        }
        connections.pollEntries(pollFds, pollIds);
        const std::int64_t nextDeadline = connections.nextDeadline();
        // INT64_MAX means no deadline, so poll() waits until an event or a wake byte.
        const int timeoutMs = nextDeadline == INT64_MAX ? -1 : millisUntil(nextDeadline);
        const int ready = ::poll(pollFds.data(), pollFds.size(), timeoutMs);
        // EINTR is no failure: the loop rechecks the flag and polls again; other errors end the
        // loop, which still finishes the calls below.
        if (ready < 0 && errno != EINTR) {
            logError(std::string("(EE) [XmlrpcServerDaemon] XML-RPC server failed: ") +
                     std::strerror(errno));
            break;
        }
        now = monotonicMicros();

        // After a timeout (0) or EINTR (-1) no entry is looked at and only expiry runs.
        for (std::size_t i = 0; ready > 0 && i < pollFds.size(); ++i) {
            if (pollFds[i].revents == 0) {
                continue;
            }
            const int id = pollIds[i];
            if (id == kWakeId) {
                char drain[64];
                // Every byte is drained, so several wakes collapse into one and the pipe does not
                // keep poll() returning.
                while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
                }
            } else if (id == kListenId) {
                connections.acceptFrom(listenSocket, now);
            } else if (HttpConnection* c = connections.find(id)) {
                const HttpConnection::Next next = c->phase() == HttpConnection::Phase::Writing
                                                      ? c->writable(now)
                                                      : c->readable(now);
                proceed(connections, calls, id, next, now);
            }
        }
        // Deadlines are enforced every pass, with the time taken after poll().
        connections.expire(now);
    }

    // Calls in progress are finished and answered before the end.
    calls.finish();
    for (CallPool::Answer& answer : calls.takeAnswers()) {
        if (HttpConnection* c = connections.find(answer.connectionId)) {
            // Each remaining answer goes to its connection with a write deadline of writeTimeoutUs
            // from now; answers for connections that are gone are dropped.
            c->answerLast(answer.outcome, monotonicMicros() + limits_.writeTimeoutUs);
        }
    }
    connections.closeAll();
}

} // namespace travix
