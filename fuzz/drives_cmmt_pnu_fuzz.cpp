// Any answer of the CMMT's parameter channel: the length in register 504 and
// the data registers, unpacked into values of every size the driver reads.
// A length the value cannot take is refused; nothing is read past the data
// registers or written past the value.

#include "drives/FestoCmmt.h"

#include <cstdint>

using namespace travix::cmmt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Register 504, then the data registers, each low byte first.
    auto word = [&](std::size_t n) {
        const std::size_t at = 2 * n;
        return static_cast<std::uint16_t>((at < size ? data[at] : 0) | (at + 1 < size ? data[at + 1] : 0) << 8);
    };
    const std::uint16_t length = word(0);
    std::uint16_t words[kPnuDataWords] = {};
    for (std::size_t i = 0; i < kPnuDataWords; ++i) {
        words[i] = word(i + 1);
    }
    for (const std::size_t valueSize : {1u, 2u, 4u, 8u}) {
        if (!pnuLengthFits(length, valueSize)) {
            continue;
        }
        std::uint8_t value[8];
        unpackPnuBytes(words, length, value, valueSize);
        for (std::size_t i = length; i < valueSize; ++i) {
            if (value[i] != 0) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
