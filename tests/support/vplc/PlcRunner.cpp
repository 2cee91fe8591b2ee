#include "support/vplc/PlcRunner.h"

#include <utility>

namespace travix::test {

VirtualPlcSettings testSettings()
{
    VirtualPlcSettings settings;
    settings.macAddressPath = "/nonexistent/travix-test/address";
    settings.serialLine.devicePath = "/nonexistent/travix-test/tty";
    return settings;
}

PlcRunner::PlcRunner(VirtualPlcSettings settings, std::span<const DriveType> driveTypes)
    : port_(settings.port), plc_(std::make_unique<LocalHostDrivePlc>(std::move(settings), driveTypes))
{
    thread_ = std::thread([this] {
        serviceLoop(*plc_, stopRequested_);
        finished_.store(true);
    });
}

PlcRunner::~PlcRunner()
{
    stop();
}

void PlcRunner::stop()
{
    stopRequested_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    plc_.reset();
}

} // namespace travix::test
