#include "sim/RtdeController.h"

#include "common/Clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace travix::sim {

namespace {

// The controller's own view of the variables it serves: RTDE type name and size.
struct ServedVariable {
    const char* name;
    const char* type;
    std::size_t size;
};

constexpr ServedVariable kServedVariables[] = {
    {"actual_q", "VECTOR6D", 48},
    {"actual_digital_input_bits", "UINT64", 8},
    {"target_speed_fraction", "DOUBLE", 8},
    {"actual_digital_output_bits", "UINT64", 8},
    {"runtime_state", "UINT32", 4},
    {"robot_status_bits", "UINT32", 4},
    {"safety_status_bits", "UINT32", 4},
    {"script_control_line", "UINT32", 4},
};

const ServedVariable* findServed(const std::string& name)
{
    for (const auto& variable : kServedVariables) {
        if (name == variable.name) {
            return &variable;
        }
    }
    return nullptr;
}

constexpr auto kChunkPause = std::chrono::milliseconds(20);
// Highest output frequency a controller serves, in Hz.
constexpr double kMaxFrequency = 500.0;

void append(Bytes& to, const Bytes& from)
{
    to.insert(to.end(), from.begin(), from.end());
}

} // namespace

Bytes bigEndianUint64(std::uint64_t value)
{
    Bytes bytes;
    for (int shift = 56; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return bytes;
}

Bytes bigEndianUint32(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes bigEndianDouble(double value)
{
    return bigEndianUint64(std::bit_cast<std::uint64_t>(value));
}

Bytes rtdePackage(std::uint8_t type, const Bytes& payload)
{
    const std::size_t size = payload.size() + 3;
    Bytes bytes{static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), type};
    append(bytes, payload);
    return bytes;
}

Bytes rtdeTextMessage(const std::string& text)
{
    const std::string source = "Controller";
    Bytes payload{static_cast<std::uint8_t>(text.size())};
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(static_cast<std::uint8_t>(source.size()));
    payload.insert(payload.end(), source.begin(), source.end());
    payload.push_back(2); // warning level: info
    return rtdePackage('M', payload);
}

RtdeController::RtdeController(std::uint16_t port)
{
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        listen(listenFd, 8) < 0) {
        if (listenFd >= 0) {
            close(listenFd);
        }
        throw std::runtime_error("RTDE controller: cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    listenPort = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
}

RtdeController::~RtdeController()
{
    quit = true;
    thread.join();
    if (connectionFd >= 0) {
        close(connectionFd);
    }
    close(listenFd);
}

void RtdeController::setProtocolAccepted(bool accepted)
{
    std::lock_guard lock(mutex);
    protocolAccepted = accepted;
}

void RtdeController::setStartAccepted(bool accepted)
{
    std::lock_guard lock(mutex);
    startAccepted = accepted;
}

void RtdeController::setUnknownVariable(const std::string& name)
{
    std::lock_guard lock(mutex);
    unknownVariables.push_back(name);
}

void RtdeController::setRecipeId(std::uint8_t id)
{
    std::lock_guard lock(mutex);
    recipeId = id;
}

void RtdeController::setReply(std::uint8_t type, std::vector<Bytes> chunks)
{
    std::lock_guard lock(mutex);
    replies[type] = std::move(chunks);
}

void RtdeController::setTextMessageBeforeReplies(bool enabled)
{
    std::lock_guard lock(mutex);
    textBeforeReplies = enabled;
}

void RtdeController::setStreamPeriod(std::chrono::microseconds period,
                                         std::chrono::microseconds startDelay)
{
    std::lock_guard lock(mutex);
    streamPeriod = period;
    streamStartDelay = startDelay;
    nextPackageMicros = monotonicMicros() + startDelay.count();
}

void RtdeController::setFollowRecipeFrequency(bool enabled)
{
    std::lock_guard lock(mutex);
    followRecipeFrequency = enabled;
}

void RtdeController::setPackagesPerWrite(int count)
{
    std::lock_guard lock(mutex);
    packagesPerWrite = count < 1 ? 1 : count;
}

void RtdeController::setSplitWrites(bool enabled)
{
    std::lock_guard lock(mutex);
    splitWrites = enabled;
}

void RtdeController::setTextMessageEvery(int count)
{
    std::lock_guard lock(mutex);
    textMessageEvery = count;
}

void RtdeController::setValue(const std::string& name, Bytes bigEndianValue)
{
    std::lock_guard lock(mutex);
    values[name] = std::move(bigEndianValue);
}

void RtdeController::setDouble(const std::string& name, double value)
{
    setValue(name, bigEndianDouble(value));
}

void RtdeController::setUint32(const std::string& name, std::uint32_t value)
{
    setValue(name, bigEndianUint32(value));
}

void RtdeController::setUint64(const std::string& name, std::uint64_t value)
{
    setValue(name, bigEndianUint64(value));
}

void RtdeController::setVector6d(const std::string& name, const std::array<double, 6>& value)
{
    Bytes bytes;
    for (const double element : value) {
        append(bytes, bigEndianDouble(element));
    }
    setValue(name, bytes);
}

void RtdeController::sendDataPackages(int count)
{
    std::lock_guard lock(mutex);
    Bytes bytes;
    for (int i = 0; i < count; ++i) {
        append(bytes, dataPackageLocked());
    }
    packagesSent += static_cast<std::uint64_t>(count);
    writeLocked(bytes);
}

void RtdeController::sendRaw(const Bytes& bytes)
{
    std::lock_guard lock(mutex);
    writeLocked(bytes);
}

void RtdeController::closeConnection()
{
    std::lock_guard lock(mutex);
    if (connectionFd >= 0) {
        // The serving thread sees the end and closes the descriptor itself.
        shutdown(connectionFd, SHUT_RDWR);
    }
    isStreaming = false;
}

std::vector<Bytes> RtdeController::requests() const
{
    std::lock_guard lock(mutex);
    return received;
}

int RtdeController::connections() const
{
    return connectionCount.load();
}

std::uint64_t RtdeController::dataPackagesSent() const
{
    std::lock_guard lock(mutex);
    return packagesSent;
}

bool RtdeController::streaming() const
{
    std::lock_guard lock(mutex);
    return isStreaming;
}

void RtdeController::serve()
{
    while (!quit) {
        int timeoutMs = 10;
        int fd = -1;
        {
            std::lock_guard lock(mutex);
            fd = connectionFd;
            if (isStreaming && streamPeriod.count() > 0) {
                const int due = millisUntil(nextPackageMicros);
                timeoutMs = due < timeoutMs ? due : timeoutMs;
            }
        }
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {fd, POLLIN, 0}};
        poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
        if (fds[0].revents & POLLIN) {
            acceptConnection();
        }
        if (fd >= 0 && fds[1].revents) {
            readRequests();
        }
        streamDue();
    }
}

void RtdeController::acceptConnection()
{
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex);
    if (connectionFd >= 0) {
        close(connectionFd);
    }
    connectionFd = fd;
    input.clear();
    recipe.clear();
    isStreaming = false;
    ++connectionCount;
}

void RtdeController::readRequests()
{
    std::uint8_t buffer[4096];
    int fd = -1;
    {
        std::lock_guard lock(mutex);
        fd = connectionFd;
    }
    const ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
        std::lock_guard lock(mutex);
        close(connectionFd);
        connectionFd = -1;
        isStreaming = false;
        return;
    }
    if (count < 0) {
        return;
    }
    std::vector<Bytes> requestsNow;
    {
        std::lock_guard lock(mutex);
        input.insert(input.end(), buffer, buffer + count);
        while (input.size() >= 3) {
            const std::size_t size = (std::size_t{input[0]} << 8) | input[1];
            if (size < 3) {
                input.clear();
                break;
            }
            if (input.size() < size) {
                break;
            }
            requestsNow.emplace_back(input.begin(), input.begin() + static_cast<long>(size));
            input.erase(input.begin(), input.begin() + static_cast<long>(size));
        }
    }
    for (const auto& request : requestsNow) {
        handleRequest(request);
    }
}

void RtdeController::handleRequest(const Bytes& request)
{
    std::lock_guard lock(mutex);
    received.push_back(request);
    const std::uint8_t type = request[2];
    if (textBeforeReplies) {
        writeLocked(rtdeTextMessage("before the answer"));
    }
    const auto scripted = replies.find(type);
    if (scripted != replies.end()) {
        writeChunksLocked(scripted->second);
        return;
    }
    switch (type) {
    case 'V':
        writeLocked(rtdePackage('V', {static_cast<std::uint8_t>(protocolAccepted ? 1 : 0)}));
        break;
    case 'v': {
        Bytes payload;
        for (const std::uint32_t part : {5u, 11u, 3u, 12345u}) {
            append(payload, bigEndianUint32(part));
        }
        writeLocked(rtdePackage('v', payload));
        break;
    }
    case 'O': {
        // Payload: the frequency (8 bytes), then the names joined by ",".
        if (request.size() < 11) {
            break;
        }
        std::uint64_t frequencyBits = 0;
        for (std::size_t i = 3; i < 11; ++i) {
            frequencyBits = (frequencyBits << 8) | request[i];
        }
        const double frequency = std::bit_cast<double>(frequencyBits);
        if (followRecipeFrequency && std::isfinite(frequency) && frequency >= 1.0 &&
            frequency <= kMaxFrequency) {
            streamPeriod = std::chrono::microseconds(std::llround(1e6 / frequency));
        }
        const std::string names(request.begin() + 11, request.end());
        recipe.clear();
        std::string types;
        std::size_t start = 0;
        while (start <= names.size() && !names.empty()) {
            const std::size_t comma = names.find(',', start);
            const std::string name =
                names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            const ServedVariable* served = findServed(name);
            bool unknown = served == nullptr;
            for (const auto& refused : unknownVariables) {
                unknown = unknown || refused == name;
            }
            if (!recipe.empty()) {
                types += ",";
            }
            types += unknown ? "NOT_FOUND" : served->type;
            recipe.push_back(name);
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        Bytes payload{recipeId};
        payload.insert(payload.end(), types.begin(), types.end());
        writeLocked(rtdePackage('O', payload));
        break;
    }
    case 'S':
        writeLocked(rtdePackage('S', {static_cast<std::uint8_t>(startAccepted ? 1 : 0)}));
        if (startAccepted) {
            isStreaming = true;
            nextPackageMicros = monotonicMicros() + streamStartDelay.count();
        }
        break;
    case 'P':
        writeLocked(rtdePackage('P', {1}));
        isStreaming = false;
        break;
    default:
        break;
    }
}

void RtdeController::streamDue()
{
    std::lock_guard lock(mutex);
    if (!isStreaming || streamPeriod.count() <= 0 || connectionFd < 0) {
        return;
    }
    const std::int64_t now = monotonicMicros();
    if (nextPackageMicros > now) {
        return;
    }
    // One write carries `packagesPerWrite` packages, so it is due that many periods apart.
    const int due = packagesPerWrite;
    nextPackageMicros += streamPeriod.count() * due;
    if (nextPackageMicros < now - 100000) {
        nextPackageMicros = now; // fell far behind (a stalled process): no burst
    }
    Bytes bytes;
    for (int i = 0; i < due; ++i) {
        append(bytes, dataPackageLocked());
        ++packagesSent;
        if (textMessageEvery > 0 && packagesSent % static_cast<std::uint64_t>(textMessageEvery) == 0) {
            append(bytes, rtdeTextMessage("streaming"));
        }
    }
    if (splitWrites && bytes.size() > 1) {
        // The split point moves along the write, so pieces begin at every offset in turn.
        ++splitCount;
        const auto middle = bytes.begin() + static_cast<long>(1 + splitCount % (bytes.size() - 1));
        writeChunksLocked({Bytes(bytes.begin(), middle), Bytes(middle, bytes.end())});
    } else {
        writeLocked(bytes);
    }
}

Bytes RtdeController::dataPackageLocked() const
{
    Bytes payload{recipeId};
    for (const auto& name : recipe) {
        const ServedVariable* served = findServed(name);
        const std::size_t size = served ? served->size : 0;
        const auto value = values.find(name);
        if (value != values.end() && value->second.size() == size) {
            append(payload, value->second);
        } else {
            payload.insert(payload.end(), size, 0);
        }
    }
    return rtdePackage('U', payload);
}

void RtdeController::writeLocked(const Bytes& bytes)
{
    std::size_t written = 0;
    while (connectionFd >= 0 && written < bytes.size()) {
        const ssize_t count =
            send(connectionFd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (count <= 0) {
            return;
        }
        written += static_cast<std::size_t>(count);
    }
}

void RtdeController::writeChunksLocked(const std::vector<Bytes>& chunks)
{
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        if (i > 0) {
            std::this_thread::sleep_for(kChunkPause);
        }
        writeLocked(chunks[i]);
    }
}

} // namespace travix::sim
