// Any bytes as received by a PLC protocol peer: cut into lines by the line
// taker, each line split into fields and read as the receivers read them.

#include "common/Socket.h"
#include "protocol/Protocol.h"

#include <cstdint>
#include <string>

using namespace travix::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    travix::LineBuffer pending;
    pending.append(reinterpret_cast<const char*>(data), size);
    std::string line;
    while (pending.takeLine(line)) {
        if (line.find('\n') != std::string::npos) {
            __builtin_trap();
        }
        const auto fields = splitFields(line);
        for (const std::string& field : fields) {
            if (field.empty() || field.find(';') != std::string::npos) {
                __builtin_trap();
            }
            parseInt(field);
            parseReal(field);
        }
        findMessage(fields.empty() ? std::string() : fields[0]);
        const int driveNumber = fields.size() > 1 ? parseInt(fields[1]) : 0;
        for (const Message& message : messages()) {
            matchesResponse(message, fields, driveNumber);
        }
    }
    return 0;
}
