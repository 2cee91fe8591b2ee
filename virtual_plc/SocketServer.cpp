/*
 * A one-client TCP server. startServer creates, binds and listens on the socket; acceptClient
 * takes a waiting client and drops the previous one. readLine builds lines from chunks kept in
 * pendingInput_, and writeLine sends an answer with a line feed. waitForClient and waitForRequest
 * sleep in ppoll until the listening or client socket is readable. Calls need that order:
 * startServer before acceptClient, and a client before any read or write.
 */
#include "virtual_plc/SocketServer.h"

#include "common/Log.h"
#include "common/Socket.h"
#include "protocol/Protocol.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <utility>

namespace travix {

namespace {

constexpr const char* kSourceFile = "SocketServer";

// The ppoll result is ignored: a ready socket, a timeout or an interrupting signal all just
// return, and the caller checks again. Example: 2500000 µs gives tv_sec 2, tv_nsec 500000000.
void waitReadable(const FileDescriptor& descriptor, std::int64_t timeoutUs)
{
    // A closed socket or a non-positive timeout returns at once, without sleeping.
    if (!descriptor.valid() || timeoutUs <= 0) {
        return;
    }
    pollfd watched{descriptor.get(), POLLIN, 0};
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(timeoutUs / 1000000);
    timeout.tv_nsec = static_cast<long>(timeoutUs % 1000000) * 1000;
    ppoll(&watched, 1, &timeout, nullptr);
}

} // namespace

SocketServer::SocketServer(int port, std::string bindAddress)
    : SocketServer(port, AF_INET, SOCK_STREAM, std::move(bindAddress))
{
}

SocketServer::SocketServer(int port, int domain, int type, std::string bindAddress)
    : port_(port), domain_(domain), type_(type), bindAddress_(std::move(bindAddress))
{
}

SocketServer::~SocketServer()
{
    closeClient();
    closeServer();
}

int SocketServer::startServer()
{
    // A client that has gone away must make a write fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    listen_.reset(socket(domain_, type_, 0));
    if (!listen_.valid()) {
        logError("(EE) Can not create socket.");
        return -1;
    }

    std::memset(&serverAddress_, 0, sizeof serverAddress_);
    serverAddress_.sin_family = static_cast<sa_family_t>(domain_);
    serverAddress_.sin_port = htons(static_cast<std::uint16_t>(port_));
    // An unparsable address is not reported here; it takes the bind-failure branch below.
    const bool addressValid = inet_pton(AF_INET, bindAddress_.c_str(), &serverAddress_.sin_addr) == 1;

    const int on = 1;
    // Lets a restarted server bind the port while old connections linger; a failure is only
    // logged.
    if (setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        logError(std::string("(EE) Error setsockopt(SO_REUSEADDR) failed. errno: ") + std::strerror(errno) +
                     " FILE: ",
                 kSourceFile);
    }

    if (!addressValid ||
        bind(listen_.get(), reinterpret_cast<const sockaddr*>(&serverAddress_), sizeof serverAddress_) < 0) {
        logError("(EE) Error binding socket. FILE: ", kSourceFile);
        closeServer();
        return -1;
    }

    // Up to kListenBacklog connections may queue until acceptClient takes one.
    listen(listen_.get(), kListenBacklog);
    logOut("(II) Socket-server succesfully started.");
    return 0;
}

int SocketServer::acceptClient(bool nonBlocking)
{
    // Serving one client at a time: a new accept always ends the previous connection, even if no
    // client is waiting.
    closeClient();
    if (!listen_.valid()) {
        // In non-blocking mode a missing listener looks like "no client yet", so the caller keeps
        // polling rather than failing.
        return nonBlocking ? 1 : -1;
    }
    clientAddressLength_ = sizeof clientAddress_;
    int descriptor = -1;
    if (nonBlocking) {
        setNonBlocking(listen_.get());
        descriptor = accept(listen_.get(), reinterpret_cast<sockaddr*>(&clientAddress_), &clientAddressLength_);
        // With nobody waiting, accept fails with -1, which is reported as 1.
        if (descriptor <= 0) {
            return 1;
        }
    } else {
        setBlocking(listen_.get());
        descriptor = accept(listen_.get(), reinterpret_cast<sockaddr*>(&clientAddress_), &clientAddressLength_);
        if (descriptor < 0) {
            logError("(EE) Error accepting socket. FILE: ", kSourceFile);
            return -1;
        }
    }
    client_.reset(descriptor);
    sendWithoutDelay(client_.get());
    // A new client never continues a line its predecessor left unfinished.
    pendingInput_.clear();
    logOut("(II) Socket succesfully connected with client.");
    // Remembers the client's mode so readLine changes it only when it differs.
    clientNonBlocking_ = isNonBlocking(client_.get()) ? 1 : 0;
    return 0;
}

int SocketServer::readLine(bool nonBlocking, std::string& line)
{
    if (!client_.valid()) {
        lastReadError_ = "no client";
        logError("(EE) ERROR reading from socket. FILE: ", kSourceFile);
        return -1;
    }
    if (static_cast<int>(nonBlocking) != clientNonBlocking_) {
        setNonBlocking(client_.get());
        clientNonBlocking_ = 1;
    }
    const bool runNonBlocking = clientNonBlocking_ != 0;

    for (;;) {
        // Lines already buffered by an earlier read are returned before any new read.
        if (pendingInput_.takeLine(line)) {
            return 0;
        }
        // What is left is the start of one line; the limit applies to it alone.
        if (pendingInput_.size() > kReadChunk - 1) {
            lastReadError_ = "line longer than the socket-read-buffer";
            logError("(EE) ERROR overflow socket-read-buffer. FILE: ", kSourceFile);
            return -1;
        }

        char chunk[kReadChunk];
        const ssize_t received = read(client_.get(), chunk, sizeof chunk);
        // No data yet: the partial line stays in pendingInput_ for the next call.
        if (received < 0 && runNonBlocking && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 1;
        }
        // Zero bytes means the client closed the connection; it is treated as a failure like a
        // read error.
        if (received <= 0) {
            lastReadError_ = received == 0 ? "connection closed by the client" : std::strerror(errno);
            logError("(EE) ERROR reading from socket. FILE: ", kSourceFile);
            return -1;
        }
        pendingInput_.append(chunk, static_cast<std::size_t>(received));
    }
}

int SocketServer::writeLine(const std::string& text)
{
    if (!client_.valid()) {
        logError("(EE) Cant write to socket. Invalid socket-filedescriptor. FILE: ", kSourceFile);
        return -1;
    }
    // The limit applies to the text alone, before the line feed is added.
    if (text.size() > protocol::kMaxAnswerLength) {
        logError("(EE) Cant send string over socket. String is too large for the output-buffer. FILE: ",
                 kSourceFile);
        return -1;
    }
    const std::string output = text + "\n";
    // MSG_NOSIGNAL, together with ignoring SIGPIPE in startServer, turns a vanished client into a
    // -1 instead of a signal.
    if (send(client_.get(), output.data(), output.size(), MSG_NOSIGNAL) < 0) {
        logError("(EE) Error writing to socket. FILE: ", kSourceFile);
        return -1;
    }
    return 0;
}

int SocketServer::closeClient()
{
    if (!client_.valid()) {
        return 0;
    }
    // The mode is reset so the next client's mode is read afresh; buffered input is cleared only
    // by acceptClient.
    clientNonBlocking_ = 0;
    return client_.reset();
}

int SocketServer::closeServer()
{
    return listen_.reset();
}

void SocketServer::setBlocking(int descriptor)
{
    travix::setNonBlocking(descriptor, false);
}

void SocketServer::setNonBlocking(int descriptor)
{
    travix::setNonBlocking(descriptor, true);
}

void SocketServer::waitForClient(std::int64_t timeoutUs) const
{
    waitReadable(listen_, timeoutUs);
}

void SocketServer::waitForRequest(std::int64_t timeoutUs) const
{
    waitReadable(client_, timeoutUs);
}

} // namespace travix
