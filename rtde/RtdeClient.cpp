/*
 * Drives one non-blocking TCP connection to the controller's RTDE port and cuts the incoming
 * stream into packages through the PackageBuffer received_. connectRtdeServer opens the socket,
 * waits a bounded time for the connection and negotiates the protocol version. Each control
 * request then goes through controlExchange and receiveReply, which decode data packages and skip
 * text messages on the way, so output values keep updating during control traffic. setupOutputs
 * stores the recipe only once the controller's reply matches. receiveDataPackage decodes later
 * data packages through that recipe into outputsMemory_ and counts them, while closeSocket empties
 * the buffer and the count.
 */
#include "rtde/RtdeClient.h"

#include "common/Clock.h"
#include "common/Log.h"
#include "common/Socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace travix::rtde {

namespace {

// Replies of fixed size.
constexpr int kAcceptReplySize = 4;

// The returned text is copied into the std::string before `buffer` goes out of scope, wherever the
// GNU variant put it.
std::string errnoText(int error)
{
    char buffer[256];
    // GNU variant: returns the text, which may or may not live in `buffer`.
    return strerror_r(error, buffer, sizeof buffer);
}

} // namespace

RtdeClient::RtdeClient(const std::string& address, std::uint16_t port, int replyTimeoutMs)
    : port_(port), address_(INADDR_NONE), replyTimeoutMs_(replyTimeoutMs),
      outputsMemory_(emptyOutputBlocks()), received_(kRtdeBufferSize)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) == 1) {
        address_ = parsed.s_addr;
    }
}

RtdeClient::~RtdeClient()
{
    closeSocket();
}

int RtdeClient::connectRtdeServer()
{
    logOut("(II) [RtdeClient] Try to connect to rtde-server.");
    // connectSocketServer recreates the socket, so any earlier connection and its buffered bytes
    // are dropped first.
    if (connectSocketServer() < 0) {
        logOut("(EE) [RtdeClient] Connection to the rtde-server could not be established.");
        return -1;
    }
    logOut("(II) [RtdeClient] Succesfully connected to rtde-server.");
    const std::string version = std::to_string(protocolVersion_);
    // requestProtocolVersion gives 0 for accepted, -1 for refused and -2 for a failed exchange;
    // these become 0, -2 and -3 here.
    switch (requestProtocolVersion(protocolVersion_)) {
    case 0:
        logOut("(II) [RtdeClient] The robot controller is successfully set to rtde_version_" +
               version);
        return 0;
    case -1:
        logOut("(EE) [RtdeClient] The robot controller do not support the rtde_version_" + version);
        return -2;
    default:
        logOut("(EE) [RtdeClient] An error occurred while setting the RTDE version.");
        return -3;
    }
}

int RtdeClient::disconnectRtdeServer()
{
    logOut("(II) [RtdeClient] Try to disconnect from rtde-server.");
    // closeSocket empties the receive buffer and the package count before closing, so both are
    // reset even when -1 is returned.
    if (closeSocket() < 0) {
        logOut("(EE) [RtdeClient] An error occurred while disconnecting from rtde-server.");
        return -1;
    }
    logOut("(II) [RtdeClient] Successfully disconnected from rtde-server.");
    return 0;
}

int RtdeClient::controlExchange(const Bytes& request, int expectedSize, const char* packageName,
                                std::array<std::uint8_t, kRtdeBufferSize>& reply)
{
    if (writeSocket(request.data(), request.size()) < 0) {
        return -1;
    }
    const int received = receiveReply(reply);
    if (received <= 0) {
        return -2;
    }
    const std::string name(packageName);
    if (received != expectedSize) {
        logOut("(EE) [RtdeClient] Incorrect packet size received (" + name + ").");
        return -2;
    }
    // Byte 2 is the package type, so the reply must carry the type of the request it answers.
    if (reply[2] != request[2]) {
        logOut("(EE) [RtdeClient] Incorrect packet received (" + name + ").");
        return -2;
    }
    return 0;
}

int RtdeClient::requestProtocolVersion(int version)
{
    std::array<std::uint8_t, kRtdeBufferSize> reply{};
    if (controlExchange(encodeProtocolVersionRequest(version), kAcceptReplySize,
                        "RTDE_REQUEST_PROTOCOL_VERSION", reply) < 0) {
        return -2;
    }
    // Byte 3 is the controller's accept flag. Anything but 1 means the version was refused, which
    // connectRtdeServer reports as -2.
    if (reply[3] != 1) {
        logOut("(EE) [RtdeClient] The robot do not support the rtde-version "
               "(RTDE_REQUEST_PROTOCOL_VERSION).");
        return -1;
    }
    return 0;
}

int RtdeClient::getUrControlVersion(int& major, int& minor, int& bugfix, int& build)
{
    std::array<std::uint8_t, kRtdeBufferSize> reply{};
    const int result = controlExchange(encodeCommand(kGetUrControlVersion),
                                       static_cast<int>(kUrControlVersionReplySize),
                                       "RTDE_GET_URCONTROL_VERSION", reply);
    // On failure the four outputs are left untouched.
    if (result < 0) {
        return result;
    }
    const UrControlVersion version = decodeUrControlVersion(reply);
    major = version.major;
    minor = version.minor;
    bugfix = version.bugfix;
    build = version.build;
    return 0;
}

int RtdeClient::setupOutputs(std::span<const int> variableIds, double frequency)
{
    // encodeSetupOutputs builds both the request and the exact reply a matching controller sends.
    // nullopt sends nothing and returns -1.
    std::optional<OutputSetup> setup = encodeSetupOutputs(variableIds, frequency, kRtdeBufferSize);
    if (!setup) {
        return -1;
    }
    const Bytes& request = setup->request;
    const Bytes& expectedReply = setup->expectedReply;
    if (writeSocket(request.data(), request.size()) < 0) {
        return -1;
    }
    std::array<std::uint8_t, kRtdeBufferSize> reply{};
    const int received = receiveReply(reply);
    if (received < 0 || static_cast<std::size_t>(received) != expectedReply.size()) {
        logOut("(EE) [RtdeClient] Incorrect packet size received "
               "(RTDE_CONTROL_PACKAGE_SETUP_OUTPUTS).");
        return -2;
    }
    if (!setupReplyMatches(expectedReply, std::span(reply).first(expectedReply.size()))) {
        logOut("(EE) [RtdeClient] Incorrect return packet (RTDE_CONTROL_PACKAGE_SETUP_OUTPUTS).");
        return -2;
    }
    // recipe_ changes only after the reply has matched, so on any failure data packages keep being
    // decoded with the old recipe.
    recipe_ = std::move(setup->recipe);
    return 0;
}

int RtdeClient::useRecipe(std::span<const int> variableIds)
{
    // The recipe comes with a setup request; the frequency plays no part in it.
    std::optional<OutputSetup> setup = encodeSetupOutputs(variableIds, 0.0, kRtdeBufferSize);
    if (!setup) {
        return -1;
    }
    recipe_ = std::move(setup->recipe);
    return 0;
}

int RtdeClient::startTransmission()
{
    return requestAccepted(kControlPackageStart, "RTDE_CONTROL_PACKAGE_START");
}

int RtdeClient::pauseTransmission()
{
    return requestAccepted(kControlPackagePause, "RTDE_CONTROL_PACKAGE_PAUSE");
}

int RtdeClient::requestAccepted(std::uint8_t type, const char* packageName)
{
    std::array<std::uint8_t, kRtdeBufferSize> reply{};
    const int result = controlExchange(encodeCommand(type), kAcceptReplySize, packageName, reply);
    if (result < 0) {
        return result;
    }
    // Byte 3 is the accept flag, so a refused command returns -1, while a missing or malformed
    // reply has already returned -2 from controlExchange.
    if (reply[3] != 1) {
        logOut("(EE) [RtdeClient] The robot did not accept the command (" + std::string(packageName) +
               ").");
        return -1;
    }
    return 0;
}

int RtdeClient::receiveDataPackage()
{
    // Bounded so that a flooding peer cannot hold the caller here.
    constexpr int kMaxReadsPerPoll = 64;
    // Each round reads into whatever free space remains behind an incomplete package, then handles
    // every package that read completed.
    for (int reads = 0; reads < kMaxReadsPerPoll; ++reads) {
        const std::span<std::uint8_t> space = received_.freeSpace();
        const int received = readSocket(space.data(), space.size());
        if (received < 0) {
            return -1;
        }
        if (received == 0) {
            break;
        }
        received_.commit(static_cast<std::size_t>(received));
        if (handleReceivedPackages() < 0) {
            return -1;
        }
        // A read that filled the free space may have left more in the socket, so only then is
        // another read tried.
        if (static_cast<std::size_t>(received) < space.size()) {
            break; // the socket held no more than this
        }
    }
    return 0;
}

int RtdeClient::receiveBytes(std::span<const std::uint8_t> bytes)
{
    // Bytes are fed in chunks no larger than the free space, and packages are handled after each
    // chunk so space is freed before the next one.
    while (!bytes.empty()) {
        // A full buffer always holds a complete package, so there is room after handling.
        const std::span<std::uint8_t> space = received_.freeSpace();
        const std::size_t count = std::min(bytes.size(), space.size());
        // Having no free space after handling would otherwise repeat forever, so it is reported as
        // -1.
        if (count == 0) {
            return -1;
        }
        std::copy_n(bytes.begin(), count, space.begin());
        received_.commit(count);
        bytes = bytes.subspan(count);
        if (handleReceivedPackages() < 0) {
            return -1;
        }
    }
    return 0;
}

bool RtdeClient::waitForData(std::int64_t timeoutUs) const
{
    if (!socket_.valid()) {
        return false;
    }
    pollfd pfd{socket_.get(), POLLIN, 0};
    // The micros are split, so 1500000 becomes 1 s and 500000000 ns. A timeoutUs of zero or less
    // passes no time-out, and ppoll then waits until the socket is readable or a signal arrives.
    const timespec timeout{static_cast<time_t>(timeoutUs / 1000000),
                           static_cast<long>(timeoutUs % 1000000) * 1000};
    // ppoll also reports a closed or failed socket as ready, so true can mean that
    // receiveDataPackage will return -1.
    return ppoll(&pfd, 1, timeoutUs > 0 ? &timeout : nullptr, nullptr) > 0;
}

int RtdeClient::readOutput(int variableId, void* destination) const
{
    if (variableId < 0 || variableId >= kOutputVariableCount) {
        return -1;
    }
    const Bytes& block = outputsMemory_[static_cast<std::size_t>(variableId)];
    // The length comes from the variable's block, so `destination` must hold that variable's full
    // size.
    std::memcpy(destination, block.data(), block.size());
    return 0;
}

int RtdeClient::copyPackageDataToOutputsMemory(const std::uint8_t* payload, std::size_t length)
{
    if (!decodeDataPayload(recipe_, std::span(payload, length), outputsMemory_)) {
        return -1;
    }
    ++dataPackages_;
    return 0;
}

int RtdeClient::handleFrontPackage(std::size_t size)
{
    const std::span<const std::uint8_t> package = received_.front(size);
    // Bytes 0 and 1 hold the size and byte 2 the type. Only data packages are decoded; every other
    // type is dropped unread.
    if (package[2] == kDataPackage) {
        // Byte 3 is the recipe id; the values follow.
        if (size < 4 || copyPackageDataToOutputsMemory(package.data() + 4, size - 4) < 0) {
            logOut("(EE) [RtdeClient] Error (copyPackageDataToOutputsMemory).");
            return -1;
        }
    }
    received_.dropFront(size);
    return 0;
}

int RtdeClient::handleReceivedPackages()
{
    for (;;) {
        // Treated as follows: a negative value is an impossible size, 0 means no complete package
        // is buffered yet, and a positive value is the size of a complete front package.
        const int size = received_.frontSize();
        if (size < 0) {
            logOut("(EE) [RtdeClient] Invalid package size received.");
            return -1;
        }
        if (size == 0) {
            return 0;
        }
        if (handleFrontPackage(static_cast<std::size_t>(size)) < 0) {
            return -1;
        }
    }
}

int RtdeClient::receiveReply(std::array<std::uint8_t, kRtdeBufferSize>& reply)
{
    // One deadline covers the whole wait, however many data or text packages arrive before the
    // reply.
    const std::int64_t deadline = monotonicMicros() + std::int64_t{replyTimeoutMs_} * 1000;
    for (;;) {
        for (;;) {
            const int size = received_.frontSize();
            if (size < 0) {
                logOut("(EE) [RtdeClient] Invalid package size received.");
                return -1;
            }
            if (size == 0) {
                break;
            }
            const std::span<const std::uint8_t> package = received_.front(static_cast<std::size_t>(size));
            const std::uint8_t type = package[2];
            // Any other type is taken as the reply; controlExchange then checks that its type
            // matches the request's.
            if (type == kDataPackage || type == kTextMessage) {
                // Not a reply: decode data as usual, skip the controller's texts.
                if (handleFrontPackage(static_cast<std::size_t>(size)) < 0) {
                    return -1;
                }
                continue;
            }
            // received_ holds at most kRtdeBufferSize bytes, so the package fits `reply`.
            std::copy(package.begin(), package.end(), reply.begin());
            received_.dropFront(static_cast<std::size_t>(size));
            return size;
        }
        const int timeLeft = millisUntil(deadline);
        if (timeLeft == 0) {
            return 0;
        }
        const std::span<std::uint8_t> space = received_.freeSpace();
        const int received = readSocketWithTimeout(timeLeft, space.data(), space.size());
        if (received <= 0) {
            return received;
        }
        received_.commit(static_cast<std::size_t>(received));
    }
}

int RtdeClient::createSocket()
{
    closeSocket();
    // The socket is non-blocking, so every send and receive below waits through poll with a limit.
    // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
    socket_.reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_.valid()) {
        const std::string text = errnoText(errno);
        logOut("errno: " + text);
        logOut("(EE) [RtdeClient] Can not create socket.");
        logOut("(EE) [RtdeClient] errno: " + text);
        return -1;
    }
    serverAddress_ = sockaddr_in{};
    serverAddress_.sin_family = AF_INET;
    serverAddress_.sin_port = htons(static_cast<std::uint16_t>(port_));
    serverAddress_.sin_addr.s_addr = address_;
    return 0;
}

int RtdeClient::connectSocketServer()
{
    if (createSocket() < 0) {
        return -1;
    }
    logOut("(II) [RtdeClient] Try to connect to socket-server.");
    // The socket is non-blocking: wait for the outcome, but not forever.
    const int error = address_ == INADDR_NONE ? EINVAL // no usable address was given
                                              : connectWithin(socket_.get(), serverAddress_, replyTimeoutMs_);
    if (error != 0) {
        logOut("(EE) [RtdeClient] Error connecting to socket-server.");
        logOut("(EE) [RtdeClient] errno: " + errnoText(error));
        return -1;
    }
    logOut("(II) [RtdeClient] Succesfully connected to socket-server.");
    return 0;
}

int RtdeClient::closeSocket()
{
    // Whatever was left of the old stream belongs to no new one.
    received_.clear();
    // Connecting goes through createSocket and thus through here, so dataPackagesSinceConnect
    // counts from the latest connection.
    dataPackages_ = 0;
    return socket_.reset();
}

int RtdeClient::writeSocket(const std::uint8_t* bytes, std::size_t length)
{
    if (!socket_.valid()) {
        logOut("(EE) [RtdeClient] Cant write to socket. Invalid socket-filedescriptor.");
        return -1;
    }
    // One deadline covers the whole message, not each partial send.
    const std::int64_t deadline = monotonicMicros() + std::int64_t{replyTimeoutMs_} * 1000;
    std::size_t written = 0;
    while (written < length) {
        // MSG_NOSIGNAL: a closed peer gives an error, not SIGPIPE.
        const ssize_t result = send(socket_.get(), bytes + written, length - written, MSG_NOSIGNAL);
        if (result >= 0) {
            written += static_cast<std::size_t>(result);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // Only a full send buffer is waited out; any other error fails the write.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        const int timeLeft = millisUntil(deadline);
        pollfd pfd{socket_.get(), POLLOUT, 0};
        if (timeLeft == 0 || (poll(&pfd, 1, timeLeft) < 0 && errno != EINTR)) {
            return -1;
        }
    }
    return 0;
}

int RtdeClient::readSocket(std::uint8_t* buffer, std::size_t capacity)
{
    if (!socket_.valid()) {
        logOut("(EE) ERROR reading from socket. Invalid socket-filedescriptor. FILE: ");
        return -1;
    }
    // A full receive buffer reads as nothing waiting rather than as an error.
    if (capacity == 0) {
        return 0;
    }
    const ssize_t received = recv(socket_.get(), buffer, capacity, 0);
    if (received > 0) {
        return static_cast<int>(received);
    }
    // recv returns 0 only when the peer has closed, and that is reported as a failure.
    if (received == 0) {
        logOut("(EE) ERROR_2 reading from socket.");
        return -1;
    }
    // Nothing is available now, or the call was interrupted: 0, which callers treat as no data
    // yet.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return 0;
    }
    logOut("(EE) ERROR_3 reading from socket.");
    return -1;
}

int RtdeClient::readSocketWithTimeout(int timeoutMs, std::uint8_t* buffer, std::size_t capacity)
{
    const std::int64_t deadline = monotonicMicros() + std::int64_t{timeoutMs} * 1000;
    for (;;) {
        const int received = readSocket(buffer, capacity);
        if (received != 0) {
            return received;
        }
        const int timeLeft = millisUntil(deadline);
        if (timeLeft == 0 || capacity == 0) {
            return 0;
        }
        pollfd pfd{socket_.get(), POLLIN, 0};
        // Whether poll wakes or times out, the loop goes back to another read; the deadline check
        // above ends it.
        if (poll(&pfd, 1, timeLeft) < 0 && errno != EINTR) {
            logOut("(EE) ERROR_3 reading from socket.");
            return -1;
        }
    }
}

} // namespace travix::rtde
