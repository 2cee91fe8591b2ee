#include "daemon/XmlrpcServer.h"

#include "common/Clock.h"
#include "common/Helpers.h"
#include "common/Log.h"
#include "daemon/AbyssServer.h"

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
#include <map>
#include <system_error>
#include <utility>

namespace travix {

namespace http {

namespace {

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    const std::size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool containsToken(const std::string& value, const char* token)
{
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) {
            end = value.size();
        }
        if (equalsIgnoringCase(trimmed(value.substr(start, end - start)), token)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

Request refused(int status)
{
    Request r;
    r.result = Request::Refused;
    r.status = status;
    r.keepAlive = false;
    return r;
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

} // namespace

Request parseRequest(const std::string& buffer, const XmlrpcLimits& limits)
{
    const std::size_t headerEnd = buffer.find("\r\n\r\n");
    if (headerEnd == std::string::npos) {
        return buffer.size() > limits.maxHeaderBytes ? refused(431) : Request{};
    }
    if (headerEnd + 4 > limits.maxHeaderBytes) {
        return refused(431);
    }

    std::vector<std::string> lines;
    for (std::size_t start = 0; start < headerEnd;) {
        std::size_t end = buffer.find("\r\n", start);
        if (end == std::string::npos || end > headerEnd) {
            end = headerEnd;
        }
        lines.push_back(buffer.substr(start, end - start));
        start = end + 2;
    }
    if (lines.empty()) {
        return refused(400);
    }

    // Request line: method, target, version.
    const std::string& requestLine = lines[0];
    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string::npos || lastSpace == firstSpace) {
        return refused(400);
    }
    const std::string method = requestLine.substr(0, firstSpace);
    const std::string target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string version = requestLine.substr(lastSpace + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        return refused(400);
    }

    Request request;
    request.keepAlive = version == "HTTP/1.1";
    bool haveLength = false;
    bool xmlContent = false;
    unsigned long long contentLength = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string::npos) {
            return refused(400);
        }
        const std::string name = lines[i].substr(0, colon);
        const std::string value = trimmed(lines[i].substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Length")) {
            if (value.empty() || value.size() > 12 ||
                value.find_first_not_of("0123456789") != std::string::npos) {
                return refused(400);
            }
            const unsigned long long length = std::stoull(value);
            if (haveLength && length != contentLength) {
                return refused(400);
            }
            haveLength = true;
            contentLength = length;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            // Only requests of a known length are taken.
            return refused(411);
        } else if (equalsIgnoringCase(name, "Connection")) {
            if (containsToken(value, "close")) {
                request.keepAlive = false;
            } else if (containsToken(value, "keep-alive")) {
                request.keepAlive = true;
            }
        } else if (equalsIgnoringCase(name, "Content-Type")) {
            // A web page can post form data to the local computer; only an
            // XML body is a call.
            const std::string type = value.substr(0, value.find(';'));
            xmlContent = equalsIgnoringCase(trimmed(type), "text/xml");
        }
    }

    // The path alone counts: a target may name the server (absolute form) and
    // carry a query.
    std::string path = target;
    if (path.rfind("http://", 0) == 0) {
        const auto slash = path.find('/', 7);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    path = path.substr(0, path.find('?'));
    if (path != XmlrpcServer::kUriPath) {
        return refused(404);
    }
    if (method != "POST") {
        return refused(405);
    }
    if (!haveLength) {
        return refused(411);
    }
    if (contentLength > limits.maxBodyBytes) {
        return refused(413);
    }
    if (!xmlContent) {
        return refused(400);
    }
    const std::size_t total = headerEnd + 4 + static_cast<std::size_t>(contentLength);
    if (buffer.size() < total) {
        return request;
    }
    request.result = Request::Complete;
    request.consumed = total;
    request.body = buffer.substr(headerEnd + 4, static_cast<std::size_t>(contentLength));
    return request;
}

int elementDepth(const std::string& xml, int limit)
{
    int depth = 0;
    int deepest = 0;
    const std::size_t n = xml.size();
    for (std::size_t i = 0; i < n && deepest <= limit; ++i) {
        if (xml[i] != '<' || i + 1 >= n) {
            continue;
        }
        const char next = xml[i + 1];
        if (next == '/') {
            depth = std::max(0, depth - 1);
        } else if (next != '?' && next != '!') {
            const std::size_t close = xml.find('>', i + 1);
            const bool empty = close != std::string::npos && xml[close - 1] == '/';
            if (!empty) {
                deepest = std::max(deepest, ++depth);
            }
        }
    }
    return deepest;
}

std::string response(int status, const std::string& body, bool keepAlive, const char* contentType)
{
    std::string head = "HTTP/1.1 " + intToString(status) + " " + reasonPhrase(status) + "\r\n";
    head += "Content-Type: ";
    head += contentType;
    head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keepAlive) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    return head + body;
}

} // namespace http

namespace {

std::string errorBody(int status)
{
    switch (status) {
    case 400: return "Bad request\n";
    case 404: return "Only " + std::string(XmlrpcServer::kUriPath) + " is served\n";
    case 405: return "Only POST is served\n";
    case 408: return "Request not completed in time\n";
    case 411: return "Content-Length required\n";
    case 413: return "Request too large\n";
    case 431: return "Request header too large\n";
    case 503: return "Server busy\n";
    default: return "Error\n";
    }
}

void closeDescriptor(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

struct XmlrpcServer::Connection {
    enum class Phase { Idle, Reading, Calling, Writing };
    int fd = -1;
    Phase phase = Phase::Idle;
    std::int64_t since = 0; // start of the current phase (µs, monotonic)
    std::string in;
    std::string out;
    std::size_t written = 0;
    bool keepAlive = true;
};

XmlrpcServer::XmlrpcServer(const AbyssServer& abyssServer, std::string listenAddress, int port,
                           std::function<void()> onEnd, XmlrpcLimits limits)
    : abyssServer_(abyssServer),
      listenAddress_(std::move(listenAddress)),
      port_(port),
      onEnd_(std::move(onEnd)),
      limits_(limits)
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

void XmlrpcServer::setState(State state)
{
    std::lock_guard lock(mutex_);
    state_ = state;
    changed_.notify_all();
}

void XmlrpcServer::wake()
{
    std::lock_guard lock(mutex_);
    if (wakePipe_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &byte, 1);
    }
}

void XmlrpcServer::run()
{
    const std::string where = listenAddress_ + ":" + intToString(port_);
    auto setupFailed = [&](const std::string& reason, int listenSocket) {
        logError("(EE) [XmlrpcServerDaemon] Can not start the XML-RPC server on " + where + ": " +
                 reason);
        if (listenSocket >= 0) {
            ::close(listenSocket);
        }
        setState(State::SetupFailed);
    };

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    if (port_ < 1 || port_ > 65535 ||
        inet_pton(AF_INET, listenAddress_.c_str(), &address.sin_addr) != 1) {
        setupFailed("invalid listen address", -1);
        return;
    }
    const int listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenSocket < 0) {
        setupFailed(std::strerror(errno), -1);
        return;
    }
    const int yes = 1;
    ::setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listenSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenSocket, static_cast<int>(limits_.maxConnections)) != 0) {
        setupFailed(std::strerror(errno), listenSocket);
        return;
    }
    int pipeFds[2];
    if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        setupFailed(std::strerror(errno), listenSocket);
        return;
    }

    bool stopAtOnce;
    {
        std::lock_guard lock(mutex_);
        wakePipe_[0] = pipeFds[0];
        wakePipe_[1] = pipeFds[1];
        state_ = State::Serving;
        changed_.notify_all();
        stopAtOnce = stopCalled_;
    }

    if (!stopAtOnce) {
        try {
            serve(listenSocket);
        } catch (const std::exception& e) {
            logError(std::string("(EE) [XmlrpcServerDaemon] XML-RPC server failed: ") + e.what());
        }
    }
    ::close(listenSocket);

    {
        std::lock_guard lock(mutex_);
        endedOnItsOwn_ = !stopCalled_;
        state_ = State::Ended;
        closeDescriptor(wakePipe_[0]);
        closeDescriptor(wakePipe_[1]);
        changed_.notify_all();
    }
    if (onEnd_) {
        onEnd_();
    }
}

bool XmlrpcServer::queueCall(Call call)
{
    std::lock_guard lock(callMutex_);
    if (idleCallThreads_ == 0 && callThreads_.size() < limits_.maxCallThreads) {
        try {
            callThreads_.emplace_back(&XmlrpcServer::callThread, this);
        } catch (const std::system_error&) {
            if (callThreads_.empty()) {
                return false;
            }
            // The running call threads take it in turn.
        }
    }
    calls_.push_back(std::move(call));
    callQueued_.notify_one();
    return true;
}

void XmlrpcServer::callThread()
{
    std::unique_lock lock(callMutex_);
    for (;;) {
        ++idleCallThreads_;
        callQueued_.wait(lock, [this] { return !calls_.empty() || callThreadsEnd_; });
        --idleCallThreads_;
        if (calls_.empty()) {
            return;
        }
        Call call = std::move(calls_.front());
        calls_.pop_front();
        lock.unlock();

        Answer answer{call.connectionId, {}};
        try {
            std::string xml;
            abyssServer_.getRegistry()->processCall(call.body, &xml);
            answer.response = std::move(xml);
        } catch (...) {
            // An empty answer is sent as an internal error.
            answer.response.clear();
        }

        lock.lock();
        answers_.push_back(std::move(answer));
        lock.unlock();
        wake();
        lock.lock();
    }
}

void XmlrpcServer::serve(int listenSocket)
{
    std::map<int, Connection> connections; // by id
    int nextId = 0;
    std::vector<pollfd> pollFds;
    std::vector<int> pollIds;

    auto closeConnection = [&](std::map<int, Connection>::iterator it) {
        ::close(it->second.fd);
        return connections.erase(it);
    };
    // Sends what the connection has to send; false when it is done with.
    auto flush = [&](Connection& c, std::int64_t now) {
        while (c.written < c.out.size()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                c.written += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                return true;
            } else {
                return false;
            }
        }
        c.out.clear();
        c.written = 0;
        if (!c.keepAlive) {
            return false;
        }
        c.phase = Connection::Phase::Idle;
        c.since = now;
        return true;
    };
    auto answerWith = [&](Connection& c, int status, std::int64_t now, const std::string& text) {
        c.out = http::response(status, text, c.keepAlive, "text/plain");
        c.written = 0;
        c.phase = Connection::Phase::Writing;
        c.since = now;
    };
    // Takes the next request out of the input buffer, if it is all there.
    auto takeRequest = [&](int id, Connection& c, std::int64_t now) {
        if (c.in.empty()) {
            return;
        }
        if (c.phase == Connection::Phase::Idle) {
            c.phase = Connection::Phase::Reading;
            c.since = now;
        }
        http::Request request = http::parseRequest(c.in, limits_);
        if (request.result == http::Request::Incomplete) {
            return;
        }
        if (request.result == http::Request::Refused) {
            c.keepAlive = false;
            c.in.clear();
            answerWith(c, request.status, now, errorBody(request.status));
            return;
        }
        c.in.erase(0, request.consumed);
        c.keepAlive = request.keepAlive;
        if (http::elementDepth(request.body, limits_.maxElementDepth) > limits_.maxElementDepth) {
            answerWith(c, 400, now, "XML nested too deeply\n");
            return;
        }
        if (!queueCall(Call{id, std::move(request.body)})) {
            c.keepAlive = false;
            answerWith(c, 503, now, errorBody(503));
            return;
        }
        c.phase = Connection::Phase::Calling;
        c.since = now;
    };
    auto deadlineOf = [&](const Connection& c) -> std::int64_t {
        switch (c.phase) {
        case Connection::Phase::Idle: return c.since + limits_.idleTimeoutUs;
        case Connection::Phase::Reading: return c.since + limits_.requestTimeoutUs;
        case Connection::Phase::Writing: return c.since + limits_.writeTimeoutUs;
        case Connection::Phase::Calling: break;
        }
        return INT64_MAX;
    };
    // Makes room for a new connection: the one that has waited longest
    // without a call in progress goes.
    auto makeRoom = [&]() {
        if (connections.size() < limits_.maxConnections) {
            return true;
        }
        auto oldest = connections.end();
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            const auto phase = it->second.phase;
            if ((phase == Connection::Phase::Idle || phase == Connection::Phase::Reading) &&
                (oldest == connections.end() || it->second.since < oldest->second.since)) {
                oldest = it;
            }
        }
        if (oldest == connections.end()) {
            return false;
        }
        closeConnection(oldest);
        return true;
    };

    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopCalled_) {
                break;
            }
        }
        std::int64_t now = monotonicMicros();

        std::vector<Answer> answers;
        {
            std::lock_guard lock(callMutex_);
            answers.swap(answers_);
        }
        for (Answer& answer : answers) {
            auto it = connections.find(answer.connectionId);
            if (it == connections.end()) {
                continue;
            }
            Connection& c = it->second;
            c.out = answer.response.empty()
                        ? http::response(500, "Internal error\n", false, "text/plain")
                        : http::response(200, answer.response, c.keepAlive);
            if (answer.response.empty()) {
                c.keepAlive = false;
            }
            c.written = 0;
            c.phase = Connection::Phase::Writing;
            c.since = now;
            if (!flush(c, now)) {
                closeConnection(it);
            } else {
                // A request sent before the answer was complete.
                takeRequest(it->first, c, now);
            }
        }

        pollFds.clear();
        pollIds.clear();
        pollFds.push_back({wakePipe_[0], POLLIN, 0});
        pollIds.push_back(-1);
        bool listening = connections.size() < limits_.maxConnections ||
                         std::any_of(connections.begin(), connections.end(), [](const auto& e) {
                             return e.second.phase != Connection::Phase::Calling &&
                                    e.second.phase != Connection::Phase::Writing;
                         });
        if (listening) {
            pollFds.push_back({listenSocket, POLLIN, 0});
            pollIds.push_back(-2);
        }
        std::int64_t nextDeadline = INT64_MAX;
        for (const auto& [id, c] : connections) {
            nextDeadline = std::min(nextDeadline, deadlineOf(c));
            if (c.phase == Connection::Phase::Calling) {
                continue;
            }
            pollFds.push_back(
                {c.fd, static_cast<short>(c.phase == Connection::Phase::Writing ? POLLOUT : POLLIN),
                 0});
            pollIds.push_back(id);
        }
        int timeoutMs = -1;
        if (nextDeadline != INT64_MAX) {
            timeoutMs = static_cast<int>(
                std::clamp<std::int64_t>((nextDeadline - now + 999) / 1000, 0, 60000));
        }
        const int ready = ::poll(pollFds.data(), pollFds.size(), timeoutMs);
        if (ready < 0 && errno != EINTR) {
            logError(std::string("(EE) [XmlrpcServerDaemon] XML-RPC server failed: ") +
                     std::strerror(errno));
            break;
        }
        now = monotonicMicros();

        for (std::size_t i = 0; ready > 0 && i < pollFds.size(); ++i) {
            if (pollFds[i].revents == 0) {
                continue;
            }
            const int id = pollIds[i];
            if (id == -1) {
                char drain[64];
                while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
                }
                continue;
            }
            if (id == -2) {
                while (makeRoom()) {
                    const int fd = ::accept4(listenSocket, nullptr, nullptr,
                                             SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (fd < 0) {
                        break;
                    }
                    Connection c;
                    c.fd = fd;
                    c.since = now;
                    connections.emplace(nextId, std::move(c));
                    nextId = nextId == INT32_MAX ? 0 : nextId + 1;
                }
                continue;
            }
            auto it = connections.find(id);
            if (it == connections.end()) {
                continue;
            }
            Connection& c = it->second;
            if (c.phase == Connection::Phase::Writing) {
                if (!flush(c, now)) {
                    closeConnection(it);
                } else {
                    takeRequest(id, c, now);
                }
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                closeConnection(it);
                continue;
            }
            if (n > 0) {
                c.in.append(buffer, static_cast<std::size_t>(n));
                takeRequest(id, c, now);
                if (c.phase == Connection::Phase::Writing && !flush(c, now)) {
                    closeConnection(it);
                }
            }
        }

        for (auto it = connections.begin(); it != connections.end();) {
            Connection& c = it->second;
            if (now < deadlineOf(c)) {
                ++it;
                continue;
            }
            if (c.phase == Connection::Phase::Reading) {
                // Best effort: tell the client why before closing.
                const std::string timeout =
                    http::response(408, errorBody(408), false, "text/plain");
                [[maybe_unused]] ssize_t n =
                    ::send(c.fd, timeout.data(), timeout.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            it = closeConnection(it);
        }
    }

    // Calls in progress are finished and answered before the end.
    {
        std::lock_guard lock(callMutex_);
        callThreadsEnd_ = true;
        callQueued_.notify_all();
    }
    for (std::thread& t : callThreads_) {
        t.join();
    }
    callThreads_.clear();
    for (Answer& answer : answers_) {
        auto it = connections.find(answer.connectionId);
        if (it == connections.end()) {
            continue;
        }
        Connection& c = it->second;
        c.keepAlive = false;
        c.out = http::response(200, answer.response, false);
        c.written = 0;
        const std::int64_t deadline = monotonicMicros() + limits_.writeTimeoutUs;
        while (c.written < c.out.size()) {
            const std::int64_t left = deadline - monotonicMicros();
            pollfd p{c.fd, POLLOUT, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left / 1000) + 1) <= 0 ||
                !flush(c, monotonicMicros())) {
                break;
            }
        }
    }
    answers_.clear();
    for (auto it = connections.begin(); it != connections.end();) {
        it = closeConnection(it);
    }
}

} // namespace travix
