/*
 * Simulates the far end of a Modbus RTU line on a pty. plugIn makes the far end raw, links its
 * name into a temporary folder and starts a thread in run(), which polls the master side and a
 * wake pipe. handleInput collects bytes into input_, cuts them into CRC-checked frames, and answer
 * records each frame and writes the addressed slave's reply. Test calls and the thread share
 * slaves_ and requests_ under mutex_, while only the thread touches input_ once it runs. unplug
 * always joins the thread before closing the descriptors it polls.
 */
#include "support/vplc/SimulatedRtuLine.h"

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

namespace travix::test {

// Reflected CRC-16 with polynomial 0xA001, starting at 0xFFFF; callers put the low byte on the
// line first.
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
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern then holds the created folder's
    // path.
    char pattern[] = "/tmp/travix-rtu-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    directory_ = pattern;
    linkPath_ = directory_ + "/ttyRTU";
    plugIn();
}

SimulatedRtuLine::~SimulatedRtuLine()
{
    unplug();
    rmdir(directory_.c_str());
}

void SimulatedRtuLine::plugIn()
{
    // Unplugging first lets a repeated plugIn join the old thread and free the old pty and link;
    // otherwise symlink would find the path taken and throw.
    unplug();
    if (openpty(&master_, &slaveSide_, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    // Raw from the start: no echo of the slaves' answers back to the line.
    termios settings{};
    tcgetattr(slaveSide_, &settings);
    cfmakeraw(&settings);
    tcsetattr(slaveSide_, TCSANOW, &settings);
    // A non-blocking master keeps handleInput's read and answer's write from hanging the thread.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    const std::string slaveName = ttyname(slaveSide_);
    if (symlink(slaveName.c_str(), linkPath_.c_str()) != 0) {
        throw std::runtime_error("symlink failed");
    }
    int wake[2];
    if (pipe(wake) != 0) {
        throw std::runtime_error("pipe failed");
    }
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    // Leftover bytes from the previous pty would otherwise be glued to the first frame on the new
    // one.
    input_.clear();
    thread_ = std::thread([this] { run(); });
}

void SimulatedRtuLine::stopThread()
{
    if (thread_.joinable()) {
        // Any byte on the pipe wakes poll in run(), which then returns.
        const char stop = 'x';
        if (write(wakeWrite_, &stop, 1) < 0) {
            std::perror("wake");
        }
        thread_.join();
    }
    // The pipe is closed only after the join, because the thread polls its read end until then.
    for (int* fd : {&wakeRead_, &wakeWrite_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void SimulatedRtuLine::unplug()
{
    // The thread must be gone before master_ closes, or it could poll or read a closed descriptor.
    stopThread();
    unlink(linkPath_.c_str());
    for (int* fd : {&master_, &slaveSide_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}

void SimulatedRtuLine::addSlave(int slave)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Default-constructs a slave with no registers and no failures; an existing slave is left as
    // it is.
    slaves_[slave];
}

void SimulatedRtuLine::setRegister(int slave, int address, std::uint16_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    slaves_[slave].registers[address] = value;
}

std::uint16_t SimulatedRtuLine::registerValue(int slave, int address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] adds an unknown slave, which then answers on the line, and reads an unset
    // register as 0.
    return slaves_[slave].registers[address];
}

void SimulatedRtuLine::failNext(int slave, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwrites any failures still pending rather than adding to them.
    slaves_[slave].failures = count;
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

void SimulatedRtuLine::run()
{
    for (;;) {
        pollfd watched[2] = {{master_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        // Blocks with no timeout; EINTR retries, and any other poll error ends the thread.
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The wake pipe wins over pending input, so a stop never waits for one more frame.
        if (watched[1].revents != 0) {
            return;
        }
        if ((watched[0].revents & POLLIN) != 0) {
            handleInput();
        }
    }
}

std::size_t SimulatedRtuLine::frameLength() const
{
    // Functions 3 and 6 take 8 bytes: id, function, two address, two count or value, two CRC.
    // Function 16 adds a byte count at index 6 and that many data bytes, so a count of 4 gives 9 +
    // 4 = 13.
    if (input_.size() < 2) {
        return 0;
    }
    const int function = input_[1];
    std::size_t length = 8; // functions 3 and 6
    if (function == 16) {
        if (input_.size() < 7) {
            return 0;
        }
        length = 9 + input_[6];
    }
    return input_.size() >= length ? length : 0;
}

void SimulatedRtuLine::handleInput()
{
    std::uint8_t chunk[512];
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0) {
        return;
    }
    input_.insert(input_.end(), chunk, chunk + n);
    for (;;) {
        // A function byte other than 3, 6 or 16 means byte 0 starts no request, so one byte is
        // dropped and the scan repeats.
        if (input_.size() >= 2 && input_[1] != 3 && input_[1] != 6 && input_[1] != 16) {
            input_.erase(input_.begin()); // not a request start: resynchronise
            continue;
        }
        const std::size_t length = frameLength();
        if (length == 0) {
            return;
        }
        const std::uint16_t crc = modbusCrc(input_.data(), length - 2);
        // On a CRC mismatch only one byte goes, so a real frame starting inside the bad bytes is
        // still found.
        if (input_[length - 2] != (crc & 0xFF) || input_[length - 1] != (crc >> 8)) {
            input_.erase(input_.begin());
            continue;
        }
        const std::vector<std::uint8_t> frame(input_.begin(), input_.begin() + static_cast<long>(length));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(length));
        answer(frame);
    }
}

void SimulatedRtuLine::answer(const std::vector<std::uint8_t>& frame)
{
    const int slaveId = frame[0];
    const int function = frame[1];
    const int address = (frame[2] << 8) | frame[3];
    const int countOrValue = (frame[4] << 8) | frame[5];

    // For function 6 the fifth and sixth bytes are the value, so the count is 1; the request is
    // logged even when no slave has this id.
    RtuRequest request{slaveId, function, address, function == 6 ? 1 : countOrValue, {}, monotonicMicros()};
    if (function == 6) {
        request.values.push_back(static_cast<std::uint16_t>(countOrValue));
    } else if (function == 16) {
        for (int i = 0; i < countOrValue; ++i) {
            request.values.push_back(static_cast<std::uint16_t>((frame[7 + 2 * i] << 8) | frame[8 + 2 * i]));
        }
    }

    std::vector<std::uint8_t> reply{frame[0]};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        const auto found = slaves_.find(slaveId);
        if (found == slaves_.end()) {
            return; // nobody with this id on the line
        }
        Slave& slave = found->second;
        if (slave.failures > 0) {
            --slave.failures;
            // Exception reply: the function with its high bit set and code 4, using up one
            // scripted failure.
            reply.push_back(static_cast<std::uint8_t>(function | 0x80));
            reply.push_back(0x04); // slave device failure
        } else if (function == 3) {
            reply.push_back(3);
            reply.push_back(static_cast<std::uint8_t>(2 * countOrValue));
            for (int i = 0; i < countOrValue; ++i) {
                const std::uint16_t value = slave.registers[address + i];
                reply.push_back(static_cast<std::uint8_t>(value >> 8));
                reply.push_back(static_cast<std::uint8_t>(value & 0xFF));
            }
        } else {
            // Writes store their values, then echo function, address and count or value, giving an
            // 8-byte reply once the CRC is added.
            for (std::size_t i = 0; i < request.values.size(); ++i) {
                slave.registers[address + static_cast<int>(i)] = request.values[i];
            }
            reply.insert(reply.end(), frame.begin() + 1, frame.begin() + 6);
        }
    }
    const std::uint16_t crc = modbusCrc(reply.data(), reply.size());
    reply.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    reply.push_back(static_cast<std::uint8_t>(crc >> 8));
    std::size_t written = 0;
    // EAGAIN or EINTR waits up to 100 ms for room and retries; any other error drops the rest of
    // the reply.
    while (written < reply.size()) {
        const ssize_t n = write(master_, reply.data() + written, reply.size() - written);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                pollfd out{master_, POLLOUT, 0};
                poll(&out, 1, 100);
                continue;
            }
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

} // namespace travix::test
