#pragma once

// Standard input and output of the test programs (the fake peers and models
// that the Python tests drive line by line), and the control language they
// all speak, as travix-cellsim does:
//   - once it serves, a program prints one line "ready" followed by what it
//     serves, as "ready port 40123" or "ready pty /dev/pts/3";
//   - then it reads one command a line on standard input, words separated by
//     blanks, and answers each with one line: "ok", "ok VALUE..." or
//     "error WHY" (an unknown or empty command too);
//   - every other line it prints is an event, printed before the answer of
//     any command read after the event happened;
//   - "quit" (answered "ok") or the end of input ends it.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace travix::test {

// Whole lines, flushed at once, so the test that reads them sees each event
// the moment it happens, and lines from several threads never mix.
inline void printLine(const std::string& line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Bytes written as hexadecimal digits, two per byte; nothing for any other text.
inline std::optional<std::vector<std::uint8_t>> fromHex(std::string_view hex)
{
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        std::uint8_t byte = 0;
        const char* end = hex.data() + i + 2;
        const auto [stop, error] = std::from_chars(hex.data() + i, end, byte, 16);
        if (error != std::errc() || stop != end) {
            return std::nullopt;
        }
        bytes.push_back(byte);
    }
    return bytes;
}

inline std::string toHex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const std::uint8_t byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xF];
    }
    return hex;
}

using Words = std::vector<std::string>;

inline Words wordsOf(const std::string& text)
{
    Words words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// The text of `line` after its first `count` words and the blank after them,
// as it is (for a command whose last argument is free text).
inline std::string textAfter(const std::string& line, std::size_t count)
{
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        at = line.find_first_not_of(" \t", at);
        at = at == std::string::npos ? line.size() : line.find_first_of(" \t", at);
        at = at == std::string::npos ? line.size() : at;
    }
    return at < line.size() ? line.substr(at + 1) : std::string();
}

inline std::string ok(const std::string& value = "")
{
    return value.empty() ? "ok" : "ok " + value;
}

inline std::string error(const std::string& why)
{
    return "error " + why;
}

// One command of a program: its first word and what answers it (the words
// of the line, the whole line).
struct Command {
    std::string name;
    std::function<std::string(const Words& words, const std::string& line)> run;
};

// The start line once the program serves `served` ("port 40123").
inline void announceReady(const std::string& served)
{
    printLine(served.empty() ? "ready" : "ready " + served);
}

// Answers the commands on standard input until "quit" or its end.
inline void serveCommands(const std::vector<Command>& commands)
{
    for (std::string line; std::getline(std::cin, line);) {
        const Words words = wordsOf(line);
        if (words.size() == 1 && words[0] == "quit") {
            printLine(ok());
            return;
        }
        std::string answer = error(words.empty() ? "empty command" : "unknown command \"" + words[0] + "\"");
        for (const Command& command : commands) {
            if (!words.empty() && words[0] == command.name) {
                answer = command.run(words, line);
                break;
            }
        }
        printLine(answer);
    }
}

} // namespace travix::test
