/*
 * Serves one RTDE client at a time over loopback TCP from a worker thread. The thread polls the
 * listening socket and the current connection, accepts clients, and cuts the incoming bytes into
 * size-prefixed packages. It answers each request, then writes any data packages that are due.
 * Configuration, values, recipe and connection all sit behind mutex_, which the setters, the test
 * calls and the worker share. Answers are written while that lock is held, so a chunked reply with
 * pauses delays every other locked call. serve() hands back the time the next package is due, or
 * -1.
 */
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
#include <thread>

namespace travix::sim {

namespace {

// The controller's own view of the variables it serves: RTDE type name and size.
struct ServedVariable {
    const char* name;
    const char* type;
    std::size_t size;
};

// Sizes are the byte lengths streamed per variable, e.g. six doubles of 8 bytes for VECTOR6D, 48
// in all.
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
    // Most significant byte first: 0x0102 gives 00 00 00 00 00 00 01 02.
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
    // The size counts the 3-byte header too. A 1-byte payload gives 00 04, then the type, then the
    // byte.
    const std::size_t size = payload.size() + 3;
    Bytes bytes{static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), type};
    append(bytes, payload);
    return bytes;
}

Bytes rtdeTextMessage(const std::string& text)
{
    const std::string source = "Controller";
    // Lengths are single bytes, so a text longer than 255 characters carries a wrapped length.
    Bytes payload{static_cast<std::uint8_t>(text.size())};
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(static_cast<std::uint8_t>(source.size()));
    payload.insert(payload.end(), source.begin(), source.end());
    payload.push_back(2); // warning level: info
    return rtdePackage('M', payload);
}

const char* rtdeServedType(const std::string& name)
{
    const ServedVariable* served = findServed(name);
    return served ? served->type : nullptr;
}

RtdeController::RtdeController(std::uint16_t port)
{
    int bound = 0;
    listen_ = listenOnLoopback(port, bound);
    if (!listen_.valid()) {
        throw std::runtime_error("RTDE controller: cannot listen");
    }
    listenPort_ = static_cast<std::uint16_t>(bound);
    // The first callback lists the descriptors to poll each round: the listening socket first,
    // then the connection. serve() reads ready[0] and ready[1] by that position, so the order must
    // stay.
    worker_ = std::make_unique<WorkerThread>(
        [this](std::vector<pollfd>& descriptors) {
            // A closed connection (-1) is left out by poll().
            std::lock_guard lock(mutex_);
            descriptors.push_back(pollfd{listen_.get(), POLLIN, 0});
            descriptors.push_back(pollfd{connection_.get(), POLLIN, 0});
        },
        [this](const std::vector<pollfd>& ready) { return serve(ready); });
}

RtdeController::~RtdeController()
{
    worker_.reset();
}

void RtdeController::setProtocolAccepted(bool accepted)
{
    std::lock_guard lock(mutex_);
    protocolAccepted_ = accepted;
}

void RtdeController::setStartAccepted(bool accepted)
{
    std::lock_guard lock(mutex_);
    startAccepted_ = accepted;
}

void RtdeController::setUnknownVariable(const std::string& name)
{
    std::lock_guard lock(mutex_);
    unknownVariables_.push_back(name);
}

void RtdeController::setRecipeId(std::uint8_t id)
{
    std::lock_guard lock(mutex_);
    recipeId_ = id;
}

void RtdeController::setReply(std::uint8_t type, std::vector<Bytes> chunks)
{
    std::lock_guard lock(mutex_);
    replies_[type] = std::move(chunks);
}

void RtdeController::setTextMessageBeforeReplies(bool enabled)
{
    std::lock_guard lock(mutex_);
    textBeforeReplies_ = enabled;
}

void RtdeController::setStreamPeriod(std::chrono::microseconds period,
                                         std::chrono::microseconds startDelay)
{
    std::lock_guard lock(mutex_);
    streamPeriod_ = period;
    streamStartDelay_ = startDelay;
    // Setting the period restarts the schedule: the next package is due `startDelay` from now,
    // even mid-stream.
    nextPackageMicros_ = monotonicMicros() + startDelay.count();
    worker_->wake(); // the next package is due at another time
}

void RtdeController::setFollowRecipeFrequency(bool enabled)
{
    std::lock_guard lock(mutex_);
    followRecipeFrequency_ = enabled;
}

void RtdeController::setPackagesPerWrite(int count)
{
    std::lock_guard lock(mutex_);
    // Counts below 1 become 1, so streamDue() always writes at least one package per due time.
    packagesPerWrite_ = count < 1 ? 1 : count;
}

void RtdeController::setSplitWrites(bool enabled)
{
    std::lock_guard lock(mutex_);
    splitWrites_ = enabled;
}

void RtdeController::setTextMessageEvery(int count)
{
    std::lock_guard lock(mutex_);
    textMessageEvery_ = count;
}

void RtdeController::setValue(const std::string& name, Bytes bigEndianValue)
{
    std::lock_guard lock(mutex_);
    values_[name] = std::move(bigEndianValue);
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

void RtdeController::setRobotState(std::uint32_t safetyStatusBits, std::uint32_t runtimeState,
                                   std::uint32_t robotStatusBits, double targetSpeedFraction)
{
    std::lock_guard lock(mutex_);
    values_["safety_status_bits"] = bigEndianUint32(safetyStatusBits);
    values_["runtime_state"] = bigEndianUint32(runtimeState);
    values_["robot_status_bits"] = bigEndianUint32(robotStatusBits);
    values_["target_speed_fraction"] = bigEndianDouble(targetSpeedFraction);
}

void RtdeController::sendDataPackages(int count)
{
    std::lock_guard lock(mutex_);
    Bytes bytes;
    for (int i = 0; i < count; ++i) {
        append(bytes, dataPackageLocked());
    }
    // Hand-sent packages advance the same counter as streamed ones, which shifts when
    // setTextMessageEvery's messages fall. No text message is added here.
    packagesSent_ += static_cast<std::uint64_t>(count);
    writeLocked(bytes);
}

void RtdeController::sendRaw(const Bytes& bytes)
{
    std::lock_guard lock(mutex_);
    writeLocked(bytes);
}

void RtdeController::closeConnection()
{
    std::lock_guard lock(mutex_);
    if (connection_.valid()) {
        // The serving thread sees the end and closes the descriptor itself.
        shutdown(connection_.get(), SHUT_RDWR);
    }
    isStreaming_ = false;
}

std::vector<Bytes> RtdeController::requests() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

int RtdeController::connections() const
{
    return connectionCount_.load();
}

std::uint64_t RtdeController::dataPackagesSent() const
{
    std::lock_guard lock(mutex_);
    return packagesSent_;
}

bool RtdeController::streaming() const
{
    std::lock_guard lock(mutex_);
    return isStreaming_;
}

std::int64_t RtdeController::serve(const std::vector<pollfd>& ready)
{
    // ready[0] is the listening socket and ready[1] the connection, in the order the first worker
    // callback pushed them.
    if ((ready[0].revents & POLLIN) != 0) {
        acceptConnection();
    }
    if (ready[1].revents != 0) {
        readRequests();
    }
    // Runs on every wake-up, including one caused only by a new request, and checks the due time
    // itself.
    streamDue();
    std::lock_guard lock(mutex_);
    // A deadline is returned only while streaming has a positive period on a live connection.
    return isStreaming_ && streamPeriod_.count() > 0 && connection_.valid() ? nextPackageMicros_ : -1;
}

void RtdeController::acceptConnection()
{
    // The accepted socket replaces any previous connection, so a new client takes over from the
    // old one.
    FileDescriptor accepted(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.valid()) {
        return;
    }
    const int on = 1;
    // Disables Nagle so small answers and packages go out at once.
    setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    connection_ = std::move(accepted);
    // A new client starts from the handshake, with no leftover bytes, no recipe and no stream.
    input_.clear();
    recipe_.clear();
    isStreaming_ = false;
    ++connectionCount_;
}

void RtdeController::readRequests()
{
    std::uint8_t buffer[4096];
    int fd = -1;
    {
        std::lock_guard lock(mutex_);
        // Only the descriptor is read under the lock. The recv runs without it, so the setters are
        // not held up by the socket.
        fd = connection_.get();
    }
    const ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // Zero means the peer closed; any error other than EAGAIN or EINTR also drops the connection
    // and ends the stream.
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
        std::lock_guard lock(mutex_);
        connection_.reset();
        isStreaming_ = false;
        return;
    }
    if (count < 0) {
        return;
    }
    std::vector<Bytes> requestsNow;
    {
        std::lock_guard lock(mutex_);
        input_.insert(input_.end(), buffer, buffer + count);
        while (input_.size() >= 3) {
            // The big-endian size includes the header. Bytes 00 04 'V' 02 make one 4-byte request.
            // A size below 3 cannot frame a package, so everything buffered is discarded.
            const std::size_t size = (std::size_t{input_[0]} << 8) | input_[1];
            if (size < 3) {
                input_.clear();
                break;
            }
            // An incomplete package stays in input_ until the rest arrives.
            if (input_.size() < size) {
                break;
            }
            requestsNow.emplace_back(input_.begin(), input_.begin() + static_cast<long>(size));
            input_.erase(input_.begin(), input_.begin() + static_cast<long>(size));
        }
    }
    // Requests are handled after the buffer lock is released, because handleRequest() takes mutex_
    // itself.
    for (const auto& request : requestsNow) {
        handleRequest(request);
    }
}

void RtdeController::handleRequest(const Bytes& request)
{
    std::lock_guard lock(mutex_);
    received_.push_back(request);
    // Byte 2 is the type; the framing loop guarantees at least 3 bytes.
    const std::uint8_t type = request[2];
    // The text message goes out before any answer, scripted replies included.
    if (textBeforeReplies_) {
        writeLocked(rtdeTextMessage("before the answer"));
    }
    // A scripted reply for this type replaces the built-in answer. An empty chunk list sends
    // nothing, and the request's side effects such as starting the stream do not happen.
    const auto scripted = replies_.find(type);
    if (scripted != replies_.end()) {
        writeChunksLocked(scripted->second);
        return;
    }
    switch (type) {
    case 'V':
        writeLocked(rtdePackage('V', {static_cast<std::uint8_t>(protocolAccepted_ ? 1 : 0)}));
        break;
    case 'v': {
        Bytes payload;
        // The version reply is four fixed big-endian 32-bit words.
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
        // A frequency outside 1 to 500 Hz, or not finite, leaves the period as it was. 125 Hz
        // gives 1e6 / 125 = 8000 µs.
        if (followRecipeFrequency_ && std::isfinite(frequency) && frequency >= 1.0 &&
            frequency <= kMaxFrequency) {
            streamPeriod_ = std::chrono::microseconds(std::llround(1e6 / frequency));
        }
        const std::string names(request.begin() + 11, request.end());
        recipe_.clear();
        std::string types;
        std::size_t start = 0;
        // An empty list yields an empty type list. An empty field, as in "a,,b" or a trailing
        // comma, becomes a name that is answered with NOT_FOUND.
        while (start <= names.size() && !names.empty()) {
            const std::size_t comma = names.find(',', start);
            const std::string name =
                names.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            const ServedVariable* served = findServed(name);
            bool unknown = served == nullptr;
            // Names set as unknown are answered with NOT_FOUND even when the controller serves
            // them.
            for (const auto& refused : unknownVariables_) {
                unknown = unknown || refused == name;
            }
            // recipe_ was cleared above, so it is empty only before the first name; the comma
            // therefore separates later names.
            if (!recipe_.empty()) {
                types += ",";
            }
            types += unknown ? "NOT_FOUND" : served->type;
            // Every requested name joins the recipe, including ones answered with NOT_FOUND.
            recipe_.push_back(name);
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        // The answer is the recipe id byte followed by the comma-joined types.
        Bytes payload{recipeId_};
        payload.insert(payload.end(), types.begin(), types.end());
        writeLocked(rtdePackage('O', payload));
        break;
    }
    case 'S':
        writeLocked(rtdePackage('S', {static_cast<std::uint8_t>(startAccepted_ ? 1 : 0)}));
        // The first package is scheduled `streamStartDelay_` after the accepted start answer. A
        // refused start leaves streaming as it was.
        if (startAccepted_) {
            isStreaming_ = true;
            nextPackageMicros_ = monotonicMicros() + streamStartDelay_.count();
        }
        break;
    case 'P':
        writeLocked(rtdePackage('P', {1}));
        // The pause answer is always accepted, and it stops the stream.
        isStreaming_ = false;
        break;
    default:
        break;
    }
}

void RtdeController::streamDue()
{
    std::lock_guard lock(mutex_);
    if (!isStreaming_ || streamPeriod_.count() <= 0 || !connection_.valid()) {
        return;
    }
    const std::int64_t now = monotonicMicros();
    // Not yet due: serve() returns this same time as the next deadline.
    if (nextPackageMicros_ > now) {
        return;
    }
    // One write carries `packagesPerWrite` packages, so it is due that many periods apart.
    const int due = packagesPerWrite_;
    // For example, a 2000 µs period with 4 packages per write puts the next write 8000 µs later.
    nextPackageMicros_ += streamPeriod_.count() * due;
    // More than 100 ms behind, the schedule restarts at now instead of sending one write per
    // missed period.
    if (nextPackageMicros_ < now - 100000) {
        nextPackageMicros_ = now; // fell far behind (a stalled process): no burst
    }
    Bytes bytes;
    for (int i = 0; i < due; ++i) {
        append(bytes, dataPackageLocked());
        ++packagesSent_;
        // The count runs over all packages since construction, so every n-th package overall is
        // followed by a text message.
        if (textMessageEvery_ > 0 && packagesSent_ % static_cast<std::uint64_t>(textMessageEvery_) == 0) {
            append(bytes, rtdeTextMessage("streaming"));
        }
    }
    if (splitWrites_ && bytes.size() > 1) {
        // The split point moves along the write, so pieces begin at every offset in turn.
        ++splitCount_;
        // The offset ranges over 1 to size-1, so both pieces are non-empty. With 10 bytes and
        // splitCount_ at 1, the first piece is 2 bytes.
        const auto middle = bytes.begin() + static_cast<long>(1 + splitCount_ % (bytes.size() - 1));
        writeChunksLocked({Bytes(bytes.begin(), middle), Bytes(middle, bytes.end())});
    } else {
        writeLocked(bytes);
    }
}

Bytes RtdeController::dataPackageLocked() const
{
    Bytes payload{recipeId_};
    for (const auto& name : recipe_) {
        const ServedVariable* served = findServed(name);
        // A name the controller does not serve contributes no bytes to the package.
        const std::size_t size = served ? served->size : 0;
        const auto value = values_.find(name);
        // A value of the wrong length streams as zeros of the served size. For example, 8 bytes
        // set for "runtime_state" go out as 4 zero bytes.
        if (value != values_.end() && value->second.size() == size) {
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
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. On an error or a zero-byte
    // send, the rest of the bytes are dropped.
    while (connection_.valid() && written < bytes.size()) {
        const ssize_t count =
            send(connection_.get(), bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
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
            // The pause is taken with mutex_ held by the caller, so every locked call waits it
            // out. connections() avoids the lock for that reason.
            std::this_thread::sleep_for(kChunkPause);
        }
        writeLocked(chunks[i]);
    }
}

} // namespace travix::sim
