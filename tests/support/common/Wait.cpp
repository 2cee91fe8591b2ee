/*
 * Polls a condition every 2 ms against a deadline kept on the monotonic clock in microseconds.
 */
#include "support/common/Wait.h"

#include "common/Clock.h"

#include <cstdint>
#include <thread>

namespace travix::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const std::int64_t deadline = monotonicMicros() + static_cast<std::int64_t>(timeout.count()) * 1000;
    // The condition is tested before the deadline, so even a zero timeout checks it once.
    while (!condition()) {
        if (monotonicMicros() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace travix::test
