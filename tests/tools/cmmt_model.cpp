// The CMMT model as a program of its own, for end-to-end tests and benchmarks:
//
//   cmmt-model ADDRESS [PORT]
//
// Prints "ready" once it listens (exit status 1 if it cannot), then one line
// per telegram: "T <monotonic µs> <function> <address> <count> [values...]".
// Reads commands from standard input, one per line, each answered "ok":
//   drop | restore          close the link and refuse connections / listen again
//   stall 0 | stall 1 | stall off   hold status bit 12 at a level / let it follow
//   set REGISTER VALUE      one register
//   dword REGISTER VALUE    a signed 32-bit value, low word first
//   refuse PNU | accept PNU
//   pnubusy READS           reads of register 503 that answer busy per request
//   procedure PNU READS     the procedure of that command PNU runs for READS state reads
// End of input or "quit" ends the program.

#include "sim/CmmtModel.h"
#include "support/common/ToolIo.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

using travix::test::printLine;

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: cmmt-model ADDRESS [PORT]\n");
        return 2;
    }
    const int port = argc > 2 ? std::atoi(argv[2]) : travix::sim::CmmtModel::kPort;
    travix::sim::CmmtModel model(argv[1], port);
    if (!model.ok()) {
        std::fprintf(stderr, "cmmt-model: cannot listen on %s:%d\n", argv[1], port);
        return 1;
    }
    model.onTelegram([](const travix::sim::CmmtTelegram& t) {
        std::ostringstream line;
        line << "T " << t.atUs << " " << t.function << " " << t.address << " " << t.count;
        for (std::uint16_t v : t.values) {
            line << " " << v;
        }
        printLine(line.str());
    });
    printLine("ready");

    std::string text;
    while (std::getline(std::cin, text)) {
        std::istringstream in(text);
        std::string command;
        in >> command;
        long a = 0;
        long b = 0;
        if (command == "quit") {
            break;
        } else if (command == "drop" || command == "restore") {
            model.dropLink(command == "drop");
        } else if (command == "stall") {
            std::string level;
            in >> level;
            model.stallAcknowledge(level == "off" ? std::nullopt : std::optional<bool>(level == "1"));
        } else if (command == "set" && (in >> a >> b)) {
            model.setRegister(static_cast<int>(a), static_cast<std::uint16_t>(b));
        } else if (command == "dword" && (in >> a >> b)) {
            model.setDoubleWord(static_cast<int>(a), static_cast<std::int32_t>(b));
        } else if (command == "pnubusy" && (in >> a)) {
            model.setPnuBusyReads(static_cast<int>(a));
        } else if (command == "procedure" && (in >> a >> b)) {
            travix::sim::CmmtProcedureBehaviour behaviour;
            behaviour.readsUntilDone = static_cast<int>(b);
            model.setProcedure(static_cast<int>(a), behaviour);
        } else if ((command == "refuse" || command == "accept") && (in >> a)) {
            model.refusePnu(static_cast<int>(a), command == "refuse");
        } else {
            printLine("unknown");
            continue;
        }
        printLine("ok");
    }
    model.onTelegram(nullptr);
    return 0;
}
