#pragma once

#include <string_view>

namespace travix {

// Writes one line (a line end is appended) to standard output and flushes it.
// Used for "(II) ..." lines and every other plain progress line.
void logOut(std::string_view line);

// Reports an error message ("(EE) ..."): once to the system log as
// "error: " + message + sourceFile (no identity of its own, LOG_PID, LOG_USER,
// LOG_ERR; the log is opened and closed for the message), and once to standard
// error as message + sourceFile and a line end. Messages ending in " FILE: "
// are followed by the name of the reporting source file.
void logError(std::string_view message, std::string_view sourceFile = {});

// At start: where the system has no system log socket at `socketPath` (a
// controller image without a syslog daemon, an empty root), says once that
// error messages go to standard error only.
void reportMissingSystemLog(const char* socketPath = "/dev/log");

} // namespace travix

#include <cstddef>
#include <string>

namespace travix {

// A text from outside (an address, a parameter) as it goes into a log line:
// unchanged up to `maxLength` characters, otherwise its start followed by its
// length, so that no caller can flood the log.
std::string loggedText(std::string_view text, std::size_t maxLength = 64);

} // namespace travix
