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
    int type;
};

constexpr std::array<OutputVariableInfo, kOutputVariableCount> kOutputVariables{{
    {"actual_q", Vector6d},
    {"actual_digital_input_bits", Uint64},
    {"target_speed_fraction", Double},
    {"actual_digital_output_bits", Uint64},
    {"runtime_state", Uint32},
    {"robot_status_bits", Uint32},
    {"safety_status_bits", Uint32},
    {"script_control_line", Uint32},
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

int outputVariableType(int variableId, int& typeId)
{
    return lookUp(kOutputVariables, variableId, &OutputVariableInfo::type, typeId);
}

int outputTypeName(int typeId, std::string& name)
{
    return lookUp(kDataTypes, typeId, &DataTypeInfo::name, name);
}

int outputTypeSize(int typeId, int& size)
{
    return lookUp(kDataTypes, typeId, &DataTypeInfo::size, size);
}

RtdeClient::RtdeClient(const std::string& address, std::uint16_t port, int replyTimeoutMs)
    : port(port), address(INADDR_NONE), replyTimeoutMs(replyTimeoutMs)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) == 1) {
        this->address = parsed.s_addr;
    }
    for (int id = 0; id < kOutputVariableCount; ++id) {
        int type = 0;
        int size = 0;
        if (outputVariableType(id, type) < 0 || outputTypeSize(type, size) < 0) {
            break;
        }
        variableSizes[static_cast<std::size_t>(id)] = size;
        outputsMemory[static_cast<std::size_t>(id)].assign(static_cast<std::size_t>(size), 0);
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
    const std::string version = std::to_string(protocolVersion);
    switch (requestProtocolVersion(protocolVersion)) {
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
    return useRecipe(variableIds);
}

int RtdeClient::useRecipe(std::span<const int> variableIds)
{
    std::vector<int> sizes;
    std::vector<int> types;
    for (const int id : variableIds) {
        int type = 0;
        int size = 0;
        if (outputVariableType(id, type) < 0 || outputTypeSize(type, size) < 0) {
            return -1;
        }
        sizes.push_back(size);
        types.push_back(type);
    }
    recipeVariables.assign(variableIds.begin(), variableIds.end());
    recipeSizes = std::move(sizes);
    recipeTypes = std::move(types);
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
        const std::size_t space = receiveBuffer.size() - receivedBytes;
        const int received = readSocket(receiveBuffer.data() + receivedBytes, space);
        if (received < 0) {
            return -1;
        }
        if (received == 0) {
            break;
        }
        receivedBytes += static_cast<std::size_t>(received);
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
    if (socketFd < 0) {
        return false;
    }
    pollfd pfd{socketFd, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(timeoutUs / 1000000),
                           static_cast<long>(timeoutUs % 1000000) * 1000};
    return ppoll(&pfd, 1, timeoutUs > 0 ? &timeout : nullptr, nullptr) > 0;
}

int RtdeClient::receiveBytes(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        // A full buffer always holds a complete package, so there is room after handling.
        const std::size_t count = std::min(bytes.size(), receiveBuffer.size() - receivedBytes);
        if (count == 0) {
            return -1;
        }
        std::copy_n(bytes.begin(), count, receiveBuffer.begin() + static_cast<std::ptrdiff_t>(receivedBytes));
        receivedBytes += count;
        bytes = bytes.subspan(count);
        if (handleReceivedPackages() < 0) {
            return -1;
        }
    }
    return 0;
}

int RtdeClient::readOutput(int variableId, void* destination) const
{
    if (variableId < 0 || variableId >= kOutputVariableCount) {
        return -1;
    }
    const auto& block = outputsMemory[static_cast<std::size_t>(variableId)];
    std::memcpy(destination, block.data(),
                static_cast<std::size_t>(variableSizes[static_cast<std::size_t>(variableId)]));
    return 0;
}

int RtdeClient::copyPackageDataToOutputsMemory(const std::uint8_t* payload, std::size_t length)
{
    std::size_t expected = 0;
    for (const int size : recipeSizes) {
        expected += static_cast<std::size_t>(size);
    }
    if (length != expected) {
        return -1;
    }
    std::size_t offset = 0;
    for (std::size_t i = 0; i < recipeVariables.size(); ++i) {
        const DataTypeInfo& type = kDataTypes[static_cast<std::size_t>(recipeTypes[i])];
        auto& block = outputsMemory[static_cast<std::size_t>(recipeVariables[i])];
        copyFromBigEndian(payload + offset, block.data(), recipeSizes[i], type.elementSize);
        offset += static_cast<std::size_t>(recipeSizes[i]);
    }
    ++dataPackages;
    return 0;
}

int RtdeClient::frontPackageSize() const
{
    if (receivedBytes < 2) {
        return 0;
    }
    const int size = packageSizeField(receiveBuffer.data());
    if (size < static_cast<int>(kHeaderSize) || static_cast<std::size_t>(size) > receiveBuffer.size()) {
        return -1;
    }
    return static_cast<std::size_t>(size) <= receivedBytes ? size : 0;
}

void RtdeClient::dropFrontPackage(std::size_t size)
{
    std::memmove(receiveBuffer.data(), receiveBuffer.data() + size, receivedBytes - size);
    receivedBytes -= size;
}

int RtdeClient::handleFrontPackage(std::size_t size)
{
    if (receiveBuffer[2] == kDataPackage) {
        // Byte 3 is the recipe id; the values follow.
        if (size < 4 || copyPackageDataToOutputsMemory(receiveBuffer.data() + 4, size - 4) < 0) {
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
    const std::int64_t deadline = monotonicMicros() + std::int64_t{replyTimeoutMs} * 1000;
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
            const std::uint8_t type = receiveBuffer[2];
            if (type == kDataPackage || type == kTextMessage) {
                // Not a reply: decode data as usual, skip the controller's texts.
                if (handleFrontPackage(static_cast<std::size_t>(size)) < 0) {
                    return -1;
                }
                continue;
            }
            std::memcpy(reply.data(), receiveBuffer.data(), static_cast<std::size_t>(size));
            dropFrontPackage(static_cast<std::size_t>(size));
            return size;
        }
        const int timeLeft = millisUntil(deadline);
        if (timeLeft == 0) {
            return 0;
        }
        const int received = readSocketWithTimeout(timeLeft, receiveBuffer.data() + receivedBytes,
                                                   receiveBuffer.size() - receivedBytes);
        if (received <= 0) {
            return received;
        }
        receivedBytes += static_cast<std::size_t>(received);
    }
}

int RtdeClient::createSocket()
{
    closeSocket();
    socketFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socketFd < 0) {
        const std::string text = errnoText(errno);
        logOut("errno: " + text);
        logOut("(EE) [RtdeClient] Can not create socket.");
        logOut("(EE) [RtdeClient] errno: " + text);
        return -1;
    }
    serverAddress = sockaddr_in{};
    serverAddress.sin_family = AF_INET;
    serverAddress.sin_port = htons(static_cast<std::uint16_t>(port));
    serverAddress.sin_addr.s_addr = address;
    return 0;
}

int RtdeClient::connectSocketServer()
{
    if (createSocket() < 0) {
        return -1;
    }
    logOut("(II) [RtdeClient] Try to connect to socket-server.");
    int error = 0;
    if (address == INADDR_NONE) {
        error = EINVAL; // no usable address was given
    } else if (connect(socketFd, reinterpret_cast<const sockaddr*>(&serverAddress),
                       sizeof serverAddress) < 0) {
        error = errno;
        if (error == EINPROGRESS || error == EINTR) {
            // The socket is non-blocking: wait for the outcome, but not forever.
            const std::int64_t deadline = monotonicMicros() + std::int64_t{replyTimeoutMs} * 1000;
            pollfd pfd{socketFd, POLLOUT, 0};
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
                if (getsockopt(socketFd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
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
    receivedBytes = 0;
    dataPackages = 0;
    if (socketFd < 0) {
        return 0;
    }
    const int result = close(socketFd);
    socketFd = -1;
    return result;
}

int RtdeClient::writeSocket(const std::uint8_t* bytes, std::size_t length)
{
    if (socketFd < 0) {
        logOut("(EE) [RtdeClient] Cant write to socket. Invalid socket-filedescriptor.");
        return -1;
    }
    const std::int64_t deadline = monotonicMicros() + std::int64_t{replyTimeoutMs} * 1000;
    std::size_t written = 0;
    while (written < length) {
        // MSG_NOSIGNAL: a closed peer gives an error, not SIGPIPE.
        const ssize_t result = send(socketFd, bytes + written, length - written, MSG_NOSIGNAL);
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
        pollfd pfd{socketFd, POLLOUT, 0};
        if (timeLeft == 0 || (poll(&pfd, 1, timeLeft) < 0 && errno != EINTR)) {
            return -1;
        }
    }
    return 0;
}

int RtdeClient::readSocket(std::uint8_t* buffer, std::size_t capacity)
{
    if (socketFd < 0) {
        logOut("(EE) ERROR reading from socket. Invalid socket-filedescriptor. FILE: ");
        return -1;
    }
    if (capacity == 0) {
        return 0;
    }
    const ssize_t received = recv(socketFd, buffer, capacity, 0);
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
        pollfd pfd{socketFd, POLLIN, 0};
        if (poll(&pfd, 1, timeLeft) < 0 && errno != EINTR) {
            logOut("(EE) ERROR_3 reading from socket.");
            return -1;
        }
    }
}

} // namespace travix::rtde
