#pragma once

// Error edge and reconnect supervision of a Modbus link, the same for the
// shared serial line and the TCP link of one drive. The state type carries
// commError, commErrorPrev, errorSince, lastReconnectAttempt and
// reconnectRequest (monotonic µs for the times).

#include "common/Clock.h"

#include <cstdint>

namespace travix {

// Stores the start of an error when it begins; called every cycle.
template <class LinkState>
void updateErrorEdge(LinkState& state)
{
    const bool error = state.commError;
    if (error && !state.commErrorPrev) {
        state.errorSince = monotonicMicros();
    }
    state.commErrorPrev = error;
}

// True when the link must be reopened now: a reconnect request, or an error
// that began, and a last attempt that was made, more than `delayUs` ago (a time
// in the future counts as long ago). Then the request is cleared and the
// attempt's time stored.
template <class LinkState>
bool takeReconnectDue(LinkState& state, std::int64_t delayUs)
{
    const bool error = state.commError;
    if (!error && !state.reconnectRequest) {
        return false;
    }
    const std::int64_t now = monotonicMicros();
    const auto longAgo = [&](std::int64_t then) {
        const std::int64_t age = now - then;
        return age > delayUs || age < 0;
    };
    const bool due =
        state.reconnectRequest || (error && longAgo(state.errorSince) && longAgo(state.lastReconnectAttempt));
    if (!due) {
        return false;
    }
    state.reconnectRequest = false;
    state.lastReconnectAttempt = now;
    return true;
}

// When (monotonic µs) takeReconnectDue will next say yes if nothing changes;
// -1 when the link is sound. An error whose start was not seen yet is due now,
// so that supervision records it.
template <class LinkState>
std::int64_t reconnectDueAt(const LinkState& state, std::int64_t delayUs)
{
    const bool error = state.commError;
    if (state.reconnectRequest || (error && !state.commErrorPrev)) {
        return 0;
    }
    if (!error) {
        return -1;
    }
    const std::int64_t later = state.errorSince > state.lastReconnectAttempt ? state.errorSince : state.lastReconnectAttempt;
    return later + delayUs + 1;
}

} // namespace travix
