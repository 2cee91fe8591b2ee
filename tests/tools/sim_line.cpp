// travix-sim-line: a simulated serial Modbus RTU line with V90s and plain
// register slaves on a pty, for tests and benchmarks that run the programs
// themselves.
//
//   travix-sim-line v90:3 regs:7 ...
//
// Prints "pty /dev/pts/N" once the line is up, then serves one command per
// line on standard input, each answered on standard output:
//   set <slave> <register> <value>    a V90 takes 40001-based numbers, a plain
//   set32 <slave> <register> <value>  slave addresses; answer "ok"
//   get <slave> <register>            answer the value
//   log                               every telegram since the last "log", one
//                                     line each: "t <slave> <function>
//                                     <register> <count> <atUs> <answeredUs>
//                                     <refused> <values,...>", then "end"
//   cable out|in                      pulls the cable between master and
//                                     slaves (nothing answered) or puts it
//                                     back; answer "ok"
//   channel <slave> never|ready       a V90's parameter channel stays busy
//                                     for ever, or answers again; "ok"
//   quit                              (or end of input) stops
// Times are CLOCK_MONOTONIC microseconds; registers in the log are 40001-based
// for V90s.

#include "sim/SimulatedRtuLine.h"
#include "sim/V90Model.h"

#include <cstdio>
#include <iostream>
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
    std::cout << "pty " << line.ptyName() << std::endl;

    std::string command;
    while (std::getline(std::cin, command)) {
        std::istringstream in(command);
        std::string verb;
        in >> verb;
        int id = 0;
        int reg = 0;
        long value = 0;
        if (verb == "quit") {
            break;
        }
        if (verb == "cable") {
            std::string where;
            in >> where;
            if (where == "out" || where == "in") {
                line.setCablePlugged(where == "in");
                std::cout << "ok" << std::endl;
            } else {
                std::cout << "error" << std::endl;
            }
            continue;
        }
        if (verb == "log") {
            const auto requests = line.requests();
            line.clearRequests();
            for (const auto& r : requests) {
                const auto found = slaves.find(r.slave);
                const int number = found != slaves.end() ? found->second.number(r.address) : r.address;
                std::cout << "t " << r.slave << ' ' << r.function << ' ' << number << ' ' << r.count << ' ' << r.atUs
                          << ' ' << r.answeredUs << ' ' << (r.refused ? 1 : 0) << ' ';
                for (std::size_t v = 0; v < r.values.size(); ++v) {
                    std::cout << (v > 0 ? "," : "") << r.values[v];
                }
                std::cout << '\n';
            }
            std::cout << "end" << std::endl;
            continue;
        }
        if (verb == "channel") {
            std::string reply;
            in >> id >> reply;
            const auto v90 = slaves.find(id);
            if (v90 != slaves.end() && v90->second.v90 && (reply == "never" || reply == "ready")) {
                v90->second.v90->setChannelReply(reply == "never" ? V90Model::ChannelReply::NeverReady
                                                                  : V90Model::ChannelReply::Ready);
                std::cout << "ok" << std::endl;
            } else {
                std::cout << "error" << std::endl;
            }
            continue;
        }
        in >> id >> reg;
        const auto found = slaves.find(id);
        if (!in || found == slaves.end()) {
            std::cout << "error" << std::endl;
            continue;
        }
        const Slave& s = found->second;
        if (verb == "get") {
            std::cout << (s.v90 ? s.v90->get(reg) : s.slave->registerValue(reg)) << std::endl;
        } else if ((verb == "set" || verb == "set32") && (in >> value)) {
            if (verb == "set32" && s.v90) {
                s.v90->set32(reg, static_cast<std::int32_t>(value));
            } else if (verb == "set32") {
                s.slave->setRegister(reg, static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) & 0xFFFF));
                s.slave->setRegister(reg + 1, static_cast<std::uint16_t>(static_cast<std::uint32_t>(value) >> 16));
            } else if (s.v90) {
                s.v90->set(reg, static_cast<std::uint16_t>(value));
            } else {
                s.slave->setRegister(reg, static_cast<std::uint16_t>(value));
            }
            std::cout << "ok" << std::endl;
        } else {
            std::cout << "error" << std::endl;
        }
    }
    return 0;
}
