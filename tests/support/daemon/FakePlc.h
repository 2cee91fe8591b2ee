#pragma once

// A drive PLC stand-in on 127.0.0.1 for tests of the PLC link: it accepts one
// connection at a time (a new one replaces the old), records every request
// line and answers each with a scripted reply (any bytes, after a delay, or
// nothing), or closes the connection in the middle of a request. The fake-plc
// program serves it to the process-level tests.

#include "common/Socket.h"
#include "common/WorkerThread.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace travix::test {

class FakePlc {
public:
    struct Reply {
        std::string bytes;  // sent as they are (include the line feed)
        int delayMs = 0;    // waited before sending
        bool close = false; // close the connection instead of sending
    };
    // Called on the fake's thread for every request line (without its line
    // feed); no reply: the fake stays silent.
    using Responder = std::function<std::optional<Reply>(const std::string& line)>;
    // Called on the fake's thread when connection `number` (0, 1, ...) opens
    // and when it closes.
    using ConnectionObserver = std::function<void(int number, bool open)>;

    // Listens on 127.0.0.1:`port`, or on a free port when it is 0.
    explicit FakePlc(int port = 0);
    ~FakePlc();
    FakePlc(const FakePlc&) = delete;
    FakePlc& operator=(const FakePlc&) = delete;

    int port() const { return port_; }
    bool listening() const { return listen_.valid(); }
    void setResponder(Responder responder);
    // Set before the first connection arrives.
    void setConnectionObserver(ConnectionObserver observer);

    // A plausible PLC's success answer to every request of the protocol: the
    // answer code, the drive echo when the request has one, then status 0 and
    // as many value fields as the client reads (zeros, or a plausible text
    // such as the device name "FakePLC"). Nothing for an unknown code.
    static std::optional<Reply> standardAnswer(const std::string& line);
    // `text` followed by a line feed.
    static Reply line(const std::string& text);

    std::vector<std::string> requests() const;
    std::size_t requestCount() const;
    void clearRequests();
    // Waits until at least `count` requests have arrived.
    bool waitForRequests(std::size_t count, int timeoutMs = 20000) const;
    // Waits until `count` connections have been accepted in all.
    bool waitForConnections(int count, int timeoutMs = 20000) const;
    int connections() const;
    // Waits until `count` replies have been written in all.
    bool waitForReplies(int count, int timeoutMs = 20000) const;

    // Sends bytes on the current connection (unasked input for the client).
    void sendRaw(const std::string& bytes);
    void dropConnection();

private:
    std::int64_t serve(const std::vector<pollfd>& ready);
    void handleLine(const std::string& line);
    void closeClient();
    void notifyConnection(int number, bool open);

    int port_ = 0;
    FileDescriptor listen_;
    FileDescriptor client_; // owned by the fake's thread
    LineBuffer pending_;    // the fake thread's

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Responder responder_;
    ConnectionObserver connectionObserver_;
    std::vector<std::string> requests_;
    int connections_ = 0;
    int replies_ = 0;
    std::vector<std::string> outgoing_; // sendRaw data for the thread
    bool dropRequested_ = false;

    WorkerThread worker_; // last: it starts once the rest stands, and goes first
};

// Answers "NFSNetscan" discovery requests on UDP: every datagram that arrives
// on the listening port is recorded and answered, from `replyAddress`, with
// the scripted datagrams in order.
class FakeNetscanResponder {
public:
    FakeNetscanResponder(int port, const std::string& replyAddress,
                         std::vector<std::vector<unsigned char>> answers);
    ~FakeNetscanResponder();
    FakeNetscanResponder(const FakeNetscanResponder&) = delete;
    FakeNetscanResponder& operator=(const FakeNetscanResponder&) = delete;

    bool ok() const { return listen_.valid() && reply_.valid(); }
    std::vector<std::vector<unsigned char>> received() const;

private:
    void answer();

    FileDescriptor listen_;
    FileDescriptor reply_;
    std::vector<std::vector<unsigned char>> answers_;
    mutable std::mutex mutex_;
    std::vector<std::vector<unsigned char>> received_;
    std::unique_ptr<WorkerThread> worker_; // last: it goes first
};

// A CMMT discovery answer: 256 bytes with the given identity.
std::vector<unsigned char> cmmtAnswer(const unsigned char mac[6], const unsigned char ip[4],
                                      const std::string& type, const std::string& name,
                                      const std::string& serial, const unsigned char version[4]);

} // namespace travix::test
