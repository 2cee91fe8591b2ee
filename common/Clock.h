#pragma once

#include <cstdint>
#include <ctime>

namespace travix {

// Microseconds on the monotonic clock, 64 bits wide on every target.
inline std::int64_t monotonicMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Milliseconds left until `deadlineUs` (monotonic), rounded up, never negative;
// suitable as a poll() time-out.
inline int millisUntil(std::int64_t deadlineUs)
{
    const std::int64_t left = deadlineUs - monotonicMicros();
    if (left <= 0) {
        return 0;
    }
    const std::int64_t ms = (left + 999) / 1000;
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

} // namespace travix
