/*
 * Carries RegisterAccess over Modbus TCP with libmodbus. transferOnce sends one read or write
 * through the context under contextMutex_, and open replaces that context. superviseConnection
 * hands the drive's connect function to a one-shot worker thread once a reconnect is due.
 * reconnecting_ is set before that thread starts and cleared by the thread when connect returns,
 * so the link counts as in error for the whole reconnect. The destructor joins that thread before
 * it closes the context.
 */
#include "drives/TcpLink.h"

#include "common/Clock.h"
#include "common/Log.h"
#include "drives/LinkSupervision.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace travix {

TcpLink::TcpLink(std::string address, const TcpLinkSettings& settings)
    : RegisterAccess(RegisterAccessRules{
          .registerBase = 0,
          .retry = RetryRule::OneTry,
          .report = FailureReport::Tcp,
          .readFailure = -25,
          .writeFailure = -25,
      }),
      address_(std::move(address)), settings_(settings)
{
    // Both times start at construction, so the first reopen also waits reconnectDelayUs after the
    // link is made.
    const std::int64_t now = monotonicMicros();
    state_.errorSince = now;
    state_.lastReconnectAttempt = now;
}

TcpLink::~TcpLink()
{
    waitForReconnect();
    std::lock_guard lock(contextMutex_);
    closeContext();
}

int TcpLink::transferOnce(RegisterFunction function, int address, int count, std::uint16_t* data, bool)
{
    std::lock_guard lock(contextMutex_);
    if (context_ == nullptr) {
        // A link that was never opened fails the way a libmodbus call does: -1 with errno set.
        errno = EBADF; // never opened
        return -1;
    }
    if (function == RegisterFunction::Read) {
        return modbus_read_registers(context_, address, count, data);
    }
    if (function == RegisterFunction::WriteMany) {
        return modbus_write_registers(context_, address, count, data);
    }
    // Any other function is sent as a single-register write of data[0].
    return modbus_write_register(context_, address, *data);
}

void TcpLink::closeContext()
{
    if (context_ != nullptr) {
        modbus_close(context_);
        modbus_free(context_);
        // Resetting the pointer lets a second close, or the destructor after a failed open, do
        // nothing.
        context_ = nullptr;
    }
}

bool TcpLink::open()
{
    std::lock_guard lock(contextMutex_);
    // Any previous context goes first, including one kept from a connect that failed.
    closeContext();
    context_ = modbus_new_tcp(address_.c_str(), settings_.port);
    if (context_ == nullptr) {
        return false;
    }
    if (settings_.responseTimeoutUs > 0) {
        // Splits microseconds into seconds and remainder: 2500000 µs gives 2 s and 500000 µs.
        modbus_set_response_timeout(context_, static_cast<std::uint32_t>(settings_.responseTimeoutUs / 1000000),
                                    static_cast<std::uint32_t>(settings_.responseTimeoutUs % 1000000));
    }
    return modbus_connect(context_) != -1;
}

void TcpLink::updateCommunicationErrorEdge()
{
    updateErrorEdge(state_);
}

void TcpLink::superviseConnection(const std::function<void()>& connect)
{
    // Only one reconnect runs at a time.
    if (reconnecting_.load()) {
        return;
    }
    if (!takeReconnectDue(state_, settings_.reconnectDelayUs)) {
        return;
    }
    // Because reconnecting_ is false, the previous connect has returned, so this join does not
    // wait on a transfer.
    waitForReconnect(); // the last one has finished; only its thread is left to join
    // Set before the thread exists, so isCommunicationError reports 1 from this point on.
    reconnecting_.store(true);
    try {
        reconnectThread_ = std::make_unique<WorkerThread>([this, connect] {
            connect();
            reconnecting_.store(false);
            return std::int64_t{-1};
        });
    } catch (const std::system_error&) {
        // Cleared so that a later due reconnect can try again.
        reconnecting_.store(false);
        logError("(EE) [LocalHostDrivePlcDaemon FestoCmmt] Error >superviseConnection()<. No reconnect thread.");
    }
}

std::int64_t TcpLink::supervisionDue() const
{
    // Copies the state into a plain struct, reading the atomic commError once.
    struct View {
        bool commError;
        bool commErrorPrev;
        std::int64_t errorSince;
        std::int64_t lastReconnectAttempt;
        bool reconnectRequest;
    } view{state_.commError.load(), state_.commErrorPrev, state_.errorSince, state_.lastReconnectAttempt,
           state_.reconnectRequest};
    return reconnectDueAt(view, settings_.reconnectDelayUs);
}

void TcpLink::waitForReconnect()
{
    // Destroying the worker is what the header relies on to wait for a running connect.
    reconnectThread_.reset();
}

} // namespace travix
