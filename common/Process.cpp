/*
 * Process-wide setup and signal-handler helpers: closed standard descriptors are filled, the stop
 * handler is installed and the stop mask is built. writeStandardError and reportCaughtSignal use
 * only write() and stack buffers, so a signal handler can call them.
 */
#include "common/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace travix {

void occupyClosedStandardDescriptors()
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        // EBADF from F_GETFD marks the number as closed; open descriptors are left alone.
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            // open() takes the lowest free number, which is this one.
            const int opened = open("/dev/null", O_RDWR);
            // Any other number open() returned is not wanted here and is closed again.
            if (opened >= 0 && opened != descriptor) {
                close(opened);
            }
        }
    }
}

void installStopHandler(void (*handler)(int))
{
    for (const int signalNumber : kStopSignals) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction previous {};
        // Setting SIG_IGN reads the old disposition in the same call; the handler replaces it only
        // when that old one was not already SIG_IGN.
        sigaction(signalNumber, &ignore, &previous);
        if (previous.sa_handler != SIG_IGN) {
            struct sigaction action {};
            action.sa_handler = handler;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            sigaction(signalNumber, &action, nullptr);
        }
    }
}

bool isStopSignal(int signalNumber)
{
    return signalNumber == SIGINT || signalNumber == SIGTERM;
}

sigset_t stopSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : kStopSignals) {
        sigaddset(&set, signalNumber);
    }
    return set;
}

void writeStandardError(const char* text)
{
    // errno is put back at the end, so the interrupted code sees the value it had.
    const int savedErrno = errno;
    std::size_t length = std::strlen(text);
    while (length > 0) {
        const ssize_t n = ::write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    errno = savedErrno;
}

void reportCaughtSignal(const char* name, int signalNumber)
{
    char line[160];
    std::size_t end = 0;
    auto append = [&line, &end](const char* text) {
        // end + 1 < sizeof line keeps one byte for the terminator; longer text is cut off.
        while (*text != '\0' && end + 1 < sizeof line) {
            line[end++] = *text++;
        }
    };
    append(name);
    if (signalNumber == SIGINT) {
        append("::handler caught CTRL-C\n");
    } else {
        append("::handler caught signal: ");
        char digits[12];
        int count = 0;
        // The magnitude is taken in unsigned arithmetic, so the most negative int does not
        // overflow; digits come out least significant first (15 gives '5', '1') and are copied
        // back reversed.
        unsigned value = signalNumber < 0 ? 0u - static_cast<unsigned>(signalNumber)
                                          : static_cast<unsigned>(signalNumber);
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        if (signalNumber < 0) {
            append("-");
        }
        while (count > 0 && end + 1 < sizeof line) {
            line[end++] = digits[--count];
        }
        append("\n");
    }
    line[end] = '\0';
    writeStandardError(line);
}

} // namespace travix
