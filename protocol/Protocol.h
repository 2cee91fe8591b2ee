#pragma once

// The drive PLC text protocol, shared by travix-daemon (client) and
// virtual-plc (server): the message table, line splitting, request formatting,
// response matching and the number encodings of both sides.
//
// A message is one line of ASCII text; every field is followed by ";", the
// receiver drops empty pieces, field 0 is a five-digit code and the answer to
// code C carries C + 10000. Drive requests carry the drive number in field 1,
// which the server echoes unchanged.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace travix::protocol {

// Longest request line before its line feed.
inline constexpr std::size_t kMaxRequestLength = 253;
// Most bytes of a not yet terminated line that a receiver keeps.
inline constexpr std::size_t kMaxPendingInput = 1023;
// The answer to request code C carries C + kResponseOffset.
inline constexpr int kResponseOffset = 10000;

// Longest answer line before its line feed; with it the line fits what a
// receiver keeps of a line (kMaxPendingInput).
inline constexpr std::size_t kMaxAnswerLength = 1021;

// The request codes, named after their messages (the answer to each carries
// its code + kResponseOffset). Both sides use these names, never the numbers.
namespace code {
enum : int {
    SetIpSettingsPlc = 10000,
    AddDriveToPlc = 11000,
    DeleteDriveFromPlc = 11010,
    SetPowerOn = 12000,
    SetPowerOff = 12001,
    SetResetTrigger = 12010,
    SetHaltTrigger = 12020,
    SetDistancePerMotorRotation = 12100,
    SetInstCloneSoftwareLimitSwitches = 12110,
    CompareInstClonesWithDrive = 12200,
    CheckDriveBasicSettings = 12250,
    ResetBusWatchdog = 12300,
    Reboot = 12500,
    SaveZeroPointOffset = 12510,
    SaveInstClonesToDrive = 12520,
    ExecuteHoming = 13000,
    MoveAbsolute = 13010,
    MoveRelative = 13020,
    MoveVelocity = 13030,
    MoveJog = 13040,
    IsDrivePlcConnected = 15000,
    GetMacAdress = 15100,
    GetSubNetMask = 15105,
    GetGateway = 15110,
    GetDeviceName = 15115,
    GetNumberOfDrives = 15120,
    SyncRobotState = 15300,
    GetCurrentFaultCodes = 15500,
    GetPowerStatus = 16000,
    GetHomingStatus = 16010,
    GetFaultStatus = 16020,
    GetStatusBits = 16150,
    GetPowerSetpoint = 16200,
    GetDistancePerMotorRotation = 16250,
    GetSoftwareLimitSwitches = 16260,
    GetPosition = 16300,
    GetStationary = 16330,
    GetInTargetPosition = 16350,
    GetDriveType = 16600,
    GetMaxRotationSpeed = 16650,
};
} // namespace code

// Kinds of the request fields after the code (and after the drive number).
// 'i' int ("%d"), 'r' real ("%f"), 't' text.
struct Message {
    int code;
    const char* name;     // protocol name, also the request operation's name
    bool hasDrive;        // field 1 is the drive number, echoed by the server
    const char* args;     // kinds of the fields after code and drive number; the
                          // request formatter refuses values of other kinds
    int clientMinFields;  // answer fields the client needs at least (0: no answer)
    int serverMinFields;  // request fields the virtual PLC needs at least (0: not served)
};

// Network-settings record (code::SetIpSettingsPlc); travels as one UDP
// broadcast datagram, never answered.
inline constexpr int kIpSettingsCode = code::SetIpSettingsPlc;

// Every message of the protocol, in ascending code order.
std::span<const Message> messages();

// The message whose code is `code`, or nullptr.
const Message* findMessage(int code);
// The message whose five-digit code text equals `codeText` exactly, or nullptr.
const Message* findMessage(std::string_view codeText);
// The message with protocol name `name`, or nullptr.
const Message* findMessageByName(std::string_view name);

// Five-digit code text of the answer to `requestCode`.
std::string responseCodeText(int requestCode);

// Splits a line at every ";" and drops empty pieces. A line feed is not
// expected in `line`; a carriage return stays part of its field.
std::vector<std::string> splitFields(std::string_view line);

// A value of a request field.
using Value = std::variant<int, double, std::string>;

// Formats a request line (without line feed): the code, the drive number when
// given, then every value, each followed by ";". Ints as "%d", reals as "%f",
// text unchanged. The line is never cut: one longer than kMaxRequestLength
// (an absurd value or text) is refused by the sender as a whole, since a cut
// line would carry a different last value or lose fields.
// None when the values do not fit the message: a drive number given or left
// out against hasDrive, or values that differ from `args` in number or kind.
std::optional<std::string> formatRequest(const Message& message, std::optional<int> driveNumber,
                                         std::span<const Value> values);

// True when `line` is nothing but printable ASCII, the only text the protocol
// carries. Any other byte marks a corrupted line: its text values could not
// even be passed on to an XML-RPC caller.
bool isProtocolText(std::string_view line);

// True when `fields` answer `message`: at least clientMinFields fields, field 0
// the answer code, and for drive requests field 1 equal to the decimal text of
// `driveNumber`.
bool matchesResponse(const Message& message, const std::vector<std::string>& fields,
                     int driveNumber);

// Client request encodings.
std::string formatRequestInt(int value);     // "%d"
std::string formatRequestReal(double value); // "%f": "0.100000"

// Server answer encodings (default stream output): "125.5", "1e+06", "1234.57".
std::string formatAnswerInt(int value);
std::string formatAnswerReal(double value);

// Readers of both sides: strtol base 10 (leading blanks skipped, trailing text
// ignored, no digits gives 0) and strtod.
int parseInt(const std::string& field);
double parseReal(const std::string& field);

// Builds an answer line field by field; every field is followed by ";".
class AnswerLine {
public:
    explicit AnswerLine(int requestCode);
    AnswerLine& text(std::string_view field);
    AnswerLine& integer(int value);
    AnswerLine& real(double value);
    const std::string& str() const { return line_; }

private:
    std::string line_;
};

} // namespace travix::protocol
