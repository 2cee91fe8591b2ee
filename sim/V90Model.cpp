/*
 * Implements the register-level drive model that the line calls through RtuSlave's read and write,
 * always with mutex_ held. Registers live in the base map keyed by line address, which is the
 * documented number minus kRegisterBase; reg() creates a missing one as zero. A write that covers
 * the control word is turned into drive reactions from the bit edges between the old and new word.
 * With an axis those reactions go to the axis, and without one the model jumps straight to the
 * target. A write to the channel address stores a request and prepares its response, which channel
 * reads then return after the busy polls; every other read first refreshes the status word and
 * actual values from the axis.
 */
#include "sim/V90Model.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace travix::sim {

namespace {

// Bit positions within the register at kStatusWord, applied through setStatusBit.
constexpr int kPowerStatusBit = 0;
constexpr int kFaultBit = 1;
constexpr int kInTargetBit = 2;
constexpr int kStationaryBit = 3;
constexpr int kHomedBit = 11;

// Control-word masks; only their changes between the previous and current word trigger anything.
constexpr std::uint16_t kPowerOn = 0x0001;
constexpr std::uint16_t kNoQuickStop = 0x0004;
constexpr std::uint16_t kStartTask = 0x0010;
constexpr std::uint16_t kAbsolute = 0x0040;
constexpr std::uint16_t kAcknowledge = 0x0080;
constexpr std::uint16_t kHoming = 0x2000;

// Bytes of one value of a PROFIdrive data type; 0 for an unknown type.
int valueBytes(std::uint8_t type)
{
    // Type codes are grouped by value width in bytes; an unknown code gives 0, which appendValue
    // treats like a one-byte value.
    switch (type) {
    case 2: case 5: case 0x41:
        return 1;
    case 3: case 6: case 0x42:
        return 2;
    case 4: case 7: case 8: case 0x43:
        return 4;
    default:
        return 0;
    }
}

// Four-byte values go high word first; one-byte and unknown types sit in the high byte of a word,
// e.g. 0x12 becomes 0x1200.
void appendValue(std::vector<std::uint16_t>& words, std::uint8_t type, std::uint32_t value)
{
    const int bytes = valueBytes(type);
    if (bytes == 4) {
        words.push_back(static_cast<std::uint16_t>(value >> 16));
        words.push_back(static_cast<std::uint16_t>(value));
    } else if (bytes == 2) {
        words.push_back(static_cast<std::uint16_t>(value));
    } else {
        words.push_back(static_cast<std::uint16_t>((value & 0xFF) << 8));
    }
}

// Scaling of the interface's units to the registers.
constexpr double kPositionScale = 100000.0;     // per length unit
// Example: position 1.5 gives register value 150000, velocity 0.1 gives 600, acceleration register
// 10000 gives 100 units/s², and override 10000 gives a factor of 1.0.
constexpr double kVelocityScale = 6000.0;       // per length unit per second
constexpr double kAccelerationScale = 0.01;     // length units per second² per register
constexpr double kOverrideScale = 0.0001;       // 10000 is 100 %

// Clamps to the int32 range instead of casting out-of-range values, e.g. 3e9 gives 2147483647; the
// lower bound is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
std::int32_t rounded32(double value)
{
    const double r = std::round(value);
    return r >= 2147483647.0 ? 2147483647 : r <= -2147483648.0 ? -2147483647 - 1 : static_cast<std::int32_t>(r);
}

} // namespace

// Takes the lock because the reg helpers assume it is held; 10000 with kAccelerationScale is
// 100.00 units/s².
V90Model::V90Model(Axis* axis) : RtuSlave(axis)
{
    std::lock_guard<std::mutex> lock(mutex_);
    setStatusBit(kInTargetBit, true);
    setStatusBit(kStationaryBit, true);
    setReg32(kMaxAcceleration, 10000);
    setReg32(kMaxDeceleration, 10000);
    reg(kAccelerationOverride) = 10000;
    reg(kDecelerationOverride) = 10000;
    reg(kMaxRotationSpeed) = 3000;
}

// Test accessors by documented register number, each under the lock.
void V90Model::set(int number, std::uint16_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reg(number) = value;
}

std::uint16_t V90Model::get(int number)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reg(number);
}

void V90Model::set32(int number, std::int32_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    setReg32(number, value);
}

std::int32_t V90Model::get32(int number)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reg32(number);
}

// Combines the high word at `number` with the low word at number + 1, e.g. 0x0001 and 0x86A0 give
// 100000.
std::int32_t V90Model::reg32(int number)
{
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(reg(number)) << 16) | reg(number + 1));
}

void V90Model::setReg32(int number, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    reg(number) = static_cast<std::uint16_t>(bits >> 16);
    reg(number + 1) = static_cast<std::uint16_t>(bits);
}

// Sets or clears one bit, leaving the other bits of the status word unchanged.
void V90Model::setStatusBit(int bit, bool on)
{
    const auto mask = static_cast<std::uint16_t>(1u << bit);
    reg(kStatusWord) = static_cast<std::uint16_t>(on ? reg(kStatusWord) | mask : reg(kStatusWord) & ~mask);
}

void V90Model::setParameter(int number, std::uint8_t dataType, std::vector<std::uint32_t> values)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier type and values for this parameter.
    parameters_[number] = {dataType, std::move(values)};
}

std::optional<std::uint32_t> V90Model::writtenParameter(int number)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = written_.find(number);
    return found == written_.end() ? std::nullopt : std::optional(found->second);
}

std::vector<std::vector<std::uint16_t>> V90Model::channelRequests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return channelRequests_;
}

void V90Model::setChannelReply(ChannelReply reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = reply;
}

void V90Model::setChannelBusyPolls(int polls)
{
    std::lock_guard<std::mutex> lock(mutex_);
    busyPolls_ = polls;
}

void V90Model::setChannelResponse(std::vector<std::uint16_t> words)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scriptedResponse_ = std::move(words);
}

// Until the first channel request, response_ is empty and the channel address reads like ordinary
// registers. While busyLeft_ is positive, or for ever with NeverReady, the poll returns zeros with
// the first word 1. After that the response is returned zero-padded or truncated to `count`, and
// again on every later poll until the next request.
void V90Model::read(int address, int count, std::vector<std::uint16_t>& values)
{
    const int channelAddress = kChannel - kRegisterBase;
    if (address == channelAddress && !response_.empty()) {
        if (busyLeft_ > 0 || reply_ == ChannelReply::NeverReady) {
            --busyLeft_;
            values.assign(static_cast<std::size_t>(count), 0);
            values[0] = 1;
            return;
        }
        for (int i = 0; i < count; ++i) {
            const auto at = static_cast<std::size_t>(i);
            values.push_back(at < response_.size() ? response_[at] : 0);
        }
        return;
    }
    // Refreshing before every other read means any register block reflects the axis as it is at
    // this poll.
    if (axis_ != nullptr) {
        readAxis();
    }
    RtuSlave::read(address, count, values);
}

void V90Model::readAxis()
{
    const AxisState s = axis_->state();
    setStatusBit(kPowerStatusBit, s.powered);
    setStatusBit(kFaultBit, s.fault);
    setStatusBit(kInTargetBit, s.inTarget);
    setStatusBit(kStationaryBit, s.stationary);
    setStatusBit(kHomedBit, s.homed);
    setReg32(kActualPosition, rounded32(s.position * kPositionScale));
    setReg32(kActualVelocity, rounded32(s.velocity * kVelocityScale));
}

// Acts only on edges, so holding a bit does not repeat the command. Acknowledge is handled before
// power, so a write that sets both resets the fault first.
void V90Model::commandAxis(std::uint16_t previous, std::uint16_t current)
{
    const auto rising = [&](std::uint16_t bit) { return (previous & bit) == 0 && (current & bit) != 0; };
    const auto falling = [&](std::uint16_t bit) { return (previous & bit) != 0 && (current & bit) == 0; };
    if (rising(kAcknowledge)) {
        axis_->resetFault();
    }
    if (falling(kPowerOn)) {
        axis_->powerOff();
    } else if (rising(kPowerOn)) {
        axis_->powerOn();
    }
    if (falling(kNoQuickStop)) {
        axis_->quickStop();
    }
    // Tasks run only while the drive is on and not quick-stopped.
    const bool enabled = (current & (kPowerOn | kNoQuickStop)) == (kPowerOn | kNoQuickStop);
    // Clearing the homing bit halts the axis only while it is actually homing.
    if (falling(kHoming) && axis_->state().homing) {
        axis_->halt();
    }
    if (rising(kHoming) && enabled) {
        axis_->home(kHomingVelocity, kHomingAcceleration);
    }
    // Example: target 150000 gives 1.5; acceleration 10000 × 0.01 × 10000 × 0.0001 gives 100. A
    // relative target is added to the axis's current position, and the sign of the velocity is
    // dropped.
    if (rising(kStartTask) && enabled) {
        const double setpoint = reg32(kTargetPosition) / kPositionScale;
        const double velocity = std::abs(reg32(kTargetVelocity) / kVelocityScale);
        const double acceleration =
            reg32(kMaxAcceleration) * kAccelerationScale * reg(kAccelerationOverride) * kOverrideScale;
        const double deceleration =
            reg32(kMaxDeceleration) * kAccelerationScale * reg(kDecelerationOverride) * kOverrideScale;
        const bool absolute = (current & kAbsolute) != 0;
        // Only a relative task without speed brakes; an absolute task with zero velocity still
        // goes to moveTo.
        if (!absolute && velocity == 0.0) {
            axis_->brake(deceleration); // a task without speed stops the axis where it is
        } else {
            axis_->moveTo(absolute ? setpoint : axis_->state().position + setpoint, velocity, acceleration,
                          deceleration);
        }
    }
}

void V90Model::write(int address, const std::vector<std::uint16_t>& values)
{
    // A channel write is stored as a request only and leaves the registers unchanged.
    if (address == kChannel - kRegisterBase) {
        channelRequest(values);
        return;
    }
    // The old control word must be read before the base write overwrites it, or no edge could be
    // seen.
    const std::uint16_t previous = reg(kControlWord);
    RtuSlave::write(address, values);
    const int controlAddress = kControlWord - kRegisterBase;
    // True for any block spanning the control word, e.g. address 98 with 3 values covers 98 to
    // 100.
    if (address <= controlAddress && controlAddress < address + static_cast<int>(values.size())) {
        controlWordWritten(previous, reg(kControlWord));
    }
}

// Without an axis the drive reaches every target at once, and power status simply follows the
// power bit.
void V90Model::controlWordWritten(std::uint16_t previous, std::uint16_t current)
{
    if (axis_ != nullptr) {
        commandAxis(previous, current);
        return;
    }
    const auto rising = [&](std::uint16_t bit) { return (previous & bit) == 0 && (current & bit) != 0; };
    setStatusBit(kPowerStatusBit, (current & kPowerOn) != 0);
    if (rising(kAcknowledge)) {
        setStatusBit(kFaultBit, false);
    }
    if (rising(kHoming)) {
        setReg32(kActualPosition, 0);
        setStatusBit(kHomedBit, true);
    }
    // Example: actual 1000 and relative target 500 give 1500. This branch does not check power or
    // quick stop.
    if (rising(kStartTask)) {
        const std::int32_t target = reg32(kTargetPosition);
        setReg32(kActualPosition, (current & kAbsolute) != 0 ? target : reg32(kActualPosition) + target);
        setStatusBit(kInTargetBit, true);
        setStatusBit(kStationaryBit, true);
    }
}

// Restarts the busy countdown for each request; a scripted response serves only this one request
// and is then dropped.
void V90Model::channelRequest(const std::vector<std::uint16_t>& request)
{
    channelRequests_.push_back(request);
    busyLeft_ = busyPolls_;
    if (scriptedResponse_) {
        response_ = std::move(*scriptedResponse_);
        scriptedResponse_.reset();
        return;
    }
    response_ = respond(request);
}

// Word 1 is echoed, word 2 holds the reference in its high byte and the identifier in its low
// byte, and the low byte of word 3 is the parameter count. Three-word address blocks follow from
// word 4. A request shorter than four words is answered with the state word 3 alone.
std::vector<std::uint16_t> V90Model::respond(const std::vector<std::uint16_t>& request)
{
    constexpr std::uint16_t kErrorFormat = 0x44;
    constexpr std::uint16_t kValueNotAvailable = 0x14;
    if (request.size() < 4) {
        return {3};
    }
    const int reference = request[2] >> 8;
    const int identifier = request[2] & 0xFF;
    const int count = request[3] & 0xFF;
    std::vector<std::uint16_t> out{2, request[1], request[2], request[3]};

    bool known = true;
    std::vector<std::uint16_t> blocks;
    // Write values follow all address blocks, e.g. a count of 2 puts the first value at word 10.
    std::size_t valueAt = 4 + 3 * static_cast<std::size_t>(count);
    for (int i = 0; i < count; ++i) {
        const std::size_t at = 4 + 3 * static_cast<std::size_t>(i);
        // Each address block needs three words; a block that runs past the end makes the whole
        // answer {3}.
        if (at + 2 >= request.size()) {
            return {3};
        }
        const int number = request[at + 1];
        // Identifier 1 reads: the requested element count, taken from the block's low byte, is
        // capped at the values stored, e.g. 5 asked with 2 stored serves 2.
        if (identifier == 1) {
            const int elements = request[at] & 0xFF;
            const auto found = parameters_.find(number);
            if (found == parameters_.end()) {
                known = false;
                continue;
            }
            const Parameter& p = found->second;
            const int served = std::min<int>(elements, static_cast<int>(p.values.size()));
            blocks.push_back(static_cast<std::uint16_t>(p.dataType * 256 + served));
            for (int v = 0; v < served; ++v) {
                appendValue(blocks, p.dataType, p.values[static_cast<std::size_t>(v)]);
            }
        } else if (valueAt < request.size()) {
            // Other identifiers write: the type in the high byte sets the width, and the position
            // moves on 3 words for four-byte values and 2 otherwise, even for an unknown type,
            // which stores 0.
            const auto type = static_cast<std::uint8_t>(request[valueAt] >> 8);
            const int bytes = valueBytes(type);
            std::uint32_t value = 0;
            if (bytes == 4 && valueAt + 2 < request.size()) {
                value = (static_cast<std::uint32_t>(request[valueAt + 1]) << 16) | request[valueAt + 2];
            } else if (bytes == 2) {
                value = request[valueAt + 1];
            } else if (bytes == 1) {
                value = request[valueAt + 1] >> 8;
            }
            written_[number] = value;
            valueAt += 1 + (bytes == 4 ? 2 : 1);
        }
    }
    // One unknown parameter turns the whole read into an error response, whatever reply_ is set
    // to.
    if (!known) {
        out[2] = static_cast<std::uint16_t>((reference << 8) | identifier | 0x80);
        out.push_back(static_cast<std::uint16_t>(kErrorFormat * 256 + 1));
        out.push_back(kValueNotAvailable);
        return out;
    }
    out.insert(out.end(), blocks.begin(), blocks.end());
    // These variations alter only built responses; a scripted response bypasses them.
    switch (reply_) {
    case ChannelReply::Refused:
        out[0] = 3;
        break;
    case ChannelReply::NegativeAck:
        out.resize(4);
        out[2] = static_cast<std::uint16_t>((reference << 8) | identifier | 0x80);
        out.push_back(static_cast<std::uint16_t>(kErrorFormat * 256 + 1));
        out.push_back(kValueNotAvailable);
        break;
    case ChannelReply::WrongReference:
        out[2] = static_cast<std::uint16_t>((0x7F << 8) | identifier);
        break;
    case ChannelReply::WrongCount:
        out[3] = static_cast<std::uint16_t>(out[3] + 1);
        break;
    default:
        break;
    }
    return out;
}

} // namespace travix::sim
