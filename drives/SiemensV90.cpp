/*
 * Drives a Siemens V90 on the shared serial line with an even-parity, two-try profile, a 4000 µs
 * telegram gap and register numbers offset by 40001. The drive's control word is mirrored in
 * controlWord_ and every change to it is a read-modify-write of that mirror. Each move writes
 * target, velocity and acceleration overrides, then pulses the start bit. Initialisation resumes
 * step by step through initDone_, and a failed control word write forces the word to be read
 * again. Robot states pass through followRobotState, and parameters travel through the acyclic
 * parameter channel, which is polled until the drive reports ready.
 */
#include "drives/SiemensV90.h"

#include "common/Clock.h"
#include "common/Helpers.h"
#include "common/Log.h"
#include "drives/Jog.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>

namespace travix {

namespace {

constexpr const char* kTag = "(EE) [LocalHostDrivePlcDaemon SiemensV90] ";

void logV90(const std::string& text)
{
    logError(std::string(kTag) + text);
}

std::int32_t int32Of(const std::uint16_t* words)
{
    // High word first: words {0x0001, 0x0000} give 65536, and a pair whose top bit is set gives a
    // negative value.
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(words[0]) << 16) | words[1]);
}

void putInt32(std::uint16_t* words, std::int32_t value)
{
    // The inverse of int32Of: -1 becomes {0xFFFF, 0xFFFF}.
    const auto bits = static_cast<std::uint32_t>(value);
    words[0] = static_cast<std::uint16_t>(bits >> 16);
    words[1] = static_cast<std::uint16_t>(bits & 0xFFFF);
}

// The register value of `scaled` rounded to the nearest integer, when it is a
// number that fits a signed 32-bit register pair.
bool toRegisterPair(double scaled, std::int32_t& value)
{
    // Rounding comes first, so 2147483647.4 still fits. NaN, infinities and values beyond the
    // int32 range are refused before any conversion.
    const double rounded = std::round(scaled);
    if (!std::isfinite(rounded) || rounded < std::numeric_limits<std::int32_t>::min() ||
        rounded > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    value = static_cast<std::int32_t>(rounded);
    return true;
}

// Override register (percent × 100) and stored percent of `value` against its
// maximum: at most 100 %, at least 0.1 %; a quotient that is no number (0 / 0)
// counts as the least.
struct Override {
    std::uint16_t registerValue;
    double percent;
};

Override overrideOf(double value, double maximum)
{
    // For example, 250 of a maximum of 1000 is 25 %, register 2500; 0.05 % gives {10, 0.1}; 150 %
    // is clamped to {10000, 100}. With a maximum of 0, a positive value gives infinity and so 100
    // %, while a negative value gives the least.
    const double percent = value / maximum * 100.0;
    if (percent >= 100.0) {
        return {10000, 100.0};
    }
    if (std::isnan(percent) || percent <= 0.1) {
        return {10, 0.1};
    }
    // The register holds hundredths of a percent: 12.3456 % becomes 1235.
    return {static_cast<std::uint16_t>(std::lround(percent * 100.0)), percent};
}

} // namespace

const SerialLinkProfile SiemensV90::kLinkProfile{
    .baud = 38400,
    .parity = 'E',
    .dataBits = 8,
    .stopBits = 1,
    .minTelegramGapUs = 4000,
    .registerBase = 40001,
    .retry = RetryRule::TwoTries,
};

SiemensV90::SiemensV90(int slaveId, SerialBusState& bus, Timing timing)
    : SerialDrive(bus, slaveId, kLinkProfile), timing_(timing), lastJogCall_(monotonicMicros())
{
}

SiemensV90::~SiemensV90()
{
    // Destroying this drive closes the line for every drive on it. Their transfers then meet a
    // closed line until it is reopened.
    link_.bus().closeContext();
}

int SiemensV90::resetInitialization()
{
    // Every step is marked undone, so the next gated call reads the control word and all six
    // values again.
    initDone_.fill(false);
    return 0;
}

// ---- initialisation and register helpers ----------------------------------

int SiemensV90::readInt32(int firstRegister, std::int32_t& value)
{
    std::uint16_t words[2] = {};
    // value is written only on success.
    const int result = link_.getRegisters(firstRegister, 2, words);
    if (result == 0) {
        value = int32Of(words);
    }
    return result;
}

int SiemensV90::ensureInitialized()
{
    // Steps 2 to 7: a register (one word, unsigned, or a signed pair) into a
    // member with its scaling.
    struct ValueStep {
        int firstRegister;
        int words;
        double SiemensV90::*member;
        double scale;
    };
    // The table's order fixes the bookkeeping: step i uses initDone_ entry i + 1, and entry 0
    // belongs to the control word.
    static constexpr ValueStep kValueSteps[] = {
        {kMaxAccelerationRegister, 2, &SiemensV90::maxAcceleration_, kAccelerationScale},
        {kMaxDecelerationRegister, 2, &SiemensV90::maxDeceleration_, kAccelerationScale},
        {kAccelerationOverrideRegister, 1, &SiemensV90::accelerationOverride_, 0.01},
        {kDecelerationOverrideRegister, 1, &SiemensV90::decelerationOverride_, 0.01},
        {kTargetPositionRegister, 2, &SiemensV90::positionSetpoint_, 1.0 / kPositionScale},
        {kTargetVelocityRegister, 2, &SiemensV90::velocitySetpoint_, 1.0 / kVelocityScale},
    };
    // The control word is read into the mirror, then the control request bit is set on top of it.
    // Every later control word change builds on this mirror.
    if (!initDone_[0]) {
        std::uint16_t word = 0;
        int result = link_.getRegisters(kControlWordRegister, 1, &word);
        if (result != 0) {
            return result;
        }
        controlWord_ = word;
        result = modifyControlWordBits(kControlRequestBit, kControlRequestBit);
        if (result != 0) {
            return result;
        }
        initDone_[0] = true;
    }
    // Each successful step is marked done at once, so after a failure the next call resumes at the
    // failed step.
    for (std::size_t i = 0; i < std::size(kValueSteps); ++i) {
        if (initDone_[i + 1]) {
            continue;
        }
        const ValueStep& step = kValueSteps[i];
        std::uint16_t words[2] = {};
        const int result = link_.getRegisters(step.firstRegister, step.words, words);
        if (result != 0) {
            return result;
        }
        // One-word values are unsigned and two-word values signed, high word first. For example,
        // an override register of 5000 becomes 50.0 with scale 0.01.
        const double raw = step.words == 2 ? int32Of(words) : words[0];
        this->*step.member = raw * step.scale;
        initDone_[i + 1] = true;
    }
    return 0;
}

int SiemensV90::writeControlWord(std::uint16_t value)
{
    const int result = link_.setRegister(kControlWordRegister, value);
    if (result == 0) {
        // The mirror changes only when the write went through.
        controlWord_ = value;
    } else {
        initDone_[0] = false; // the drive's word is unknown now: read it again
    }
    return result;
}

int SiemensV90::modifyControlWordBits(std::uint16_t mask, std::uint16_t values)
{
    // Only the masked bits change: with controlWord_ 0x047F, mask 0x000F and values 0x000E, the
    // word written is 0x047E.
    return writeControlWord(static_cast<std::uint16_t>((controlWord_ & ~mask) | (mask & values)));
}

int SiemensV90::setControlWordBit(std::uint16_t bit, bool on)
{
    return modifyControlWordBits(bit, on ? bit : 0);
}

int SiemensV90::startTraversingTask()
{
    // Each call gives one high-then-low pulse of the start bit; a failed rising write skips the
    // falling one.
    const int result = setControlWordBit(kStartTaskBit, true);
    return result != 0 ? result : setControlWordBit(kStartTaskBit, false);
}

int SiemensV90::quickStop()
{
    // The mode is set before the write, so it reads QuickStop even when the write fails.
    motionMode_ = QuickStop;
    return setControlWordBit(kQuickStopBit, false);
}

int SiemensV90::writePositionAndVelocity(double position, double velocity)
{
    // In reduced mode the requested velocity is replaced by reducedModeVelocity_. Either way it is
    // scaled by the robot's speed fraction: velocity 0.2 at 50 % writes 0.1 × kVelocityScale.
    const double v = (safetyStatusBits_ & kReducedModeBit) != 0 ? reducedModeVelocity_ : velocity;
    std::int32_t positionRaw = 0;
    std::int32_t velocityRaw = 0;
    // Both values are checked before anything is sent, so an out-of-range velocity leaves the
    // position register untouched as well.
    if (!toRegisterPair(position * kPositionScale, positionRaw)) {
        logV90("Position setpoint out of range, not written: " + doubleToString(position));
        return -1;
    }
    if (!toRegisterPair(v * speedFraction_ * kVelocityScale, velocityRaw)) {
        logV90("Velocity setpoint out of range, not written: " + doubleToString(v));
        return -1;
    }
    std::uint16_t words[4] = {};
    putInt32(words, positionRaw);
    putInt32(words + 2, velocityRaw);
    // Position and velocity go out in one four-register write from the target position, so the
    // velocity pair is the two registers after it.
    const int result = link_.setRegisters(kTargetPositionRegister, 4, words);
    if (result == 0) {
        // The stored velocity setpoint is the requested velocity times the speed fraction.
        // lastVelocity_ keeps the unscaled request, so a reissue at a new speed can scale it
        // again.
        positionSetpoint_ = position;
        velocitySetpoint_ = velocity * speedFraction_;
        lastVelocity_ = velocity;
    }
    return result;
}

int SiemensV90::writeAccelerationOverrides(double acceleration, double deceleration)
{
    const Override acc = overrideOf(acceleration, maxAcceleration_);
    const Override dec = overrideOf(deceleration, maxDeceleration_);
    const std::uint16_t words[2] = {acc.registerValue, dec.registerValue};
    // Both overrides go out in one two-register write from the acceleration override register.
    const int result = link_.setRegisters(kAccelerationOverrideRegister, 2, words);
    if (result == 0) {
        accelerationOverride_ = acc.percent;
        decelerationOverride_ = dec.percent;
    }
    return result;
}

int SiemensV90::writeDecelerationOverride(double deceleration)
{
    const Override dec = overrideOf(deceleration, maxDeceleration_);
    const int result = link_.setRegister(kDecelerationOverrideRegister, dec.registerValue);
    if (result == 0) {
        decelerationOverride_ = dec.percent;
    }
    return result;
}

int SiemensV90::readStatusBit(int registerNumber, int bit, bool& value)
{
    // value changes only on a successful read.
    return behindGate([&] {
        std::uint16_t word = 0;
        const int result = link_.getRegisters(registerNumber, 1, &word);
        if (result == 0) {
            value = ((word >> bit) & 1) != 0;
        }
        return result;
    });
}

int SiemensV90::readActualVelocity(double& velocity)
{
    std::uint16_t words[2] = {};
    const int result = link_.getRegisters(kActualVelocityRegister, 2, words);
    if (result != 0) {
        return result;
    }
    // A high word of 0 or 65535 is the sign of a 16-bit value in the low word.
    const std::int32_t raw =
        (words[0] == 0 || words[0] == 0xFFFF) ? static_cast<std::int16_t>(words[1]) : int32Of(words);
    // For example, words {0xFFFF, 0xFFF6} give -10 from the low word alone, while {0x0001, 0x0000}
    // give 65536.
    velocity = raw / kVelocityScale;
    return 0;
}

// ---- commands --------------------------------------------------------------

int SiemensV90::setPowerOn()
{
    return behindGate([&] {
        // The low four bits become 1110 while the other bits keep their state. Only then does a
        // second write set the power-on bit.
        const int result = modifyControlWordBits(0x000F, 0x000E);
        if (result != 0) {
            return result;
        }
        // A failure of this write shows as the line's error on the next operation.
        setControlWordBit(kPowerOnBit, true);
        return 0;
    });
}

int SiemensV90::setPowerOff()
{
    return behindGate([&] { return setControlWordBit(kPowerOnBit, false); });
}

int SiemensV90::setResetTrigger()
{
    return behindGate([&] {
        // Two acknowledge pulses, each low, high, low, with timing_.resetPulsePauseUs between
        // them. Any failed write ends the call with -25 at once.
        for (int pulse = 0; pulse < 2; ++pulse) {
            if (pulse > 0) {
                link_.pause(timing_.resetPulsePauseUs);
            }
            for (const bool on : {false, true, false}) {
                if (setControlWordBit(kAcknowledgeBit, on) != 0) {
                    return -25;
                }
            }
        }
        return 0;
    }, -25);
}

int SiemensV90::setHaltTrigger()
{
    constexpr int kFailed = -25;
    // During homing only the homing bit is dropped, outside behindGate. The mode stays Homing and
    // no stopping task is sent.
    if (motionMode_ == Homing) {
        return setControlWordBit(kHomingBit, false) == 0 ? 0 : kFailed;
    }
    return behindGate([&] {
        motionMode_ = Idle;
        // Start and absolute bits are cleared, so the stopping tasks below are relative. The word
        // is written only when one of them is set.
        if ((controlWord_ & (kStartTaskBit | kAbsoluteBit)) != 0 &&
            modifyControlWordBits(kStartTaskBit | kAbsoluteBit, 0) != 0) {
            return kFailed;
        }
        // The current deceleration is rebuilt from the stored override and maximum, and stopping
        // uses 1.5 times it. For example, 40 % of 2.0 gives 0.8, so the drive is given 1.2.
        const double deceleration = decelerationOverride_ / 100.0 * maxDeceleration_;
        const double stopDeceleration = 1.5 * deceleration;
        if (writeDecelerationOverride(stopDeceleration) != 0) {
            return kFailed;
        }
        // Saved before the zero task below sets velocitySetpoint_ to 0.
        const double velocitySet = velocitySetpoint_;
        // A relative task of length 0 stops the axis at once ...
        if (writePositionAndVelocity(0.0, 0.0) != 0 || startTraversingTask() != 0) {
            return kFailed;
        }
        const std::int64_t t0 = monotonicMicros();
        double actual = 0.0;
        if (readActualVelocity(actual) != 0) {
            return kFailed;
        }
        const std::int64_t t1 = monotonicMicros();
        // ... then the remaining braking distance, from the speed the axis will
        // have lost meanwhile. Without a known deceleration the axis stays where
        // it stopped.
        const double lost = 2.0 * static_cast<double>(t1 - t0) / 1e6 * stopDeceleration;
        // The speed lost is twice the read's duration at the stop deceleration. For example, a 10
        // ms read at 1.2 loses 0.024, so 0.5 leaves 0.476. That gives a distance of 0.476² / (2 ×
        // 0.8), about 0.1416, at the normal deceleration.
        double distance = 0.0;
        if (std::isfinite(deceleration) && deceleration > 0.0) {
            const double reduced = actual >= 0.0 ? actual - lost : actual + lost;
            // If the lost speed is larger than the actual speed, the sign would flip and the
            // distance stays 0. A negative speed gives a negative distance.
            if ((actual >= 0.0 && reduced >= 0.0) || (actual < 0.0 && reduced <= 0.0)) {
                distance = reduced * reduced / (2.0 * deceleration);
                if (reduced < 0.0) {
                    distance = -distance;
                }
            }
        }
        // The second relative task runs at the velocity saved before the stop, scaled again by the
        // current speed fraction.
        if (writePositionAndVelocity(distance, velocitySet) != 0 || startTraversingTask() != 0) {
            return kFailed;
        }
        return 0;
    }, kFailed);
}

int SiemensV90::setDistancePerMotorRotation()
{
    return passGate(-25);
}

int SiemensV90::resetBusWatchdog()
{
    return behindGate([&] {
        // A jog counts as running while jogDirection_ is nonzero. When the last moveJog call is
        // older than timing_.jogWatchdogUs, the axis is quick-stopped and 0 returned. Otherwise
        // the mirrored control word is written again unchanged.
        if (jogDirection_ != 0 && monotonicMicros() - lastJogCall_ > timing_.jogWatchdogUs) {
            logV90("MoveJog-Command error. Maximum time between two jog command calls has been exceeded.");
            quickStop();
            return 0;
        }
        return writeControlWord(controlWord_);
    });
}

int SiemensV90::startParameterCommand(std::uint16_t number, const char* name)
{
    const v90::ParameterWrite command{number, v90::Unsigned16, 1};
    if (writeParameters({&command, 1}) != 0) {
        // The number follows "p0" in the log, so 972 shows as p0972.
        logV90("Error while writing parameter p0" + intToString(number) + " (" + name + ") to servo drive.");
        return -1;
    }
    return 0;
}

int SiemensV90::reboot()
{
    return behindGate([&] { return startParameterCommand(972, "reboot"); });
}

int SiemensV90::saveZeroPointOffset(int)
{
    return behindGate([&] { return startParameterCommand(977, "saveRamToRom"); });
}

// ---- queries ---------------------------------------------------------------

int SiemensV90::getCurrentFaultCodes(int count, std::uint16_t* codes)
{
    constexpr int kFaultBufferEntries = 8;
    return behindGate([&] {
        if (count <= 0) {
            return 0; // nothing asked for: no request of zero elements
        }
        // At most eight entries are asked for. Every one of the count entries of codes is written:
        // positions the drive did not return get 0.
        const v90::ParameterRead faults{945, std::min(count, kFaultBufferEntries)};
        std::vector<v90::ParameterValues> values;
        if (readParameters({&faults, 1}, values) != 0) {
            logV90("Error while reading fault buffer (parameter r0945) from servo drive.");
            return -500;
        }
        const std::vector<std::uint32_t>& read = values[0].values;
        for (int i = 0; i < count; ++i) {
            // Each code is the low 16 bits of the value read.
            codes[i] = static_cast<std::size_t>(i) < read.size() ? static_cast<std::uint16_t>(read[i]) : 0;
        }
        return 0;
    });
}

int SiemensV90::getPowerStatus(bool& powerStatus)
{
    // Cleared first, so a failed read reports power off.
    powerStatus = false;
    return readStatusBit(kStatusWordRegister, kPowerStatusBit, powerStatus);
}

int SiemensV90::getHomingStatus(bool& homed)
{
    return readStatusBit(kStatusWordRegister, kHomedBit, homed);
}

int SiemensV90::getFaultStatus(bool& fault)
{
    return readStatusBit(kStatusWordRegister, kFaultBit, fault);
}

int SiemensV90::getStatusBits(bool& powerStatus, bool& fault, bool& inTargetPosition, bool& stationary, bool& homed)
{
    return behindGate([&] {
        std::uint16_t word = 0;
        const int result = link_.getRegisters(kStatusWordRegister, 1, &word);
        if (result != 0) {
            return result;
        }
        // One read gives all five bits, so they come from the same status word.
        const auto bit = [word](int n) { return ((word >> n) & 1) != 0; };
        powerStatus = bit(kPowerStatusBit);
        fault = bit(kFaultBit);
        inTargetPosition = bit(kInTargetBit);
        stationary = bit(kStationaryBit);
        homed = bit(kHomedBit);
        return 0;
    });
}

int SiemensV90::getPowerSetpoint(bool& powerSetpoint)
{
    // The power-on setpoint is read back from the control word register; countr_zero turns the bit
    // mask into its bit number.
    return readStatusBit(kControlWordRegister, std::countr_zero(kPowerOnBit), powerSetpoint);
}

int SiemensV90::getDistancePerMotorRotation(double& distance)
{
    return behindGate([&] {
        const v90::ParameterRead gear[] = {{29247, 1}, {29248, 1}, {29249, 1}};
        std::vector<v90::ParameterValues> values;
        const int result = readParameters(gear, values);
        if (result != 0) {
            logV90("Error while reading gear ration parameter from servo drive.");
            return result;
        }
        // A parameter that came back without values counts as 0.
        const auto first = [&values](std::size_t i) {
            const v90::ParameterValues& p = values[i];
            return p.values.empty() ? 0.0 : v90::numericValue(p.dataType, p.values[0]);
        };
        const double denominator = first(2);
        // A zero denominator, or no third value, fails with -1 instead of dividing.
        if (denominator == 0.0) {
            logV90("Error while reading gear ration parameter from servo drive.");
            return -1;
        }
        // For example, values 10000, 1 and 1 give 10000 × 0.00001 × 1 / 1 = 0.1.
        distance = first(0) * 0.00001 * first(1) / denominator;
        return 0;
    });
}

int SiemensV90::getSoftwareLimitSwitches(int& enabled, double& limitA, double& limitB)
{
    // Constant limits, enabled at +6 and -6, whatever the drive holds.
    enabled = 1;
    limitA = 6.0;
    limitB = -6.0;
    return 0;
}

int SiemensV90::getPosition(double& position)
{
    return behindGate([&] {
        std::int32_t raw = 0;
        const int result = readInt32(kActualPositionRegister, raw);
        if (result == 0) {
            // A signed pair, high word first, unlike the NT60's low-word-first order.
            position = raw / kPositionScale;
        }
        return result;
    });
}

int SiemensV90::getStationary(bool& stationary)
{
    return readStatusBit(kStatusWordRegister, kStationaryBit, stationary);
}

int SiemensV90::getInTargetPosition(bool& inTargetPosition)
{
    return readStatusBit(kStatusWordRegister, kInTargetBit, inTargetPosition);
}

int SiemensV90::getDriveType(std::string& driveType)
{
    return behindGate([&] {
        // Constant name; no telegram goes to the drive.
        driveType = "Siemens_V90";
        return 0;
    });
}

int SiemensV90::getMaxRotationSpeed(double& speed)
{
    return behindGate([&] {
        std::uint16_t word = 0;
        const int result = link_.getRegisters(kMaxRotationSpeedRegister, 1, &word);
        if (result == 0) {
            // The one unsigned word is taken as the speed without scaling.
            speed = word;
        }
        return result;
    });
}

// ---- robot state -----------------------------------------------------------

int SiemensV90::syncRobotState(int safetyStatusBits, int runtimeState, int, int speedPercent)
{
    // A safety stop is a quick stop.
    return followRobotState(
        {safetyStatusBits_, runtimeState_, speedFraction_}, safetyStatusBits, runtimeState, speedPercent,
        [this] { return quickStop(); }, [this] { return setHaltTrigger(); },
        [this] { return motionMode_ == AbsoluteMove; },
        [this] {
            // Repeats the absolute move to the stored target with the unscaled last velocity,
            // which writePositionAndVelocity scales by the new fraction already stored. The
            // accelerations are rebuilt from the stored overrides, and the result is dropped.
            moveAbsolute(positionSetpoint_, lastVelocity_, maxAcceleration_ * accelerationOverride_ / 100.0,
                         maxDeceleration_ * decelerationOverride_ / 100.0);
        });
}

// ---- motion ----------------------------------------------------------------

int SiemensV90::executeHoming(int, double, double, double, int, double, double)
{
    return behindGate([&] {
        // Homing starts with a low-then-high edge of the homing bit. The mode is set even when the
        // writes fail, which routes setHaltTrigger to its homing branch.
        motionMode_ = Homing;
        const int result = setControlWordBit(kHomingBit, false);
        return result != 0 ? result : setControlWordBit(kHomingBit, true);
    });
}

int SiemensV90::moveTo(MotionMode mode, double target, double velocity, double acceleration, double deceleration)
{
    return behindGate([&] {
        motionMode_ = mode;
        const bool absolute = mode == AbsoluteMove;
        const std::uint16_t wanted = absolute ? kAbsoluteBit : 0;
        // The task bits must read: start low, homing low, the task's kind.
        if ((controlWord_ & (kStartTaskBit | kHomingBit | kAbsoluteBit)) != wanted) {
            const int result = modifyControlWordBits(kHomingBit | kAbsoluteBit | kStartTaskBit, wanted);
            if (result != 0) {
                return result;
            }
        }
        // The order is target and velocity, then overrides, then the start pulse. Any failure
        // stops the sequence before the task starts.
        int result = writePositionAndVelocity(target, velocity);
        if (result == 0) {
            result = writeAccelerationOverrides(acceleration, deceleration);
        }
        return result != 0 ? result : startTraversingTask();
    });
}

int SiemensV90::moveAbsolute(double position, double velocity, double acceleration, double deceleration)
{
    return moveTo(AbsoluteMove, position, velocity, acceleration, deceleration);
}

int SiemensV90::moveRelative(double distance, double velocity, double acceleration, double deceleration)
{
    return moveTo(RelativeMove, distance, velocity, acceleration, deceleration);
}

int SiemensV90::moveVelocity(int, double, double, double)
{
    return behindGate([&] {
        // Only the mode is recorded; no telegram goes to the drive.
        motionMode_ = VelocityRequest;
        return 0;
    });
}

int SiemensV90::moveJog(int direction, double velocity, double acceleration, double deceleration,
                        double targetPositive, double targetNegative)
{
    return behindGate([&] {
        lastJogCall_ = monotonicMicros();
        // Repeated calls in the same direction only refresh lastJogCall_, which resetBusWatchdog
        // checks.
        if (direction == jogDirection_ && motionMode_ == Jog) {
            return 0; // still jogging the same way: the call only keeps it alive
        }
        const int result =
            startJogMove(*this, direction, velocity, acceleration, deceleration, targetPositive, targetNegative);
        // Mode and direction are stored whatever startJogMove returns.
        motionMode_ = Jog;
        jogDirection_ = direction;
        return result;
    });
}

int SiemensV90::moveReserved1()
{
    return behindGate([&] {
        motionMode_ = Reserved;
        return 0;
    });
}

int SiemensV90::moveReserved2()
{
    // Both reserved moves do the same.
    return moveReserved1();
}

// ---- parameter channel -----------------------------------------------------

bool SiemensV90::acceptRequest(v90::ChannelError error, const char* unknownTypeMessage)
{
    // Unknown data types log the caller's message and oversize requests the fit message. Any other
    // error fails without a log.
    if (error == v90::ChannelError::UnknownDataType) {
        logV90(unknownTypeMessage);
    } else if (error == v90::ChannelError::TooLong || error == v90::ChannelError::BadElementCount) {
        logV90("Acyclic communiction error: The request does not fit the parameter channel.");
    }
    return error == v90::ChannelError::None;
}

int SiemensV90::exchangeParameterRequest(const std::vector<std::uint16_t>& request, bool isWrite,
                                         std::array<std::uint16_t, v90::kChannelWords>& response)
{
    const char* operation = isWrite ? "write" : "read";
    // The request is written into the channel, then the channel is read back until its first word
    // is no longer busy.
    int result = link_.setRegisters(v90::kChannelRegister, static_cast<int>(request.size()), request.data());
    if (result != 0) {
        return result;
    }
    const std::int64_t start = monotonicMicros();
    for (;;) {
        result = link_.getRegisters(v90::kChannelRegister, v90::kChannelWords, response.data());
        if (result != 0) {
            logV90(std::string("Error while reading modbusregister 40601 from drive (acyclic parameter ") +
                   operation + ").");
            // A failed read returns -1 for a write request, and the transfer's own code for a read
            // request.
            return isWrite ? -1 : result;
        }
        if (response[0] == v90::kChannelReady) {
            return 0;
        }
        // Any first word other than ready or busy means the drive refused the request.
        if (response[0] != v90::kChannelBusy) {
            logV90(std::string("Acyclic communiction error: The drive could not complete the ") + operation +
                   " request.");
            return -1;
        }
        // Polling has no pause of its own; each round is one paced read telegram. It gives up
        // after timing_.parameterTimeoutUs.
        if (monotonicMicros() - start > timing_.parameterTimeoutUs) {
            logV90("Acyclic communiction error: The drive could not complete the read request (timeout).");
            return -1;
        }
    }
}

int SiemensV90::writeParameters(std::span<const v90::ParameterWrite> parameters)
{
    std::vector<std::uint16_t> request;
    // Encoding errors end the call before anything is sent.
    if (!acceptRequest(v90::encodeWriteRequest(parameters, request),
                       "Acyclic communiction write error: Unknown datetype.")) {
        return -1;
    }
    std::array<std::uint16_t, v90::kChannelWords> response{};
    const int result = exchangeParameterRequest(request, true, response);
    if (result != 0) {
        return result;
    }
    const int count = static_cast<int>(parameters.size());
    // The response header must echo a write request for count parameters.
    switch (v90::checkResponseHeader(response, v90::kRequestWrite, count)) {
    case v90::ChannelError::None:
        return 0;
    case v90::ChannelError::WrongCount:
        logV90("Acyclic communiction (write parameter) error: Modbusregister 40604 (number of parameters).");
        return -1;
    default:
        logV90("Acyclic communiction (write parameter) error: Modbusregister 40603.");
        return -1;
    }
}

int SiemensV90::readParameters(std::span<const v90::ParameterRead> parameters,
                               std::vector<v90::ParameterValues>& values)
{
    std::vector<std::uint16_t> request;
    if (!acceptRequest(v90::encodeReadRequest(parameters, request), "Acyclic communiction error: Unknown datetype.")) {
        return -1;
    }
    std::array<std::uint16_t, v90::kChannelWords> response{};
    const int result = exchangeParameterRequest(request, false, response);
    if (result != 0) {
        return result;
    }
    const int count = static_cast<int>(parameters.size());
    switch (v90::checkResponseHeader(response, v90::kRequestRead, count)) {
    case v90::ChannelError::None:
        break;
    case v90::ChannelError::WrongCount:
        logV90("Acyclic communiction error: Modbusregister 40604 (number of parameters).");
        return -1;
    default:
        logV90("Acyclic communiction error: Modbusregister 40603.");
        return -1;
    }
    // Values are decoded only after the header has matched the read request.
    switch (v90::decodeReadResponse(response, count, values)) {
    case v90::ChannelError::None:
        return 0;
    case v90::ChannelError::UnknownDataType:
        logV90("Acyclic communiction error: Unknown datetype.");
        return -1;
    default:
        logV90("Acyclic communiction error: The response runs past the parameter channel.");
        return -1;
    }
}

} // namespace travix
