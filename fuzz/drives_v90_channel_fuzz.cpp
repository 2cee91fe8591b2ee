// Any words as the V90's answer in its parameter channel (the registers from
// 40601): the header check and the decoding of a read response, for a request
// of any number of parameters. Nothing may be read past the words given, and
// every value decoded must carry its type's count of elements.

#include "drives/V90ParameterChannel.h"

#include <cstdint>
#include <vector>

using namespace travix::v90;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Byte 0: the parameters of the request (low 6 bits) and whether it read
    // (bit 7); then the response words, high byte first.
    if (size < 1) {
        return 0;
    }
    const int parameters = data[0] & 0x3F;
    const bool read = (data[0] & 0x80) != 0;
    std::vector<std::uint16_t> response;
    for (std::size_t i = 1; i + 1 < size; i += 2) {
        response.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
    }
    checkResponseHeader(response, read ? kRequestRead : kRequestWrite, parameters);
    std::vector<ParameterValues> values;
    if (decodeReadResponse(response, parameters, values) == ChannelError::None) {
        if (values.size() != static_cast<std::size_t>(parameters)) {
            __builtin_trap();
        }
        for (const ParameterValues& v : values) {
            for (const std::uint32_t value : v.values) {
                numericValue(v.dataType, value);
            }
        }
    }
    return 0;
}
