#pragma once

// The Festo CMMT's parameter channel, carried in holding registers 500-510:
// which registers a request writes, what the channel's status word says, and
// a value's bytes in and out of the data registers. Pure functions; the driver
// does the register transfers and the waiting.
//
// Register layout: 500 the PNU, 501 its subindex, 502 the element count (1),
// 503 the command (read or write), which the drive replaces by the channel's
// status, 504 the length in bytes of a value read, 510 on the value's bytes,
// least significant first, two to a register (low byte first).

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace travix::cmmt {

inline constexpr int kPnuRegister = 500;
inline constexpr int kPnuCommand = 503;
inline constexpr int kPnuLength = 504;
inline constexpr int kPnuData = 510;
inline constexpr std::uint16_t kPnuRead = 1;
inline constexpr std::uint16_t kPnuWrite = 2;
inline constexpr std::uint16_t kPnuDone = 16;

// The parameter channel's data registers hold at most this many words.
inline constexpr std::size_t kPnuDataWords = 4;
inline constexpr std::size_t kPnuMaxBytes = 2 * kPnuDataWords;

// The words for registers 500-502: one element of `pnu`.`subindex`.
std::array<std::uint16_t, 3> pnuAddressWords(int pnu, int subindex);

// What the status word of register 503 says of a request of `command`
// (kPnuRead or kPnuWrite): still busy, done, or failed (any other word).
enum class ChannelState { Busy, Done, Failed };
ChannelState channelState(std::uint16_t status, std::uint16_t command);

// Whether a value of `length` bytes, as register 504 reports it, can be a
// value of `size` bytes and fits the data registers.
bool pnuLengthFits(std::uint16_t length, std::size_t size);
// The data registers that carry `length` bytes.
int pnuDataWordsOf(std::uint16_t length);

// The `size` bytes of a value from the data registers, little-endian, `length`
// of them reported by the drive (checked with pnuLengthFits); the rest zero.
void unpackPnuBytes(const std::uint16_t (&words)[kPnuDataWords], std::uint16_t length,
                    std::uint8_t* value, std::size_t size);
// The data registers for a value of `size` bytes (the unused ones zero);
// false when the value does not fit them.
bool packPnuBytes(const std::uint8_t* value, std::size_t size, std::uint16_t (&words)[kPnuDataWords]);

// The unsigned integer of a value's size: its bits as the channel carries them.
template <class T>
using RawOf = std::conditional_t<sizeof(T) == 1, std::uint8_t,
              std::conditional_t<sizeof(T) == 2, std::uint16_t,
              std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

// A typed value from its bytes, least significant first, and back.
template <class T>
T valueOfPnuBytes(const std::uint8_t (&bytes)[sizeof(T)])
{
    using Raw = RawOf<T>;
    Raw raw = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        raw = static_cast<Raw>(raw | static_cast<Raw>(bytes[i]) << (8 * i));
    }
    return std::bit_cast<T>(raw);
}

template <class T>
void pnuBytesOfValue(T value, std::uint8_t (&bytes)[sizeof(T)])
{
    const auto raw = std::bit_cast<RawOf<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes[i] = static_cast<std::uint8_t>(raw >> (8 * i));
    }
}

} // namespace travix::cmmt
