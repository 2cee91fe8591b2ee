/*
 * Builds byte vectors for RTDE tests: bytesOf copies each character of a string as one raw byte,
 * and concat joins vectors in the order given.
 */
#pragma once

// Byte strings for RTDE tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace travix::test {

inline std::vector<std::uint8_t> bytesOf(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

inline std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

} // namespace travix::test
