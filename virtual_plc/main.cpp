// virtual-plc: stands in for the drive PLC on this computer. One worker thread
// serves the PLC text protocol and runs the drives until SIGINT or SIGTERM.

#include "common/Log.h"
#include "common/Process.h"
#include "common/StopFlag.h"
#include "virtual_plc/LocalHostDrivePlc.h"
#include "virtual_plc/ServiceLoop.h"

#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace {

travix::StopFlag stopRequested{false};

extern "C" void handler(int signalNumber)
{
    travix::reportCaughtSignal("LocalHostDrivePlcDaemon", signalNumber);
    if (travix::isStopSignal(signalNumber)) {
        stopRequested.store(true);
    }
}

extern "C" void shutdown()
{
    std::fflush(stdout);
    travix::writeStandardError("LocalHostDrivePlcDaemon::shutdown\n");
}

} // namespace

int main()
{
    travix::occupyClosedStandardDescriptors();
    travix::installStopHandler(handler);
    travix::reportMissingSystemLog();
    std::atexit(shutdown);

    std::thread localHostDrivePlc;
    try {
        localHostDrivePlc = std::thread([] {
            travix::LocalHostDrivePlc plc;
            travix::serviceLoop(plc, stopRequested);
        });
    } catch (const std::exception&) {
        travix::writeStandardError("Couldn't create pthread (localHostDrivePlc)\n");
        return 1;
    }
    // A stop signal goes to the worker thread, whose wait it ends at once
    // (every other thread of the program blocks signals).
    const sigset_t stopSignals = travix::stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    travix::logOut("localHostDrivePlcDaemon started");
    localHostDrivePlc.join();
    travix::logOut("localHostDrivePlcDaemon stopped");
    return 0;
}
