#pragma once

// Executes one request on the drive table and builds its answer line. Which
// codes exist and how many fields each needs comes from the protocol's message
// table.

#include "virtual_plc/LocalHostDrivePlc.h"

#include <optional>
#include <string>
#include <vector>

namespace travix {

// Executes the request whose fields are `fields` (split from its line) and
// returns its answer line; none for an unknown code or too few fields, which
// are not answered.
std::optional<std::string> dispatchRequest(LocalHostDrivePlc& plc, const std::vector<std::string>& fields);

} // namespace travix
