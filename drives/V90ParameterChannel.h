#pragma once

// The SINAMICS V90's acyclic parameter channel (data record 47) as it is
// carried in holding registers from 40601: building PROFIdrive parameter
// requests and taking the responses apart. Pure functions; the driver does the
// register transfers.
//
// Register layout of the channel: word 0 is the channel's state (1 busy, 2 the
// response is ready), word 1 the record's length, words 2 and 3 the request
// header (reference and identifier, axis and number of parameters), then the
// parameter blocks.

#include <cstdint>
#include <span>
#include <vector>

namespace travix::v90 {

inline constexpr int kChannelRegister = 40601;
inline constexpr int kChannelWords = 122;

inline constexpr std::uint16_t kChannelReady = 2;
inline constexpr std::uint16_t kChannelBusy = 1;
inline constexpr std::uint16_t kRequestRead = 0x8001;  // reference 0x80, request parameter value
inline constexpr std::uint16_t kRequestWrite = 0x8002; // reference 0x80, change parameter value
inline constexpr int kResponseHeaderWord = 2;
inline constexpr int kResponseCountWord = 3;
inline constexpr int kResponseFirstBlockWord = 4;

// PROFIdrive format codes of the channel.
enum DataType : std::uint8_t {
    Integer8 = 2,
    Integer16 = 3,
    Integer32 = 4,
    Unsigned8 = 5,
    Unsigned16 = 6,
    Unsigned32 = 7,
    FloatingPoint = 8,
    Byte = 0x41,
    Word = 0x42,
    DoubleWord = 0x43,
};

// Size of one value of the type in bytes; 0 for a type the channel does not know.
int dataTypeBytes(std::uint8_t dataType);

// One value written to a parameter. `value` holds the value's bits in its low
// 1, 2 or 4 bytes (a float's bit pattern for FloatingPoint).
struct ParameterWrite {
    std::uint16_t number;
    std::uint8_t dataType;
    std::uint32_t value;
};

// A parameter read with the number of elements asked for (1 to 255).
struct ParameterRead {
    std::uint16_t number;
    int elements;
};

// The values of one parameter from a read response, in the value's low bytes.
struct ParameterValues {
    std::uint8_t dataType = 0;
    std::vector<std::uint32_t> values;
};

enum class ChannelError {
    None,
    NoParameters,      // a request without parameters
    UnknownDataType,   // a data type outside the table
    TooLong,           // the request does not fit the channel's registers
    BadElementCount,   // a read of no elements or of more than one byte can count
    WrongReference,    // response header word 2 is not the request's
    WrongCount,        // response header word 3 does not count the request's parameters
    Truncated,         // the response's values run past the words read
};

// The request words for the registers from 40601; word 1 carries the record
// length in bytes. ChannelError::None on success; `words` is then filled.
ChannelError encodeWriteRequest(std::span<const ParameterWrite> parameters, std::vector<std::uint16_t>& words);
ChannelError encodeReadRequest(std::span<const ParameterRead> parameters, std::vector<std::uint16_t>& words);

// Checks the header of a response (the words read from 40601) to a request of
// `identifier` (kRequestRead or kRequestWrite) naming `parameters` parameters.
ChannelError checkResponseHeader(std::span<const std::uint16_t> response, std::uint16_t identifier,
                                 int parameters);

// The values of a read response, one entry per parameter. Never reads past
// `response`.
ChannelError decodeReadResponse(std::span<const std::uint16_t> response, int parameters,
                                std::vector<ParameterValues>& values);

// A value as a number according to its type (signed types sign-extended,
// FloatingPoint as IEEE single).
double numericValue(std::uint8_t dataType, std::uint32_t value);

} // namespace travix::v90
