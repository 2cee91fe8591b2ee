#include "support/daemon/FakePlc.h"

#include "protocol/Protocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace travix::test {

namespace {

void wake(int fd)
{
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(fd, &byte, 1);
}

void drain(int fd)
{
    char buffer[64];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

void sendAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

FakePlc::FakePlc(int port) : responder_(standardAnswer)
{
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    socklen_t length = sizeof address;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listenFd_, 8) == 0 &&
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
    pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread(&FakePlc::run, this);
}

FakePlc::~FakePlc()
{
    stop_ = true;
    wake(wakePipe_[1]);
    thread_.join();
    closeClient();
    close(listenFd_);
    close(wakePipe_[0]);
    close(wakePipe_[1]);
}

void FakePlc::setResponder(Responder responder)
{
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

void FakePlc::setConnectionObserver(ConnectionObserver observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connectionObserver_ = std::move(observer);
}

void FakePlc::notifyConnection(int number, bool open)
{
    ConnectionObserver observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        observer = connectionObserver_;
    }
    if (observer) {
        observer(number, open);
    }
}

std::optional<FakePlc::Reply> FakePlc::standardAnswer(const std::string& line)
{
    // Value fields of a plausible PLC where a zero would look odd.
    static const std::map<int, std::vector<std::string>> plausible{
        {15000, {"1"}},
        {15100, {"02:00:00:00:00:01"}},
        {15105, {"255.0.0.0"}},
        {15110, {"0.0.0.0"}},
        {15115, {"FakePLC"}},
        {15300, {"1"}},
        {16600, {"FakeDrive", "0"}},
    };
    const auto fields = protocol::splitFields(line);
    if (fields.empty()) {
        return std::nullopt;
    }
    const protocol::Message* message = protocol::findMessage(fields[0]);
    if (message == nullptr) {
        return std::nullopt;
    }
    protocol::AnswerLine answer(message->code);
    int count = 1;
    if (message->hasDrive) {
        answer.text(fields.size() > 1 ? fields[1] : "0");
        ++count;
    }
    if (const auto found = plausible.find(message->code); found != plausible.end()) {
        for (const auto& field : found->second) {
            answer.text(field);
            ++count;
        }
    } else if (message->code == 15500) {
        // Status, then as many fault codes as asked for (at most 64).
        const int asked = fields.size() > 2 ? std::clamp(protocol::parseInt(fields[2]), 0, 64) : 0;
        answer.text("0").integer(asked);
        for (int i = 0; i < asked; ++i) {
            answer.text("0");
        }
        count += 2 + asked;
    }
    // Status 0 at least, and zeros for every further field the client reads.
    for (const int plain = message->hasDrive ? 2 : 1; count == plain || count < message->clientMinFields; ++count) {
        answer.text("0");
    }
    return FakePlc::line(answer.str());
}

FakePlc::Reply FakePlc::line(const std::string& text)
{
    return Reply{text + "\n"};
}

std::vector<std::string> FakePlc::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t FakePlc::requestCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

void FakePlc::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

bool FakePlc::waitForRequests(std::size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_.size() >= count; });
}

bool FakePlc::waitForConnections(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return connections_ >= count; });
}

bool FakePlc::waitForReplies(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return replies_ >= count; });
}

int FakePlc::connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void FakePlc::sendRaw(const std::string& bytes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outgoing_.push_back(bytes);
    }
    wake(wakePipe_[1]);
}

void FakePlc::dropConnection()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropRequested_ = true;
    }
    wake(wakePipe_[1]);
}

void FakePlc::closeClient()
{
    if (clientFd_ >= 0) {
        close(clientFd_);
        clientFd_ = -1;
        notifyConnection(connections() - 1, false);
    }
}

bool FakePlc::pauseFor(int delayMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
    while (!stop_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return true;
        }
        pollfd pfd{wakePipe_[0], POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(left.count()));
        if (stop_) {
            break;
        }
    }
    return false;
}

void FakePlc::handleLine(const std::string& line)
{
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(line);
        responder = responder_;
    }
    changed_.notify_all();
    const std::optional<Reply> reply = responder ? responder(line) : std::nullopt;
    if (!reply) {
        return;
    }
    if (reply->delayMs > 0 && !pauseFor(reply->delayMs)) {
        return;
    }
    if (reply->close) {
        closeClient();
        return;
    }
    if (clientFd_ >= 0) {
        sendAll(clientFd_, reply->bytes);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++replies_;
    }
    changed_.notify_all();
}

void FakePlc::run()
{
    std::string pending;
    while (!stop_) {
        pollfd fds[3] = {{wakePipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}, {clientFd_, POLLIN, 0}};
        const int count = clientFd_ >= 0 ? 3 : 2;
        if (poll(fds, static_cast<nfds_t>(count), 1000) < 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            drain(wakePipe_[0]);
            std::vector<std::string> outgoing;
            bool drop;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                outgoing.swap(outgoing_);
                drop = dropRequested_;
                dropRequested_ = false;
            }
            for (const auto& bytes : outgoing) {
                if (clientFd_ >= 0) {
                    sendAll(clientFd_, bytes);
                }
            }
            if (drop) {
                closeClient();
                continue;
            }
        }
        if (fds[1].revents & POLLIN) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                closeClient();
                clientFd_ = fd;
                pending.clear();
                int number;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    number = connections_++;
                }
                changed_.notify_all();
                notifyConnection(number, true);
                continue;
            }
        }
        if (count == 3 && clientFd_ >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[2048];
            const ssize_t n = read(clientFd_, buffer, sizeof buffer);
            if (n <= 0) {
                closeClient();
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            while (clientFd_ >= 0 && (newline = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                handleLine(line);
            }
        }
    }
}

// --- NFSNetscan responder ---------------------------------------------------------

FakeNetscanResponder::FakeNetscanResponder(int port, const std::string& replyAddress,
                                           std::vector<std::vector<unsigned char>> answers)
    : answers_(std::move(answers))
{
    const int one = 1;
    listenFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(listenFd_);
        listenFd_ = -1;
    }
    replyFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(replyAddress.c_str());
    if (bind(replyFd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(replyFd_);
        replyFd_ = -1;
    }
    pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread(&FakeNetscanResponder::run, this);
}

FakeNetscanResponder::~FakeNetscanResponder()
{
    wake(wakePipe_[1]);
    thread_.join();
    for (int fd : {listenFd_, replyFd_, wakePipe_[0], wakePipe_[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::vector<std::vector<unsigned char>> FakeNetscanResponder::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void FakeNetscanResponder::run()
{
    if (!ok()) {
        return;
    }
    for (;;) {
        pollfd fds[2] = {{wakePipe_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        if (poll(fds, 2, 1000) < 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            return;
        }
        if (fds[1].revents & POLLIN) {
            unsigned char buffer[2048];
            sockaddr_in source{};
            socklen_t length = sizeof source;
            const ssize_t n = recvfrom(listenFd_, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&source), &length);
            if (n < 0) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.emplace_back(buffer, buffer + n);
            }
            for (const auto& answer : answers_) {
                sendto(replyFd_, answer.data(), answer.size(), 0,
                       reinterpret_cast<sockaddr*>(&source), sizeof source);
            }
        }
    }
}

std::vector<unsigned char> cmmtAnswer(const unsigned char mac[6], const unsigned char ip[4],
                                      const std::string& type, const std::string& name,
                                      const std::string& serial, const unsigned char version[4])
{
    std::vector<unsigned char> a(256, 0);
    std::memcpy(a.data(), "NFSNetscan", 10);
    std::memcpy(a.data() + 18, mac, 6);
    std::memcpy(a.data() + 36, ip, 4);
    std::memcpy(a.data() + 112, type.data(), std::min<std::size_t>(type.size(), 32));
    std::memcpy(a.data() + 144, name.data(), std::min<std::size_t>(name.size(), 32));
    std::memcpy(a.data() + 176, serial.data(), std::min<std::size_t>(serial.size(), 12));
    for (int i = 0; i < 4; ++i) {
        a[196 + 2 * i] = version[i];
    }
    return a;
}

} // namespace travix::test
