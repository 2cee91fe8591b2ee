#pragma once

#include <string>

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

} // namespace travix
