#include "rtde/RtdeClient.h"

#include "common/Clock.h"
#include "common/Log.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace travix::rtde {

namespace {

struct DataTypeInfo {
    const char* name; // as sent on the wire
    int size;         // bytes of one value
    int elementSize;  // bytes of one element converted from big-endian
};

constexpr std::array<DataTypeInfo, kDataTypeCount> kDataTypes{{
    {"BOOL", 1, 1},
    {"UINT8", 1, 1},
    {"UINT32", 4, 4},
    {"UINT64", 8, 8},
    {"INT32", 4, 4},
    {"DOUBLE", 8, 8},
    {"VECTOR3D", 24, 8},
    {"VECTOR6D", 48, 8},
    {"VECTOR6INT32", 24, 4},
    {"VECTOR6UINT32", 24, 4},
    {"STRING", 255, 1},
}};

struct OutputVariableInfo {
    const char* name;
    RtdeDataType type;
};

constexpr std::array<OutputVariableInfo, kOutputVariableCount> kOutputVariables{{
    {"actual_q", RtdeDataType::Vector6d},
    {"actual_digital_input_bits", RtdeDataType::Uint64},
    {"target_speed_fraction", RtdeDataType::Double},
    {"actual_digital_output_bits", RtdeDataType::Uint64},
    {"runtime_state", RtdeDataType::Uint32},
    {"robot_status_bits", RtdeDataType::Uint32},
    {"safety_status_bits", RtdeDataType::Uint32},
    {"script_control_line", RtdeDataType::Uint32},
}};

constexpr std::size_t kHeaderSize = 3;
// Replies of fixed size.
constexpr int kAcceptReplySize = 4;
constexpr int kUrControlVersionReplySize = 19;
// A package's size field is 16 bits wide.
constexpr std::size_t kMaxPackageSize = 0xFFFF;

std::string errnoText(int error)
{
    char buffer[256];
    // GNU variant: returns the text, which may or may not live in `buffer`.
    return strerror_r(error, buffer, sizeof buffer);
}

std::uint32_t readUint32(const std::uint8_t* bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

int packageSizeField(const std::uint8_t* bytes)
{
    return (bytes[0] << 8) | bytes[1];
}

void putSizeField(std::vector<std::uint8_t>& package)
{
    package[0] = static_cast<std::uint8_t>(package.size() >> 8);
    package[1] = static_cast<std::uint8_t>(package.size() & 0xFF);
}

void appendText(std::vector<std::uint8_t>& package, const char* text)
{
    package.insert(package.end(), text, text + std::strlen(text));
}

// Copies one big-endian value of `size` bytes made of elements of
// `elementSize` bytes to `destination` in host byte order.
void copyFromBigEndian(const std::uint8_t* source, std::uint8_t* destination, int size,
                       int elementSize)
{
    if constexpr (std::endian::native == std::endian::big) {
        std::memcpy(destination, source, static_cast<std::size_t>(size));
    } else {
        for (int element = 0; element + elementSize <= size; element += elementSize) {
            std::reverse_copy(source + element, source + element + elementSize,
                              destination + element);
        }
    }
}

} // namespace

namespace {

// One entry's field of a table, or -1 for an id outside the table.
template <class Table, class Entry, class Field, class Out>
int lookUp(const Table& table, int id, Field Entry::*field, Out& out)
{
    if (id < 0 || static_cast<std::size_t>(id) >= table.size()) {
        return -1;
    }
    out = table[static_cast<std::size_t>(id)].*field;
    return 0;
}

} // namespace

int outputVariableName(int variableId, std::string& name)
{
    return lookUp(kOutputVariables, variableId, &OutputVariableInfo::name, name);
}

int outputVariableType(int variableId, RtdeDataType& type)
{
    return lookUp(kOutputVariables, variableId, &OutputVariableInfo::type, type);
}

int outputTypeName(RtdeDataType type, std::string& name)
{
    return lookUp(kDataTypes, static_cast<int>(type), &DataTypeInfo::name, name);
}

int outputTypeSize(RtdeDataType type, int& size)
{
    return lookUp(kDataTypes, static_cast<int>(type), &DataTypeInfo::size, size);
}

RtdeClient::RtdeClient(const std::string& address, std::uint16_t port, int replyTimeoutMs)
    : port_(port), address_(INADDR_NONE), replyTimeoutMs_(replyTimeoutMs)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) == 1) {
        address_ = parsed.s_addr;
    }
    for (int id = 0; id < kOutputVariableCount; ++id) {
        RtdeDataType type{};
        int size = 0;
        if (outputVariableType(id, type) < 0 || outputTypeSize(type, size) < 0) {
            break;
        }
        variableSizes_[static_cast<std::size_t>(id)] = size;
        outputsMemory_[static_cast<std::size_t>(id)].assign(static_cast<std::size_t>(size), 0);
    }
}

RtdeClient::~RtdeClient()
{
    closeSocket();
}

int RtdeClient::connectRtdeServer()
{
    logOut("(II) [RtdeClient] Try to connect to rtde-server.");
    if (connectSocketServer() < 0) {
        logOut("(EE) [RtdeClient] Connection to the rtde-server could not be established.");
        return -1;
    }
    logOut("(II) [RtdeClient] Succesfully connected to rtde-server.");
    const std::string version = std::to_string(protocolVersion_);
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
    if (closeSocket() < 0) {
        logOut("(EE) [RtdeClient] An error occurred while disconnecting from rtde-server.");
        return -1;
    }
    logOut("(II) [RtdeClient] Successfully disconnected from rtde-server.");
    return 0;
}

int RtdeClient::controlExchange(const std::uint8_t* request, std::size_t length, int expectedSize,
                                const char* packageName,
                                std::array<std::uint8_t, kRtdeBufferSize>& reply)
{
    if (writeSocket(request, length) < 0) {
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
    if (reply[2] != request[2]) {
        logOut("(EE) [RtdeClient] Incorrect packet received (" + name + ").");
        return -2;
    }
    return 0;
}

int RtdeClient::requestProtocolVersion(int version)
{
    const std::uint8_t request[] = {0x00, 0x05, kRequestProtocolVersion,
                                    static_cast<std::uint8_t>((version >> 8) & 0xFF),
                                    static_cast<std::uint8_t>(version & 0xFF)};
    std::array<std::uint8_t, kRtdeBufferSize> reply{};
    if (controlExchange(request, sizeof request, kAcceptReplySize,
                        "RTDE_REQUEST_PROTOCOL_VERSION", reply) < 0) {
        return -2;
    }
    if (reply[3] != 1) {
        logOut("(EE) [RtdeClient] The robot do not support the rtde-version "
               "(RTDE_REQUEST_PROTOCOL_VERSION).");
        return -1;
    }
    return 0;
}

int RtdeClient::getUrControlVersion(int& major, int& minor, int& bugfix, int& build)
{
    const std::uint8_t request[] = {0x00, 0x03, kGetUrControlVersion};
    std::array<std::uint8_t, kRtdeBufferSize> reply{};
    const int result = controlExchange(request, sizeof request, kUrControlVersionReplySize,
                                       "RTDE_GET_URCONTROL_VERSION", reply);
    if (result < 0) {
        return result;
    }
    major = static_cast<int>(readUint32(&reply[3]));
    minor = static_cast<int>(readUint32(&reply[7]));
    bugfix = static_cast<int>(readUint32(&reply[11]));
    build = static_cast<int>(readUint32(&reply[15]));
    return 0;
}

int RtdeClient::setupOutputs(std::span<const int> variableIds, double frequency)
{
    // Request: size, 'O', frequency, the names joined by ",".
    std::vector<std::uint8_t> request{0x00, 0x00, kControlPackageSetupOutputs};
    const std::uint64_t frequencyBits = std::bit_cast<std::uint64_t>(frequency);
    for (int shift = 56; shift >= 0; shift -= 8) {
        request.push_back(static_cast<std::uint8_t>((frequencyBits >> shift) & 0xFF));
    }
    // Expected reply: size, 'O', the recipe id (not compared), the type names joined by ",".
    std::vector<std::uint8_t> expectedReply{0x00, 0x00, kControlPackageSetupOutputs, 0x00};
    std::vector<int> sizes;
    std::vector<RtdeDataType> types;
    for (std::size_t i = 0; i < variableIds.size(); ++i) {
        const int id = variableIds[i];
        if (id < 0 || id >= kOutputVariableCount) {
            return -1;
        }
        const OutputVariableInfo& variable = kOutputVariables[static_cast<std::size_t>(id)];
        const DataTypeInfo& type = kDataTypes[static_cast<std::size_t>(variable.type)];
        if (i > 0) {
            request.push_back(',');
            expectedReply.push_back(',');
        }
        appendText(request, variable.name);
        appendText(expectedReply, type.name);
        sizes.push_back(type.size);
        types.push_back(variable.type);
    }
    // Both must fit their size field, and the reply the receive buffer.
    if (request.size() > kMaxPackageSize || expectedReply.size() > kRtdeBufferSize) {
        return -1;
    }
    putSizeField(request);
    putSizeField(expectedReply);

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
    for (std::size_t i = 0; i < expectedReply.size(); ++i) {
        if (i != 3 && reply[i] != expectedReply[i]) {
            logOut("(EE) [RtdeClient] Incorrect return packet (RTDE_CONTROL_PACKAGE_SETUP_OUTPUTS).");
            return -2;
        }
    }
    recipeVariables_.assign(variableIds.begin(), variableIds.end());
    recipeSizes_ = std::move(sizes);
    recipeTypes_ = std::move(types);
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
    const std::uint8_t request[] = {0x00, 0x03, type};
    std::array<std::uint8_t, kRtdeBufferSize> reply{};
    const int result = controlExchange(request, sizeof request, kAcceptReplySize, packageName, reply);
    if (result < 0) {
        return result;
    }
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
    for (int reads = 0; reads < kMaxReadsPerPoll; ++reads) {
        const std::size_t space = receiveBuffer_.size() - receivedBytes_;
        const int received = readSocket(receiveBuffer_.data() + receivedBytes_, space);
        if (received < 0) {
            return -1;
        }
        if (received == 0) {
            break;
        }
        receivedBytes_ += static_cast<std::size_t>(received);
        if (handleReceivedPackages() < 0) {
            return -1;
        }
        if (static_cast<std::size_t>(received) < space) {
            break; // the socket held no more than this
        }
    }
    return 0;
}

bool RtdeClient::waitForData(std::int64_t timeoutUs) const
{
    if (socketFd_ < 0) {
        return false;
    }
    pollfd pfd{socketFd_, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(timeoutUs / 1000000),
                           static_cast<long>(timeoutUs % 1000000) * 1000};
    return ppoll(&pfd, 1, timeoutUs > 0 ? &timeout : nullptr, nullptr) > 0;
}

int RtdeClient::readOutput(int variableId, void* destination) const
{
    if (variableId < 0 || variableId >= kOutputVariableCount) {
        return -1;
    }
    const auto& block = outputsMemory_[static_cast<std::size_t>(variableId)];
    std::memcpy(destination, block.data(),
                static_cast<std::size_t>(variableSizes_[static_cast<std::size_t>(variableId)]));
    return 0;
}

int RtdeClient::copyPackageDataToOutputsMemory(const std::uint8_t* payload, std::size_t length)
{
    std::size_t expected = 0;
    for (const int size : recipeSizes_) {
        expected += static_cast<std::size_t>(size);
    }
    if (length != expected) {
        return -1;
    }
    std::size_t offset = 0;
    for (std::size_t i = 0; i < recipeVariables_.size(); ++i) {
        const DataTypeInfo& type = kDataTypes[static_cast<std::size_t>(recipeTypes_[i])];
        auto& block = outputsMemory_[static_cast<std::size_t>(recipeVariables_[i])];
        copyFromBigEndian(payload + offset, block.data(), recipeSizes_[i], type.elementSize);
        offset += static_cast<std::size_t>(recipeSizes_[i]);
    }
    ++dataPackages_;
    return 0;
}

int RtdeClient::frontPackageSize() const
{
    if (receivedBytes_ < 2) {
        return 0;
    }
    const int size = packageSizeField(receiveBuffer_.data());
    if (size < static_cast<int>(kHeaderSize) || static_cast<std::size_t>(size) > receiveBuffer_.size()) {
        return -1;
    }
    return static_cast<std::size_t>(size) <= receivedBytes_ ? size : 0;
}

void RtdeClient::dropFrontPackage(std::size_t size)
{
    std::memmove(receiveBuffer_.data(), receiveBuffer_.data() + size, receivedBytes_ - size);
    receivedBytes_ -= size;
}

int RtdeClient::handleFrontPackage(std::size_t size)
{
    if (receiveBuffer_[2] == kDataPackage) {
        // Byte 3 is the recipe id; the values follow.
        if (size < 4 || copyPackageDataToOutputsMemory(receiveBuffer_.data() + 4, size - 4) < 0) {
            logOut("(EE) [RtdeClient] Error (copyPackageDataToOutputsMemory).");
            return -1;
        }
    }
    dropFrontPackage(size);
    return 0;
}

int RtdeClient::handleReceivedPackages()
{
    for (;;) {
        const int size = frontPackageSize();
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
    const std::int64_t deadline = monotonicMicros() + std::int64_t{replyTimeoutMs_} * 1000;
    for (;;) {
        for (;;) {
            const int size = frontPackageSize();
            if (size < 0) {
                logOut("(EE) [RtdeClient] Invalid package size received.");
                return -1;
            }
            if (size == 0) {
                break;
            }
            const std::uint8_t type = receiveBuffer_[2];
            if (type == kDataPackage || type == kTextMessage) {
                // Not a reply: decode data as usual, skip the controller's texts.
                if (handleFrontPackage(static_cast<std::size_t>(size)) < 0) {
                    return -1;
                }
                continue;
            }
            std::memcpy(reply.data(), receiveBuffer_.data(), static_cast<std::size_t>(size));
            dropFrontPackage(static_cast<std::size_t>(size));
            return size;
        }
        const int timeLeft = millisUntil(deadline);
        if (timeLeft == 0) {
            return 0;
        }
        const int received = readSocketWithTimeout(timeLeft, receiveBuffer_.data() + receivedBytes_,
                                                   receiveBuffer_.size() - receivedBytes_);
        if (received <= 0) {
            return received;
        }
        receivedBytes_ += static_cast<std::size_t>(received);
    }
}

int RtdeClient::createSocket()
{
    closeSocket();
    socketFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socketFd_ < 0) {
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
    int error = 0;
    if (address_ == INADDR_NONE) {
        error = EINVAL; // no usable address was given
    } else if (connect(socketFd_, reinterpret_cast<const sockaddr*>(&serverAddress_),
                       sizeof serverAddress_) < 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            // The socket is non-blocking: wait for the outcome, but not forever.
            const std::int64_t deadline = monotonicMicros() + std::int64_t{replyTimeoutMs_} * 1000;
            pollfd pfd{socketFd_, POLLOUT, 0};
            int ready = 0;
            do {
                ready = poll(&pfd, 1, millisUntil(deadline));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (ready < 0) {
                error = errno;
            } else {
                socklen_t length = sizeof error;
                if (getsockopt(socketFd_, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
                    error = errno;
                }
            }
        }
    }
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
    receivedBytes_ = 0;
    dataPackages_ = 0;
    if (socketFd_ < 0) {
        return 0;
    }
    const int result = close(socketFd_);
    socketFd_ = -1;
    return result;
}

int RtdeClient::writeSocket(const std::uint8_t* bytes, std::size_t length)
{
    if (socketFd_ < 0) {
        logOut("(EE) [RtdeClient] Cant write to socket. Invalid socket-filedescriptor.");
        return -1;
    }
    const std::int64_t deadline = monotonicMicros() + std::int64_t{replyTimeoutMs_} * 1000;
    std::size_t written = 0;
    while (written < length) {
        // MSG_NOSIGNAL: a closed peer gives an error, not SIGPIPE.
        const ssize_t result = send(socketFd_, bytes + written, length - written, MSG_NOSIGNAL);
        if (result >= 0) {
            written += static_cast<std::size_t>(result);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        const int timeLeft = millisUntil(deadline);
        pollfd pfd{socketFd_, POLLOUT, 0};
        if (timeLeft == 0 || (poll(&pfd, 1, timeLeft) < 0 && errno != EINTR)) {
            return -1;
        }
    }
    return 0;
}

int RtdeClient::readSocket(std::uint8_t* buffer, std::size_t capacity)
{
    if (socketFd_ < 0) {
        logOut("(EE) ERROR reading from socket. Invalid socket-filedescriptor. FILE: ");
        return -1;
    }
    if (capacity == 0) {
        return 0;
    }
    const ssize_t received = recv(socketFd_, buffer, capacity, 0);
    if (received > 0) {
        return static_cast<int>(received);
    }
    if (received == 0) {
        logOut("(EE) ERROR_2 reading from socket.");
        return -1;
    }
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
        pollfd pfd{socketFd_, POLLIN, 0};
        if (poll(&pfd, 1, timeLeft) < 0 && errno != EINTR) {
            logOut("(EE) ERROR_3 reading from socket.");
            return -1;
        }
    }
}

} // namespace travix::rtde
