#pragma once

// Process-frame helpers shared by both programs.

#include <csignal>

namespace travix {

// Started with standard input, output or error closed, a process would hand
// those numbers to its sockets: log lines would then reach a peer, and a
// descriptor 0 may count as "no socket". Closed ones are opened on /dev/null.
void occupyClosedStandardDescriptors();

// The signals that ask a program for its orderly stop: SIGINT (Ctrl-C) and
// SIGTERM (what a service manager or `kill` sends).
inline constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// Installs `handler` for each stop signal unless that signal is ignored: a
// program started with one ignored keeps ignoring it. No other signal is touched.
void installStopHandler(void (*handler)(int));

// True for SIGINT and SIGTERM; async-signal-safe.
bool isStopSignal(int signalNumber);

// The stop signals as a set, for a thread mask that keeps them away from
// the threads that must not take them.
sigset_t stopSignalSet();

// Async-signal-safe: writes `text` whole to standard error.
void writeStandardError(const char* text);

// Async-signal-safe report of a signal handler: "<name>::handler caught CTRL-C"
// for SIGINT, "<name>::handler caught signal: <number>" for any other.
void reportCaughtSignal(const char* name, int signalNumber);

} // namespace travix
