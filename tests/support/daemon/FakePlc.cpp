/*
 * A loopback TCP fake of the PLC serves one client at a time from a worker thread, which polls the
 * listening socket and the client and hands what is ready to serve(). serve() first carries out
 * what the test queued (raw bytes, a drop), then accepts a new client in place of the old one, or
 * reads bytes, splits them into lines and passes each to handleLine(), which records it and sends
 * what the responder returns. The test thread and the worker share the responder, the recorded
 * requests and the counters under mutex_, and every change is signalled on changed_ so the waitFor
 * methods wake. FakeNetscanResponder receives UDP datagrams on a port, records them and sends back
 * its canned answers from a socket bound to a given address; cmmtAnswer builds such an answer.
 */
#include "support/daemon/FakePlc.h"

#include "common/Clock.h"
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

// Loops because send may take only part of the bytes; MSG_NOSIGNAL turns a vanished peer into an
// error return instead of SIGPIPE, and on any error or zero the rest is dropped.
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

FakePlc::FakePlc(int port)
    : listen_(listenOnLoopback(port, port_)), responder_(standardAnswer),
      // Closed descriptors (-1) are left out by poll().
      worker_([this](std::vector<pollfd>& descriptors) {
                  // The order is fixed: serve() reads ready[0] as the listening socket and
                  // ready[1] as the client.
                  descriptors.push_back(pollfd{listen_.get(), POLLIN, 0});
                  descriptors.push_back(pollfd{client_.get(), POLLIN, 0});
              },
              [this](const std::vector<pollfd>& ready) { return serve(ready); })
{
}

FakePlc::~FakePlc()
{
    // The worker stops before the client is closed, so serve() cannot use client_ while this
    // thread resets it.
    worker_.stop();
    closeClient();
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
    // The observer is copied under the lock and called outside it, so it can call connections() or
    // other locking methods without deadlocking.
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
    // For a message without a drive field, outside the table and with clientMinFields 3, count
    // starts at 1, the loop adds "0" because count equals 1, adds another because 2 is below 3,
    // and stops at 3: the answer is the code and two zeros.
    const auto fields = protocol::splitFields(line);
    if (fields.empty()) {
        // An empty line or an unknown code gets no reply at all, so the client hears nothing.
        return std::nullopt;
    }
    const protocol::Message* message = protocol::findMessage(fields[0]);
    if (message == nullptr) {
        return std::nullopt;
    }
    protocol::AnswerLine answer(message->code);
    int count = 1;
    if (message->hasDrive) {
        // The drive number is echoed from the request's second field, or "0" when the request has
        // none.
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
        // With a third field of 3, status "0", the count 3 and three "0" follow, so count grows by
        // 5; a third field of 100 is clamped to 64 fault codes.
        answer.text("0").integer(asked);
        for (int i = 0; i < asked; ++i) {
            answer.text("0");
        }
        count += 2 + asked;
    }
    // Status 0 at least, and zeros for every further field the client reads.
    for (const int plain = message->hasDrive ? 2 : 1; count == plain || count < message->clientMinFields; ++count) {
        // Runs at least once when only the code and drive were written, giving the status field,
        // then pads to the fields the client reads.
        answer.text("0");
    }
    return FakePlc::line(answer.str());
}

FakePlc::Reply FakePlc::line(const std::string& text)
{
    // The line feed ends the line, so a responder that builds a Reply by hand must add it itself.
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
    // The predicate is checked first, so a count already reached returns true at once; false means
    // the timeout passed first.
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
    // The bytes are only queued; the worker writes them on its own thread in serve().
    worker_.wake();
}

void FakePlc::dropConnection()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropRequested_ = true;
    }
    worker_.wake();
}

void FakePlc::closeClient()
{
    if (client_.valid()) {
        client_.reset();
        // The closing client is the latest one: an accept closes the old client before it
        // increments connections_, so connections() - 1 is its number.
        notifyConnection(connections() - 1, false);
    }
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
    // With no responder, or one that returns nothing, the line is still recorded but nothing is
    // sent and replies_ stays unchanged.
    const std::optional<Reply> reply = responder ? responder(line) : std::nullopt;
    if (!reply) {
        return;
    }
    // The delay is a deadline on the monotonic clock in microseconds: a delayMs of 250 waits until
    // now plus 250000.
    if (reply->delayMs > 0 && !worker_.pauseUntil(monotonicMicros() + std::int64_t{reply->delayMs} * 1000)) {
        return; // the fake is shutting down
    }
    // A close reply ends the connection instead of sending anything, and it is not counted in
    // replies_.
    if (reply->close) {
        closeClient();
        return;
    }
    if (client_.valid()) {
        sendAll(client_.get(), reply->bytes);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The reply is counted even when no client was left to send it to.
        ++replies_;
    }
    changed_.notify_all();
}

std::int64_t FakePlc::serve(const std::vector<pollfd>& ready)
{
    // What the test asked for first: bytes to send, a connection to drop.
    std::vector<std::string> outgoing;
    bool drop;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // All the queued bytes are taken at once and the queue is left empty for the test to fill
        // again.
        outgoing.swap(outgoing_);
        drop = dropRequested_;
        dropRequested_ = false;
    }
    for (const auto& bytes : outgoing) {
        // Bytes queued while no client is connected are discarded.
        if (client_.valid()) {
            sendAll(client_.get(), bytes);
        }
    }
    // The drop comes after the queued bytes are written, so a test can send and then drop in one
    // round.
    if (drop) {
        closeClient();
        // Returning skips the ready flags of this round, which describe the socket just closed.
        return -1;
    }
    if ((ready[0].revents & POLLIN) != 0) {
        FileDescriptor accepted(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (accepted.valid()) {
            // A new client replaces the current one, and the half line left from it is discarded
            // so it is not joined to the new client's bytes.
            closeClient();
            client_ = std::move(accepted);
            pending_.clear();
            int number;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                number = connections_++;
            }
            changed_.notify_all();
            notifyConnection(number, true);
            // ready[1] described the old client's descriptor, now closed, so reading waits for the
            // next round.
            return -1;
        }
    }
    if (client_.valid() && (ready[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[2048];
        const ssize_t n = read(client_.get(), buffer, sizeof buffer);
        if (n <= 0) {
            // Zero is the client's end of stream and a negative value an error; both close the
            // connection.
            closeClient();
            return -1;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        std::string line;
        // A reply that closes the connection stops the splitting, and lines still buffered are
        // dropped at the next accept.
        while (client_.valid() && pending_.takeLine(line)) {
            handleLine(line);
        }
    }
    return -1;
}

// --- NFSNetscan responder ---------------------------------------------------------

FakeNetscanResponder::FakeNetscanResponder(int port, const std::string& replyAddress,
                                           std::vector<std::vector<unsigned char>> answers)
    : answers_(std::move(answers))
{
    const int one = 1;
    listen_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The port is bound on every address; a failed bind leaves listen_ empty.
    setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        listen_.reset();
    }
    reply_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr(replyAddress.c_str());
    // The port stays 0, so the system picks one; only the source address of the answers is fixed.
    if (bind(reply_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        reply_.reset();
    }
    if (ok()) {
        // The worker starts only when both sockets are in place.
        worker_ = std::make_unique<WorkerThread>(listen_.get(), [this] { answer(); });
    }
}

FakeNetscanResponder::~FakeNetscanResponder()
{
    // The worker goes first so answer() cannot run while the sockets, destroyed after this body,
    // are closing.
    worker_.reset();
}

std::vector<std::vector<unsigned char>> FakeNetscanResponder::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void FakeNetscanResponder::answer()
{
    unsigned char buffer[2048];
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t n =
        recvfrom(listen_.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0) {
        // A failed receive records nothing and sends nothing.
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.emplace_back(buffer, buffer + n);
    }
    for (const auto& answer : answers_) {
        // Every canned answer goes back, in order, to the address and port the datagram came from.
        sendto(reply_.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&source), sizeof source);
    }
}

std::vector<unsigned char> cmmtAnswer(const unsigned char mac[6], const unsigned char ip[4],
                                      const std::string& type, const std::string& name,
                                      const std::string& serial, const unsigned char version[4])
{
    // Fields sit at fixed offsets in 256 zero bytes; a string is cut to its field size (32, 32,
    // 12), and one that fills its field has no terminating zero.
    std::vector<unsigned char> a(256, 0);
    std::memcpy(a.data(), "NFSNetscan", 10);
    std::memcpy(a.data() + 18, mac, 6);
    std::memcpy(a.data() + 36, ip, 4);
    std::memcpy(a.data() + 112, type.data(), std::min<std::size_t>(type.size(), 32));
    std::memcpy(a.data() + 144, name.data(), std::min<std::size_t>(name.size(), 32));
    std::memcpy(a.data() + 176, serial.data(), std::min<std::size_t>(serial.size(), 12));
    for (int i = 0; i < 4; ++i) {
        // Each version byte takes an even offset (196, 198, 200, 202); the odd bytes between them
        // stay zero.
        a[196 + 2 * i] = version[i];
    }
    return a;
}

} // namespace travix::test
