/*
 * Writes log lines to standard output, standard error and the system log under one shared mutex,
 * and shortens outside text before it is logged. logOut and logError take the same lock, so lines
 * from different threads never interleave on either stream.
 */
#include "common/Log.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace travix {

namespace {
// One lock for both streams keeps lines of different threads whole.
std::mutex& outputMutex()
{
    static std::mutex m;
    return m;
}
} // namespace

void logOut(std::string_view line)
{
    std::lock_guard<std::mutex> lock(outputMutex());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void logError(std::string_view message, std::string_view sourceFile)
{
    std::string text(message);
    text.append(sourceFile);

    std::lock_guard<std::mutex> lock(outputMutex());
    // Opening and closing the system log inside the lock keeps one thread's closelog from cutting
    // into another thread's message.
    openlog(nullptr, LOG_PID, LOG_USER);
    syslog(LOG_ERR, "error: %s", text.c_str());
    closelog();

    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void reportMissingSystemLog(const char* socketPath)
{
    if (access(socketPath, W_OK) != 0) {
        logOut(std::string("(II) No system log at ") + socketPath +
               ": error messages go to standard error only");
    }
}

} // namespace travix

namespace travix {

std::string loggedText(std::string_view text, std::size_t maxLength)
{
    if (text.size() <= maxLength) {
        return std::string(text);
    }
    // With maxLength 4, "abcdefg" becomes "abcd... (7 characters)"; the count is always the full
    // length.
    return std::string(text.substr(0, maxLength)) + "... (" + std::to_string(text.size()) +
           " characters)";
}

} // namespace travix
