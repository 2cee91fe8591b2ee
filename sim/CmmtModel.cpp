/*
 * Serves a drive's register map over Modbus TCP from a worker thread. serve() accepts one client
 * at a time and passes each query to handle(). handle() records the query as a telegram, refreshes
 * status and actual position from the axis before a read, and commands the axis on a write at
 * register 0. It then replies from the mapping and afterwards updates the status bits and the
 * parameter channel. The parameter channel at registers 500 to 513 reads and writes byte-encoded
 * parameters held in pnus_, with configurable busy reads and multi-read procedures. Without an
 * axis, control-word edges fake instant completion. mutex_ guards all state; changed_ wakes
 * callers of dropLink and waitFor.
 */
#include "sim/CmmtModel.h"

#include "common/Clock.h"

#include <modbus/modbus.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace travix::sim {

namespace {

// The size of the holding-register table; handle() copies at most this many written values.
constexpr int kRegisters = 1024;
constexpr int kStatusWord0 = 100;
constexpr int kPnuNumber = 500;
constexpr int kPnuCommand = 503;
constexpr int kPnuLength = 504;
constexpr int kPnuData = 510;
constexpr std::uint16_t kPnuDone = 16;
constexpr int kTargetPosition = 5;
constexpr int kTargetVelocity = 7;
constexpr int kActualPosition = 105;
constexpr int kPnuMaxAcceleration = 12346;
constexpr int kPnuMaxDeceleration = 12347;
// A position pair holds millionths of a length unit: 0.25 is sent as 250000.
constexpr double kPositionScale = 1000000.0; // per length unit
// A velocity register of 500 means 0.5 length units per second.
constexpr double kVelocityUnit = 0.001;      // length units per second per register

template <class T>
std::vector<std::uint8_t> bytesOf(T value)
{
    // Holds the raw bytes in the host's byte order; startPnuRequest sends them low byte first
    // within each register.
    std::vector<std::uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

bool bit(std::uint16_t word, int n)
{
    return ((word >> n) & 1U) != 0;
}

void setBit(std::uint16_t& word, int n, bool on)
{
    word = static_cast<std::uint16_t>(on ? word | (1U << n) : word & ~(1U << n));
}

} // namespace

CmmtModel::CmmtModel(std::string address, int port, Axis* axis)
    : address_(std::move(address)), port_(port), axis_(axis)
{
    // The drive's parameters as a correctly set-up CMMT holds them.
    pnus_ = {
        {1000, bytesOf<std::uint16_t>(0)},   {1007, bytesOf<std::uint16_t>(0)},
        {1008, bytesOf<std::uint8_t>(0)},    {1009, bytesOf<std::uint16_t>(0)},
        {1018, bytesOf<std::uint16_t>(0)},   {1019, bytesOf<std::uint8_t>(0)},
        {1020, bytesOf<std::uint16_t>(0)},   {1021, bytesOf<std::uint16_t>(0)},
        {3651, bytesOf<std::uint32_t>(3)},   {3490, bytesOf<std::uint16_t>(111)},
        {11277, bytesOf<std::uint32_t>(6)},  {11724, bytesOf<std::uint8_t>(250)},
        {11725, bytesOf<std::uint8_t>(253)}, {11296, bytesOf<float>(20.0F)},
        {11297, bytesOf<float>(1.0F)},       {11329, bytesOf<float>(4.0F)},
        {11330, bytesOf<float>(1.0F)},       {11583, bytesOf<std::uint8_t>(1)},
        {11584, bytesOf<std::int64_t>(-5000000000LL)}, {11585, bytesOf<std::int64_t>(5000000000LL)},
        {11694, bytesOf<float>(3000.0F)},    {12346, bytesOf<float>(2.0F)},
        {12347, bytesOf<float>(4.0F)},
    };
    // Registers two procedures, each with a state parameter and a result parameter; -1 reads left
    // marks them idle until pnuWritten starts them.
    procedures_[1007] = ProcedureRun{{}, 1008, 1009, -1};
    procedures_[1018] = ProcedureRun{{}, 1019, 1021, -1};

    // Only holding registers are mapped; the other Modbus tables have zero size.
    mapping_ = modbus_mapping_new(0, 0, kRegisters, 0);
    context_ = modbus_new_tcp(address_.c_str(), port_);
    // On failure no worker is made, so the model never serves and dropLink returns at once.
    if (mapping_ == nullptr || context_ == nullptr) {
        return;
    }
    // Set-up values of the cyclic registers: 100 % acceleration and deceleration.
    mapping_->tab_registers[9] = 16384;
    mapping_->tab_registers[10] = 16384;
    mapping_->tab_registers[kStatusWord0] = 1U << 13; // stationary
    if (startListening()) {
        // Closed descriptors (-1) are left out by poll().
        worker_ = std::make_unique<WorkerThread>(
            [this](std::vector<pollfd>& descriptors) {
                // The order matters: serve() reads ready[0] as the listener and ready[1] as the
                // client.
                descriptors.push_back(pollfd{listen_.get(), POLLIN, 0});
                descriptors.push_back(pollfd{client_.get(), POLLIN, 0});
            },
            [this](const std::vector<pollfd>& ready) { return serve(ready); });
    }
}

CmmtModel::~CmmtModel()
{
    // The worker is stopped first so serve() cannot run while the sockets and the libmodbus
    // context are freed.
    worker_.reset();
    closeClient();
    stopListening();
    if (context_ != nullptr) {
        modbus_free(context_);
    }
    if (mapping_ != nullptr) {
        modbus_mapping_free(mapping_);
    }
}

bool CmmtModel::startListening()
{
    // Backlog of one pending connection.
    listen_.reset(modbus_tcp_listen(context_, 1));
    listening_.store(listen_.valid());
    return listen_.valid();
}

void CmmtModel::stopListening()
{
    listen_.reset();
}

void CmmtModel::closeClient()
{
    if (client_.valid()) {
        shutdown(client_.get(), SHUT_RDWR);
        client_.reset();
        // Detaches the context from the closed descriptor.
        modbus_set_socket(context_, -1);
    }
}

std::int64_t CmmtModel::serve(const std::vector<pollfd>& ready)
{
    std::unique_lock lock(mutex_);
    // A switched link comes first; the descriptors are polled again after it.
    const bool goOffline = dropped_ && (listen_.valid() || client_.valid());
    const bool goOnline = !dropped_ && !listen_.valid();
    if (goOffline || goOnline) {
        if (goOffline) {
            closeClient();
            stopListening();
        } else {
            startListening();
        }
        changed_.notify_all();
        return -1;
    }
    if (listen_.valid() && (ready[0].revents & POLLIN) != 0) {
        FileDescriptor accepted(accept(listen_.get(), nullptr, nullptr));
        if (accepted.valid() && !linkDown()) {
            // Off the network (the axis's link down) it is closed at once.
            closeClient();
            // The previous client is closed first, so a newer connection replaces an older one.
            modbus_set_socket(context_, accepted.get());
            client_ = std::move(accepted);
            ++connections_;
            changed_.notify_all();
        }
        return -1;
    }
    if (client_.valid() && (ready[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        const int length = modbus_receive(context_, query);
        // A negative length, from a closed or broken connection, drops the client.
        if (length < 0) {
            closeClient();
        } else if (length > 0) {
            handle(query, length);
        }
    }
    return -1;
}

void CmmtModel::handle(const std::uint8_t* query, int length)
{
    const int h = modbus_get_header_length(context_);
    // At least the function code, a two-byte address and a two-byte count or value must follow the
    // header.
    if (length < h + 5) {
        return;
    }
    CmmtTelegram t{monotonicMicros(), query[h], query[h + 1] << 8 | query[h + 2], 0, {}};
    const int word = query[h + 3] << 8 | query[h + 4];
    if (t.function == MODBUS_FC_READ_HOLDING_REGISTERS) {
        t.count = word;
    } else if (t.function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        t.count = 1;
        t.values.push_back(static_cast<std::uint16_t>(word));
    } else if (t.function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
        t.count = word;
        // For function 16 the byte count sits at h+5 and the values start at h+6; the bound keeps
        // both bytes of each value inside the received length.
        for (int i = 0; i < word && h + 7 + 2 * i < length; ++i) {
            t.values.push_back(static_cast<std::uint16_t>(query[h + 6 + 2 * i] << 8 | query[h + 7 + 2 * i]));
        }
    }
    telegrams_.push_back(t);
    if (observer_) {
        observer_(t);
    }
    // The telegram is recorded and observed even when the link is down; then the connection is
    // closed without a reply.
    if (linkDown()) {
        closeClient();
        return;
    }
    // The old control word is kept for edge detection, because the write below overwrites it.
    const std::uint16_t previous = mapping_->tab_registers[0];
    if (t.function == MODBUS_FC_READ_HOLDING_REGISTERS) {
        beforeRead(t.address, t.count);
    }
    // Only writes starting at register 0 reach the axis; the values are copied in early so
    // commandAxis sees the new control word before modbus_reply.
    if (axis_ != nullptr && t.address == 0 && !t.values.empty()) {
        // The axis has its command before the answer goes out, as a drive
        // has taken a control word once it acknowledges the telegram.
        for (std::size_t i = 0; i < t.values.size() && i < static_cast<std::size_t>(kRegisters); ++i) {
            mapping_->tab_registers[i] = t.values[i];
        }
        commandAxis(previous);
    }
    // libmodbus answers reads from the mapping and stores the written values in it.
    modbus_reply(context_, query, length, mapping_);
    if (!t.values.empty()) {
        // Status and parameter handling come after the reply, so a read-back sees them only on the
        // next read.
        afterWrite(t.address, t.count, previous);
    }
    changed_.notify_all();
}

void CmmtModel::beforeRead(int address, int count)
{
    if (axis_ != nullptr) {
        readAxis();
    }
    // Each read covering the command register uses up one busy read. With pnuBusyReads_ at 2, two
    // reads still see the busy code and the third sees the final status.
    if (address <= kPnuCommand && kPnuCommand < address + count && channel_.finalStatus != 0) {
        if (channel_.busyLeft > 0) {
            --channel_.busyLeft;
        } else {
            mapping_->tab_registers[kPnuCommand] = channel_.finalStatus;
        }
    }
}

void CmmtModel::afterWrite(int address, int count, std::uint16_t previousControlWord0)
{
    // The write covered register 0.
    if (address <= 0 && 0 < address + count) {
        updateStatus(previousControlWord0);
    }
    if (address <= kPnuCommand && kPnuCommand < address + count) {
        startPnuRequest(mapping_->tab_registers[kPnuCommand]);
    }
}

std::int32_t CmmtModel::wordPair(int address) const
{
    const std::uint16_t* r = mapping_->tab_registers;
    // The low word sits at `address` and the high word at address + 1: registers 0x0000 and 0x0001
    // give 65536.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(r[address + 1]) << 16 | r[address]);
}

void CmmtModel::setWordPair(int address, std::int32_t value)
{
    mapping_->tab_registers[address] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFF);
    mapping_->tab_registers[address + 1] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) >> 16);
}

float CmmtModel::pnuFloat(int number)
{
    float value = 0.0F;
    const std::vector<std::uint8_t>& bytes = pnus_[number];
    // Copies at most four bytes, so an absent or empty parameter gives 0.
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

void CmmtModel::readAxis()
{
    const AxisState s = axis_->state();
    std::uint16_t& sw = mapping_->tab_registers[kStatusWord0];
    // Bits 1 and 2 both follow the axis being powered.
    setBit(sw, 1, s.powered);
    setBit(sw, 2, s.powered);
    setBit(sw, 3, s.fault);
    setBit(sw, 10, s.inTarget);
    setBit(sw, 11, s.homed);
    setBit(sw, 13, s.stationary);
    const double position = std::round(s.position * kPositionScale);
    // Clamped to the int32 range before conversion; a position of 0.5 is written as 500000.
    setWordPair(kActualPosition, static_cast<std::int32_t>(std::clamp(position, -2147483648.0, 2147483647.0)));
}

void CmmtModel::commandAxis(std::uint16_t previous)
{
    const std::uint16_t cw = mapping_->tab_registers[0];
    const auto rising = [&](int n) { return bit(cw, n) && !bit(previous, n); };
    const auto falling = [&](int n) { return !bit(cw, n) && bit(previous, n); };
    // The drive counts as enabled only when the low four bits are all set.
    const bool enabled = (cw & 0x000F) == 0x000F;
    const bool wasEnabled = (previous & 0x000F) == 0x000F;
    // The fault is reset before power-on is handled, because powerOn refuses while faulted; one
    // telegram can therefore acknowledge and enable.
    if (rising(7)) {
        axis_->resetFault();
    }
    if (falling(2)) {
        axis_->quickStop();
    }
    if (wasEnabled && !enabled) {
        axis_->powerOff();
    } else if (enabled && !wasEnabled) {
        axis_->powerOn();
    }
    // Dropping bit 4 or bit 11 while the axis is moving halts it.
    if ((falling(4) || falling(11)) && !axis_->state().stationary) {
        axis_->halt();
    }
    // The maximum comes from the parameter, scaled by the override register: a maximum of 2.0 with
    // register 9 at 8192 gives 1.0.
    const double acceleration = pnuFloat(kPnuMaxAcceleration) * mapping_->tab_registers[9] / 16384.0;
    const double deceleration = pnuFloat(kPnuMaxDeceleration) * mapping_->tab_registers[10] / 16384.0;
    if (rising(11) && enabled) {
        axis_->home(kHomingVelocity, kHomingAcceleration);
    }
    if (rising(6) && enabled) {
        // The target comes from pair 5/6 and the speed from pair 7/8, with its sign dropped: a
        // velocity value of -500 gives a speed of 0.5.
        axis_->moveTo(wordPair(kTargetPosition) / kPositionScale,
                      std::abs(wordPair(kTargetVelocity) * kVelocityUnit), acceleration, deceleration);
    }
}

void CmmtModel::updateStatus(std::uint16_t previous)
{
    std::uint16_t* r = mapping_->tab_registers;
    const std::uint16_t cw = r[0];
    std::uint16_t sw = r[kStatusWord0];
    // Bit 0 follows control bits 1 to 3; bits 1 and 2 follow a full enable.
    setBit(sw, 0, (cw & 0x000E) == 0x000E);
    setBit(sw, 1, (cw & 0x000F) == 0x000F);
    setBit(sw, 2, (cw & 0x000F) == 0x000F);
    if (axis_ == nullptr && bit(cw, 6) && !bit(previous, 6)) { // positioning start: at the target at once
        // Without an axis, the target pair is copied straight into the actual-position pair.
        r[105] = r[5];
        r[106] = r[6];
        setBit(sw, 10, true);
        setBit(sw, 13, true);
    }
    if (axis_ == nullptr && bit(cw, 11) && !bit(previous, 11)) { // homing
        r[105] = 0;
        r[106] = 0;
        setBit(sw, 11, true);
    }
    if (axis_ == nullptr && bit(cw, 7) && !bit(previous, 7)) { // fault acknowledge
        setBit(sw, 3, false);
    }
    // Bit 12 follows the start bit 6 unless stallAcknowledge has pinned it to a level.
    setBit(sw, 12, stalledAcknowledge_.value_or(bit(cw, 6)));
    r[kStatusWord0] = sw;
}

void CmmtModel::startPnuRequest(std::uint16_t command)
{
    std::uint16_t* r = mapping_->tab_registers;
    const int number = r[kPnuNumber];
    const auto found = pnus_.find(number);
    // A parameter counts as known only if it exists and is not refused; otherwise the final status
    // is kPnuError.
    const bool known = found != pnus_.end() && refused_.count(number) == 0;
    std::uint16_t busy = 0;
    channel_.finalStatus = known ? kPnuDone : kPnuError;
    if (command == 1) {
        busy = 1;
        if (known) {
            for (auto& [commandPnu, run] : procedures_) {
                // Reading a running procedure's state parameter counts down: with readsUntilDone
                // at 2, two reads give the running state and the third gives the final state and
                // stores the result.
                if (run.statePnu == number && run.readsLeft >= 0) {
                    if (run.readsLeft > 0) {
                        --run.readsLeft;
                        pnus_[run.statePnu] = {run.behaviour.runningState};
                    } else {
                        pnus_[run.statePnu] = {run.behaviour.finalState};
                        pnus_[run.resultPnu] = bytesOf(run.behaviour.result);
                        run.readsLeft = -1;
                    }
                }
            }
            const std::vector<std::uint8_t>& bytes = pnus_[number];
            // The length register reports the stored byte count unless setPnuLengthAnswer
            // overrides it.
            r[kPnuLength] = static_cast<std::uint16_t>(pnuLengthAnswer_.value_or(static_cast<int>(bytes.size())));
            // Up to eight bytes fill registers 510 to 513, low byte first; a uint16 value of 111
            // gives 111 in register 510 and 0 in the rest.
            for (std::size_t i = 0; i < 4; ++i) {
                const std::uint8_t low = 2 * i < bytes.size() ? bytes[2 * i] : 0;
                const std::uint8_t high = 2 * i + 1 < bytes.size() ? bytes[2 * i + 1] : 0;
                r[kPnuData + i] = static_cast<std::uint16_t>(low | high << 8);
            }
        }
    } else if (command == 2) {
        busy = 2;
        if (known) {
            std::vector<std::uint8_t>& bytes = found->second;
            // Takes only as many bytes as the stored parameter already has, so its width stays the
            // same: a one-byte parameter takes just the low byte of register 510.
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = static_cast<std::uint8_t>(r[kPnuData + i / 2] >> (8 * (i % 2)));
            }
            pnuWritten(number);
        }
    } else {
        // Any other command clears the channel and leaves the command register as written.
        channel_.finalStatus = 0;
        return;
    }
    channel_.busyLeft = pnuBusyReads_;
    // With no busy reads configured, the final status is visible at once.
    r[kPnuCommand] = pnuBusyReads_ > 0 ? busy : channel_.finalStatus;
}

void CmmtModel::pnuWritten(int number)
{
    const auto run = procedures_.find(number);
    // Writing 1 to a procedure's command parameter starts it: the countdown is set and its state
    // reads as running.
    if (run != procedures_.end() && pnus_[number][0] == 1) {
        run->second.readsLeft = run->second.behaviour.readsUntilDone;
        pnus_[run->second.statePnu] = {run->second.behaviour.runningState};
    }
}

std::uint16_t CmmtModel::reg(int address)
{
    std::lock_guard lock(mutex_);
    return mapping_->tab_registers[address];
}

void CmmtModel::setRegister(int address, std::uint16_t value)
{
    std::lock_guard lock(mutex_);
    mapping_->tab_registers[address] = value;
}

std::int32_t CmmtModel::doubleWord(int address)
{
    std::lock_guard lock(mutex_);
    return wordPair(address);
}

void CmmtModel::setDoubleWord(int address, std::int32_t value)
{
    std::lock_guard lock(mutex_);
    setWordPair(address, value);
}

std::vector<std::uint8_t> CmmtModel::pnu(int number)
{
    std::lock_guard lock(mutex_);
    const auto found = pnus_.find(number);
    return found == pnus_.end() ? std::vector<std::uint8_t>{} : found->second;
}

void CmmtModel::setPnu(int number, std::vector<std::uint8_t> bytes)
{
    std::lock_guard lock(mutex_);
    pnus_[number] = std::move(bytes);
}

void CmmtModel::dropLink(bool dropped)
{
    std::unique_lock lock(mutex_);
    dropped_ = dropped;
    if (!worker_) {
        return; // never listened: nothing to switch
    }
    worker_->wake();
    // Blocks until the worker has made the switch: no sockets left when dropping, listening again
    // when restoring.
    changed_.wait(lock, [&] { return dropped ? !listen_.valid() && !client_.valid() : listen_.valid(); });
}

void CmmtModel::stallAcknowledge(std::optional<bool> level)
{
    std::lock_guard lock(mutex_);
    stalledAcknowledge_ = level;
    // Recomputes the status immediately; passing the current control word as the previous one
    // means no edge fires.
    updateStatus(mapping_->tab_registers[0]);
}

void CmmtModel::refusePnu(int number, bool refused)
{
    std::lock_guard lock(mutex_);
    if (refused) {
        refused_.insert(number);
    } else {
        refused_.erase(number);
    }
}

void CmmtModel::setPnuBusyReads(int reads)
{
    std::lock_guard lock(mutex_);
    pnuBusyReads_ = reads;
}

void CmmtModel::setPnuLengthAnswer(std::optional<int> bytes)
{
    std::lock_guard lock(mutex_);
    pnuLengthAnswer_ = bytes;
}

void CmmtModel::setProcedure(int commandPnu, CmmtProcedureBehaviour behaviour)
{
    std::lock_guard lock(mutex_);
    procedures_[commandPnu].behaviour = behaviour;
}

std::vector<CmmtTelegram> CmmtModel::telegrams()
{
    std::lock_guard lock(mutex_);
    return telegrams_;
}

void CmmtModel::clearTelegrams()
{
    std::lock_guard lock(mutex_);
    telegrams_.clear();
}

bool CmmtModel::waitFor(const std::function<bool(const std::vector<CmmtTelegram>&)>& predicate,
                        std::int64_t timeoutUs)
{
    std::unique_lock lock(mutex_);
    // The predicate runs under mutex_ and is checked again on each notification from handle(),
    // until the timeout.
    return changed_.wait_for(lock, std::chrono::microseconds(timeoutUs), [&] { return predicate(telegrams_); });
}

int CmmtModel::connections()
{
    std::lock_guard lock(mutex_);
    return connections_;
}

void CmmtModel::onTelegram(std::function<void(const CmmtTelegram&)> observer)
{
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

} // namespace travix::sim
