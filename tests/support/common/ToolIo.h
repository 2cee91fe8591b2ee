#pragma once

// Standard input and output of the test programs (the fake peers and models
// that the Python tests drive line by line).

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace travix::test {

// Whole lines, flushed at once, so the test that reads them sees each event
// the moment it happens, and lines from several threads never mix.
inline void printLine(const std::string& line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Bytes written as hexadecimal digits, two per byte; nothing for any other text.
inline std::optional<std::vector<std::uint8_t>> fromHex(std::string_view hex)
{
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        std::uint8_t byte = 0;
        const char* end = hex.data() + i + 2;
        const auto [stop, error] = std::from_chars(hex.data() + i, end, byte, 16);
        if (error != std::errc() || stop != end) {
            return std::nullopt;
        }
        bytes.push_back(byte);
    }
    return bytes;
}

inline std::string toHex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

} // namespace travix::test
