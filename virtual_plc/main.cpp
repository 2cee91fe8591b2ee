// virtual-plc: stands in for the drive PLC on this computer. One worker thread
// serves the PLC text protocol and runs the drives until SIGINT.

#include "common/Log.h"
#include "virtual_plc/LocalHostDrivePlc.h"
#include "virtual_plc/ServiceLoop.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

travix::StopFlag stopRequested{0};

void writeStandardError(const char* text)
{
    // Async-signal-safe: used from the signal handler as well.
    const std::size_t length = std::strlen(text);
    if (write(STDERR_FILENO, text, length) < 0) {
        return;
    }
}

extern "C" void handler(int signalNumber)
{
    if (signalNumber == SIGINT) {
        writeStandardError("LocalHostDrivePlcDaemon::handler caught CTRL-C\n");
        stopRequested.store(1);
        return;
    }
    char line[80] = "LocalHostDrivePlcDaemon::handler caught signal: ";
    char digits[16];
    int length = 0;
    unsigned value = signalNumber < 0 ? 0u - static_cast<unsigned>(signalNumber) : static_cast<unsigned>(signalNumber);
    do {
        digits[length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::size_t end = std::strlen(line);
    if (signalNumber < 0) {
        line[end++] = '-';
    }
    while (length > 0) {
        line[end++] = digits[--length];
    }
    line[end++] = '\n';
    line[end] = '\0';
    writeStandardError(line);
}

extern "C" void shutdown()
{
    std::fflush(stdout);
    writeStandardError("LocalHostDrivePlcDaemon::shutdown\n");
}

// Started with standard input, output or error closed, the process would hand
// those numbers to its sockets: descriptor 0 counts as "no socket", and log
// lines written to 1 or 2 would reach the client. They are kept taken.
void occupyClosedStandardDescriptors()
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            const int opened = open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != descriptor) {
                close(opened);
            }
        }
    }
}

extern "C" void* localHostDrivePlc(void* stopFlag)
{
    travix::LocalHostDrivePlc plc;
    travix::serviceLoop(plc, static_cast<const travix::StopFlag*>(stopFlag));
    return nullptr;
}

} // namespace

int main()
{
    occupyClosedStandardDescriptors();
    if (std::signal(SIGINT, SIG_IGN) != SIG_IGN) {
        std::signal(SIGINT, handler);
    }
    std::atexit(shutdown);

    pthread_t thread{};
    if (pthread_create(&thread, nullptr, localHostDrivePlc, &stopRequested) != 0) {
        writeStandardError("Couldn't create pthread (localHostDrivePlc)\n");
        return 1;
    }
    travix::logOut("localHostDrivePlcDaemon started");
    pthread_join(thread, nullptr);
    travix::logOut("localHostDrivePlcDaemon stopped");
    return 0;
}
