// The robot controller's RTDE server as a program of its own, so that the
// Python tests and benchmarks run against the same controller as the C++
// tests and the cell simulator:
//
//   fake-rtde [PORT]
//
// Listens on 127.0.0.1:PORT (none or 0: a free port) and prints "ready port N"
// (exit status 1 if it cannot listen). Then reads commands from standard
// input, one per line, and answers each with exactly one line: "ok", "ok" and
// the value asked for, or "error <why>" (the language of support/common/ToolIo.h).
//   state SAFETY RUNTIME STATUS SPEED  safety_status_bits, runtime_state,
//                               robot_status_bits and target_speed_fraction at once
//   set NAME VALUE...           a variable the controller serves, of the type it
//                               serves it as (six numbers for a VECTOR6D)
//   stream-period MICROSECONDS  between data packages once started; 0: only on send-data
//   protocol accept|refuse      the answer to the protocol version request
//   start accept|refuse         the answer to the start request
//   unknown-variable NAME       answered "NOT_FOUND" in the output setup
//   packages-per-write N        streamed packages joined into one write
//   split-writes on|off         every streamed write in two pieces
//   text-message-every N        a text message after every N-th data package (0: never)
//   send-data [N]               N data packages (default 1) in one write now
//                               -> the monotonic microseconds just before the write
//   send-raw HEX                raw bytes on the current connection now
//   close-connection            the client sees its connection closed
//   connections                 -> connections accepted so far
//   data-packages-sent          -> data packages written so far
//   streaming                   -> 1 while streaming, else 0
//   requests                    -> every package received, in order, in hex,
//                                  separated by spaces (an empty line: none)
// End of input or "quit" ends the program.

#include "common/Clock.h"
#include "sim/RtdeController.h"
#include "support/common/ToolIo.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using travix::sim::Bytes;
using travix::sim::RtdeController;
using travix::test::fromHex;
using travix::test::toHex;
using travix::test::Words;

// The whole word as a number of type T, or nothing.
template <typename T>
std::optional<T> number(const std::string& word)
{
    T value{};
    const char* end = word.data() + word.size();
    const auto [stop, error] = std::from_chars(word.data(), end, value);
    if (word.empty() || error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

std::optional<bool> choice(const std::string& word, const char* yes, const char* no)
{
    if (word == yes) {
        return true;
    }
    if (word == no) {
        return false;
    }
    return std::nullopt;
}

const std::string kOk = "ok";

std::string badArguments(const std::string& usage)
{
    return "error usage: " + usage;
}

// `set NAME VALUE...`: the values parsed as the type the controller serves NAME as.
std::string setValue(RtdeController& controller, const Words& words)
{
    const std::string usage = "set NAME VALUE...";
    if (words.size() < 3) {
        return badArguments(usage);
    }
    const std::string& name = words[1];
    const char* type = travix::sim::rtdeServedType(name);
    if (type == nullptr) {
        return "error not a served variable: " + name;
    }
    const std::string served = type;
    const std::size_t count = served == "VECTOR6D" ? 6 : 1;
    if (words.size() != 2 + count) {
        return "error " + name + " takes " + std::to_string(count) + " value(s)";
    }
    if (served == "UINT32" || served == "UINT64") {
        const auto value = number<std::uint64_t>(words[2]);
        if (!value || (served == "UINT32" && *value > 0xFFFFFFFFu)) {
            return "error not a " + served + ": " + words[2];
        }
        if (served == "UINT32") {
            controller.setUint32(name, static_cast<std::uint32_t>(*value));
        } else {
            controller.setUint64(name, *value);
        }
        return kOk;
    }
    std::array<double, 6> values{};
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = number<double>(words[2 + i]);
        if (!value) {
            return "error not a number: " + words[2 + i];
        }
        values[i] = *value;
    }
    if (count == 6) {
        controller.setVector6d(name, values);
    } else {
        controller.setDouble(name, values[0]);
    }
    return kOk;
}

std::string setRobotState(RtdeController& controller, const Words& words)
{
    const auto safety = words.size() == 5 ? number<std::uint32_t>(words[1]) : std::nullopt;
    const auto runtime = words.size() == 5 ? number<std::uint32_t>(words[2]) : std::nullopt;
    const auto status = words.size() == 5 ? number<std::uint32_t>(words[3]) : std::nullopt;
    const auto speed = words.size() == 5 ? number<double>(words[4]) : std::nullopt;
    if (!safety || !runtime || !status || !speed) {
        return badArguments("state SAFETY RUNTIME STATUS SPEED");
    }
    controller.setRobotState(*safety, *runtime, *status, *speed);
    return kOk;
}

// A command taking one argument of type T; `apply` does the rest.
template <typename T>
std::function<std::string(RtdeController&, const Words&)> withNumber(
    std::string usage, std::function<void(RtdeController&, T)> apply)
{
    return [usage, apply](RtdeController& controller, const Words& words) {
        const auto value = words.size() == 2 ? number<T>(words[1]) : std::nullopt;
        if (!value) {
            return badArguments(usage);
        }
        apply(controller, *value);
        return kOk;
    };
}

std::function<std::string(RtdeController&, const Words&)> withChoice(
    std::string usage, const char* yes, const char* no, std::function<void(RtdeController&, bool)> apply)
{
    return [usage, yes, no, apply](RtdeController& controller, const Words& words) {
        const auto value = words.size() == 2 ? choice(words[1], yes, no) : std::nullopt;
        if (!value) {
            return badArguments(usage);
        }
        apply(controller, *value);
        return kOk;
    };
}

struct Command {
    const char* name;
    std::function<std::string(RtdeController&, const Words&)> run;
};

const std::vector<Command>& commands()
{
    static const std::vector<Command> table = {
        {"state", setRobotState},
        {"set", setValue},
        {"stream-period", withNumber<std::uint32_t>("stream-period MICROSECONDS",
                                                    [](RtdeController& c, std::uint32_t us) {
                                                        c.setStreamPeriod(std::chrono::microseconds(us));
                                                    })},
        {"protocol", withChoice("protocol accept|refuse", "accept", "refuse",
                                [](RtdeController& c, bool accepted) { c.setProtocolAccepted(accepted); })},
        {"start", withChoice("start accept|refuse", "accept", "refuse",
                             [](RtdeController& c, bool accepted) { c.setStartAccepted(accepted); })},
        {"unknown-variable",
         [](RtdeController& c, const Words& words) {
             if (words.size() != 2) {
                 return badArguments("unknown-variable NAME");
             }
             c.setUnknownVariable(words[1]);
             return kOk;
         }},
        {"packages-per-write", withNumber<std::uint16_t>("packages-per-write N",
                                                         [](RtdeController& c, std::uint16_t count) {
                                                             c.setPackagesPerWrite(count);
                                                         })},
        {"split-writes", withChoice("split-writes on|off", "on", "off",
                                    [](RtdeController& c, bool enabled) { c.setSplitWrites(enabled); })},
        {"text-message-every", withNumber<std::uint16_t>("text-message-every N",
                                                         [](RtdeController& c, std::uint16_t count) {
                                                             c.setTextMessageEvery(count);
                                                         })},
        {"send-data",
         [](RtdeController& c, const Words& words) {
             const auto count = words.size() == 1 ? std::optional<std::uint16_t>(1)
                                : words.size() == 2 ? number<std::uint16_t>(words[1])
                                                    : std::nullopt;
             if (!count) {
                 return badArguments("send-data [N]");
             }
             const std::int64_t at = travix::monotonicMicros();
             c.sendDataPackages(*count);
             return travix::test::ok(std::to_string(at));
         }},
        {"send-raw",
         [](RtdeController& c, const Words& words) {
             const auto bytes = words.size() == 2 ? fromHex(words[1]) : std::nullopt;
             if (!bytes) {
                 return badArguments("send-raw HEX");
             }
             c.sendRaw(*bytes);
             return kOk;
         }},
        {"close-connection",
         [](RtdeController& c, const Words&) {
             c.closeConnection();
             return kOk;
         }},
        {"connections",
         [](RtdeController& c, const Words&) { return travix::test::ok(std::to_string(c.connections())); }},
        {"data-packages-sent",
         [](RtdeController& c, const Words&) { return travix::test::ok(std::to_string(c.dataPackagesSent())); }},
        {"streaming", [](RtdeController& c, const Words&) { return travix::test::ok(c.streaming() ? "1" : "0"); }},
        {"requests",
         [](RtdeController& c, const Words&) {
             std::string line;
             for (const Bytes& request : c.requests()) {
                 line += " " + toHex(request);
             }
             return "ok" + line;
         }},
    };
    return table;
}

} // namespace

int main(int argc, char** argv)
{
    const auto port = argc > 1 ? number<std::uint16_t>(argv[1]) : std::optional<std::uint16_t>(0);
    if (argc > 2 || !port) {
        std::fprintf(stderr, "usage: fake-rtde [PORT]\n");
        return 2;
    }
    std::optional<RtdeController> controller;
    try {
        controller.emplace(*port);
    } catch (const std::exception&) {
        std::fprintf(stderr, "fake-rtde: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(*port));
        return 1;
    }
    std::vector<travix::test::Command> served;
    for (const Command& command : commands()) {
        served.push_back({command.name, [&controller, run = command.run](const Words& words, const std::string&) {
                              return run(*controller, words);
                          }});
    }
    travix::test::announceReady("port " + std::to_string(controller->port()));
    travix::test::serveCommands(served);
    return 0;
}
