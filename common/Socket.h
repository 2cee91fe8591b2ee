#pragma once

// Socket steps that the PLC link, the virtual PLC's server and the RTDE client
// share. Errors come back as errno values; what to log stays with the caller.

#include <netinet/in.h>

namespace travix {

// Sets or clears O_NONBLOCK on the descriptor. 0, or the errno value of the
// failed fcntl().
int setNonBlocking(int descriptor, bool nonBlocking);
// Whether O_NONBLOCK is set; false when the flags cannot be read.
bool isNonBlocking(int descriptor);

// Connects the non-blocking stream socket to `address`, waiting at most
// `timeoutMs` for the outcome (an unreachable peer must not hold the caller
// for minutes). 0 connected; else why not, as an errno value (ETIMEDOUT when
// the time ran out; the handshake may then still go on in the background).
int connectWithin(int descriptor, const sockaddr_in& address, int timeoutMs);

} // namespace travix
