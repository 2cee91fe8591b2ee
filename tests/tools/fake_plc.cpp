// The fake drive PLC as a program of its own, for the tests and benchmarks
// that run the built programs:
//
//   fake-plc [PORT]
//
// Listens on 127.0.0.1 (PORT 0 or none: a free port) and prints "ready port N"
// (exit status 1 if it cannot listen), then one line per event:
//   C <connection>                            a connection was accepted
//   D <connection>                            it was closed
//   Q <request> <connection> <µs> <line>      a request line (without its line feed)
//   A <request> <µs>                          its answer is about to be written
// Requests and connections are numbered from 0; times are monotonic
// microseconds (time.monotonic() in Python reads the same clock).
//
// Requests get the standard answer of a plausible PLC unless scripted.
// Commands on standard input, one per line, each answered "ok" or
// "error <why>" (the language of support/common/ToolIo.h):
//   script once|always CODE[:DRIVE] [delay MS] REPLY
//       for requests with this code text (and this drive field): a "once"
//       reply is used once, before the standing "always" one; a reply for the
//       drive comes before one for the code alone. REPLY is one of
//         default          the standard answer
//         silent           no answer at all
//         close            close the connection instead of answering
//         raw HEX          these bytes as they are
//         line TEXT        TEXT and a line feed; "{N}" in TEXT stands for
//                          field N of the request
//   unscript CODE           forget every reply scripted for the code
//   send TEXT               TEXT and a line feed on the connection, unasked
//   drop                    close the connection
//   sync                    nothing: once its "ok" is read, every event before it is
// End of input or "quit" ends the program.

#include "common/Clock.h"
#include "protocol/Protocol.h"
#include "support/common/ToolIo.h"
#include "support/daemon/FakePlc.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using travix::test::FakePlc;
using travix::test::printLine;
using travix::test::Words;

struct Script {
    enum class Kind { Default, Silent, Close, Raw, Line } kind = Kind::Default;
    std::string text; // the bytes of Raw, the template of Line
    int delayMs = 0;
};

// "{N}" in `text` replaced by field N of the request (empty when it has none).
std::string expand(const std::string& text, const std::vector<std::string>& fields)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t close = text[i] == '{' ? text.find('}', i) : std::string::npos;
        if (close != std::string::npos && close > i + 1 &&
            text.find_first_not_of("0123456789", i + 1) == close) {
            const std::size_t n = std::strtoul(text.substr(i + 1, close - i - 1).c_str(), nullptr, 10);
            out += n < fields.size() ? fields[n] : "";
            i = close;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

class Scripts {
public:
    void add(const std::string& key, bool once, Script script)
    {
        std::lock_guard lock(mutex_);
        if (once) {
            once_[key].push_back(std::move(script));
        } else {
            always_[key] = std::move(script);
        }
    }

    void remove(const std::string& code)
    {
        const auto ofCode = [&](const auto& entry) {
            return entry.first == code || entry.first.rfind(code + ":", 0) == 0;
        };
        std::lock_guard lock(mutex_);
        std::erase_if(once_, ofCode);
        std::erase_if(always_, ofCode);
    }

    Script take(const std::vector<std::string>& fields)
    {
        std::lock_guard lock(mutex_);
        const std::string code = fields.empty() ? "" : fields[0];
        const std::string keys[2] = {fields.size() > 1 ? code + ":" + fields[1] : "", code};
        for (const auto& key : keys) {
            if (auto found = once_.find(key); found != once_.end() && !found->second.empty()) {
                Script script = found->second.front();
                found->second.pop_front();
                return script;
            }
        }
        for (const auto& key : keys) {
            if (auto found = always_.find(key); found != always_.end()) {
                return found->second;
            }
        }
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::deque<Script>> once_;
    std::map<std::string, Script> always_;
};

// Reads "script once|always CODE[:DRIVE] [delay MS] REPLY" into a script.
std::optional<std::string> parseScript(const std::string& line, Scripts& scripts)
{
    std::istringstream in(line);
    in >> std::ws;
    in.ignore(std::string("script").size());
    std::string when;
    std::string key;
    std::string word;
    if (!(in >> when >> key) || (when != "once" && when != "always")) {
        return "script once|always CODE[:DRIVE] [delay MS] REPLY";
    }
    Script script;
    in >> word;
    if (word == "delay") {
        if (!(in >> script.delayMs) || script.delayMs < 0) {
            return "delay needs milliseconds";
        }
        in >> word;
    }
    if (word == "default") {
        script.kind = Script::Kind::Default;
    } else if (word == "silent") {
        script.kind = Script::Kind::Silent;
    } else if (word == "close") {
        script.kind = Script::Kind::Close;
    } else if (word == "raw") {
        std::string hex;
        in >> hex;
        const auto bytes = travix::test::fromHex(hex);
        if (!bytes) {
            return "raw needs hexadecimal bytes";
        }
        script.kind = Script::Kind::Raw;
        script.text.assign(bytes->begin(), bytes->end());
    } else if (word == "line") {
        script.kind = Script::Kind::Line;
        in.get(); // the blank after "line"
        std::getline(in, script.text);
    } else {
        return "unknown reply '" + word + "'";
    }
    scripts.add(key, when == "once", std::move(script));
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv)
{
    // Declared before the fake, whose thread uses them until it is destroyed.
    Scripts scripts;
    int connection = -1; // the fake's thread alone uses these two
    long long requests = 0;
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    FakePlc plc(port);
    if (!plc.listening()) {
        std::fprintf(stderr, "fake-plc: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    plc.setConnectionObserver([&](int number, bool open) {
        connection = number;
        printLine((open ? "C " : "D ") + std::to_string(number));
    });
    plc.setResponder([&](const std::string& line) -> std::optional<FakePlc::Reply> {
        const long long request = requests++;
        printLine("Q " + std::to_string(request) + " " + std::to_string(connection) + " " +
                  std::to_string(travix::monotonicMicros()) + " " + line);
        const auto fields = travix::protocol::splitFields(line);
        const Script script = scripts.take(fields);
        if (script.delayMs > 0) {
            // The connection serves nothing else meanwhile, as a real PLC would.
            std::this_thread::sleep_for(std::chrono::milliseconds(script.delayMs));
        }
        std::optional<FakePlc::Reply> reply;
        switch (script.kind) {
        case Script::Kind::Default:
            reply = FakePlc::standardAnswer(line);
            break;
        case Script::Kind::Silent:
            break;
        case Script::Kind::Close:
            return FakePlc::Reply{"", 0, true};
        case Script::Kind::Raw:
            reply = FakePlc::Reply{script.text};
            break;
        case Script::Kind::Line:
            reply = FakePlc::line(expand(script.text, fields));
            break;
        }
        if (reply) {
            printLine("A " + std::to_string(request) + " " + std::to_string(travix::monotonicMicros()));
        }
        return reply;
    });

    const auto answer = [](const std::optional<std::string>& error) {
        return error ? travix::test::error(*error) : travix::test::ok();
    };
    travix::test::announceReady("port " + std::to_string(plc.port()));
    travix::test::serveCommands({
        {"script", [&](const Words&, const std::string& line) { return answer(parseScript(line, scripts)); }},
        {"unscript",
         [&](const Words& words, const std::string&) {
             if (words.size() != 2) {
                 return answer("unscript CODE");
             }
             scripts.remove(words[1]);
             return answer(std::nullopt);
         }},
        {"send",
         [&](const Words&, const std::string& line) {
             plc.sendRaw(travix::test::textAfter(line, 1) + "\n");
             return answer(std::nullopt);
         }},
        {"sync", [&](const Words&, const std::string&) { return answer(std::nullopt); }},
        {"drop",
         [&](const Words&, const std::string&) {
             plc.dropConnection();
             return answer(std::nullopt);
         }},
    });
    return 0;
}
