#pragma once

// Who may use one Modbus link (the shared serial line, or the TCP link of one
// drive) and when, so that a robot stop never waits behind a slow request.
//
// A request holds the gate for the whole drive operation it runs. The robot
// states posted meanwhile are not queued behind it: at every yield point of
// the operation (before each telegram, and in every wait of a driver) the
// holder runs them itself, so a stop goes out before the operation's next
// telegram. When nobody holds the gate, the link's worker thread runs them.
// The worker also supervises the link's drives (error edge, reconnect), when
// a drive's timer is due and after every use of the gate; otherwise it sleeps.
//
// Posted states are run in order; a state equal to the last one still
// waiting is not queued twice, so a busy link never falls behind by more than
// the changes of state.

#include "common/WorkerThread.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace travix {

struct RobotState {
    int safetyStatusBits = 0;
    int runtimeState = 0;
    int robotStatusBits = 0;
    int speedPercent = 0;
    bool operator==(const RobotState&) const = default;
};

class LinkGate {
public:
    // Hands a robot state to the link's drives; called with the gate held.
    using RobotStateRunner = std::function<void(const RobotState&)>;
    // Supervises the link's drives, gate held; returns when (monotonic µs) a
    // drive's timer is due next, -1 for none.
    using Supervisor = std::function<std::int64_t()>;
    // Work the runner put off (the robot state for a drive that does not
    // answer), run once no state waits, at yield points too; new states go out
    // at its own yield points. It is told the tag of the holder's operation
    // (acquire), whose drive it must leave alone.
    using DeferredRunner = std::function<void(int holderTag)>;

    // Most states kept waiting; beyond, the oldest goes.
    static constexpr std::size_t kMaxPendingStates = 64;

    LinkGate(RobotStateRunner runner, Supervisor supervisor, DeferredRunner deferred = {});
    // Stops the worker. No one may hold the gate any more.
    ~LinkGate();
    LinkGate(const LinkGate&) = delete;
    LinkGate& operator=(const LinkGate&) = delete;

    // Waits until the gate is free and takes it; waiting robot states run
    // first. `tag` names the holder's operation (for the deferred runner).
    void acquire(int tag = -1);
    // Runs the robot states still waiting, then frees the gate.
    void release();

    // Queues a robot state for the link's drives; never waits.
    void post(const RobotState& state);
    // Asks the worker to supervise the link at once.
    void requestSupervision();

    // Yield point: when the calling thread holds the gate, runs the robot
    // states waiting. True when it ran any.
    bool runPendingStates();
    // Waits until `deadlineUs` (monotonic). A holder runs the robot states
    // that arrive meanwhile; with `returnOnStates` it returns right after
    // running them. True when it ran any.
    bool waitUntil(std::int64_t deadlineUs, bool returnOnStates = false);

    // The yield point and the wait of a link that may have no gate.
    static bool yieldPoint(LinkGate* gate) { return gate != nullptr && gate->runPendingStates(); }
    static bool pause(LinkGate* gate, std::int64_t micros, bool returnOnStates = false);

private:
    bool heldByCaller() const; // mutex held
    // Runs the put-off work, when the caller holds the gate and it is not
    // running already.
    void runDeferred();
    std::int64_t workerPass();

    RobotStateRunner runner_;
    Supervisor supervisor_;
    DeferredRunner deferred_;
    bool runningDeferred_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::thread::id holder_;
    int holderTag_ = -1;
    bool runningStates_ = false;
    bool supervisionRequested_ = true;
    std::int64_t supervisionDue_ = -1;
    std::deque<RobotState> pending_;
    std::unique_ptr<WorkerThread> worker_; // last: it goes first
};

} // namespace travix
