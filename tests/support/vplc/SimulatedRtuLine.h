#pragma once

// A serial Modbus RTU line with simulated slaves on the far end of a pty pair.
// Any number of slave ids share the line (a multi-drop bus): the line frames
// requests itself (functions 3, 6 and 16), answers the slave addressed and
// stays silent for unknown ids. The near end is reached through a link in a
// temporary folder, so the line can be pulled away and brought back.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace travix::test {

struct RtuRequest {
    int slave;
    int function;
    int address;        // register address as it went out on the line
    int count;          // registers read or written
    std::vector<std::uint16_t> values; // written values
    std::int64_t atUs;  // monotonic time the request was complete
};

class SimulatedRtuLine {
public:
    SimulatedRtuLine();  // plugged in
    ~SimulatedRtuLine(); // stops, closes the pty and removes the link and folder
    SimulatedRtuLine(const SimulatedRtuLine&) = delete;
    SimulatedRtuLine& operator=(const SimulatedRtuLine&) = delete;

    // The device path the master opens.
    const std::string& devicePath() const { return linkPath_; }

    void addSlave(int slave);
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

private:
    struct Slave {
        std::map<int, std::uint16_t> registers;
        int failures = 0;
    };

    void run();
    void handleInput();
    // Length of the frame at the start of `input_`, 0 while incomplete.
    std::size_t frameLength() const;
    void answer(const std::vector<std::uint8_t>& frame);
    void stopThread();

    std::mutex mutex_;
    std::map<int, Slave> slaves_;
    std::vector<RtuRequest> requests_;
    std::string directory_;
    std::string linkPath_;
    int master_ = -1;
    int slaveSide_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    std::vector<std::uint8_t> input_;
    std::thread thread_;
};

// CRC of a Modbus RTU frame.
std::uint16_t modbusCrc(const std::uint8_t* data, std::size_t length);

} // namespace travix::test
