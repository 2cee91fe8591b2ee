#pragma once

#include <atomic>

namespace travix {

// Set once by the SIGINT handler of travix-daemon; read without a lock by the
// threads that end on it (the robot state thread, the main routine).
extern std::atomic<bool> stopRequested;

static_assert(std::atomic<bool>::is_always_lock_free,
              "stopRequested is written from a signal handler");

} // namespace travix
