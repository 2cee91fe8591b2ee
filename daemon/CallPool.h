#pragma once

// The threads that run the remote methods of the XML-RPC endpoint. A call is
// queued with the id of the connection that made it; its outcome is collected
// by the serve loop, which is told each time one is ready. Threads are started
// as calls need them, up to a limit, and kept for later calls.
//
// A call is run by a handler: the registry's processCall in the daemon, or
// whatever a test needs (a call that throws, one that waits).

#include "daemon/HttpCodec.h"

#include <xmlrpc-c/registry.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace travix {

class CallPool {
public:
    struct Answer {
        int connectionId;
        http::CallOutcome outcome;
    };

    // The XML-RPC answer to a request body; may throw.
    using Handler = std::function<std::string(const std::string& body)>;

    // Runs the methods of `registry` (not owned).
    static Handler registryHandler(const xmlrpc_c::registry& registry);

    // `answerReady` runs on a call thread after each call.
    CallPool(Handler handler, std::size_t maxThreads, std::function<void()> answerReady);
    // Finishes the calls queued (finish()).
    ~CallPool();

    CallPool(const CallPool&) = delete;
    CallPool& operator=(const CallPool&) = delete;

    // Queues a call; false when no thread could be had for it.
    bool submit(int connectionId, std::string body);
    // The answers of the calls that have ended since the last time.
    std::vector<Answer> takeAnswers();
    // Runs every call queued to its end and ends the threads; the answers stay
    // to be taken.
    void finish();

private:
    struct Call {
        int connectionId;
        std::string body;
    };

    void work();

    const Handler handler_;
    const std::size_t maxThreads_;
    const std::function<void()> answerReady_;

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<Call> calls_;
    std::vector<Answer> answers_;
    std::vector<std::thread> threads_;
    std::size_t idleThreads_ = 0;
    bool ending_ = false;
};

} // namespace travix
