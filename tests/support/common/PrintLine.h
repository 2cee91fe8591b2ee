#pragma once

// Standard output of the fake peer programs: whole lines, flushed at once, so
// the test that reads them sees each event the moment it happens, and lines
// from several threads never mix.

#include <cstdio>
#include <mutex>
#include <string>

namespace travix::test {

inline void printLine(const std::string& line)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace travix::test
