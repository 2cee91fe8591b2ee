#pragma once

// Process-frame helpers shared by both programs.

namespace travix {

// Started with standard input, output or error closed, a process would hand
// those numbers to its sockets: log lines would then reach a peer, and a
// descriptor 0 may count as "no socket". Closed ones are opened on /dev/null.
void occupyClosedStandardDescriptors();

// Installs `handler` for SIGINT unless SIGINT is ignored: a program started
// with it ignored keeps ignoring it. No other signal is touched.
void installInterruptHandler(void (*handler)(int));

// Async-signal-safe: writes `text` whole to standard error.
void writeStandardError(const char* text);

// Async-signal-safe report of a signal handler: "<name>::handler caught CTRL-C"
// for SIGINT, "<name>::handler caught signal: <number>" for any other.
void reportCaughtSignal(const char* name, int signalNumber);

} // namespace travix
