#pragma once

// The virtual PLC's service loop: accept the one client, supervise every drive's
// link, read one request line, execute it on the drive table and answer, pass
// after pass until a stop is requested.

#include "common/StopFlag.h"
#include "virtual_plc/LocalHostDrivePlc.h"

namespace travix {

// Runs until stopRequested is set, or returns at once when the socket server
// cannot be started.
void serviceLoop(LocalHostDrivePlc& plc, const StopFlag& stopRequested);

} // namespace travix
