#include "daemon/StopFlag.h"

namespace travix {

std::atomic<bool> stopRequested{false};

} // namespace travix
