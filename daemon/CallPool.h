#pragma once

// The threads that run the remote methods of the XML-RPC endpoint. A call is
// queued with the id of the connection that made it; its outcome is collected
// by the serve loop, which is told each time one is ready. Threads are started
// as calls need them, up to a limit, and kept for later calls.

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

    // `answerReady` runs on a call thread after each call.
    CallPool(const xmlrpc_c::registry& registry, std::size_t maxThreads,
             std::function<void()> answerReady);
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

    const xmlrpc_c::registry& registry_;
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
