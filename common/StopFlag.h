#pragma once

// A request to stop: set once (by a stop signal's handler or by whoever owns the
// thread) and read without a lock by the threads that end on it.

#include <atomic>

namespace travix {

using StopFlag = std::atomic<bool>;

static_assert(StopFlag::is_always_lock_free, "a stop flag is set from signal handlers");

} // namespace travix
