// virtual-plc: stands in for the drive PLC on this computer. One worker thread
// serves the PLC text protocol and runs the drives until SIGINT.

#include "common/Log.h"
#include "common/Process.h"
#include "virtual_plc/LocalHostDrivePlc.h"
#include "virtual_plc/ServiceLoop.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

travix::StopFlag stopRequested{0};

extern "C" void handler(int signalNumber)
{
    travix::reportCaughtSignal("LocalHostDrivePlcDaemon", signalNumber);
    if (signalNumber == SIGINT) {
        stopRequested.store(1);
    }
}

extern "C" void shutdown()
{
    std::fflush(stdout);
    travix::writeStandardError("LocalHostDrivePlcDaemon::shutdown\n");
}

extern "C" void* localHostDrivePlc(void* stopFlag)
{
    travix::LocalHostDrivePlc plc;
    travix::serviceLoop(plc, static_cast<const travix::StopFlag*>(stopFlag));
    return nullptr;
}

} // namespace

int main()
{
    travix::occupyClosedStandardDescriptors();
    travix::installInterruptHandler(handler);
    std::atexit(shutdown);

    pthread_t thread{};
    if (pthread_create(&thread, nullptr, localHostDrivePlc, &stopRequested) != 0) {
        travix::writeStandardError("Couldn't create pthread (localHostDrivePlc)\n");
        return 1;
    }
    travix::logOut("localHostDrivePlcDaemon started");
    pthread_join(thread, nullptr);
    travix::logOut("localHostDrivePlcDaemon stopped");
    return 0;
}
