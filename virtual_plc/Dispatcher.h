#pragma once

// Executes one request on the drive table and answers it. Which codes exist
// and how many fields each needs comes from the protocol's message table.

#include "virtual_plc/LocalHostDrivePlc.h"

namespace travix {

// Executes the pending request, answers it (or not, for an unknown or too short
// request) and clears requestPending.
void dispatchRequest(LocalHostDrivePlc& plc);

} // namespace travix
