// The CMMT model as a program of its own, for end-to-end tests and benchmarks:
//
//   cmmt-model ADDRESS [PORT]
//
// Prints "ready port PORT" once it listens (exit status 1 if it cannot), then
// one line per telegram: "T <monotonic µs> <function> <address> <count> [values...]".
// Reads commands from standard input, one per line, each answered "ok" or
// "error <why>" (the language of support/common/ToolIo.h):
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
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using travix::test::printLine;
using travix::test::Words;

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
    const auto numbers = [](const Words& words, std::size_t count) {
        std::vector<long> values;
        for (std::size_t i = 1; i < words.size(); ++i) {
            char* end = nullptr;
            values.push_back(std::strtol(words[i].c_str(), &end, 10));
            if (end == words[i].c_str() || *end != '\0') {
                return std::vector<long>();
            }
        }
        return values.size() == count ? values : std::vector<long>();
    };
    // A command taking `count` whole numbers.
    const auto withNumbers = [&](std::string usage, std::size_t count, std::function<void(const std::vector<long>&)> apply) {
        return [=](const Words& words, const std::string&) {
            const auto values = numbers(words, count);
            if (values.empty()) {
                return travix::test::error("usage: " + usage);
            }
            apply(values);
            return travix::test::ok();
        };
    };
    const auto link = [&](bool drop) {
        return [&model, drop](const Words&, const std::string&) {
            model.dropLink(drop);
            return travix::test::ok();
        };
    };
    const auto pnu = [&](bool refuse) {
        return withNumbers(refuse ? "refuse PNU" : "accept PNU", 1,
                           [&model, refuse](const std::vector<long>& v) { model.refusePnu(static_cast<int>(v[0]), refuse); });
    };
    travix::test::announceReady("port " + std::to_string(port));
    travix::test::serveCommands({
        {"drop", link(true)},
        {"restore", link(false)},
        {"stall",
         [&](const Words& words, const std::string&) {
             if (words.size() != 2 || (words[1] != "0" && words[1] != "1" && words[1] != "off")) {
                 return travix::test::error("usage: stall 0|1|off");
             }
             model.stallAcknowledge(words[1] == "off" ? std::nullopt : std::optional<bool>(words[1] == "1"));
             return travix::test::ok();
         }},
        {"set", withNumbers("set REGISTER VALUE", 2,
                            [&](const std::vector<long>& v) {
                                model.setRegister(static_cast<int>(v[0]), static_cast<std::uint16_t>(v[1]));
                            })},
        {"dword", withNumbers("dword REGISTER VALUE", 2,
                              [&](const std::vector<long>& v) {
                                  model.setDoubleWord(static_cast<int>(v[0]), static_cast<std::int32_t>(v[1]));
                              })},
        {"pnubusy", withNumbers("pnubusy READS", 1,
                                [&](const std::vector<long>& v) { model.setPnuBusyReads(static_cast<int>(v[0])); })},
        {"procedure", withNumbers("procedure PNU READS", 2,
                                  [&](const std::vector<long>& v) {
                                      travix::sim::CmmtProcedureBehaviour behaviour;
                                      behaviour.readsUntilDone = static_cast<int>(v[1]);
                                      model.setProcedure(static_cast<int>(v[0]), behaviour);
                                  })},
        {"refuse", pnu(true)},
        {"accept", pnu(false)},
    });
    model.onTelegram(nullptr);
    return 0;
}
