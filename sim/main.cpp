// travix-cellsim: the robot cell around travix-daemon and virtual-plc, on
// this machine only. The robot controller's RTDE interface on
// 127.0.0.1:30004, axes that move, and a line-based control language on
// standard input and, with --control PATH, on a local socket ("help" lists
// the commands). Its first line, once it serves, is "ready port N" (N the
// RTDE port), as the test peers' is. Ctrl-C, SIGTERM or "quit" end it.
//
//   travix-cellsim [--control PATH] [--rtde-port N] [--trace FILE] [--no-stdin]

#include "common/Helpers.h"
#include "common/StopFlag.h"
#include "sim/Cell.h"
#include "sim/ControlLoop.h"

#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

travix::StopFlag stopRequested{false};

void onStop(int)
{
    stopRequested.store(true);
}

constexpr const char* kUsage =
    "usage: travix-cellsim [--control PATH] [--rtde-port N] [--trace FILE] [--no-stdin]\n";
// Trace lines per axis and second.
constexpr std::int64_t kTracePeriodMicros = 10000;

int run(const std::vector<std::string>& args)
{
    std::string controlPath;
    std::string tracePath;
    int rtdePort = travix::sim::kRtdePort;
    bool readStdin = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool hasValue = i + 1 < args.size();
        if (args[i] == "--control" && hasValue) {
            controlPath = args[++i];
        } else if (args[i] == "--trace" && hasValue) {
            tracePath = args[++i];
        } else if (args[i] == "--rtde-port" && hasValue &&
                   travix::parseWholeNumber(args[i + 1], rtdePort) && rtdePort >= 0 && rtdePort <= 65535) {
            ++i;
        } else if (args[i] == "--no-stdin") {
            readStdin = false;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }

    struct sigaction action {};
    action.sa_handler = onStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    travix::sim::Cell cell(static_cast<std::uint16_t>(rtdePort));
    if (!tracePath.empty()) {
        std::FILE* trace = std::fopen(tracePath.c_str(), "w");
        if (trace == nullptr) {
            std::fprintf(stderr, "travix-cellsim: cannot write %s\n", tracePath.c_str());
            return 1;
        }
        cell.setTrace(trace, kTracePeriodMicros);
    }
    travix::sim::ControlLoop loop(cell, controlPath, readStdin, stopRequested);
    std::string error;
    if (loop.open(error) != 0) {
        std::fprintf(stderr, "travix-cellsim: %s\n", error.c_str());
        return 1;
    }
    std::printf("ready port %u\n", static_cast<unsigned>(cell.rtdePort()));
    std::fflush(stdout);
    loop.run();
    std::printf("(II) [cellsim] stopped\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "travix-cellsim: %s\n", e.what());
        return 1;
    }
}
