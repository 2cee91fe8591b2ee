// travixctl: a command-line client of travix-daemon for integrators.
//
//   travixctl [--port N] [--timeout MS] list
//   travixctl [--port N] [--timeout MS] call METHOD [ARG...]
//   travixctl [--port N] [--timeout MS] watch [--slot N] [--count N] [--interval S]
//
// Exit status: 0 success, 1 the daemon refused the call (an XML-RPC fault),
// 2 wrong command line or arguments (nothing sent), 3 daemon unreachable.

#include "common/Process.h"
#include "common/StopFlag.h"
#include "tools/Arguments.h"
#include "tools/DaemonClient.h"
#include "tools/Watch.h"

#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace travix::ctl;

// exitFor maps a failed daemon call onto 1 or 3. Every command-line error returns 2 before
// anything is sent to the daemon.
enum ExitStatus : int { ExitOk = 0, ExitCallFailed = 1, ExitUsage = 2, ExitUnreachable = 3 };

constexpr const char* kUsage =
    "usage: travixctl [--port N] [--timeout MS] COMMAND\n"
    "  list                         remote methods with their signatures\n"
    "  call METHOD [ARG...]         call a method, arguments typed by its signature\n"
    "  watch [--slot N] [--count N] [--interval SECONDS]\n"
    "                               table of the drives of a PLC slot, until Ctrl-C\n";

// Set by a stop signal (Ctrl-C, SIGTERM): ends the watch.
travix::StopFlag interrupted{false};

// Only stores the flag. The watch loop checks it before each sample, after each pause and after a
// failed drive read.
void onInterrupt(int)
{
    interrupted.store(true);
}

// Prints the message on stderr after the program name and returns `status`, so callers can write
// `return fail(...)`.
int fail(int status, const std::string& message)
{
    std::fprintf(stderr, "travixctl: %s\n", message.c_str());
    return status;
}

// Only an unreachable daemon gives 3; any other result gives 1. Callers use it only after ruling
// out CallDone.
int exitFor(int callResult)
{
    return callResult == CallUnreachable ? ExitUnreachable : ExitCallFailed;
}

// Uses the "int" rule of typed call arguments, so option values accept the same text as an int
// argument of `call`. On failure `value` is left as it was.
bool parseInt(const std::string& text, int& value)
{
    xmlrpc_c::value parsed;
    std::string why;
    if (parseArgument("int", text, parsed, why) != 0) {
        return false;
    }
    value = xmlrpc_c::value_int(parsed);
    return true;
}

// A method whose signature query fails is still listed by name. Only an unreachable daemon stops
// the listing, even after some lines have been printed.
int runList(DaemonClient& client)
{
    std::vector<std::string> names;
    std::string error;
    int status = client.listMethods(names, error);
    if (status != CallDone) {
        return fail(exitFor(status), error);
    }
    for (const std::string& name : names) {
        Signature signature;
        status = client.methodSignature(name, signature, error);
        if (status == CallUnreachable) {
            return fail(ExitUnreachable, error);
        }
        // Methods without a declared signature are listed by name alone.
        std::printf("%s\n", status == CallDone ? signatureText(name, signature).c_str() : name.c_str());
    }
    return ExitOk;
}

// The signature is fetched before anything is called so the remaining words can be typed. A lookup
// that fails without the daemon being unreachable is a usage error (2), because no call was made.
int runCall(DaemonClient& client, const std::vector<std::string>& words)
{
    if (words.empty()) {
        return fail(ExitUsage, "call: which method? (see: travixctl list)");
    }
    const std::string& method = words.front();
    Signature signature;
    std::string error;
    int status = client.methodSignature(method, signature, error);
    if (status != CallDone) {
        return fail(status == CallUnreachable ? ExitUnreachable : ExitUsage, error);
    }
    xmlrpc_c::paramList params;
    if (typeArguments(method, signature, {words.begin() + 1, words.end()}, params, error) != 0) {
        return fail(ExitUsage, error);
    }
    xmlrpc_c::value result;
    status = client.call(method, params, result, error);
    if (status != CallDone) {
        return fail(exitFor(status), error);
    }
    std::printf("%s\n", formatValue(result).c_str());
    return ExitOk;
}

// Waits `seconds` or until Ctrl-C.
void pause(double seconds)
{
    // Rounded to whole milliseconds, so 0.5 gives 500. poll with no descriptors only sleeps, and a
    // stop signal's handler cuts the sleep short.
    const int ms = static_cast<int>(std::lround(seconds * 1000.0));
    poll(nullptr, 0, ms);
}

// Options may come in any order, and each needs a value. A value that fails its check, such as a
// negative slot or a count of 0, falls through to the unknown-option error. The defaults are slot
// 0, no limit on the count and 0.5 s between samples.
int runWatch(DaemonClient& client, const std::vector<std::string>& words)
{
    int slot = 0;
    int count = -1; // until Ctrl-C
    double interval = 0.5;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const bool hasValue = i + 1 < words.size();
        const std::string& option = words[i];
        if (option == "--slot" && hasValue && parseInt(words[i + 1], slot) && slot >= 0) {
            ++i;
        } else if (option == "--count" && hasValue && parseInt(words[i + 1], count) && count > 0) {
            ++i;
        } else if (option == "--interval" && hasValue) {
            xmlrpc_c::value parsed;
            std::string why;
            // Written as !(x > 0) so that a NaN is rejected as well.
            if (parseArgument("double", words[i + 1], parsed, why) != 0 ||
                !(xmlrpc_c::value_double(parsed) > 0.0) || xmlrpc_c::value_double(parsed) > 3600.0) {
                return fail(ExitUsage, "watch: --interval takes seconds between 0 and 3600");
            }
            interval = xmlrpc_c::value_double(parsed);
            ++i;
        } else {
            return fail(ExitUsage, "watch: unknown or incomplete option \"" + option +
                                       "\" (--slot N, --count N, --interval SECONDS)");
        }
    }

    // poll() is never restarted after a handler: a Ctrl-C ends the wait.
    travix::installStopHandler(onInterrupt);

    const bool live = isatty(STDOUT_FILENO) == 1;
    // The first sample is read at once and each later one after a pause. For example, --count 3
    // --interval 1 pauses twice.
    for (int sample = 0; (count < 0 || sample < count) && !interrupted; ++sample) {
        if (sample > 0) {
            pause(interval);
            if (interrupted) {
                break;
            }
        }
        std::vector<DriveSample> samples;
        for (int drive = 0; drive < kDrivesPerPlc; ++drive) {
            DriveSample s;
            std::string error;
            const int status = readDrive(client, slot, drive, s, error);
            if (status != CallDone) {
                // A read cut short by a stop signal ends the watch normally instead of reporting a
                // daemon failure.
                if (interrupted) {
                    return ExitOk;
                }
                return fail(exitFor(status), error);
            }
            samples.push_back(s);
        }
        const std::string table = formatTable(slot, samples);
        // On a terminal the table is redrawn in place; piped, samples follow each other.
        std::printf("%s%s%s", live ? "\033[H\033[2J" : "", table.c_str(), live ? "" : "\n");
        std::fflush(stdout);
    }
    return ExitOk;
}

// --port and --timeout must come before the command, each with a value. The first word that does
// not start with "--" is the command, and the words after it go to the command unchanged.
int run(const std::vector<std::string>& words)
{
    int port = kDaemonPort;
    int timeoutMs = kCallTimeoutMs;
    std::size_t next = 0;
    while (next < words.size() && words[next].rfind("--", 0) == 0) {
        const std::string& option = words[next];
        if (option == "--help") {
            std::fputs(kUsage, stdout);
            return ExitOk;
        }
        int* target = option == "--port" ? &port : option == "--timeout" ? &timeoutMs : nullptr;
        if (target == nullptr || next + 1 >= words.size() || !parseInt(words[next + 1], *target)) {
            std::fputs(kUsage, stderr);
            return fail(ExitUsage, "unknown or incomplete option \"" + option + "\"");
        }
        next += 2;
    }
    // The ranges are checked after all options have been read. An unparsable value has already
    // failed above.
    if (port < 1 || port > 65535 || timeoutMs < 1) {
        return fail(ExitUsage, "--port takes 1 to 65535, --timeout a positive number of milliseconds");
    }
    if (next >= words.size()) {
        std::fputs(kUsage, stderr);
        return ExitUsage;
    }
    const std::string command = words[next];
    const std::vector<std::string> rest(words.begin() + static_cast<long>(next) + 1, words.end());
    DaemonClient client(port, timeoutMs);
    // "list" takes no further words, so "list x" ends as an unknown command.
    if (command == "list" && rest.empty()) {
        return runList(client);
    }
    if (command == "call") {
        return runCall(client, rest);
    }
    if (command == "watch") {
        return runWatch(client, rest);
    }
    std::fputs(kUsage, stderr);
    return fail(ExitUsage, "unknown command \"" + command + "\"");
}

} // namespace

// Any standard exception that escapes a command is reported as an unexpected answer with status 1.
int main(int argc, char** argv)
{
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        return fail(ExitCallFailed, std::string("unexpected answer: ") + e.what());
    }
}
