#pragma once

// Runs a LocalHostDrivePlc's service loop on a thread of its own, as the
// program's worker thread does, and stops it on destruction.

#include "common/WorkerThread.h"
#include "virtual_plc/LocalHostDrivePlc.h"
#include "virtual_plc/ServiceLoop.h"

#include <functional>
#include <memory>

namespace travix::test {

// Program settings with short waits, suitable for tests.
VirtualPlcSettings testSettings();


class PlcRunner {
public:
    PlcRunner(VirtualPlcSettings settings, DriveFactory driveFactory);
    ~PlcRunner();
    PlcRunner(const PlcRunner&) = delete;
    PlcRunner& operator=(const PlcRunner&) = delete;

    // Requests the stop and waits for the loop to return.
    void stop();
    // True once the service loop has returned (for instance when its server
    // could not start).
    bool finished() const { return finished_.load(); }
    int port() const { return port_; }

private:
    int port_;
    StopFlag stopRequested_{false};
    std::atomic<bool> finished_{false};
    std::unique_ptr<LocalHostDrivePlc> plc_;
    std::unique_ptr<WorkerThread> worker_; // runs the loop once
};

} // namespace travix::test
