#pragma once

#include <charconv>
#include <string>
#include <system_error>

namespace travix {

inline constexpr const char* kHostMacAddressPath = "/sys/class/net/eth0/address";

// Reads the MAC address of the host's Ethernet interface. Returns 0 and stores
// the address in `macAddress`, or 1 (leaving `macAddress` unchanged) when the
// file cannot be opened (logged) or is empty (not logged).
int getHostMacAddress(std::string& macAddress, const std::string& path = kHostMacAddressPath);

// Default stream formatting in the "C" locale: "-5", "2147483647".
std::string intToString(int value);

// Default stream formatting in the "C" locale: six significant digits,
// "0.5", "100", "1.23457e+06", "1e-06".
std::string doubleToString(double value);

// Reads a number that is the whole of `text` (decimal; a leading '+' is
// allowed). False for anything else, also for a value out of T's range.
template <typename T>
bool parseWholeNumber(const std::string& text, T& value)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (end - begin > 1 && *begin == '+' && begin[1] != '-') {
        ++begin;
    }
    const auto [next, error] = std::from_chars(begin, end, value);
    return error == std::errc() && next == end && begin != end;
}

} // namespace travix
