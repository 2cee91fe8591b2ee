#pragma once

// A serial Modbus RTU line with simulated slaves on the far end of a pty pair.
// Any number of slave ids share the line (a multi-drop bus): the line frames
// requests itself (functions 3, 6 and 16), answers the slave addressed and
// stays silent for unknown ids. The near end is reached through a link in a
// temporary folder, so the line can be pulled away and brought back.

#include "common/Socket.h"
#include "common/WorkerThread.h"
#include "sim/Axis.h"

#include <atomic>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace travix::sim {

struct RtuRequest {
    int slave;
    int function;
    int address;        // register address as it went out on the line
    int count;          // registers read or written
    std::vector<std::uint16_t> values; // written values
    std::int64_t atUs;  // monotonic time the request was complete
    std::int64_t answeredUs = 0; // monotonic time the answer went out; 0: none
    bool refused = false;        // answered with an exception
};

// One slave on the line: holding registers by their address on the line,
// failures to order and a log of the telegrams addressed to it. Makes with a
// behaviour of their own derive from it. A slave glued to an axis of the cell
// stays silent while the axis's link is down. Thread-safe: the line serves it
// on its own thread while a test reads and sets it.
class RtuSlave {
public:
    // Served as an answer that never goes out.
    static constexpr int kSilent = -1;

    explicit RtuSlave(Axis* axis = nullptr) : axis_(axis) {}
    virtual ~RtuSlave() = default;

    void setRegister(int address, std::uint16_t value);
    std::uint16_t registerValue(int address);
    // The next `count` requests are answered with a slave device failure.
    void failNext(int count);
    // Every request is answered with a slave device failure while set.
    void failForGood(bool on);
    std::vector<RtuRequest> telegrams();
    void clearTelegrams();

    // Served by the line: 0 and the values read, a Modbus exception code, or
    // kSilent.
    int serve(const RtuRequest& request, std::vector<std::uint16_t>& readValues);
    void logTelegram(const RtuRequest& request);

protected:
    // Called with mutex_ held. Reads fill `values` with `count` words.
    virtual void read(int address, int count, std::vector<std::uint16_t>& values);
    virtual void write(int address, const std::vector<std::uint16_t>& values);

    Axis* const axis_; // the axis behind the drive; null for a slave of registers only
    std::mutex mutex_;
    std::map<int, std::uint16_t> registers_;

private:
    int failures_ = 0;
    bool failForGood_ = false;
    std::vector<RtuRequest> telegrams_;
};

class SimulatedRtuLine {
public:
    SimulatedRtuLine();  // plugged in
    ~SimulatedRtuLine(); // stops, closes the pty and removes the link and folder
    SimulatedRtuLine(const SimulatedRtuLine&) = delete;
    SimulatedRtuLine& operator=(const SimulatedRtuLine&) = delete;

    // The device path the master opens.
    const std::string& devicePath() const { return linkPath_; }
    // The pty's own name ("/dev/pts/N").
    std::string ptyName() const;

    void addSlave(int slave);
    // A slave with a behaviour of its own; replaces one of the same id.
    void addSlave(int slave, std::shared_ptr<RtuSlave> model);
    void setRegister(int slave, int address, std::uint16_t value);
    std::uint16_t registerValue(int slave, int address);
    // The next `count` requests to this slave are answered with a slave device
    // failure exception.
    void failNext(int slave, int count);

    std::vector<RtuRequest> requests();
    void clearRequests();

    // Closes the far end and removes the link: the open near end fails, and
    // opening the path fails until plugIn.
    void unplug();
    // A new pty pair behind the same path.
    void plugIn();
    // The cable between master and slaves: while it is out, nothing the master
    // sends reaches a slave and nothing is answered; the pty stays open.
    void setCablePlugged(bool plugged);
    // Puts bytes on the line towards the master now, as an answer that comes
    // too late or noise between telegrams does.
    void sendStray(const std::vector<std::uint8_t>& bytes);

private:
    RtuSlave& slave(int id); // with mutex_ held; made on first use
    void handleInput();
    // Length of the frame at the start of `input_`, 0 while incomplete.
    std::size_t frameLength() const;
    void answer(const std::vector<std::uint8_t>& frame);
    void sendToMaster(const std::vector<std::uint8_t>& bytes);
    void stopThread();

    std::mutex mutex_;
    std::mutex writeMutex_; // one frame at a time towards the master
    std::map<int, std::shared_ptr<RtuSlave>> slaves_;
    std::vector<RtuRequest> requests_;
    std::string directory_;
    std::string linkPath_;
    FileDescriptor master_;
    FileDescriptor slaveSide_;
    std::vector<std::uint8_t> input_;
    std::atomic<bool> cablePlugged_{true};
    std::unique_ptr<WorkerThread> worker_; // serves the master side
};

// CRC of a Modbus RTU frame.
std::uint16_t modbusCrc(const std::uint8_t* data, std::size_t length);

} // namespace travix::sim
