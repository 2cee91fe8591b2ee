#pragma once

// The virtual PLC's service loop: accept the one client, supervise every drive's
// link, read one request line, execute it on the drive table and answer, pass
// after pass until a stop is requested.

#include "virtual_plc/LocalHostDrivePlc.h"

#include <atomic>

namespace travix {

// Process-wide stop byte, set from the SIGINT handler.
using StopFlag = std::atomic<unsigned char>;
static_assert(StopFlag::is_always_lock_free);

// Runs until *stopRequested becomes non-zero, or returns at once when the
// socket server cannot be started.
void serviceLoop(LocalHostDrivePlc& plc, const StopFlag* stopRequested);

// Reads one request line from the client and splits it into requestFields:
// 0 a line was read, 1 no complete line yet, -1 read failure (logged).
int readDataFromSocketServerAndSort(LocalHostDrivePlc& plc);

} // namespace travix
