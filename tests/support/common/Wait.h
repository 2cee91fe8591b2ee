#pragma once

// Waiting in a test for what another thread or process brings about: with a
// generous limit, never a fixed sleep.

#include <chrono>
#include <functional>

namespace travix::test {

// Checks `condition` every few milliseconds until it holds (true) or
// `timeout` has passed (false).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

} // namespace travix::test
