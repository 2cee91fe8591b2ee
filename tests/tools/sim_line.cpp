// travix-sim-line: a simulated serial Modbus RTU line with V90s and plain
// register slaves on a pty, for tests and benchmarks that run the programs
// themselves.
//
//   travix-sim-line v90:3 regs:7 ...
//
// Prints "ready pty /dev/pts/N" once the line is up, then serves one command
// per line on standard input, each answered on standard output "ok", "ok
// VALUE" or "error <why>" (the language of support/common/ToolIo.h):
//   set <slave> <register> <value>    a V90 takes 40001-based numbers, a plain
//   set32 <slave> <register> <value>  slave addresses
//   get <slave> <register>            answer "ok VALUE"
//   log                               every telegram since the last "log", one
//                                     line each before the answer: "t <slave>
//                                     <function> <register> <count> <atUs>
//                                     <answeredUs> <refused> <values,...>"
//   cable out|in                      pulls the cable between master and
//                                     slaves (nothing answered) or puts it back
//   channel <slave> never|ready       a V90's parameter channel stays busy
//                                     for ever, or answers again
//   quit                              (or end of input) stops
// Times are CLOCK_MONOTONIC microseconds; registers in the log are 40001-based
// for V90s.

#include "sim/SimulatedRtuLine.h"
#include "sim/V90Model.h"
#include "support/common/ToolIo.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

using travix::sim::RtuSlave;
using travix::sim::SimulatedRtuLine;
using travix::sim::V90Model;

namespace {

struct Slave {
    std::shared_ptr<RtuSlave> slave;
    std::shared_ptr<V90Model> v90; // set for a V90
    int number(int address) const { return v90 ? address + V90Model::kRegisterBase : address; }
};

} // namespace

int main(int argc, char** argv)
{
    SimulatedRtuLine line;
    std::map<int, Slave> slaves;
    for (int i = 1; i < argc; ++i) {
        const std::string spec = argv[i];
        const auto colon = spec.find(':');
        if (colon == std::string::npos) {
            std::cerr << "usage: travix-sim-line v90:<id>|regs:<id> ...\n";
            return 2;
        }
        const int id = std::stoi(spec.substr(colon + 1));
        Slave s;
        if (spec.substr(0, colon) == "v90") {
            s.v90 = std::make_shared<V90Model>();
            s.slave = s.v90;
        } else {
            s.slave = std::make_shared<RtuSlave>();
        }
        line.addSlave(id, s.slave);
        slaves[id] = s;
    }
    using travix::test::error;
    using travix::test::ok;
    using travix::test::Words;
    // The slave and register of "VERB SLAVE REGISTER [VALUE]", and the value.
    struct Target {
        const Slave* slave = nullptr;
        int reg = 0;
        long value = 0;
    };
    const auto target = [&slaves](const Words& words, bool withValue) -> std::optional<Target> {
        if (words.size() != (withValue ? 4u : 3u)) {
            return std::nullopt;
        }
        Target t;
        std::istringstream in(words[1] + " " + words[2] + (withValue ? " " + words[3] : ""));
        int id = 0;
        in >> id >> t.reg;
        if (withValue) {
            in >> t.value;
        }
        const auto found = slaves.find(id);
        if (in.fail() || found == slaves.end()) {
            return std::nullopt;
        }
        t.slave = &found->second;
        return t;
    };
    const auto set = [&target](bool wide) {
        return [&target, wide](const Words& words, const std::string&) {
            const auto t = target(words, true);
            if (!t) {
                return error("usage: set|set32 SLAVE REGISTER VALUE");
            }
            const Slave& s = *t->slave;
            if (wide && s.v90) {
                s.v90->set32(t->reg, static_cast<std::int32_t>(t->value));
            } else if (wide) {
                s.slave->setRegister(t->reg, static_cast<std::uint16_t>(static_cast<std::uint32_t>(t->value) & 0xFFFF));
                s.slave->setRegister(t->reg + 1, static_cast<std::uint16_t>(static_cast<std::uint32_t>(t->value) >> 16));
            } else if (s.v90) {
                s.v90->set(t->reg, static_cast<std::uint16_t>(t->value));
            } else {
                s.slave->setRegister(t->reg, static_cast<std::uint16_t>(t->value));
            }
            return ok();
        };
    };
    travix::test::announceReady("pty " + line.ptyName());
    travix::test::serveCommands({
        {"set", set(false)},
        {"set32", set(true)},
        {"get",
         [&](const Words& words, const std::string&) {
             const auto t = target(words, false);
             if (!t) {
                 return error("usage: get SLAVE REGISTER");
             }
             const Slave& s = *t->slave;
             return ok(std::to_string(s.v90 ? s.v90->get(t->reg) : s.slave->registerValue(t->reg)));
         }},
        {"cable",
         [&](const Words& words, const std::string&) {
             if (words.size() != 2 || (words[1] != "out" && words[1] != "in")) {
                 return error("usage: cable out|in");
             }
             line.setCablePlugged(words[1] == "in");
             return ok();
         }},
        {"channel",
         [&](const Words& words, const std::string&) {
             const auto v90 = words.size() == 3 ? slaves.find(std::atoi(words[1].c_str())) : slaves.end();
             if (v90 == slaves.end() || !v90->second.v90 || (words[2] != "never" && words[2] != "ready")) {
                 return error("usage: channel V90 never|ready");
             }
             v90->second.v90->setChannelReply(words[2] == "never" ? V90Model::ChannelReply::NeverReady
                                                                  : V90Model::ChannelReply::Ready);
             return ok();
         }},
        {"log",
         [&](const Words&, const std::string&) {
             const auto requests = line.requests();
             line.clearRequests();
             for (const auto& r : requests) {
                 const auto found = slaves.find(r.slave);
                 const int number = found != slaves.end() ? found->second.number(r.address) : r.address;
                 std::ostringstream out;
                 out << "t " << r.slave << ' ' << r.function << ' ' << number << ' ' << r.count << ' ' << r.atUs
                     << ' ' << r.answeredUs << ' ' << (r.refused ? 1 : 0) << ' ';
                 for (std::size_t v = 0; v < r.values.size(); ++v) {
                     out << (v > 0 ? "," : "") << r.values[v];
                 }
                 travix::test::printLine(out.str());
             }
             return ok();
         }},
    });
    return 0;
}
