#include "virtual_plc/ServiceLoop.h"

#include "common/Log.h"
#include "common/WorkerThread.h"
#include "protocol/Protocol.h"
#include "virtual_plc/Dispatcher.h"
#include "virtual_plc/SocketServer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace travix {

namespace {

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

// The robot state request is taken apart from the others: it is answered
// the moment it arrives (its drives get it through their links), even while
// another request runs.
bool isRobotState(const std::vector<std::string>& fields)
{
    return !fields.empty() && fields[0] == "15300";
}

// The requests other than the robot state's, run one at a time in the order
// they came, on a thread of their own, each answered when it is done.
class RequestRunner {
public:
    RequestRunner(LocalHostDrivePlc& plc, SocketServer& server, std::mutex& serverMutex)
        : plc_(plc), server_(server), serverMutex_(serverMutex), worker_([this] { return runOne(); })
    {
    }
    ~RequestRunner() { worker_.stop(); }
    RequestRunner(const RequestRunner&) = delete;
    RequestRunner& operator=(const RequestRunner&) = delete;

    void add(std::vector<std::string> fields, std::uint64_t client)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back({std::move(fields), client});
        }
        worker_.wake();
    }
    // Requests of a client that has gone are not run.
    void dropAllBut(std::uint64_t client)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(queue_, [client](const Queued& q) { return q.client != client; });
    }

    // Which client is connected now; answers go to it only. Under the server's lock.
    std::uint64_t currentClient = 0;

private:
    struct Queued {
        std::vector<std::string> fields;
        std::uint64_t client;
    };

    std::int64_t runOne()
    {
        Queued next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) {
                return -1;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        if (const std::optional<std::string> answer = dispatchRequest(plc_, next.fields)) {
            std::lock_guard<std::mutex> lock(serverMutex_);
            if (currentClient == next.client) {
                server_.writeLine(*answer);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.empty() ? -1 : 0;
    }

    LocalHostDrivePlc& plc_;
    SocketServer& server_;
    std::mutex& serverMutex_;
    std::mutex mutex_;
    std::deque<Queued> queue_;
    WorkerThread worker_; // last: it goes first
};

} // namespace

void serviceLoop(LocalHostDrivePlc& plc, const StopFlag& stopRequested)
{
    SocketServer server(plc.settings.port, plc.settings.bindAddress);
    if (server.startServer() != 0) {
        logError("(EE) [LocalHostDrivePlcDaemon] Can not create an Socketserver.");
        return;
    }
    // The server is read here and written by the request runner as well.
    std::mutex serverMutex;
    bool waitingForClient = true;
    std::uint64_t client = 0;
    {
        RequestRunner runner(plc, server, serverMutex);
        while (!stopRequested.load()) {
            if (waitingForClient) {
                int accepted;
                {
                    std::lock_guard<std::mutex> lock(serverMutex);
                    accepted = server.acceptClient(true);
                    if (accepted == 0) {
                        runner.currentClient = ++client;
                    }
                }
                if (accepted == 0) {
                    waitingForClient = false;
                    runner.dropAllBut(client);
                    plc.requestReconnectOfEveryDrive();
                } else {
                    server.waitForClient(plc.settings.passWaitUs);
                    continue;
                }
            }

            for (;;) {
                std::vector<std::string> fields;
                int result;
                {
                    std::lock_guard<std::mutex> lock(serverMutex);
                    result = readDataFromSocketServerAndSort(server, fields);
                    if (result == 0 && isRobotState(fields)) {
                        if (const std::optional<std::string> answer = dispatchRequest(plc, fields)) {
                            server.writeLine(*answer);
                        }
                        continue;
                    }
                    if (result < 0) {
                        runner.currentClient = ++client; // nobody: answers of the old client go nowhere
                    }
                }
                if (result == 0) {
                    runner.add(std::move(fields), client);
                    continue;
                }
                if (result < 0) {
                    waitingForClient = true;
                    runner.dropAllBut(client);
                }
                break;
            }
            if (!waitingForClient) {
                server.waitForRequest(plc.settings.passWaitUs);
            }
        }
    }

    server.closeServer();
    server.closeClient();
}

} // namespace travix
