/*
 * A mutex-guarded queue of calls, served by worker threads that are started on demand, with
 * answers gathered in a vector for the serve loop to drain. submit() adds a thread while none is
 * idle, and work() runs the handler outside the lock. finish() lets the queue drain before the
 * threads end.
 */
#include "daemon/CallPool.h"

#include <system_error>
#include <utility>

namespace travix {

CallPool::Handler CallPool::registryHandler(const xmlrpc_c::registry& registry)
{
    return [&registry](const std::string& body) {
        std::string xml;
        registry.processCall(body, &xml);
        return xml;
    };
}

CallPool::CallPool(Handler handler, std::size_t maxThreads, std::function<void()> answerReady)
    : handler_(std::move(handler)), maxThreads_(maxThreads), answerReady_(std::move(answerReady))
{
}

CallPool::~CallPool()
{
    finish();
}

bool CallPool::submit(int connectionId, std::string body)
{
    std::lock_guard lock(mutex_);
    if (ending_) {
        return false;
    }
    if (idleThreads_ == 0 && threads_.size() < maxThreads_) {
        try {
            threads_.emplace_back(&CallPool::work, this);
        } catch (const std::system_error&) {
            // With no thread at all the call could never run, so it is refused; otherwise the
            // running threads take it in turn.
            if (threads_.empty()) {
                return false;
            }
            // The running threads take it in turn.
        }
    }
    calls_.push_back(Call{connectionId, std::move(body)});
    queued_.notify_one();
    return true;
}

std::vector<CallPool::Answer> CallPool::takeAnswers()
{
    std::lock_guard lock(mutex_);
    return std::exchange(answers_, {});
}

void CallPool::finish()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        queued_.notify_all();
        // The threads are moved out under the lock and joined outside it, because workers need the
        // lock to drain the queue.
        threads.swap(threads_);
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

void CallPool::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleThreads_;
        queued_.wait(lock, [this] { return !calls_.empty() || ending_; });
        --idleThreads_;
        // A thread woken with calls left keeps working even once ending_ is set; it returns only
        // on an empty queue, so finish() drains everything.
        if (calls_.empty()) {
            return;
        }
        Call call = std::move(calls_.front());
        calls_.pop_front();
        lock.unlock();

        Answer answer{call.connectionId, {}};
        try {
            answer.outcome.xml = handler_(call.body);
            answer.outcome.answered = true;
        } catch (...) {
            // A throwing handler leaves a value-initialised outcome rather than a partial one, and
            // the connection still gets its answer entry.
            answer.outcome = {};
        }

        lock.lock();
        answers_.push_back(std::move(answer));
        // The lock is released before answerReady_ runs, so the callback may call takeAnswers
        // without deadlock.
        lock.unlock();
        if (answerReady_) {
            answerReady_();
        }
        lock.lock();
    }
}

} // namespace travix
