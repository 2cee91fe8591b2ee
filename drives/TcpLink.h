#pragma once

// The Modbus TCP link of one drive: its own context and lock, error state and
// supervision, and the reconnect thread that opens the link away from the
// service loop. The register functions are the shared RegisterAccess over this
// transport: one try, -25 on failure, no pacing.
//
// Threads: the service loop calls everything; the reconnect thread runs only
// the drive's connect function. The context is used under the lock only;
// commError and the running reconnect are atomic; the supervision times belong
// to the loop. While a reconnect runs, the link counts as in error, so the loop
// leaves the drive alone until the reconnect thread is done with it.

#include "common/WorkerThread.h"
#include "drives/RegisterAccess.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

typedef struct _modbus modbus_t;

namespace travix {

class LinkGate;

struct TcpLinkSettings {
    int port = 502;
    // A link in error is reopened once the error and the last attempt are this old.
    std::int64_t reconnectDelayUs = 2000000;
    // Response (and connect) time-out of the context; 0 keeps libmodbus's default.
    std::int64_t responseTimeoutUs = 0;
};

class TcpLink : public RegisterAccess {
public:
    // The link starts in error; errorSince and lastReconnectAttempt are now.
    TcpLink(std::string address, const TcpLinkSettings& settings);
    // Waits for a running reconnect, then closes the context under the lock.
    ~TcpLink();
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    // The register functions go out at the unchanged register number and
    // answer -25 on failure.

    // Closes an old context and opens a new one to the address; true when the
    // connection stands. A context that could not connect is kept until the
    // next open closes it.
    bool open();
    void clearCommError() { state_.commError.store(false); }

    // 1 while the link is in error or a reconnect runs, else 0.
    int isCommunicationError() const { return state_.commError.load() || reconnecting_.load() ? 1 : 0; }
    // True while the reconnect thread runs.
    bool reconnecting() const { return reconnecting_.load(); }
    void setReconnectRequest(bool request) { state_.reconnectRequest = request; }
    void updateCommunicationErrorEdge();
    // Starts `connect` on the reconnect thread when a reconnect is due and
    // none runs.
    void superviseConnection(const std::function<void()>& connect);
    // Waits until a running reconnect is over (bounded by the connect time-out
    // and the connect function's own transfers).
    void waitForReconnect();

    const std::string& address() const { return address_; }
    void setGate(LinkGate* gate) { gate_ = gate; }
    // When (monotonic µs) supervision has work next; -1 none.
    std::int64_t supervisionDue() const;

private:
    int transferOnce(RegisterFunction function, int address, int count, std::uint16_t* data, bool first) override;
    void setCommError() override { state_.commError.store(true); }
    LinkGate* linkGate() const override { return gate_; }
    void closeContext();

    struct State {
        std::atomic<bool> commError{true};
        bool commErrorPrev = true;
        std::int64_t errorSince = 0;
        std::int64_t lastReconnectAttempt = 0;
        bool reconnectRequest = false;
    };

    const std::string address_;
    const TcpLinkSettings settings_;
    State state_;
    std::mutex contextMutex_;
    modbus_t* context_ = nullptr;
    std::atomic<bool> reconnecting_{false};
    std::unique_ptr<WorkerThread> reconnectThread_; // runs one connect
    LinkGate* gate_ = nullptr;
};

} // namespace travix
