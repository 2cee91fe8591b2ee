#pragma once

// The virtual PLC's service loop: accepts the one client and reads its request
// lines. A robot state request is answered at once and handed to every link;
// the other requests run one at a time, in order, on a thread of their own,
// each answered when done. The links supervise their drives themselves. The
// loop sleeps until a line or a client arrives.

#include "common/StopFlag.h"
#include "virtual_plc/LocalHostDrivePlc.h"

namespace travix {

// Runs until stopRequested is set, or returns at once when the socket server
// cannot be started.
void serviceLoop(LocalHostDrivePlc& plc, const StopFlag& stopRequested);

} // namespace travix
