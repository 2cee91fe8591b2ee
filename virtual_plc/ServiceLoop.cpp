#include "virtual_plc/ServiceLoop.h"

#include "common/Log.h"
#include "protocol/Protocol.h"
#include "virtual_plc/Dispatcher.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace travix {

namespace {

void superviseDrives(LocalHostDrivePlc& plc)
{
    for (auto& drive : plc.drives) {
        if (drive) {
            drive->updateCommunicationErrorEdge();
            drive->superviseConnection();
        }
    }
}

void requestReconnectOfEveryDrive(LocalHostDrivePlc& plc)
{
    for (auto& drive : plc.drives) {
        if (drive) {
            drive->setReconnectRequest(true);
        }
    }
}

} // namespace

int readDataFromSocketServerAndSort(LocalHostDrivePlc& plc)
{
    std::string line;
    const int result = plc.server->readLine(true, line);
    if (result < 0) {
        logError("(EE) [LocalHostDrivePlcDaemon] Error >readDataFromSocketServerAndSort()<. errno: " +
                 plc.server->lastReadError());
        return -1;
    }
    if (result == 1) {
        return 1;
    }
    plc.requestFields = protocol::splitFields(line);
    return 0;
}

void serviceLoop(LocalHostDrivePlc& plc, const StopFlag& stopRequested)
{
    plc.server = std::make_unique<SocketServer>(plc.settings.port, plc.settings.bindAddress);
    if (plc.server->startServer() != 0) {
        logError("(EE) [LocalHostDrivePlcDaemon] Can not create an Socketserver.");
        return;
    }
    plc.waitingForClient = true;
    plc.requestPending = false;

    while (!stopRequested.load()) {
        if (plc.waitingForClient) {
            if (plc.server->acceptClient(true) == 0) {
                plc.waitingForClient = false;
                requestReconnectOfEveryDrive(plc);
            } else {
                plc.server->waitForClient(plc.settings.idleWaitUs);
            }
        }

        superviseDrives(plc);

        if (!plc.waitingForClient && !plc.requestPending) {
            const int result = readDataFromSocketServerAndSort(plc);
            if (result == 0) {
                plc.requestPending = true;
            } else if (result < 0) {
                plc.waitingForClient = true;
            }
        }

        if (!plc.waitingForClient && plc.requestPending) {
            dispatchRequest(plc);
            continue;
        }

        if (plc.waitingForClient) {
            plc.server->waitForClient(plc.settings.passWaitUs);
        } else {
            plc.server->waitForRequest(plc.settings.passWaitUs);
        }
    }

    plc.server->closeServer();
    plc.server->closeClient();
}

} // namespace travix
