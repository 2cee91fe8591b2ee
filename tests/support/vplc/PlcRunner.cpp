/*
 * Runs a LocalHostDrivePlc's service loop once on a worker thread until the stop flag is set, and
 * marks the runner finished when the loop returns.
 */
#include "support/vplc/PlcRunner.h"

#include "common/Clock.h"

#include <chrono>
#include <thread>
#include <utility>

namespace travix::test {

VirtualPlcSettings testSettings()
{
    VirtualPlcSettings settings;
    // Paths that do not exist keep tests away from any real address file and serial device.
    settings.macAddressPath = "/nonexistent/travix-test/address";
    settings.serialLine.devicePath = "/nonexistent/travix-test/tty";
    settings.passWaitUs = 20000;
    return settings;
}

PlcRunner::PlcRunner(VirtualPlcSettings settings, DriveFactory driveFactory)
    : port_(settings.port),
      plc_(std::make_unique<LocalHostDrivePlc>(std::move(settings), std::move(driveFactory)))
{
    worker_ = std::make_unique<WorkerThread>([this] {
        serviceLoop(*plc_, stopRequested_);
        finished_.store(true);
        return std::int64_t{-1};
    });
}

PlcRunner::~PlcRunner()
{
    stop();
}

void PlcRunner::stop()
{
    stopRequested_.store(true);
    // The worker goes before the PLC that its loop uses through *plc_.
    worker_.reset();
    plc_.reset();
}

} // namespace travix::test
