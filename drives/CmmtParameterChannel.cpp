/*
 * Pure conversions for the drive's parameter channel: the address words of a request, the meaning
 * of its status word, the check of a reported length, and a value's bytes packed into or taken
 * from the data words.
 */
#include "drives/CmmtParameterChannel.h"

namespace travix::cmmt {

std::array<std::uint16_t, 3> pnuAddressWords(int pnu, int subindex)
{
    return {static_cast<std::uint16_t>(pnu), static_cast<std::uint16_t>(subindex), 1};
}

ChannelState channelState(std::uint16_t status, std::uint16_t command)
{
    if (status == kPnuDone) {
        return ChannelState::Done;
    }
    // A status still equal to the command means the drive has not yet replaced it.
    return status == command ? ChannelState::Busy : ChannelState::Failed;
}

bool pnuLengthFits(std::uint16_t length, std::size_t size)
{
    return length <= size && length <= kPnuMaxBytes;
}

int pnuDataWordsOf(std::uint16_t length)
{
    // Rounds up: 5 bytes need 3 words.
    return (length + 1) / 2;
}

void unpackPnuBytes(const std::uint16_t (&words)[kPnuDataWords], std::uint16_t length, std::uint8_t* value,
                    std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        // Byte i is taken from word i/2, low byte first; byte 3 is the high byte of words[1].
        // Bytes beyond the length are zero.
        value[i] = i < length && i < kPnuMaxBytes ? static_cast<std::uint8_t>(words[i / 2] >> (8 * (i % 2))) : 0;
    }
}

bool packPnuBytes(const std::uint8_t* value, std::size_t size, std::uint16_t (&words)[kPnuDataWords])
{
    for (std::uint16_t& word : words) {
        word = 0;
    }
    // The words are cleared first, so a refused value leaves them all zero.
    if (size > kPnuMaxBytes) {
        return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
        words[i / 2] = static_cast<std::uint16_t>(words[i / 2] | value[i] << (8 * (i % 2)));
    }
    return true;
}

} // namespace travix::cmmt
