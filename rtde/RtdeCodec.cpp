/*
 * Converts RTDE packages between their byte layouts and in-memory values using two constant tables
 * indexed by enum value: one for data types (wire name, value size, element size) and one for
 * output variables (name, type). encodeSetupOutputs builds the setup request, the reply it expects
 * and a Recipe. decodeDataPayload then uses that Recipe to copy each value of a data package into
 * that variable's block from emptyOutputBlocks, turning every big-endian element into host order.
 * PackageBuffer collects stream bytes and hands them out one package at a time by the 2-byte size
 * header. Callers check frontSize before calling front or dropFront.
 */
#include "rtde/RtdeCodec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace travix::rtde {

namespace {

// A vector is converted one element at a time. VECTOR6D is 48 bytes made of six 8-byte elements,
// and STRING is copied byte by byte.
struct DataTypeInfo {
    const char* name; // as sent on the wire
    int size;         // bytes of one value
    int elementSize;  // bytes of one element converted from big-endian
};

// Indexed by RtdeDataType value, so the rows must stay in the enum's order.
constexpr std::array<DataTypeInfo, kDataTypeCount> kDataTypes{{
    {"BOOL", 1, 1},
    {"UINT8", 1, 1},
    {"UINT32", 4, 4},
    {"UINT64", 8, 8},
    {"INT32", 4, 4},
    {"DOUBLE", 8, 8},
    {"VECTOR3D", 24, 8},
    {"VECTOR6D", 48, 8},
    {"VECTOR6INT32", 24, 4},
    {"VECTOR6UINT32", 24, 4},
    {"STRING", 255, 1},
}};

struct OutputVariableInfo {
    const char* name;
    RtdeDataType type;
};

// Indexed by RtdeOutputVariable id, so the rows must stay in the enum's order.
constexpr std::array<OutputVariableInfo, kOutputVariableCount> kOutputVariables{{
    {"actual_q", RtdeDataType::Vector6d},
    {"actual_digital_input_bits", RtdeDataType::Uint64},
    {"target_speed_fraction", RtdeDataType::Double},
    {"actual_digital_output_bits", RtdeDataType::Uint64},
    {"runtime_state", RtdeDataType::Uint32},
    {"robot_status_bits", RtdeDataType::Uint32},
    {"safety_status_bits", RtdeDataType::Uint32},
    {"script_control_line", RtdeDataType::Uint32},
}};

// No range check: `type` must be one of the enum's values.
const DataTypeInfo& typeInfo(RtdeDataType type)
{
    return kDataTypes[static_cast<std::size_t>(type)];
}

// One entry's field of a table, or -1 for an id outside the table.
template <class Table, class Entry, class Field, class Out>
int lookUp(const Table& table, int id, Field Entry::*field, Out& out)
{
    // On -1, `out` is left untouched.
    if (id < 0 || static_cast<std::size_t>(id) >= table.size()) {
        return -1;
    }
    out = table[static_cast<std::size_t>(id)].*field;
    return 0;
}

// Reads four bytes as big-endian, so the caller must have four bytes readable at `bytes`.
std::uint32_t readUint32(const std::uint8_t* bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Writes the package's whole length, header included, big-endian into bytes 0 and 1. It only keeps
// 16 bits, so the package must be complete and at most kMaxPackageSize bytes.
void putSizeField(Bytes& package)
{
    package[0] = static_cast<std::uint8_t>(package.size() >> 8);
    package[1] = static_cast<std::uint8_t>(package.size() & 0xFF);
}

// Appends the characters without the terminating NUL.
void appendText(Bytes& package, const char* text)
{
    package.insert(package.end(), text, text + std::strlen(text));
}

// Copies one big-endian value of `size` bytes made of elements of
// `elementSize` bytes to `destination` in host byte order.
void copyFromBigEndian(const std::uint8_t* source, std::uint8_t* destination, int size,
                       int elementSize)
{
    // On a big-endian host the wire order is already the host order.
    if constexpr (std::endian::native == std::endian::big) {
        std::memcpy(destination, source, static_cast<std::size_t>(size));
    } else {
        // Each element is reversed in place, so vectors keep their element order. For VECTOR3D
        // (24, 8) the elements at offsets 0, 8 and 16 are reversed separately.
        for (int element = 0; element + elementSize <= size; element += elementSize) {
            std::reverse_copy(source + element, source + element + elementSize,
                              destination + element);
        }
    }
}

} // namespace

int outputVariableName(int variableId, std::string& name)
{
    return lookUp(kOutputVariables, variableId, &OutputVariableInfo::name, name);
}

int outputVariableType(int variableId, RtdeDataType& type)
{
    return lookUp(kOutputVariables, variableId, &OutputVariableInfo::type, type);
}

int outputTypeName(RtdeDataType type, std::string& name)
{
    return lookUp(kDataTypes, static_cast<int>(type), &DataTypeInfo::name, name);
}

int outputTypeSize(RtdeDataType type, int& size)
{
    return lookUp(kDataTypes, static_cast<int>(type), &DataTypeInfo::size, size);
}

Bytes encodeCommand(std::uint8_t type)
{
    // Size 3 is the header alone.
    return {0x00, 0x03, type};
}

Bytes encodeProtocolVersionRequest(int version)
{
    // The version goes big-endian after the header: version 2 gives 00 05 'V' 00 02.
    return {0x00, 0x05, kRequestProtocolVersion, static_cast<std::uint8_t>((version >> 8) & 0xFF),
            static_cast<std::uint8_t>(version & 0xFF)};
}

std::optional<OutputSetup> encodeSetupOutputs(std::span<const int> variableIds, double frequency,
                                              std::size_t maxReplySize)
{
    OutputSetup setup;
    // The size bytes are zero here and are filled by putSizeField once the length is known.
    setup.request = {0x00, 0x00, kControlPackageSetupOutputs};
    // The frequency goes out as the double's bit pattern, most significant byte first (shift 56).
    const std::uint64_t frequencyBits = std::bit_cast<std::uint64_t>(frequency);
    for (int shift = 56; shift >= 0; shift -= 8) {
        setup.request.push_back(static_cast<std::uint8_t>((frequencyBits >> shift) & 0xFF));
    }
    // Byte 3 holds the recipe id the controller picks; setupReplyMatches ignores it.
    setup.expectedReply = {0x00, 0x00, kControlPackageSetupOutputs, 0x00};
    for (std::size_t i = 0; i < variableIds.size(); ++i) {
        const int id = variableIds[i];
        if (id < 0 || id >= kOutputVariableCount) {
            // One unknown id drops the whole setup, so no partial recipe is returned.
            return std::nullopt;
        }
        const OutputVariableInfo& variable = kOutputVariables[static_cast<std::size_t>(id)];
        const DataTypeInfo& type = typeInfo(variable.type);
        // Names are joined with no trailing comma. Ids {2, 4} give
        // "target_speed_fraction,runtime_state" and an expected reply of "DOUBLE,UINT32".
        if (i > 0) {
            setup.request.push_back(',');
            setup.expectedReply.push_back(',');
        }
        appendText(setup.request, variable.name);
        appendText(setup.expectedReply, type.name);
        setup.recipe.variables.push_back(id);
        setup.recipe.types.push_back(variable.type);
        setup.recipe.sizes.push_back(type.size);
    }
    // Checked before the size fields are written, since a longer package could not be described by
    // them.
    if (setup.request.size() > kMaxPackageSize || setup.expectedReply.size() > maxReplySize) {
        return std::nullopt;
    }
    putSizeField(setup.request);
    putSizeField(setup.expectedReply);
    return setup;
}

bool setupReplyMatches(std::span<const std::uint8_t> expectedReply, std::span<const std::uint8_t> reply)
{
    if (reply.size() != expectedReply.size()) {
        return false;
    }
    for (std::size_t i = 0; i < expectedReply.size(); ++i) {
        // Byte 3 is the recipe id and may differ.
        if (i != 3 && reply[i] != expectedReply[i]) {
            return false;
        }
    }
    return true;
}

UrControlVersion decodeUrControlVersion(std::span<const std::uint8_t> reply)
{
    if (reply.size() < kUrControlVersionReplySize) {
        // A short reply yields an all-zero version.
        return {};
    }
    // Four big-endian 32-bit numbers follow the 3-byte header at offsets 3, 7, 11 and 15, ending
    // at 19 = kUrControlVersionReplySize.
    return {static_cast<int>(readUint32(&reply[3])), static_cast<int>(readUint32(&reply[7])),
            static_cast<int>(readUint32(&reply[11])), static_cast<int>(readUint32(&reply[15]))};
}

OutputBlocks emptyOutputBlocks()
{
    // Makes one zero-filled block per known variable, indexed by id and sized for its type
    // (actual_q gets 48 bytes), so any recipe can be decoded into it.
    OutputBlocks blocks(kOutputVariableCount);
    for (std::size_t id = 0; id < blocks.size(); ++id) {
        blocks[id].assign(static_cast<std::size_t>(typeInfo(kOutputVariables[id].type).size), 0);
    }
    return blocks;
}

bool decodeDataPayload(const Recipe& recipe, std::span<const std::uint8_t> payload, OutputBlocks& blocks)
{
    std::size_t expected = 0;
    // The payload must be exactly the recipe's sizes added up. One DOUBLE and three UINT32 need 8
    // + 4 + 4 + 4 = 20 bytes.
    for (const int size : recipe.sizes) {
        expected += static_cast<std::size_t>(size);
    }
    // The length is checked before any copy, so a mismatch leaves every block unchanged.
    if (payload.size() != expected) {
        return false;
    }
    std::size_t offset = 0;
    for (std::size_t i = 0; i < recipe.variables.size(); ++i) {
        // The blocks must have the sizes from emptyOutputBlocks, because the copy writes
        // recipe.sizes[i] bytes.
        auto& block = blocks[static_cast<std::size_t>(recipe.variables[i])];
        copyFromBigEndian(payload.data() + offset, block.data(), recipe.sizes[i],
                          typeInfo(recipe.types[i]).elementSize);
        // Values lie back to back in recipe order.
        offset += static_cast<std::size_t>(recipe.sizes[i]);
    }
    return true;
}

std::size_t PackageBuffer::append(std::span<const std::uint8_t> bytes)
{
    const std::span<std::uint8_t> space = freeSpace();
    // Bytes beyond the free space are not taken; the return value tells the caller how many were.
    const std::size_t count = std::min(space.size(), bytes.size());
    std::copy_n(bytes.begin(), count, space.begin());
    commit(count);
    return count;
}

int PackageBuffer::frontSize() const
{
    // With fewer than two bytes the size field itself is still incomplete.
    if (used_ < 2) {
        return 0;
    }
    const int size = (bytes_[0] << 8) | bytes_[1];
    // A size below the header or above the capacity can never be completed inside this buffer.
    if (size < static_cast<int>(kHeaderSize) || static_cast<std::size_t>(size) > bytes_.size()) {
        return -1;
    }
    // Returns 0 while the package still waits for more bytes.
    return static_cast<std::size_t>(size) <= used_ ? size : 0;
}

void PackageBuffer::dropFront(std::size_t size)
{
    // Moves the rest to the start; `size` must not exceed the buffered count, as frontSize
    // guarantees.
    std::memmove(bytes_.data(), bytes_.data() + size, used_ - size);
    used_ -= size;
}

} // namespace travix::rtde
