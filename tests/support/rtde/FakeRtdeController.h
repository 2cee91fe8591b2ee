#pragma once

// The tests' robot controller is the cell simulator's RTDE server.

#include "sim/RtdeController.h"

#include <chrono>
#include <functional>

namespace travix::test {

using FakeRtdeController = sim::RtdeController;
using sim::Bytes;
using sim::bigEndianDouble;
using sim::bigEndianUint32;
using sim::bigEndianUint64;
using sim::rtdePackage;
using sim::rtdeTextMessage;


} // namespace travix::test
