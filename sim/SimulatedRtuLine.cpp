/*
 * Simulates a Modbus RTU line on a pseudo-terminal. A symlink in a fresh temporary directory gives
 * the pty's slave side a stable path for the master under test, while a worker thread reads the
 * other end. Incoming bytes are cut into frames of functions 3, 6 and 16 and checked against the
 * CRC. Each frame is routed by slave id to an RtuSlave, which may answer, refuse with an exception
 * or stay silent. Every request is logged, on the line and, when answered, on the slave, before
 * the reply goes back. mutex_ guards the slave table and the log, and writeMutex_ guards writes to
 * the pty.
 */
#include "sim/SimulatedRtuLine.h"

#include "common/Clock.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace travix::sim {

// The standard Modbus CRC-16: initial value 0xFFFF with the reflected polynomial 0xA001. It is
// sent low byte first.
std::uint16_t modbusCrc(const std::uint8_t* data, std::size_t length)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        }
    }
    return crc;
}

SimulatedRtuLine::SimulatedRtuLine()
{
    // In the temporary folder the caller names (TMPDIR), as mktemp does.
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                          "/travix-rtu-XXXXXX";
    // mkdtemp replaces the XXXXXX in `pattern` in place, which gives the directory's actual name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    directory_ = pattern;
    linkPath_ = directory_ + "/ttyRTU";
    plugIn();
}

SimulatedRtuLine::~SimulatedRtuLine()
{
    unplug();
    // rmdir succeeds only on an empty directory, so unplug() must remove the link first.
    rmdir(directory_.c_str());
}

void SimulatedRtuLine::plugIn()
{
    // Unplugging first lets plugIn() run again. It drops the old thread, pty and link, so that
    // symlink below does not find the path taken.
    unplug();
    int master = -1;
    int slaveSide = -1;
    if (openpty(&master, &slaveSide, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    master_.reset(master);
    slaveSide_.reset(slaveSide);
    // Raw from the start: no echo of the slaves' answers back to the line.
    termios settings{};
    tcgetattr(slaveSide_.get(), &settings);
    cfmakeraw(&settings);
    tcsetattr(slaveSide_.get(), TCSANOW, &settings);
    // The non-blocking master lets handleInput() read only what is there, and makes sendToMaster()
    // see EAGAIN instead of hanging.
    setNonBlocking(master_.get(), true);
    const std::string slaveName = ttyname(slaveSide_.get());
    if (symlink(slaveName.c_str(), linkPath_.c_str()) != 0) {
        throw std::runtime_error("symlink failed");
    }
    input_.clear();
    // The worker starts last, after the pty, the link and an empty input_ are in place. From then
    // on only its thread touches input_.
    worker_ = std::make_unique<WorkerThread>(master_.get(), [this] { handleInput(); });
}

void SimulatedRtuLine::stopThread()
{
    worker_.reset();
}

void SimulatedRtuLine::setCablePlugged(bool plugged)
{
    cablePlugged_.store(plugged);
}

void SimulatedRtuLine::unplug()
{
    // The thread stops before the descriptors it polls are closed.
    stopThread();
    unlink(linkPath_.c_str());
    master_.reset();
    slaveSide_.reset();
}

void RtuSlave::setRegister(int address, std::uint16_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    registers_[address] = value;
}

std::uint16_t RtuSlave::registerValue(int address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_[address];
}

void RtuSlave::failNext(int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failures_ = count;
}

void RtuSlave::failForGood(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failForGood_ = on;
}

std::vector<RtuRequest> RtuSlave::telegrams()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return telegrams_;
}

void RtuSlave::clearTelegrams()
{
    std::lock_guard<std::mutex> lock(mutex_);
    telegrams_.clear();
}

void RtuSlave::logTelegram(const RtuRequest& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    telegrams_.push_back(request);
}

int RtuSlave::serve(const RtuRequest& request, std::vector<std::uint16_t>& readValues)
{
    constexpr int kSlaveDeviceFailure = 0x04;
    // A drive whose link is down neither answers nor logs the request. This is checked before
    // taking the lock.
    if (axis_ != nullptr && !axis_->state().linkUp) {
        return kSilent;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A permanent failure wins, and it leaves the failNext count untouched for later.
    if (failForGood_) {
        return kSlaveDeviceFailure;
    }
    if (failures_ > 0) {
        --failures_;
        return kSlaveDeviceFailure;
    }
    // Everything other than a read counts as a write, since functions 6 and 16 both arrive with
    // their values.
    if (request.function == 3) {
        read(request.address, request.count, readValues);
    } else {
        write(request.address, request.values);
    }
    return 0;
}

void RtuSlave::read(int address, int count, std::vector<std::uint16_t>& values)
{
    for (int i = 0; i < count; ++i) {
        // Values are appended to whatever `values` already holds.
        values.push_back(registers_[address + i]);
    }
}

void RtuSlave::write(int address, const std::vector<std::uint16_t>& values)
{
    for (std::size_t i = 0; i < values.size(); ++i) {
        registers_[address + static_cast<int>(i)] = values[i];
    }
}

RtuSlave& SimulatedRtuLine::slave(int id)
{
    // An unknown id gets a plain slave created on the spot. Callers hold mutex_ for the table.
    std::shared_ptr<RtuSlave>& found = slaves_[id];
    if (!found) {
        found = std::make_shared<RtuSlave>();
    }
    return *found;
}

std::string SimulatedRtuLine::ptyName() const
{
    // An empty name means the line is unplugged or ttyname failed.
    const char* name = slaveSide_.valid() ? ttyname(slaveSide_.get()) : nullptr;
    return name != nullptr ? name : "";
}

void SimulatedRtuLine::addSlave(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    slave(id);
}

void SimulatedRtuLine::addSlave(int id, std::shared_ptr<RtuSlave> model)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A model replaces any slave already under this id.
    slaves_[id] = std::move(model);
}

void SimulatedRtuLine::setRegister(int id, int address, std::uint16_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    slave(id).setRegister(address, value);
}

std::uint16_t SimulatedRtuLine::registerValue(int id, int address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return slave(id).registerValue(address);
}

void SimulatedRtuLine::failNext(int id, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    slave(id).failNext(count);
}

std::vector<RtuRequest> SimulatedRtuLine::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void SimulatedRtuLine::clearRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

std::size_t SimulatedRtuLine::frameLength() const
{
    // 0 means the frame is not complete yet.
    if (input_.size() < 2) {
        return 0;
    }
    const int function = input_[1];
    // A function 3 or 6 frame is id, function, two address bytes, two count-or-value bytes and two
    // CRC bytes.
    std::size_t length = 8; // functions 3 and 6
    if (function == 16) {
        if (input_.size() < 7) {
            return 0;
        }
        // Byte 6 is the data byte count after the 7-byte header, plus 2 CRC bytes. A byte count of
        // 4 gives 13.
        length = 9 + input_[6];
    }
    return input_.size() >= length ? length : 0;
}

void SimulatedRtuLine::handleInput()
{
    std::uint8_t chunk[512];
    const ssize_t n = read(master_.get(), chunk, sizeof chunk);
    if (n <= 0) {
        return;
    }
    if (!cablePlugged_.load()) {
        input_.clear(); // lost on the way; a frame cut in half is noise to the slaves
        return;
    }
    input_.insert(input_.end(), chunk, chunk + n);
    for (;;) {
        if (input_.size() >= 2 && input_[1] != 3 && input_[1] != 6 && input_[1] != 16) {
            // Dropping one byte at a time slides the start along until byte 1 is a known function
            // code.
            input_.erase(input_.begin()); // not a request start: resynchronise
            continue;
        }
        const std::size_t length = frameLength();
        if (length == 0) {
            return;
        }
        const std::uint16_t crc = modbusCrc(input_.data(), length - 2);
        // On a CRC mismatch, one byte is dropped and the search starts again, so a real frame
        // behind noise is still found.
        if (input_[length - 2] != (crc & 0xFF) || input_[length - 1] != (crc >> 8)) {
            input_.erase(input_.begin());
            continue;
        }
        const std::vector<std::uint8_t> frame(input_.begin(), input_.begin() + static_cast<long>(length));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(length));
        // The loop goes on, so several frames in one read are each answered in order.
        answer(frame);
    }
}

void SimulatedRtuLine::answer(const std::vector<std::uint8_t>& frame)
{
    const int slaveId = frame[0];
    const int function = frame[1];
    const int address = (frame[2] << 8) | frame[3];
    const int countOrValue = (frame[4] << 8) | frame[5];

    // Function 6 writes one register, and its value sits in the count field.
    RtuRequest request{slaveId, function, address, function == 6 ? 1 : countOrValue, {}, monotonicMicros()};
    if (function == 6) {
        request.values.push_back(static_cast<std::uint16_t>(countOrValue));
    } else if (function == 16) {
        // Register values start at byte 7, after the byte count, two bytes each, high byte first.
        for (int i = 0; i < countOrValue; ++i) {
            request.values.push_back(static_cast<std::uint16_t>((frame[7 + 2 * i] << 8) | frame[8 + 2 * i]));
        }
    }

    std::shared_ptr<RtuSlave> target;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = slaves_.find(slaveId);
        if (found != slaves_.end()) {
            target = found->second;
        }
    }
    // With no slave under this id, the request is logged but nothing is sent back, as a real line
    // would stay silent.
    if (!target) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request); // nobody with this id on the line
        return;
    }
    std::vector<std::uint16_t> readValues;
    const int exception = target->serve(request, readValues);
    if (exception == RtuSlave::kSilent) {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request); // the drive is off the line
        return;
    }
    std::vector<std::uint8_t> reply{frame[0]};
    if (exception != 0) {
        request.refused = true;
        // The exception reply sets the function's top bit: a failed read answers 0x83 and then the
        // code.
        reply.push_back(static_cast<std::uint8_t>(function | 0x80));
        reply.push_back(static_cast<std::uint8_t>(exception));
    } else if (function == 3) {
        reply.push_back(3);
        reply.push_back(static_cast<std::uint8_t>(2 * readValues.size()));
        for (const std::uint16_t value : readValues) {
            reply.push_back(static_cast<std::uint8_t>(value >> 8));
            reply.push_back(static_cast<std::uint8_t>(value & 0xFF));
        }
    } else {
        // A write is acknowledged by echoing the function, the address and the count or value from
        // the request.
        reply.insert(reply.end(), frame.begin() + 1, frame.begin() + 6);
    }
    const std::uint16_t crc = modbusCrc(reply.data(), reply.size());
    reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
    // Logged before the answer goes out: once the master has it, a test sees it.
    request.answeredUs = monotonicMicros();
    target->logTelegram(request);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
    }
    sendToMaster(reply);
}

void SimulatedRtuLine::sendStray(const std::vector<std::uint8_t>& bytes)
{
    sendToMaster(bytes);
}

void SimulatedRtuLine::sendToMaster(const std::vector<std::uint8_t>& reply)
{
    // writeMutex_ keeps a reply from the worker and a sendStray() from another thread from
    // interleaving on the pty.
    std::lock_guard<std::mutex> lock(writeMutex_);
    std::size_t written = 0;
    while (written < reply.size()) {
        const ssize_t n = write(master_.get(), reply.data() + written, reply.size() - written);
        if (n < 0) {
            // If the pty is full, this waits up to 100 ms for room and tries again. Any other
            // error drops the rest of the reply.
            if (errno == EAGAIN || errno == EINTR) {
                pollfd out{master_.get(), POLLOUT, 0};
                poll(&out, 1, 100);
                continue;
            }
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

} // namespace travix::sim
