/*
 * Reads only the actual position from an Rtelligent NT60 on the shared serial line, using a fixed
 * 38400-baud, one-try profile. Initialisation reads two registers once and keeps just the fact
 * that both reads succeeded. The status getters and moveAbsolute add no register access of their
 * own beyond the initialization gate. The software limits are constants. resetInitialization
 * clears the flag, so the next gated call reads both registers again.
 */
#include "drives/RtelligentNT60.h"

#include <cstdint>

namespace travix {

const SerialLinkProfile RtelligentNT60::kLinkProfile{
    .baud = 38400,
    .parity = 'N',
    .dataBits = 8,
    .stopBits = 1,
    .minTelegramGapUs = 0,
    .registerBase = 0,
    .retry = RetryRule::OneTry,
};

RtelligentNT60::RtelligentNT60(int slaveId, SerialBusState& bus) : SerialDrive(bus, slaveId, kLinkProfile) {}

int RtelligentNT60::resetInitialization()
{
    initDone_ = false;
    return 0;
}

int RtelligentNT60::ensureInitialized()
{
    if (initDone_) {
        return 0;
    }
    std::uint16_t value = 0;
    // Both reads land in the same word and their values are dropped; only success counts. A failed
    // first read skips the second.
    int result = link_.getRegisters(kInitRegisterA, 1, &value);
    if (result == 0) {
        result = link_.getRegisters(kInitRegisterB, 1, &value);
    }
    if (result != 0) {
        return result;
    }
    // Set only after both reads succeed, so any failure repeats both reads on the next call.
    initDone_ = true;
    return 0;
}

int RtelligentNT60::getPowerStatus(bool&)
{
    return passGate();
}

int RtelligentNT60::getHomingStatus(bool&)
{
    return passGate();
}

int RtelligentNT60::getFaultStatus(bool&)
{
    return passGate();
}

int RtelligentNT60::getSoftwareLimitSwitches(int& enabled, double& limitA, double& limitB)
{
    // Constant limits, enabled at +6 and -6, whatever the drive holds.
    enabled = 1;
    limitA = 6.0;
    limitB = -6.0;
    return 0;
}

int RtelligentNT60::getPosition(double& position)
{
    return behindGate([&] {
        std::uint16_t words[2] = {};
        const int result = link_.getRegisters(kPositionRegister, 2, words);
        if (result != 0) {
            return result;
        }
        // Low word first: words {0x86A0, 0x0001} give 100000, which divides to a position of 1.0.
        const auto raw = static_cast<std::int32_t>((static_cast<std::uint32_t>(words[1]) << 16) | words[0]);
        position = raw / kPositionScale;
        return 0;
    });
}

int RtelligentNT60::moveAbsolute(double, double, double, double)
{
    return passGate();
}

} // namespace travix
