/*
 * Commands one servo drive through a register link: most operations run their register traffic
 * inside behindGate, and control words are kept in controlWords_, a cache that initializeDrive
 * fills from the drive and that later writes change bit by bit. A failed control-word write clears
 * initDone_, so ensureInitialized runs initializeDrive again before later work. Parameters (PNUs)
 * travel over an acyclic channel in a fixed order: address words, data words, command register,
 * then polling until the drive reports done. Zero-point and parameter saves run over many calls
 * through runProcedure, and their state lives in process-wide variables that every instance
 * shares. An absolute move writes its setpoints first, then does a start/acknowledge handshake.
 */
#include "drives/FestoCmmt.h"

#include "common/Clock.h"
#include "common/Helpers.h"
#include "common/Log.h"
#include "drives/Jog.h"
#include "drives/RobotStateReaction.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

namespace travix {

namespace {

// Prefix of every error line this file logs.
constexpr const char* kTag = "(EE) [LocalHostDrivePlcDaemon FestoCmmt] ";

// Motion modes.
constexpr int kModeHoming = 1;
// Values of motionMode_. moveJog compares against kModeJog to skip repeated calls. The resume
// predicate in syncRobotState only accepts kModeAbsolute, so a halt (idle) or a safety stop makes
// it false.
constexpr int kModeAbsolute = 2;
constexpr int kModeJog = 5;
constexpr int kModeIdle = 7;
constexpr int kModeSafetyStop = 8;

// A register value times this scale times 100 gives percent, e.g. 8192 gives 50.
constexpr double kOverrideScale = 0.00006103515625; // 1 / 16384
// Position 1.5 becomes register value 1500000; initializeDrive and getPosition divide by the same
// factor.
constexpr double kPositionScale = 1000000.0;        // register units per length unit
// Velocity 0.25 becomes register value 250 (velocity divided by this unit).
constexpr double kVelocityUnit = 0.001;
// A drive limit value of 15000000000 reads as 1.5.
constexpr double kLimitScale = 1e10;

// "Error while reading pnu (PNU 11296.0) from servo drive." and its kin.
void logPnuFailure(const char* action, int pnu, bool withSubindex, const char* direction)
{
    logError(std::string(kTag) + "Error while " + action + " pnu (PNU " + intToString(pnu) +
             (withSubindex ? ".0" : "") + ") " + direction + " servo drive.");
}

// A double as a register value of the signed 32-bit range, rounded; false when
// it does not fit.
bool toRegisterValue(double value, std::int32_t& out)
{
    // NaN and infinities fail isfinite. 2147483647.4 rounds to 2147483647 and fits; 2147483647.6
    // rounds to 2147483648 and is rejected.
    const double rounded = std::round(value);
    if (!std::isfinite(rounded) || rounded < -2147483648.0 || rounded > 2147483647.0) {
        return false;
    }
    out = static_cast<std::int32_t>(rounded);
    return true;
}

// A software limit as the drive's 8-byte value (units of 10^-10 in steps of
// 10^-5); false when it does not fit.
bool toLimitValue(double limit, std::int64_t& out)
{
    // The limit is first rounded to 1e-5 steps; kMaxSteps keeps steps * 100000 inside int64.
    // Example: 1.234567 gives 123457 steps, then 12345700000.
    const double steps = std::round(limit * 100000.0);
    constexpr double kMaxSteps = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 100000);
    if (!std::isfinite(steps) || steps > kMaxSteps || steps < -kMaxSteps) {
        return false;
    }
    out = static_cast<std::int64_t>(steps) * 100000;
    return true;
}

// Splits a signed value into two registers, low word first, the order readDoubleWord reassembles.
// Example: -2 becomes 0xFFFE, 0xFFFF.
void putDoubleWord(std::int32_t value, std::uint16_t* words)
{
    const auto raw = static_cast<std::uint32_t>(value);
    words[0] = static_cast<std::uint16_t>(raw & 0xFFFF); // low word first
    words[1] = static_cast<std::uint16_t>(raw >> 16);
}

// Override register from a requested rate and the drive's maximum: the stored
// percentage and the register value.
void overrideFor(double rate, double maximum, double& percent, std::uint16_t& registerValue)
{
    // Example: rate 5 with maximum 20 requests 25 percent. A zero maximum with a positive rate
    // gives infinity and so 100 percent. The min clamp keeps rounding from exceeding the
    // full-scale register value.
    const double requested = rate / maximum * 100.0;
    if (requested >= 100.0) {
        percent = 100.0;
        registerValue = FestoCmmt::kOverride100Percent;
    } else if (!(requested > 0.1)) { // also what is no number at all
        percent = 0.1;
        registerValue = static_cast<std::uint16_t>(std::lround(FestoCmmt::kOverride100Percent * 0.1 / 100.0));
    } else {
        percent = requested;
        const long value = std::lround(FestoCmmt::kOverride100Percent * requested / 100.0);
        registerValue = static_cast<std::uint16_t>(std::min<long>(value, FestoCmmt::kOverride100Percent));
    }
}

} // namespace

// A drive procedure driven by repeated calls, with its PNUs and its state,
// which every CMMT of the process shares.
struct FestoCmmt::Procedure {
    // Set to 0 first so the drive sees a fresh 0 to 1 start, set to 1 to start, and set back to 0
    // after every run ends or is aborted.
    int commandPnu;
    // Read as one byte; 3 and 2 end the run, any other value keeps it running until
    // procedureTimeoutUs passes.
    int statePnu;
    // When nonzero, 1 is written here before the start command.
    int valuePnu; // 0: none
    // Read only when the state PNU reports 2; the value 1 means success (state 1), anything else
    // means failure (state 0).
    int resultPnu;
    // When false, a failed transfer leaves the state as it was, so a run in state 2 is polled
    // again on the next call.
    bool failureEndsRun; // a failed transfer (outside the abort) makes the state 1
    // Points at a process-wide variable, so every instance sees the same run.
    int* state;          // 0 failed, 1 finished or idle, 2 running
    // Start time of the run, used for the timeout check.
    std::int64_t* startUs;
};

namespace {
// Process-wide procedure states.
int zeroPointState = 0;
// These start at 0. runProcedure treats 0 like 1 when starting, but a query before any run reports
// 0.
std::int64_t zeroPointStart = 0;
int parameterSaveState = 0;
std::int64_t parameterSaveStart = 0;
// Outer state of saveInstClonesToDrive, with the same meaning as a Procedure state.
int cloneSaveState = 0;
} // namespace

// lastJogCall_ starts at construction, so the jog watchdog counts from creation until the first
// moveJog.
FestoCmmt::FestoCmmt(std::string ipAddress, const FestoCmmtSettings& settings)
    : settings_(settings), link_(std::move(ipAddress), settings.link), lastJogCall_(monotonicMicros())
{
}

FestoCmmt::~FestoCmmt()
{
    // The reconnect thread works on this drive: it must be over first.
    link_.waitForReconnect();
}

int FestoCmmt::setReconnectRequest(bool request)
{
    link_.setReconnectRequest(request);
    return 0;
}

int FestoCmmt::resetInitialization()
{
    // Only clears the flag; ensureInitialized then runs initializeDrive on its next call.
    initDone_ = false;
    return 0;
}

int FestoCmmt::connect()
{
    // Initializes only when open succeeds. Afterwards it clears initDone_ so the cache is read
    // again, and it returns 0 whether or not open or initialization worked.
    if (link_.open()) {
        initializeDrive();
        link_.clearCommError();
        resetInitialization();
    }
    return 0;
}

int FestoCmmt::updateCommunicationErrorEdge()
{
    link_.updateCommunicationErrorEdge();
    return 0;
}

int FestoCmmt::superviseConnection()
{
    // connect is the action the link runs when supervision decides to reconnect.
    link_.superviseConnection([this] { connect(); });
    return 0;
}

// ---- Registers and control words ----

int FestoCmmt::readRegister(int registerNumber, std::uint16_t& value)
{
    return link_.getRegisters(registerNumber, 1, &value);
}

int FestoCmmt::readDoubleWord(int firstRegister, std::int32_t& value)
{
    // words[0] is the low half. Example: {0x0000, 0x0001} gives 65536. value is left untouched on
    // failure.
    std::uint16_t words[2] = {};
    const int result = link_.getRegisters(firstRegister, 2, words);
    if (result == 0) {
        value = static_cast<std::int32_t>((static_cast<std::uint32_t>(words[1]) << 16) | words[0]);
    }
    return result;
}

int FestoCmmt::readStatusBit(int bit, bool& value)
{
    std::uint16_t word = 0;
    const int result = readRegister(kStatusWord0, word);
    if (result == 0) {
        // Bit n of status word 0; on a failed read the out value keeps its old content.
        value = (word >> bit) & 1U;
    }
    return result;
}

int FestoCmmt::readStatusBitGated(int bit, bool& value)
{
    return behindGate([&] { return readStatusBit(bit, value); });
}

int FestoCmmt::writeControlWord(int word, std::uint16_t value)
{
    // The cache changes only after the drive accepted the write, so controlWords_ mirrors what was
    // written.
    const int result = link_.setRegister(kControlWord0 + word, value);
    if (result != 0) {
        initDone_ = false; // the cache is read again before the next operation
        return result;
    }
    controlWords_[word] = value;
    return 0;
}

int FestoCmmt::modifyControlWordBits(int word, std::uint16_t mask, std::uint16_t values)
{
    // Works from the cache, not from a fresh read. Example: cache 0x00F0, mask 0x000F, values
    // 0x000E gives 0x00FE.
    const auto value = static_cast<std::uint16_t>((controlWords_[word] & ~mask) | (values & mask));
    return writeControlWord(word, value);
}

int FestoCmmt::setControlWord0Bit(int bit, bool on)
{
    const auto mask = static_cast<std::uint16_t>(1U << bit);
    return modifyControlWordBits(0, mask, on ? mask : 0);
}

int FestoCmmt::ensureInitialized()
{
    // While reconnecting, callers get -25 without any traffic on the link.
    if (link_.reconnecting()) {
        return -25; // the reconnect thread has the drive
    }
    return initDone_ ? 0 : initializeDrive();
}

int FestoCmmt::initializeDrive()
{
    // The two-word timeout goes out first; if it fails, the drive counts as not reachable (-25).
    const std::uint16_t timeout[2] = {1000, 0};
    if (link_.setRegisters(kModbusTimeout, 2, timeout) != 0) {
        logError(std::string(kTag) + "Error while writing modbus-timeout-value (Modbusregister 400-401)");
        return -25;
    }
    std::uint16_t value = 0;
    // The cache must hold the drive's word before modifyControlWordBits, which builds on
    // controlWords_.
    int result = readRegister(kControlWord0, controlWords_[0]);
    if (result == 0) {
        result = modifyControlWordBits(0, 0x0400, 0x0400);
    }
    if (result == 0) {
        result = readRegister(kSetupRegister, value);
    }
    if (result == 0) {
        result = readRegister(kControlWord1, controlWords_[1]);
    }
    if (result == 0) {
        result = readRegister(kControlWord2, controlWords_[2]);
    }
    if (result == 0) {
        result = modifyControlWordBits(2, 0x4000, 0x4000);
    }
    if (result != 0) {
        return result;
    }
    // The override is written at full scale and then read back; the read value is not used
    // further.
    result = link_.setRegister(kOverride, kOverride100Percent);
    if (result != 0) {
        logError(std::string(kTag) + "Error while writing OVERRIDE (Modbusregister 4)");
        return result;
    }
    if ((result = readRegister(kOverride, value)) != 0) {
        return result;
    }
    // Max acceleration and deceleration come from float PNUs; overrideFor and the resume callback
    // divide or scale by them.
    for (auto [pnu, target] : {std::pair{kPnuMaxAcceleration, &maxAcceleration_},
                               std::pair{kPnuMaxDeceleration, &maxDeceleration_}}) {
        float rate = 0.0F;
        if ((result = readPnu(pnu, rate)) != 0) {
            logPnuFailure("reading", pnu, true, "from");
            return result;
        }
        *target = rate;
    }
    // Register value to percent through kOverrideScale.
    for (auto [reg, target] : {std::pair{kAccelerationOverride, &accelerationOverride_},
                               std::pair{kDecelerationOverride, &decelerationOverride_}}) {
        if ((result = readRegister(reg, value)) != 0) {
            return result;
        }
        *target = value * kOverrideScale * 100.0;
    }
    std::int32_t raw = 0;
    if ((result = readDoubleWord(kTargetPosition, raw)) != 0) {
        return result;
    }
    // Divides by 1e6, the inverse of kPositionScale: 1500000 gives 1.5. This seeds
    // positionSetpoint_ for the moveAbsolute that syncRobotState's last callback issues.
    positionSetpoint_ = raw * 0.001 / 1000.0;
    if ((result = readDoubleWord(kTargetVelocity, raw)) != 0) {
        return result;
    }
    // Reached only when every step succeeded; any earlier return leaves initDone_ false, so the
    // next call retries the whole sequence.
    initDone_ = true;
    return 0;
}

// ---- Commands ----

int FestoCmmt::setPowerOn()
{
    return behindGate([&] {
        // Sets the low four bits of word 0 to 1110 before polling the ready bit.
        const int result = modifyControlWordBits(0, 0x000F, 0x000E);
        if (result != 0) {
            return result;
        }
        // Up to powerStageChecks polls, powerStageStepUs apart; a failed status read counts as not
        // ready. The enable bit is written whether or not ready was seen.
        for (int check = 0; check < settings_.powerStageChecks; ++check) {
            bool ready = false;
            if (readStatusBit(kReadyBit, ready) == 0 && ready) {
                break;
            }
            link_.pause(settings_.powerStageStepUs);
        }
        return setControlWord0Bit(kEnableBit, true);
    });
}

int FestoCmmt::setPowerOff()
{
    return behindGate([&] { return setControlWord0Bit(kEnableBit, false); });
}

int FestoCmmt::setResetTrigger()
{
    return behindGate([&] {
        // Pulses the fault-reset bit low, high, low, so a rising edge happens even if the bit was
        // left high. Any failed write returns -25.
        for (bool on : {false, true, false}) {
            if (setControlWord0Bit(kFaultResetBit, on) != 0) {
                return -25;
            }
        }
        return 0;
    }, -25);
}

int FestoCmmt::setHaltTrigger()
{
    // Not gated, so it checks reconnecting itself.
    if (link_.reconnecting()) {
        return -25;
    }
    // Set before the writes, so the mode is idle even if they fail.
    motionMode_ = kModeIdle;
    // Short-circuit: the homing-start bit is not written if clearing the run bit fails.
    if (setControlWord0Bit(kRunBit, false) != 0 || setControlWord0Bit(kHomingStartBit, false) != 0) {
        return -25;
    }
    return 0;
}

int FestoCmmt::setInstCloneSoftwareLimitSwitches(int enable, double limitA, double limitB)
{
    // Only stores the values; the drive gets them through saveInstClonesToDrive. The power-off
    // result is ignored.
    softLimitEnable_ = enable;
    softLimitA_ = limitA;
    softLimitB_ = limitB;
    cloneSet_ = true;
    setPowerOff();
    return 0;
}

int FestoCmmt::compareInstClonesWithDrive()
{
    if (!cloneSet_) {
        // -60 when no limits were stored yet.
        return -60;
    }
    std::uint8_t enable = 0;
    std::int64_t limitA = 0;
    std::int64_t limitB = 0;
    if (readPnu(kPnuLimitEnable, enable) != 0) {
        logPnuFailure("reading", kPnuLimitEnable, false, "to");
        return -25;
    }
    for (auto [pnu, target] : {std::pair{kPnuLimitA, &limitA}, std::pair{kPnuLimitB, &limitB}}) {
        if (readPnu(pnu, *target) != 0) {
            logPnuFailure("reading", pnu, false, "to");
            return -25;
        }
    }
    // Tolerance 1e-5 matches toLimitValue's step. Example: drive 12345700000 reads as 1.23457;
    // clone 1.234567 differs by 3e-6, so they count as equal.
    if (enable != softLimitEnable_ || std::abs(limitA / kLimitScale - softLimitA_) > 0.00001 ||
        std::abs(limitB / kLimitScale - softLimitB_) > 0.00001) {
        return 0;
    }
    return 1;
}

int FestoCmmt::checkDriveBasicSettings()
{
    struct Expected {
        int pnu;
        int size;
        std::uint32_t value;
        int mismatch;
    };
    // Each entry holds a PNU, the bytes read, the expected value, and the code returned on
    // mismatch. The first mismatch ends the check; a read failure returns -40.
    static constexpr Expected kExpected[] = {
        {3651, 4, 3, -300}, {3490, 2, 111, -305}, {11277, 4, 6, -310}, {11724, 1, 250, -315}, {11725, 1, 253, -315},
    };
    for (const Expected& e : kExpected) {
        std::uint8_t bytes[4] = {};
        if (readPnu(e.pnu, 0, bytes, static_cast<std::size_t>(e.size)) != 0) {
            logPnuFailure("reading", e.pnu, false, "from");
            return -40;
        }
        // Little-endian assembly; bytes past size stay 0. Example: size 2 with {0x6F, 0x00} gives
        // 111.
        const std::uint32_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
        if (value != e.value) {
            return e.mismatch;
        }
    }
    return 0;
}

int FestoCmmt::resetBusWatchdog()
{
    return behindGate([&] {
        bool powered = false;
        const int result = readStatusBit(kSwitchedOnBit, powered);
        // A drive that is not switched on has no jog to watch, so the direction is cleared.
        if (result == 0 && !powered) {
            jogDirection_ = 0;
        }
        if (jogDirection_ == 0) {
            return result;
        }
        // Example: with jogWatchdogUs 200000 and the last moveJog 250000 µs ago, the drive is
        // powered off. jogDirection_ stays set until a later call sees the drive switched off.
        const std::int64_t sinceLastJog = monotonicMicros() - lastJogCall_;
        if (sinceLastJog < settings_.jogWatchdogUs) {
            return result;
        }
        logError(std::string(kTag) +
                 "MoveJog-Command error. Maximum time between two jog command calls has been exceeded. timediff:" +
                 doubleToString(static_cast<double>(sinceLastJog)));
        setPowerOff();
        return 0;
    }, -25);
}

int FestoCmmt::reboot()
{
    // Writes 0, then 1, as 16-bit values; the first failure stops the sequence.
    for (std::uint16_t value : {0, 1}) {
        const int result = writePnu(kPnuReboot, value);
        if (result != 0) {
            logPnuFailure("writing", 1010, false, "to");
            return result;
        }
    }
    return 0;
}

int FestoCmmt::runProcedure(const Procedure& p, int command)
{
    int& state = *p.state;
    // Logs, ends the run when failureEndsRun is set, and passes the negative transfer result back.
    const auto failed = [&](int result, const char* action, int pnu) {
        logPnuFailure(action, pnu, false, std::strcmp(action, "writing") == 0 ? "to" : "from");
        if (p.failureEndsRun) {
            state = 1;
        }
        return result;
    };
    const auto writeCommand = [&](std::uint16_t value) { return writePnu(p.commandPnu, value); };
    int result = 0;

    // Abort writes 0 to the command PNU and reports 1 (idle), whatever state the run had.
    if (command == 2) { // abort
        if ((result = writeCommand(0)) != 0) {
            logPnuFailure("writing", p.commandPnu, false, "to");
            return result;
        }
        state = 1;
        return 1;
    }
    // When not running, a query (1) returns the last outcome without drive traffic. Other commands
    // reset the command PNU first; only 0 then starts a run.
    if (state == 0 || state == 1) {
        if (command == 1) {
            return state;
        }
        if ((result = writeCommand(0)) != 0) {
            return failed(result, "writing", p.commandPnu);
        }
        if (command != 0) {
            return state;
        }
        if (p.valuePnu != 0 && (result = writePnu(p.valuePnu, std::uint16_t{1})) != 0) {
            return failed(result, "writing", p.valuePnu);
        }
        if ((result = writeCommand(1)) != 0) {
            return failed(result, "writing", p.commandPnu);
        }
        *p.startUs = monotonicMicros();
        // Falls through to poll once right away in the same call.
        state = 2;
    }
    if (state == 2) {
        std::uint8_t driveState = 0;
        if ((result = readPnu(p.statePnu, driveState)) != 0) {
            return failed(result, "reading", p.statePnu);
        }
        // Drive state 3 finishes with 1, 2 lets the result PNU decide, and a timeout also ends
        // with 1. Otherwise 2 is returned and the command stays at 1.
        if (driveState == 3) {
            state = 1;
        } else if (driveState == 2) {
            std::uint16_t outcome = 0;
            if ((result = readPnu(p.resultPnu, outcome)) != 0) {
                return failed(result, "reading", p.resultPnu);
            }
            state = outcome == 1 ? 1 : 0;
        } else if (monotonicMicros() - *p.startUs > settings_.procedureTimeoutUs) {
            state = 1;
        } else {
            return 2;
        }
    }
    // Every ended run resets the command PNU to 0 before returning 0 or 1.
    if ((result = writeCommand(0)) != 0) {
        return failed(result, "writing", p.commandPnu);
    }
    return state;
}

int FestoCmmt::saveZeroPointOffset(int value)
{
    // value is the command: 0 start, 1 query, 2 abort. With no value PNU and failureEndsRun false,
    // a failed poll keeps state 2.
    const Procedure zeroPoint{kPnuZeroPointCommand, kPnuZeroPointState, 0, kPnuZeroPointResult, false,
                              &zeroPointState, &zeroPointStart};
    return runProcedure(zeroPoint, value);
}

int FestoCmmt::saveInstClonesToDrive(int value)
{
    // The value PNU gets 1 before start, and any failed transfer ends the run.
    const Procedure save{kPnuSaveCommand, kPnuSaveState, kPnuSaveValue, kPnuSaveResult, true,
                         &parameterSaveState, &parameterSaveStart};
    int& q = cloneSaveState;
    // The abort result is ignored; the clone save always reports idle afterwards.
    if (value == 2) {
        runProcedure(save, 2);
        q = 1;
        return 1;
    }
    // Not running: a query returns the last outcome. A start writes the limits, then starts the
    // save and polls once more if it is still running.
    if (q < 2) {
        if (value != 0) {
            return q;
        }
        std::int64_t limitA = 0;
        std::int64_t limitB = 0;
        // Nothing reaches the drive when a limit does not fit.
        if (!toLimitValue(softLimitA_, limitA) || !toLimitValue(softLimitB_, limitB)) {
            logError(std::string(kTag) + "Software limit out of range, not written.");
            q = 1;
            return -1;
        }
        // Enable goes out as one byte, 0 or 1.
        int result = writePnu(kPnuLimitEnable, static_cast<std::uint8_t>(softLimitEnable_ != 0));
        int pnu = kPnuLimitEnable;
        if (result == 0) {
            result = writePnu(pnu = kPnuLimitA, limitA);
        }
        if (result == 0) {
            result = writePnu(pnu = kPnuLimitB, limitB);
        }
        if (result != 0) {
            logPnuFailure("writing", pnu, false, "to");
            q = 1;
            return result;
        }
        q = runProcedure(save, 0);
        // A failed start returns its code and leaves the state idle.
        if (q < 0) {
            const int failure = q;
            q = 1;
            return failure;
        }
        if (q == 2) {
            q = runProcedure(save, 1);
        }
    } else {
        // While running, every call polls one step, whatever value is.
        q = runProcedure(save, 1);
    }
    // A negative poll result is turned into -1 with the state reset to idle.
    if (q >= 0 && q <= 2) {
        return q;
    }
    q = 1;
    return -1;
}

// ---- Queries ----

int FestoCmmt::getCurrentFaultCodes(int count, std::uint16_t* codes)
{
    std::uint16_t word = 0;
    // -500 on a failed read; codes is untouched then.
    if (readRegister(kStatusWord2, word) != 0) {
        return -500;
    }
    int next = 0;
    // Bits 6 and 7 of status word 2 map to fixed codes in this order. Example: both bits set with
    // count 1 stores only the first code.
    for (auto [bit, code] : {std::pair{6, 7491}, std::pair{7, 7492}}) {
        if (((word >> bit) & 1U) != 0 && next < count) {
            codes[next++] = static_cast<std::uint16_t>(code);
        }
    }
    // Fills the rest with zeros; count 0 writes nothing.
    for (; next < count; ++next) {
        codes[next] = 0;
    }
    return 0;
}

int FestoCmmt::getPowerStatus(bool& powerStatus)
{
    return behindGate([&] {
        bool first = false;
        bool second = false;
        int result = readStatusBit(kSwitchedOnBit, first);
        if (result == 0) {
            result = readStatusBit(kOperationEnabledBit, second);
        }
        if (result == 0) {
            // Powered only when both switched-on and operation-enabled are set.
            powerStatus = first && second;
        }
        return result;
    });
}

int FestoCmmt::getHomingStatus(bool& homed)
{
    return readStatusBitGated(kHomedBit, homed);
}

int FestoCmmt::getFaultStatus(bool& fault)
{
    return readStatusBitGated(kFaultBit, fault);
}

int FestoCmmt::getStatusBits(bool& powerStatus, bool& fault, bool& inTargetPosition, bool& stationary, bool& homed)
{
    return behindGate([&] {
        std::uint16_t word = 0;
        // One read serves all five bits, so they come from the same status word.
        const int result = readRegister(kStatusWord0, word);
        if (result == 0) {
            const auto bit = [word](int n) { return ((word >> n) & 1U) != 0; };
            powerStatus = bit(kSwitchedOnBit);
            fault = bit(kFaultBit);
            inTargetPosition = bit(kTargetReachedBit);
            stationary = bit(kStationaryBit);
            homed = bit(kHomedBit);
        }
        return result;
    });
}

int FestoCmmt::getPowerSetpoint(bool& powerSetpoint)
{
    return behindGate([&] {
        std::uint16_t word = 0;
        // Reads the drive's control word instead of controlWords_.
        const int result = readRegister(kControlWord0, word);
        if (result == 0) {
            powerSetpoint = ((word >> kEnableBit) & 1U) != 0;
        }
        return result;
    });
}

int FestoCmmt::getDistancePerMotorRotation(double& distance)
{
    float factors[4] = {};
    const int pnus[4] = {kPnuGearNumeratorA, kPnuGearDenominatorA, kPnuGearNumeratorB, kPnuGearDenominatorB};
    for (int i = 0; i < 4; ++i) {
        const int result = readPnu(pnus[i], factors[i]);
        if (result != 0) {
            logPnuFailure("reading", pnus[i], true, "from");
            return result;
        }
    }
    // Ratio of the two gear ratios. Example: 10/1 and 2/1 give 5.
    distance = (static_cast<double>(factors[0]) / factors[1]) / (static_cast<double>(factors[2]) / factors[3]);
    return 0;
}

int FestoCmmt::getSoftwareLimitSwitches(int& enabled, double& limitA, double& limitB)
{
    std::uint8_t enable = 0;
    std::int64_t a = 0;
    std::int64_t b = 0;
    int result = readPnu(kPnuLimitEnable, enable);
    int pnu = kPnuLimitEnable;
    if (result == 0) {
        result = readPnu(pnu = kPnuLimitA, a);
    }
    if (result == 0) {
        result = readPnu(pnu = kPnuLimitB, b);
    }
    if (result != 0) {
        logPnuFailure("reading", pnu, true, "from");
        return result;
    }
    enabled = 1;
    // Same 1e10 scale as compareInstClonesWithDrive.
    limitA = a / kLimitScale;
    limitB = b / kLimitScale;
    return 0;
}

int FestoCmmt::getPosition(double& position)
{
    return behindGate([&] {
        std::int32_t raw = 0;
        const int result = readDoubleWord(kActualPosition, raw);
        if (result == 0) {
            // Rounded to five decimals. Example: raw 1234567 gives 1.23457.
            position = std::round(raw * 0.000001 * 100000.0) / 100000.0;
        }
        return result;
    });
}

int FestoCmmt::getStationary(bool& stationary)
{
    return readStatusBitGated(kStationaryBit, stationary);
}

int FestoCmmt::getInTargetPosition(bool& inTargetPosition)
{
    return readStatusBitGated(kTargetReachedBit, inTargetPosition);
}

int FestoCmmt::getDriveType(std::string& driveType)
{
    return behindGate([&] {
        driveType = "Festo CMMT";
        return 0;
    });
}

int FestoCmmt::getMaxRotationSpeed(double& speed)
{
    return behindGate([&] {
        int result = 0;
        float value = 0.0F;
        if ((result = readPnu(kPnuMaxRotationSpeed, value)) != 0) {
            logPnuFailure("reading", kPnuMaxRotationSpeed, true, "from");
            return result;
        }
        // The float PNU widened to double.
        speed = value;
        return 0;
    });
}

// ---- Robot state and motion ----

int FestoCmmt::syncRobotState(int safetyStatusBits, int runtimeState, int, int speedPercent)
{
    if (link_.reconnecting()) {
        return -25;
    }
    // The callbacks run under followRobotState's control: safety stop, halt, a check that the last
    // motion was absolute, and a re-issue of moveAbsolute. robotStatusBits is not used.
    return followRobotState(
        {safetyStatusBits_, runtimeState_, speedFraction_}, safetyStatusBits, runtimeState, speedPercent,
        [this] {
            // A safety stop powers the drive off.
            motionMode_ = kModeSafetyStop;
            return setPowerOff();
        },
        [this] { return setHaltTrigger(); }, [this] { return motionMode_ == kModeAbsolute; },
        [this] {
            // Rates are rebuilt from maximum times stored percent. Example: max 1000 with override
            // 50 gives 500.
            moveAbsolute(positionSetpoint_, lastVelocity_, maxAcceleration_ * accelerationOverride_ / 100.0,
                         maxDeceleration_ * decelerationOverride_ / 100.0);
        });
}

int FestoCmmt::executeHoming(int, double, double, double, int, double, double)
{
    return behindGate([&] {
        int result = 0;
        // The homing parameters are ignored. The start bit is cleared, then set for a rising edge;
        // the set is skipped if the clear fails.
        motionMode_ = kModeHoming;
        result = setControlWord0Bit(kHomingStartBit, false);
        return result != 0 ? result : setControlWord0Bit(kHomingStartBit, true);
    });
}

int FestoCmmt::writeSetpoints(double position, double velocity, double acceleration, double deceleration)
{
    // When the stored safety bits have the reduced-mode bit, reducedModeVelocity_ replaces the
    // request. Example: velocity 0.2 with speedFraction_ 0.5 gives register value 100.
    const double v = (safetyStatusBits_ & kReducedModeBit) != 0 ? reducedModeVelocity_ : velocity;
    std::int32_t positionValue = 0;
    std::int32_t velocityValue = 0;
    if (!toRegisterValue(position * kPositionScale, positionValue) ||
        !toRegisterValue(v * speedFraction_ / kVelocityUnit, velocityValue)) {
        logError(std::string(kTag) + "Setpoint out of range, not written.");
        return -1;
    }
    // One write of six registers from kTargetPosition: position (2), velocity (2), acceleration
    // and deceleration overrides.
    std::uint16_t words[6] = {};
    putDoubleWord(positionValue, words);
    putDoubleWord(velocityValue, words + 2);
    double accelerationPercent = 0.0;
    double decelerationPercent = 0.0;
    overrideFor(acceleration, maxAcceleration_, accelerationPercent, words[4]);
    overrideFor(deceleration, maxDeceleration_, decelerationPercent, words[5]);
    const int result = link_.setRegisters(kTargetPosition, 6, words);
    if (result != 0) {
        return result;
    }
    // Updated only after the write succeeded. lastVelocity_ keeps the requested velocity unscaled,
    // so a later re-issue applies the current speed fraction again.
    positionSetpoint_ = position;
    lastVelocity_ = velocity;
    accelerationOverride_ = accelerationPercent;
    decelerationOverride_ = decelerationPercent;
    return 0;
}

int FestoCmmt::awaitAcknowledge(bool level, std::int64_t startUs)
{
    for (;;) {
        bool acknowledged = false;
        const int result = readStatusBit(kAcknowledgeBit, acknowledged);
        if (result != 0) {
            return result;
        }
        if (acknowledged == level) {
            return 0;
        }
        // startUs comes from the caller; moveAbsolute passes one start to both waits, so they
        // share one budget.
        if (monotonicMicros() - startUs > settings_.acknowledgeTimeoutUs) {
            logError(std::string(kTag) + "Error -> Timeout drive acknowlege bit (" + (level ? "HIGH" : "LOW") + ").");
            return -1;
        }
        link_.pause(settings_.acknowledgeStepUs);
    }
}

int FestoCmmt::moveAbsolute(double position, double velocity, double acceleration, double deceleration)
{
    return behindGate([&] {
        int result = 0;
        const std::int64_t start = monotonicMicros();
        motionMode_ = kModeAbsolute;
        const std::uint16_t word0 = controlWords_[0];
        // Word 0 is rewritten only when bits 0x0840 are not clear or bits 0x0030 are not both set;
        // word 1 only when 0x8100 is not fully set.
        if ((word0 & 0x0840) != 0 || (word0 & 0x0030) != 0x0030) {
            if ((result = modifyControlWordBits(0, 0x0870, 0x0030)) != 0) {
                return result;
            }
        }
        if ((controlWords_[1] & 0x8100) != 0x8100) {
            if ((result = modifyControlWordBits(1, 0x8100, 0x8100)) != 0) {
                return result;
            }
        }
        if ((result = writeSetpoints(position, velocity, acceleration, deceleration)) != 0) {
            return result;
        }
        // Handshake: acknowledge must be low, then start is raised, acknowledge must go high, then
        // start is dropped.
        if ((result = awaitAcknowledge(false, start)) != 0) {
            return result;
        }
        if ((result = setControlWord0Bit(kStartBit, true)) != 0) {
            return result;
        }
        if ((result = awaitAcknowledge(true, start)) != 0) {
            return result;
        }
        return setControlWord0Bit(kStartBit, false);
    });
}

int FestoCmmt::moveJog(int direction, double velocity, double acceleration, double deceleration,
                       double targetPositive, double targetNegative)
{
    return behindGate([&] {
        // Every call refreshes the watchdog time, even one that changes nothing.
        lastJogCall_ = monotonicMicros();
        // Repeating the same direction in jog mode sends nothing to the drive.
        if (direction == jogDirection_ && motionMode_ == kModeJog) {
            return 0;
        }
        const int result =
            startJogMove(*this, direction, velocity, acceleration, deceleration, targetPositive, targetNegative);
        // Mode and direction are recorded even if startJogMove failed. A stop direction gets
        // recorded too, and 0 makes resetBusWatchdog skip its check.
        motionMode_ = kModeJog;
        jogDirection_ = direction;
        return result;
    });
}

// ---- Parameter channel ----

int FestoCmmt::pollPnuChannel(std::uint16_t busy, std::int64_t timeoutUs, bool reading)
{
    // Polls the command register until the channel is done (0), has failed (-25) or times out
    // (-25), pausing pnuPollStepUs between reads.
    const std::int64_t start = monotonicMicros();
    for (;;) {
        std::uint16_t status = 0;
        const int result = readRegister(cmmt::kPnuCommand, status);
        if (result != 0) {
            logError(std::string(kTag) +
                     "Error while reading modbusregister 503 from drive (acyclic parameter read).");
            return result;
        }
        const cmmt::ChannelState state = cmmt::channelState(status, busy);
        if (state == cmmt::ChannelState::Done) {
            return 0;
        }
        if (state == cmmt::ChannelState::Failed) {
            logError(std::string(kTag) +
                     "Acyclic communiction error: The drive could not complete the read request.");
            return -25;
        }
        if (monotonicMicros() - start > timeoutUs) {
            logError(std::string(kTag) + "Acyclic communiction error: The drive could not complete the " +
                     (reading ? "read" : "write") + " request (timeout).");
            return -25;
        }
        link_.pause(settings_.pnuPollStepUs);
    }
}

int FestoCmmt::readPnu(int pnu, int subindex, std::uint8_t* value, std::size_t size)
{
    const auto address = cmmt::pnuAddressWords(pnu, subindex);
    // Three address words, then the read command; nothing is polled if either write fails.
    int result = link_.setRegisters(cmmt::kPnuRegister, 3, address.data());
    if (result == 0) {
        result = link_.setRegister(cmmt::kPnuCommand, cmmt::kPnuRead);
    }
    if (result != 0) {
        return result;
    }
    if ((result = pollPnuChannel(cmmt::kPnuRead, settings_.pnuReadTimeoutUs, true)) != 0) {
        return result;
    }
    std::uint16_t length = 0;
    if ((result = readRegister(cmmt::kPnuLength, length)) != 0) {
        logError(std::string(kTag) + "Error while reading modbusregister 504 from drive (acyclic parameter read).");
        return result;
    }
    // A length that does not fit size is rejected before any data is copied.
    if (!cmmt::pnuLengthFits(length, size)) {
        logError(std::string(kTag) + "Acyclic communiction error: The drive answered " + intToString(length) +
                 " bytes for a value of " + intToString(static_cast<int>(size)) + ".");
        return -25;
    }
    std::uint16_t words[cmmt::kPnuDataWords] = {};
    const int count = cmmt::pnuDataWordsOf(length);
    // A zero word count skips the data read.
    if (count > 0 && (result = link_.getRegisters(cmmt::kPnuData, count, words)) != 0) {
        logError(std::string(kTag) + "Error while reading modbusregister 510 from drive (acyclic parameter read).");
        return result;
    }
    cmmt::unpackPnuBytes(words, length, value, size);
    return 0;
}

int FestoCmmt::writePnu(int pnu, int subindex, const std::uint8_t* value, std::size_t size)
{
    std::uint16_t words[cmmt::kPnuDataWords] = {};
    // Packing is checked before any drive traffic, and a failure gives -25.
    if (!cmmt::packPnuBytes(value, size, words)) {
        return -25;
    }
    const auto address = cmmt::pnuAddressWords(pnu, subindex);
    int result = link_.setRegisters(cmmt::kPnuRegister, 3, address.data());
    if (result == 0) {
        // Data goes out before the write command, so the drive acts on complete data.
        result = link_.setRegisters(cmmt::kPnuData, cmmt::pnuDataWordsOf(static_cast<std::uint16_t>(size)), words);
    }
    if (result == 0) {
        result = link_.setRegister(cmmt::kPnuCommand, cmmt::kPnuWrite);
    }
    if (result != 0) {
        return result;
    }
    return pollPnuChannel(cmmt::kPnuWrite, settings_.pnuWriteTimeoutUs, false);
}

template <class T>
int FestoCmmt::readPnu(int pnu, T& value)
{
    // Subindex 0 and sizeof(T) bytes; value is set only on success.
    std::uint8_t bytes[sizeof(T)] = {};
    const int result = readPnu(pnu, 0, bytes, sizeof(T));
    if (result == 0) {
        value = cmmt::valueOfPnuBytes<T>(bytes);
    }
    return result;
}

template <class T>
int FestoCmmt::writePnu(int pnu, T value)
{
    // Subindex 0; the value becomes sizeof(T) bytes for the byte-level write.
    std::uint8_t bytes[sizeof(T)] = {};
    cmmt::pnuBytesOfValue(value, bytes);
    return writePnu(pnu, 0, bytes, sizeof(T));
}

// Explicit instantiations let other files call the typed readPnu and writePnu with these types;
// any other type has no instantiation in this file.
#define TRAVIX_CMMT_PNU_TYPE(T)                        \
    template int FestoCmmt::readPnu<T>(int, T&);        \
    template int FestoCmmt::writePnu<T>(int, T);
TRAVIX_CMMT_PNU_TYPE(std::uint8_t)
TRAVIX_CMMT_PNU_TYPE(std::uint16_t)
TRAVIX_CMMT_PNU_TYPE(std::int16_t)
TRAVIX_CMMT_PNU_TYPE(std::uint32_t)
TRAVIX_CMMT_PNU_TYPE(std::int32_t)
TRAVIX_CMMT_PNU_TYPE(std::int64_t)
TRAVIX_CMMT_PNU_TYPE(float)
#undef TRAVIX_CMMT_PNU_TYPE

} // namespace travix
