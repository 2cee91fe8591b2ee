#pragma once

// The RTDE byte layouts as pure functions over byte buffers: the requests this
// client sends, the replies it checks, the decoding of data packages, and the
// cutting of a byte stream into packages by their 2-byte size header. No I/O:
// RtdeClient does the socket work around them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace travix::rtde {

using Bytes = std::vector<std::uint8_t>;

// Every package starts with its size (2 bytes, big-endian, header included)
// and its type.
inline constexpr std::size_t kHeaderSize = 3;
// A package's size field is 16 bits wide.
inline constexpr std::size_t kMaxPackageSize = 0xFFFF;

// Package types (byte 2 of every package).
inline constexpr std::uint8_t kRequestProtocolVersion = 'V';
inline constexpr std::uint8_t kGetUrControlVersion = 'v';
inline constexpr std::uint8_t kTextMessage = 'M';
inline constexpr std::uint8_t kDataPackage = 'U';
inline constexpr std::uint8_t kControlPackageSetupOutputs = 'O';
inline constexpr std::uint8_t kControlPackageStart = 'S';
inline constexpr std::uint8_t kControlPackagePause = 'P';

// The output variables this client knows (ids into the variable table).
enum RtdeOutputVariable : int {
    ActualQ = 0,
    ActualDigitalInputBits = 1,
    TargetSpeedFraction = 2,
    ActualDigitalOutputBits = 3,
    RuntimeState = 4,
    RobotStatusBits = 5,
    SafetyStatusBits = 6,
    ScriptControlLine = 7,
};
inline constexpr int kOutputVariableCount = 8;

// RTDE data types (ids into the type table).
enum class RtdeDataType : int {
    Bool = 0,
    Uint8 = 1,
    Uint32 = 2,
    Uint64 = 3,
    Int32 = 4,
    Double = 5,
    Vector3d = 6,
    Vector6d = 7,
    Vector6Int32 = 8,
    Vector6Uint32 = 9,
    String = 10,
};
inline constexpr int kDataTypeCount = 11;

// Table lookups: 0 and the value, or -1 for an id outside the table.
int outputVariableName(int variableId, std::string& name);
int outputVariableType(int variableId, RtdeDataType& type);
int outputTypeName(RtdeDataType type, std::string& name);
int outputTypeSize(RtdeDataType type, int& size);

// A request without payload: the controller version, start, pause.
Bytes encodeCommand(std::uint8_t type);
Bytes encodeProtocolVersionRequest(int version);

// The variables of an output recipe in order, with each one's type and size.
struct Recipe {
    std::vector<int> variables;
    std::vector<RtdeDataType> types;
    std::vector<int> sizes;
};

struct OutputSetup {
    Bytes request;       // size, 'O', frequency, the variable names joined by ","
    Bytes expectedReply; // size, 'O', recipe id (any), the type names joined by ","
    Recipe recipe;
};

// The setup request for the variables and what the controller must answer;
// none for an unknown variable id, a request too long for its size field or a
// reply longer than `maxReplySize`.
std::optional<OutputSetup> encodeSetupOutputs(std::span<const int> variableIds, double frequency,
                                              std::size_t maxReplySize);
// True when `reply` is the expected reply, whatever its recipe id (byte 3).
bool setupReplyMatches(std::span<const std::uint8_t> expectedReply, std::span<const std::uint8_t> reply);

struct UrControlVersion {
    int major = 0;
    int minor = 0;
    int bugfix = 0;
    int build = 0;
};
inline constexpr std::size_t kUrControlVersionReplySize = 19;
// The four numbers of a controller version reply of kUrControlVersionReplySize bytes.
UrControlVersion decodeUrControlVersion(std::span<const std::uint8_t> reply);

// Memory of the current value of every output variable, in host byte order.
using OutputBlocks = std::vector<Bytes>;
OutputBlocks emptyOutputBlocks();
// Decodes a data package's values (the bytes after the recipe id) into the
// recipe's blocks. False, and nothing changed, when `payload` does not hold
// exactly the recipe's values.
bool decodeDataPayload(const Recipe& recipe, std::span<const std::uint8_t> payload, OutputBlocks& blocks);

// The receive side of a stream: bytes are added as they arrive and taken off
// as whole packages, however the reads cut the stream.
class PackageBuffer {
public:
    explicit PackageBuffer(std::size_t capacity) : bytes_(capacity) {}

    // Where the next read may put its bytes, and how many it did.
    std::span<std::uint8_t> freeSpace() { return std::span(bytes_).subspan(used_); }
    void commit(std::size_t count) { used_ += count; }
    // Adds as much of `bytes` as fits; the number of bytes added.
    std::size_t append(std::span<const std::uint8_t> bytes);

    // Size of the complete package at the front: 0 while it is incomplete (or
    // nothing is buffered); -1 for an impossible size (below the header, or
    // more than the buffer holds).
    int frontSize() const;
    // The front package of `size` bytes (as given by frontSize()).
    std::span<const std::uint8_t> front(std::size_t size) const { return std::span(bytes_).first(size); }
    void dropFront(std::size_t size);
    void clear() { used_ = 0; }

private:
    Bytes bytes_;
    std::size_t used_ = 0;
};

} // namespace travix::rtde
