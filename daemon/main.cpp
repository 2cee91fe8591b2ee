// travix-daemon: the XML-RPC server of the robot GUI plug-in. Every remote
// method becomes one request to a drive PLC; the robot state is forwarded to
// the PLC by a thread of its own.

#include "common/Log.h"
#include "common/Process.h"
#include "common/StopFlag.h"
#include "common/WorkerThread.h"
#include "daemon/AbyssServer.h"
#include "daemon/XmlrpcServer.h"
#include "plc/Data.h"
#include "rtde/RtdeSyncRobotState.h"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace {

// Set by the stop handler (SIGINT, SIGTERM; and at the end); the robot state thread and the
// main routine end on it.
travix::StopFlag stopRequested{false};

// Posted by the stop handler and by the end of the XML-RPC server thread;
// the main routine sleeps on it. sem_post is async-signal-safe.
sem_t wakeMain;

// Runs in signal context: only async-signal-safe calls.
void handler(int signalNumber)
{
    const int savedErrno = errno;
    travix::reportCaughtSignal("XmlrpcServerDaemon", signalNumber);
    if (travix::isStopSignal(signalNumber)) {
        stopRequested.store(true);
        sem_post(&wakeMain);
    }
    errno = savedErrno;
}

void shutdown()
{
    travix::writeStandardError("XmlrpcServerDaemon::shutdown\n");
}

// A peer (the GUI or a PLC) that closes its connection must make a write fail
// with EPIPE, not end the process.
void ignoreBrokenPipes()
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

} // namespace

int main()
{
    travix::occupyClosedStandardDescriptors();
    sem_init(&wakeMain, 0, 0);
    travix::installStopHandler(handler);
    travix::reportMissingSystemLog();
    ignoreBrokenPipes();
    std::atexit(shutdown);

    travix::Data data;
    travix::AbyssServer abyssServer(&data);

    // Worker threads, and the threads the XML-RPC library starts from them,
    // inherit a mask that keeps the stop signals away from them: a stop is
    // taken by the main routine, which stops everything in order.
    const sigset_t stopSignals = travix::stopSignalSet();
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previousMask);

    travix::XmlrpcServer xmlrpcServer(*abyssServer.getRegistry(), travix::XmlrpcServer::kListenAddress,
                                      travix::XmlrpcServer::kPort, [] { sem_post(&wakeMain); });
    switch (xmlrpcServer.start()) {
    case travix::XmlrpcServer::Started:
        break;
    case travix::XmlrpcServer::ThreadFailed:
        travix::writeStandardError("Couldn't create pthread (xmlrpcServer) Travix\n");
        return 1;
    case travix::XmlrpcServer::SetupFailed:
        return 1;
    }

    // The robot state thread forwards the robot's state to PLC slot 0 until
    // the stop flag is set; a worker thread blocks every signal.
    travix::rtde::RtdeSyncRobotState sync(
        stopRequested, travix::rtde::kDefaultRtdeAddress, travix::rtde::kDefaultRtdePort,
        travix::rtde::kRobotStateStartDelay, travix::rtde::kRobotStateReconnectDelay,
        travix::rtde::kRobotStateCyclePause,
        // A PLC that answers in order may hold the state's answer behind a
        // GUI request's for up to one answer time; that alone must not
        // refuse motion.
        [&data](int safety, int runtime, int status, int speed, std::int64_t knownUntil) {
            return data.drivePlc_SyncRobotStateKnownUntil(
                0, safety, runtime, status, speed,
                knownUntil + travix::Data::kAnswerTimeoutMicros);
        },
        // Without a live robot state, motion is refused.
        [&data] { data.clearRobotPowerState(); });
    std::unique_ptr<travix::WorkerThread> rtdeSyncRobotState;
    try {
        rtdeSyncRobotState = std::make_unique<travix::WorkerThread>([&sync] {
            sync.run();
            return std::int64_t{-1};
        });
    } catch (const std::exception&) {
        travix::writeStandardError("Couldn't create pthread (rtdeSyncRobotState)\n");
        std::exit(1);
    }

    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    travix::logOut("XmlrpcServerDaemon (Travix) started");

    while (!stopRequested.load() && xmlrpcServer.serving()) {
        while (sem_wait(&wakeMain) != 0 && errno == EINTR) {
        }
    }

    // The robot state thread is woken to see the flag; when the server ended
    // by itself the flag is set here so that it stops as well.
    stopRequested.store(true);
    sync.wake();
    rtdeSyncRobotState->stop();

    xmlrpcServer.stop();
    travix::logOut("XmlrpcServerDaemon (Travix) stopped");
    return xmlrpcServer.failed() ? 1 : 0;
}
