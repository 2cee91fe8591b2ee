#include "support/rtde/FakeRtdeController.h"

#include <thread>

namespace travix::test {

} // namespace travix::test
