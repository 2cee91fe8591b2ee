#pragma once

// A robot controller's RTDE server on loopback: answers the handshake as a
// controller of protocol version 2 does, and after an accepted start streams
// data packages of the set-up recipe with the values set. The cell simulator
// serves its robot with it; tests use it as their controller, and for them
// answers can be refused or replaced by raw bytes, packages split across
// writes or joined into one, text messages interleaved, and the connection
// closed. One connection at a time; a new one replaces the old.

#include "common/Socket.h"
#include "common/WorkerThread.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace travix::sim {

using Bytes = std::vector<std::uint8_t>;

// Big-endian encodings and whole packages (size, type, payload).
Bytes bigEndianDouble(double value);
Bytes bigEndianUint32(std::uint32_t value);
Bytes bigEndianUint64(std::uint64_t value);
Bytes rtdePackage(std::uint8_t type, const Bytes& payload);
// A controller text message package ('M').
Bytes rtdeTextMessage(const std::string& text);
// The RTDE type ("UINT32", "UINT64", "DOUBLE", "VECTOR6D") of a variable the
// controller serves; nullptr for any other name.
const char* rtdeServedType(const std::string& name);

class RtdeController {
public:
    // Listens on 127.0.0.1, on `port` or (0) on a free port; throws when it
    // cannot listen.
    explicit RtdeController(std::uint16_t port = 0);
    ~RtdeController();
    RtdeController(const RtdeController&) = delete;
    RtdeController& operator=(const RtdeController&) = delete;

    std::uint16_t port() const { return listenPort_; }

    // Handshake behaviour.
    void setProtocolAccepted(bool accepted);
    void setStartAccepted(bool accepted);
    void setUnknownVariable(const std::string& name); // answered with "NOT_FOUND"
    void setRecipeId(std::uint8_t id);
    // Answers requests of `type` with these raw chunks instead, written one
    // after the other with a short pause; no chunks: no answer at all.
    void setReply(std::uint8_t type, std::vector<Bytes> chunks);
    // Sends a text message before every answer.
    void setTextMessageBeforeReplies(bool enabled);

    // Streaming after an accepted start: one package per `period` (zero: only
    // on sendDataPackages()), the first `startDelay` after the start answer.
    void setStreamPeriod(std::chrono::microseconds period,
                         std::chrono::microseconds startDelay = std::chrono::microseconds(0));
    // Streams at the frequency each output setup asks for (1 to 500 Hz), as a
    // controller does; the period set above holds until then.
    void setFollowRecipeFrequency(bool enabled);
    // Writes `count` packages at once (each due at its own period).
    void setPackagesPerWrite(int count);
    // Writes every streamed write in two pieces with a pause between them,
    // split at a different offset each time.
    void setSplitWrites(bool enabled);
    // Sends a text message after every `count`-th data package (0: never).
    void setTextMessageEvery(int count);

    // The value streamed for a variable, big-endian, by its RTDE name.
    // Variables never set stream as zero bytes.
    void setValue(const std::string& name, Bytes bigEndianValue);
    void setDouble(const std::string& name, double value);
    void setUint32(const std::string& name, std::uint32_t value);
    void setUint64(const std::string& name, std::uint64_t value);
    void setVector6d(const std::string& name, const std::array<double, 6>& value);
    // The four variables of the robot's state at once: no package carries
    // some of them old and some new.
    void setRobotState(std::uint32_t safetyStatusBits, std::uint32_t runtimeState,
                       std::uint32_t robotStatusBits, double targetSpeedFraction);

    // Writes `count` data packages with the current values in one write now.
    void sendDataPackages(int count = 1);
    // Writes raw bytes on the current connection now.
    void sendRaw(const Bytes& bytes);
    // Shuts the current connection down (the client sees it closed).
    void closeConnection();

    // Every package received, in order, over all connections.
    std::vector<Bytes> requests() const;
    int connections() const; // takes no lock: callable while the fake writes
    std::uint64_t dataPackagesSent() const;
    bool streaming() const;

private:
    std::int64_t serve(const std::vector<pollfd>& ready);
    void acceptConnection();
    void readRequests();
    void handleRequest(const Bytes& request);
    void streamDue();
    Bytes dataPackageLocked() const;
    void writeLocked(const Bytes& bytes);
    void writeChunksLocked(const std::vector<Bytes>& chunks);

    FileDescriptor listen_;
    std::uint16_t listenPort_ = 0;

    mutable std::mutex mutex_;
    FileDescriptor connection_;
    Bytes input_;
    bool protocolAccepted_ = true;
    bool startAccepted_ = true;
    std::vector<std::string> unknownVariables_;
    std::uint8_t recipeId_ = 1;
    std::map<std::uint8_t, std::vector<Bytes>> replies_;
    bool textBeforeReplies_ = false;
    std::chrono::microseconds streamPeriod_{0};
    bool followRecipeFrequency_ = false;
    std::chrono::microseconds streamStartDelay_{0};
    int packagesPerWrite_ = 1;
    bool splitWrites_ = false;
    std::size_t splitCount_ = 0;
    int textMessageEvery_ = 0;
    std::map<std::string, Bytes> values_;
    std::vector<std::string> recipe_;
    std::vector<Bytes> received_;
    std::atomic<int> connectionCount_{0};
    std::uint64_t packagesSent_ = 0;
    bool isStreaming_ = false;
    std::int64_t nextPackageMicros_ = 0;
    std::unique_ptr<WorkerThread> worker_; // last: it goes first
};

} // namespace travix::sim
