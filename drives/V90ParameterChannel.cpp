/*
 * Builds and parses the word buffers of the V90 acyclic parameter channel. Each encoder lays out a
 * four-word header, then one three-word address block per parameter. For writes it then adds a
 * type-and-count word plus value words per parameter, and finally fills in the length word. Both
 * encoders leave the caller's buffer untouched on any error. checkResponseHeader checks the echoed
 * identifier and count, decodeReadResponse splits the value blocks, and numericValue converts a
 * raw value according to its data type. Four-byte values travel high word first, and one-byte
 * values sit in the high byte of their word.
 */
#include "drives/V90ParameterChannel.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

namespace travix::v90 {

namespace {

struct DataTypeSize {
    std::uint8_t dataType;
    int bytes;
};

// A data type missing here gives 0 from dataTypeBytes, which every caller treats as unknown.
constexpr std::array kDataTypes{
    DataTypeSize{Integer8, 1},   DataTypeSize{Integer16, 2},     DataTypeSize{Integer32, 4},
    DataTypeSize{Unsigned8, 1},  DataTypeSize{Unsigned16, 2},    DataTypeSize{Unsigned32, 4},
    DataTypeSize{FloatingPoint, 4}, DataTypeSize{Byte, 1},       DataTypeSize{Word, 2},
    DataTypeSize{DoubleWord, 4},
};

constexpr std::uint16_t kWriteAttribute = 0x1001; // attribute value, one element
constexpr std::uint16_t kReadAttribute = 0x1000;  // attribute value, plus the element count
constexpr std::uint16_t kRecordMarker = 0x2F00;
constexpr std::uint16_t kParameterCountBase = 0x0200;

// Words a value of `bytes` bytes occupies: one for 1 and 2 bytes, two for 4.
int valueWords(int bytes)
{
    // Only called with sizes taken from kDataTypes, so 1, 2 or 4.
    return bytes == 4 ? 2 : 1;
}

void appendValue(std::vector<std::uint16_t>& words, int bytes, std::uint32_t value)
{
    if (bytes == 4) {
        // High word first: 0x12345678 is sent as 0x1234, then 0x5678.
        words.push_back(static_cast<std::uint16_t>(value >> 16));
        words.push_back(static_cast<std::uint16_t>(value & 0xFFFF));
    } else if (bytes == 2) {
        words.push_back(static_cast<std::uint16_t>(value & 0xFFFF));
    } else {
        // A one-byte value goes in the high byte: 0x2A becomes 0x2A00. takeValue shifts it back.
        words.push_back(static_cast<std::uint16_t>((value & 0xFF) << 8));
    }
}

std::uint32_t takeValue(const std::uint16_t* words, int bytes)
{
    if (bytes == 4) {
        return (static_cast<std::uint32_t>(words[0]) << 16) | words[1];
    }
    if (bytes == 2) {
        return words[0];
    }
    return static_cast<std::uint32_t>(words[0] >> 8);
}

// Header words 0 to 3; word 1 gets its length once the request is complete.
std::vector<std::uint16_t> requestHeader(std::uint16_t identifier, std::size_t parameters)
{
    // Word 3 is the base plus the parameter count: 3 parameters give 0x0203. Word 1 holds only the
    // marker until finishRequest runs.
    return {0x0001, kRecordMarker, identifier, static_cast<std::uint16_t>(kParameterCountBase + parameters)};
}

ChannelError finishRequest(std::vector<std::uint16_t>& words)
{
    if (words.size() > static_cast<std::size_t>(kChannelWords)) {
        return ChannelError::TooLong;
    }
    // The low byte is the request's size in bytes less four. One 2-byte write has 4 + 3 + 1 + 1 =
    // 9 words, so 18 − 4 = 14 and word 1 is 0x2F0E.
    words[1] = static_cast<std::uint16_t>(kRecordMarker | (2 * words.size() - 4));
    return ChannelError::None;
}

} // namespace

int dataTypeBytes(std::uint8_t dataType)
{
    for (const DataTypeSize& entry : kDataTypes) {
        if (entry.dataType == dataType) {
            return entry.bytes;
        }
    }
    return 0;
}

ChannelError encodeWriteRequest(std::span<const ParameterWrite> parameters, std::vector<std::uint16_t>& words)
{
    if (parameters.empty()) {
        return ChannelError::NoParameters;
    }
    // More parameters than the count byte holds can never fit the channel.
    if (parameters.size() > static_cast<std::size_t>(kChannelWords)) {
        return ChannelError::TooLong;
    }
    std::vector<std::uint16_t> request = requestHeader(kRequestWrite, parameters.size());
    // Every address block comes before any value block. The values follow in the same order as the
    // parameters.
    for (const ParameterWrite& p : parameters) {
        request.insert(request.end(), {kWriteAttribute, p.number, 0x0000});
    }
    for (const ParameterWrite& p : parameters) {
        const int bytes = dataTypeBytes(p.dataType);
        // An unknown type discards the whole partly built request.
        if (bytes == 0) {
            return ChannelError::UnknownDataType;
        }
        // The type goes in the high byte and the element count 1 in the low byte.
        request.push_back(static_cast<std::uint16_t>(p.dataType * 256 + 1));
        appendValue(request, bytes, p.value);
    }
    const ChannelError error = finishRequest(request);
    if (error == ChannelError::None) {
        words = std::move(request);
    }
    return error;
}

ChannelError encodeReadRequest(std::span<const ParameterRead> parameters, std::vector<std::uint16_t>& words)
{
    if (parameters.empty()) {
        return ChannelError::NoParameters;
    }
    if (parameters.size() > static_cast<std::size_t>(kChannelWords)) {
        return ChannelError::TooLong;
    }
    std::vector<std::uint16_t> request = requestHeader(kRequestRead, parameters.size());
    for (const ParameterRead& p : parameters) {
        // The element count shares a byte of the attribute word with nothing else, so only 1 to
        // 255 fit.
        if (p.elements < 1 || p.elements > 255) {
            return ChannelError::BadElementCount;
        }
        request.insert(request.end(),
                       {static_cast<std::uint16_t>(kReadAttribute + p.elements), p.number, 0x0000});
    }
    const ChannelError error = finishRequest(request);
    if (error == ChannelError::None) {
        words = std::move(request);
    }
    return error;
}

ChannelError checkResponseHeader(std::span<const std::uint16_t> response, std::uint16_t identifier, int parameters)
{
    // The response must reach at least the count word before the header words can be compared.
    if (response.size() <= static_cast<std::size_t>(kResponseCountWord)) {
        return ChannelError::Truncated;
    }
    if (response[kResponseHeaderWord] != identifier) {
        return ChannelError::WrongReference;
    }
    // The drive must echo the same base-plus-count value the request carried in its word 3.
    if (response[kResponseCountWord] != kParameterCountBase + parameters) {
        return ChannelError::WrongCount;
    }
    return ChannelError::None;
}

ChannelError decodeReadResponse(std::span<const std::uint16_t> response, int parameters,
                                std::vector<ParameterValues>& values)
{
    std::vector<ParameterValues> decoded;
    std::size_t at = kResponseFirstBlockWord;
    for (int i = 0; i < parameters; ++i) {
        if (at >= response.size()) {
            return ChannelError::Truncated;
        }
        ParameterValues block;
        // Each block starts with a word holding the type in its high byte and the value count in
        // its low byte.
        block.dataType = static_cast<std::uint8_t>(response[at] >> 8);
        const int count = response[at] & 0xFF;
        ++at;
        const int bytes = dataTypeBytes(block.dataType);
        if (bytes == 0) {
            return ChannelError::UnknownDataType;
        }
        const auto step = static_cast<std::size_t>(valueWords(bytes));
        // Checked before any value is read. at never exceeds size, so the subtraction cannot wrap.
        if (response.size() - at < step * static_cast<std::size_t>(count)) {
            return ChannelError::Truncated;
        }
        for (int v = 0; v < count; ++v) {
            block.values.push_back(takeValue(&response[at], bytes));
            at += step;
        }
        decoded.push_back(std::move(block));
    }
    // The caller's values are replaced only when every block decoded.
    values = std::move(decoded);
    return ChannelError::None;
}

double numericValue(std::uint8_t dataType, std::uint32_t value)
{
    switch (dataType) {
    case Integer8:
        // Signed types reinterpret their low bits: Integer16 with 0xFFFF gives −1.
        return static_cast<std::int8_t>(value & 0xFF);
    case Integer16:
        return static_cast<std::int16_t>(value & 0xFFFF);
    case Integer32:
        return static_cast<std::int32_t>(value);
    case FloatingPoint:
        // The 32 bits are taken as an IEEE float pattern, not as an integer value.
        return std::bit_cast<float>(value);
    default:
        // Unsigned and other types are returned as their unsigned value.
        return value;
    }
}

} // namespace travix::v90
