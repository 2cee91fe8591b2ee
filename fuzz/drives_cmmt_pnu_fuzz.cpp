// Any answer of the CMMT's parameter channel: the status word of register 503,
// the length in register 504 and the data registers, unpacked into values of
// every size the driver reads. A length the value cannot take is refused;
// nothing is read past the data registers or written past the value, and a
// value written comes back unchanged.

#include "drives/CmmtParameterChannel.h"

#include <cstdint>

using namespace travix::cmmt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Register 503, register 504, then the data registers, each low byte first.
    auto word = [&](std::size_t n) {
        const std::size_t at = 2 * n;
        return static_cast<std::uint16_t>((at < size ? data[at] : 0) | (at + 1 < size ? data[at + 1] : 0) << 8);
    };
    const std::uint16_t status = word(0);
    for (const std::uint16_t command : {kPnuRead, kPnuWrite}) {
        const ChannelState state = channelState(status, command);
        if ((state == ChannelState::Done) != (status == kPnuDone)) {
            __builtin_trap();
        }
    }
    const std::uint16_t length = word(1);
    std::uint16_t words[kPnuDataWords] = {};
    for (std::size_t i = 0; i < kPnuDataWords; ++i) {
        words[i] = word(i + 2);
    }
    for (const std::size_t valueSize : {1u, 2u, 4u, 8u}) {
        if (!pnuLengthFits(length, valueSize)) {
            continue;
        }
        if (static_cast<std::size_t>(pnuDataWordsOf(length)) > kPnuDataWords) {
            __builtin_trap();
        }
        std::uint8_t value[8];
        unpackPnuBytes(words, length, value, valueSize);
        for (std::size_t i = length; i < valueSize; ++i) {
            if (value[i] != 0) {
                __builtin_trap();
            }
        }
        // Written back, the value's bytes are the words it came from.
        std::uint16_t packed[kPnuDataWords] = {};
        std::uint8_t again[8];
        if (!packPnuBytes(value, valueSize, packed)) {
            __builtin_trap();
        }
        unpackPnuBytes(packed, static_cast<std::uint16_t>(valueSize), again, valueSize);
        for (std::size_t i = 0; i < valueSize; ++i) {
            if (again[i] != value[i]) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
