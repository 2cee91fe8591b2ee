#pragma once

// Client of the robot controller's Real-Time Data Exchange (RTDE) interface,
// protocol version 2, outputs only: negotiates the protocol version, reads the
// controller's version, sets up one output recipe, starts (or pauses) the
// cyclic transmission and decodes the data packages into one memory block per
// variable. Used by one thread only; all its lines go to standard output.
//
// Incoming bytes are kept in a receive buffer and cut into packages by their
// 2-byte size header, so a package split over several reads is joined and
// several packages in one read are all handled in order. The byte layouts are
// in RtdeCodec; this class does the socket work.

#include "common/Socket.h"
#include "rtde/RtdeCodec.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <netinet/in.h>

namespace travix::rtde {

inline constexpr std::uint16_t kDefaultRtdePort = 30004;
inline constexpr const char* kDefaultRtdeAddress = "127.0.0.1";
inline constexpr int kRtdeProtocolVersion = 2;
// Longest wait for the reply to a control request, and for a connection.
inline constexpr int kDefaultReplyTimeoutMs = 2000;
// Size of the receive buffer; a package that does not fit is refused.
inline constexpr std::size_t kRtdeBufferSize = 2048;

class RtdeClient {
public:
    explicit RtdeClient(const std::string& address = kDefaultRtdeAddress,
                        std::uint16_t port = kDefaultRtdePort,
                        int replyTimeoutMs = kDefaultReplyTimeoutMs);
    ~RtdeClient();
    RtdeClient(const RtdeClient&) = delete;
    RtdeClient& operator=(const RtdeClient&) = delete;

    // 0 connected and version 2 accepted; -1 TCP connection failed; -2 version
    // refused; -3 version exchange failed. Closes an open socket first.
    int connectRtdeServer();
    // 0, or -1 when closing the descriptor fails.
    int disconnectRtdeServer();

    // 0; -1 sending failed; -2 reply missing or malformed.
    int getUrControlVersion(int& major, int& minor, int& bugfix, int& build);
    // 0 and the recipe stored; -1 unknown id or sending failed; -2 reply
    // missing, of the wrong length or content. A failure keeps the old recipe.
    int setupOutputs(std::span<const int> variableIds, double frequency);
    // 0; -1 sending failed or refused; -2 reply missing or malformed.
    int startTransmission();
    int pauseTransmission();

    // Reads what has arrived without waiting and handles every complete
    // package in order: data packages are decoded, others skipped. 0 also when
    // nothing was waiting; -1 on a socket error, the peer closing, a package of
    // impossible size or a data package that does not match the recipe.
    int receiveDataPackage();

    // Waits up to `timeoutUs` for bytes to read (or the peer closing): true
    // when there is something for receiveDataPackage(), false on time-out or
    // when no connection is open.
    bool waitForData(std::int64_t timeoutUs) const;

    // Copies the variable's current value (host byte order) to `destination`.
    // 0; -1 (nothing copied) for an id outside the table. Zero until the
    // first data package that carries the variable.
    int readOutput(int variableId, void* destination) const;

    // Data packages decoded since the last connectRtdeServer().
    std::uint64_t dataPackagesSinceConnect() const { return dataPackages_; }

    // Decodes a data package's values (the bytes from byte 4 on) into the
    // outputs memory. 0; -1 when `payload` does not hold exactly the recipe.
    int copyPackageDataToOutputsMemory(const std::uint8_t* payload, std::size_t length);

    // Takes `bytes` as the controller sent them, as receiveDataPackage() takes
    // what it reads: joins them to what is buffered and decodes or skips every
    // complete package. 0, or -1 as there. Lets the decoder be driven without
    // a socket.
    int receiveBytes(std::span<const std::uint8_t> bytes);
    // Stores the recipe the controller accepted (setupOutputs() does so after
    // its reply): the variables every data package carries, in order. 0; -1
    // (recipe unchanged) for an id outside the table.
    int useRecipe(std::span<const int> variableIds);

private:
    int requestProtocolVersion(int version);
    int requestAccepted(std::uint8_t type, const char* packageName);
    // Sends a control request and takes its reply into `reply`: 0 a reply of
    // `expectedSize` bytes and of the request's type; -1 the request could not
    // be sent; -2 no reply, or one of another size or type (reported with
    // `packageName`).
    int controlExchange(const Bytes& request, int expectedSize, const char* packageName,
                        std::array<std::uint8_t, kRtdeBufferSize>& reply);

    int createSocket();
    int connectSocketServer();
    int closeSocket();
    int writeSocket(const std::uint8_t* bytes, std::size_t length);
    int readSocket(std::uint8_t* buffer, std::size_t capacity);
    int readSocketWithTimeout(int timeoutMs, std::uint8_t* buffer, std::size_t capacity);

    // Decodes (data) or skips (any other type) the front package of `size` bytes.
    int handleFrontPackage(std::size_t size);
    // Decodes or skips every complete package in the receive buffer.
    int handleReceivedPackages();
    // Waits up to the reply time-out for the next package that is neither a
    // data package nor a text message (those are handled on the way) and
    // copies it to `reply`. Its size; 0 on time-out; -1 on failure.
    int receiveReply(std::array<std::uint8_t, kRtdeBufferSize>& reply);

    std::uint32_t port_;
    in_addr_t address_;
    int protocolVersion_ = kRtdeProtocolVersion;
    int replyTimeoutMs_;
    FileDescriptor socket_;
    sockaddr_in serverAddress_{};

    OutputBlocks outputsMemory_;
    Recipe recipe_;
    PackageBuffer received_;
    std::uint64_t dataPackages_ = 0;
};

} // namespace travix::rtde
