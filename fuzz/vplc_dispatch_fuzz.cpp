// One request line through the virtual PLC's dispatcher, against scripted
// drives. The input first scripts the drives (which slots hold one, their link
// state, the values they hand out, one operation's result), then the rest up to
// a line feed is the request line. The answer is built and checked here.

#include "protocol/Protocol.h"
#include "support/vplc/ScriptedDrive.h"
#include "virtual_plc/Dispatcher.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>

using namespace travix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Never destroyed, like the table whose drives record to them.
    static test::DriveScripts& scripts = *new test::DriveScripts;
    static LocalHostDrivePlc& plc = *new LocalHostDrivePlc({}, test::scriptedDrives(scripts));
    FuzzedDataProvider input(data, size);

    scripts.reset();
    const auto slots = input.ConsumeIntegral<std::uint8_t>();
    for (int n = 0; n < LocalHostDrivePlc::kDriveSlots; ++n) {
        if (slots & (1u << n)) {
            plc.addDrive(1, n, "A");
        } else {
            plc.deleteDrive(n);
        }
    }
    scripts.edit("A", [&input](test::DriveScript& s) {
        s.communicationError = input.ConsumeBool() ? 1 : 0;
        for (bool& flag : s.flags) {
            flag = input.ConsumeBool();
        }
        s.real = input.ConsumeFloatingPoint<double>();
        s.integer = input.ConsumeIntegral<int>();
        s.limitA = input.ConsumeFloatingPoint<double>();
        s.limitB = input.ConsumeFloatingPoint<double>();
        // A drive names its make with a short fixed word.
        s.driveType = input.ConsumeRandomLengthString(16);
        std::erase_if(s.driveType, [](char c) { return c == ';' || c == '\n' || c == '\0'; });
        s.faultCodes.resize(input.ConsumeIntegralInRange<std::size_t>(0, 200));
        for (std::uint16_t& code : s.faultCodes) {
            code = input.ConsumeIntegral<std::uint16_t>();
        }
        const std::string operation = input.ConsumeRandomLengthString(24);
        s.results[operation] = input.ConsumeIntegral<int>();
    });

    // The server keeps at most this much of a line.
    std::string line = input.ConsumeRemainingBytesAsString().substr(0, protocol::kMaxPendingInput - 1);
    line = line.substr(0, line.find('\n'));
    const auto answer = dispatchRequest(plc, protocol::splitFields(line));
    if (answer && (answer->find('\n') != std::string::npos || answer->size() > protocol::kMaxAnswerLength)) {
        __builtin_trap();
    }
    return 0;
}
