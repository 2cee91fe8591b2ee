#include "virtual_plc/ServiceLoop.h"

#include "common/Log.h"
#include "protocol/Protocol.h"
#include "virtual_plc/Dispatcher.h"
#include "virtual_plc/SocketServer.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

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

// Reads one request line from the client and splits it into `fields`: 0 a
// line was read, 1 no complete line yet, -1 read failure (logged).
int readDataFromSocketServerAndSort(SocketServer& server, std::vector<std::string>& fields)
{
    std::string line;
    const int result = server.readLine(true, line);
    if (result < 0) {
        logError("(EE) [LocalHostDrivePlcDaemon] Error >readDataFromSocketServerAndSort()<. errno: " +
                 server.lastReadError());
        return -1;
    }
    if (result == 1) {
        return 1;
    }
    fields = protocol::splitFields(line);
    return 0;
}

} // namespace

void serviceLoop(LocalHostDrivePlc& plc, const StopFlag& stopRequested)
{
    SocketServer server(plc.settings.port, plc.settings.bindAddress);
    if (server.startServer() != 0) {
        logError("(EE) [LocalHostDrivePlcDaemon] Can not create an Socketserver.");
        return;
    }
    bool waitingForClient = true;
    bool requestPending = false;
    std::vector<std::string> requestFields;

    while (!stopRequested.load()) {
        if (waitingForClient) {
            if (server.acceptClient(true) == 0) {
                waitingForClient = false;
                requestReconnectOfEveryDrive(plc);
            } else {
                server.waitForClient(plc.settings.idleWaitUs);
            }
        }

        superviseDrives(plc);

        if (!waitingForClient && !requestPending) {
            const int result = readDataFromSocketServerAndSort(server, requestFields);
            if (result == 0) {
                requestPending = true;
            } else if (result < 0) {
                waitingForClient = true;
            }
        }

        if (!waitingForClient && requestPending) {
            requestPending = false;
            if (const std::optional<std::string> answer = dispatchRequest(plc, requestFields)) {
                server.writeLine(*answer);
            }
            continue;
        }

        if (waitingForClient) {
            server.waitForClient(plc.settings.passWaitUs);
        } else {
            server.waitForRequest(plc.settings.passWaitUs);
        }
    }

    server.closeServer();
    server.closeClient();
}

} // namespace travix
