#pragma once

// A Festo CMMT servo drive at register level on Modbus TCP, for tests and the
// cell simulator: process-data registers whose status bits follow the control
// words the way the drive's own logic does (power stage, start acknowledge,
// in target, homed, fault acknowledge), the parameter channel (registers
// 500-510) with the drive's PNUs, busy and error answers, the zero-point and
// parameter-save procedures, and a time-stamped record of every telegram.
// Switches drop the link, stall the acknowledge bit or refuse a PNU.
//
// On its own the model does not integrate motion: a positioning start puts
// the actual position at the target at once. Glued to an axis of the cell it
// commands that axis instead (power stage, quick stop, halt, positioning with
// the written velocity and the acceleration and deceleration the overrides
// give of the drive's maxima, homing, fault acknowledge), reads the status
// bits and the actual position back from it, and drops its connection while
// the axis's link is down. The model serves one connection at a time; a new
// one replaces the old. All members are thread-safe.

#include "common/Socket.h"
#include "common/WorkerThread.h"
#include "sim/Axis.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace travix::sim {

struct CmmtTelegram {
    std::int64_t atUs;                 // monotonic time the request was complete
    int function;                      // 3, 6 or 16
    int address;
    int count;
    std::vector<std::uint16_t> values; // written values
};

// A drive procedure as the model plays it: started by writing 1 to its
// command PNU; its state PNU reads `runningState` for `readsUntilDone` reads,
// then `finalState`, with `result` in its result PNU.
struct CmmtProcedureBehaviour {
    int readsUntilDone = 1;
    std::uint8_t runningState = 1;
    std::uint8_t finalState = 2;
    std::uint16_t result = 1;
};

class CmmtModel {
public:
    static constexpr int kPort = 502;
    // Answers of register 503 besides busy (1 read, 2 write) and done (16).
    static constexpr std::uint16_t kPnuError = 0x8000;

    // The drive's own homing settings: the axis runs to its home switch with these.
    static constexpr double kHomingVelocity = 0.1;
    static constexpr double kHomingAcceleration = 0.5;

    // Listens on address:port at once; `ok()` tells whether that worked.
    explicit CmmtModel(std::string address, int port = kPort, Axis* axis = nullptr);
    ~CmmtModel();
    CmmtModel(const CmmtModel&) = delete;
    CmmtModel& operator=(const CmmtModel&) = delete;

    bool ok() const { return listening_.load(); }
    const std::string& address() const { return address_; }

    std::uint16_t reg(int address);
    void setRegister(int address, std::uint16_t value);
    // A 32-bit value as two registers, low word first.
    std::int32_t doubleWord(int address);
    void setDoubleWord(int address, std::int32_t value);

    // A PNU's value bytes, least significant first; the size is the PNU's.
    std::vector<std::uint8_t> pnu(int pnu);
    void setPnu(int pnu, std::vector<std::uint8_t> bytes);
    template <class T>
    void setPnuValue(int number, T value);
    template <class T>
    T pnuValue(int number);

    // Switches.
    void dropLink(bool dropped);              // closes the connection and refuses new ones
    void stallAcknowledge(std::optional<bool> level); // status bit 12 stays at the level
    void refusePnu(int pnu, bool refused);   // the channel answers an error for it
    void setPnuBusyReads(int reads);          // reads of 503 that answer busy per request
    void setPnuLengthAnswer(std::optional<int> bytes); // register 504 answers this length
    void setProcedure(int commandPnu, CmmtProcedureBehaviour behaviour);

    std::vector<CmmtTelegram> telegrams();
    void clearTelegrams();
    // Waits until the record satisfies `predicate`; false after `timeoutUs`.
    bool waitFor(const std::function<bool(const std::vector<CmmtTelegram>&)>& predicate,
                 std::int64_t timeoutUs = 20000000);
    // Connections accepted so far.
    int connections();
    // Called with each telegram as it is recorded (from the model's thread).
    void onTelegram(std::function<void(const CmmtTelegram&)> observer);

private:
    struct PnuChannel {
        int busyLeft = 0;
        std::uint16_t finalStatus = 0;
    };
    struct ProcedureRun {
        CmmtProcedureBehaviour behaviour;
        int statePnu = 0;
        int resultPnu = 0;
        int readsLeft = -1; // -1: not running
    };

    std::int64_t serve(const std::vector<pollfd>& ready);
    bool startListening();
    void stopListening();
    void closeClient();
    void handle(const std::uint8_t* query, int length);
    void beforeRead(int address, int count);
    void afterWrite(int address, int count, std::uint16_t previousControlWord0);
    void startPnuRequest(std::uint16_t command);
    void pnuWritten(int pnu);
    void updateStatus(std::uint16_t previousControlWord0);
    void commandAxis(std::uint16_t previousControlWord0);
    void readAxis();
    bool linkDown() const { return axis_ != nullptr && !axis_->state().linkUp; }
    // A 32-bit value of two registers, low word first; the lock is held.
    std::int32_t wordPair(int address) const;
    void setWordPair(int address, std::int32_t value);
    float pnuFloat(int number);

    const std::string address_;
    const int port_;
    Axis* const axis_;
    std::mutex mutex_;
    std::condition_variable changed_;
    modbus_t* context_ = nullptr;
    modbus_mapping_t* mapping_ = nullptr;
    FileDescriptor listen_;
    FileDescriptor client_; // the socket of the context while it is set
    std::atomic<bool> listening_{false};
    bool dropped_ = false;
    int connections_ = 0;
    std::optional<bool> stalledAcknowledge_;
    std::set<int> refused_;
    int pnuBusyReads_ = 0;
    std::optional<int> pnuLengthAnswer_;
    PnuChannel channel_;
    std::map<int, std::vector<std::uint8_t>> pnus_;
    std::map<int, ProcedureRun> procedures_; // by command PNU
    std::vector<CmmtTelegram> telegrams_;
    std::function<void(const CmmtTelegram&)> observer_;
    std::unique_ptr<WorkerThread> worker_; // last: it goes first
};

template <class T>
void CmmtModel::setPnuValue(int number, T value)
{
    std::vector<std::uint8_t> bytes(sizeof(T));
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value); // the host is little-endian
    bytes.assign(raw, raw + sizeof(T));
    setPnu(number, bytes);
}

template <class T>
T CmmtModel::pnuValue(int number)
{
    T value{};
    const std::vector<std::uint8_t> bytes = pnu(number);
    std::copy_n(bytes.begin(), std::min(bytes.size(), sizeof(T)), reinterpret_cast<std::uint8_t*>(&value));
    return value;
}

} // namespace travix::sim
