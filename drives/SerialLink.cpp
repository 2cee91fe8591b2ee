/*
 * Carries one drive's Modbus RTU telegrams over the line kept in SerialBusState, with this drive's
 * own error state beside the line's. On the first try of a transfer it selects the slave id and
 * waits out the profile's minimum gap. Every transfer flushes stale input and stamps the line's
 * last telegram time. Failures are sorted into this drive's error or the line's, and supervision
 * uses both states to decide when to reopen the line or retry the drive.
 */
#include "drives/SerialLink.h"

#include "common/Clock.h"
#include "common/Helpers.h"
#include "common/Log.h"
#include "drives/LinkGate.h"
#include "drives/LinkSupervision.h"

#include <algorithm>

#include <modbus/modbus.h>

#include <cerrno>
#include <ctime>

namespace travix {

// The failure report follows the retry rule; reads fail with -25 and writes with -1.
SerialLink::SerialLink(SerialBusState& bus, int slaveId, const SerialLinkProfile& profile)
    : RegisterAccess(RegisterAccessRules{
          .registerBase = profile.registerBase,
          .retry = profile.retry,
          .report = profile.retry == RetryRule::TwoTries ? FailureReport::SerialTwoTries : FailureReport::SerialOneTry,
          .readFailure = -25,
          .writeFailure = -1,
      }),
      bus_(bus), slaveId_(slaveId), profile_(profile)
{
    // Each new link restarts the line's timers at now, so the line's reconnect delay counts from
    // the last drive created.
    const std::int64_t now = monotonicMicros();
    bus_.lastTelegramTime = now;
    bus_.errorSince = now;
    bus_.lastReconnectAttempt = now;
    bus_.reconnectRequest = false;
    own_.errorSince = now;
    own_.lastReconnectAttempt = now;
    // Registered so open and setCommError see every drive on the line; the destructor removes it
    // again.
    bus_.links.push_back(this);
}

SerialLink::~SerialLink()
{
    bus_.links.erase(std::remove(bus_.links.begin(), bus_.links.end(), this), bus_.links.end());
}

bool SerialLink::slaveIdNamesOneDrive() const
{
    return slaveId_ >= kLowestSlaveId && slaveId_ <= kHighestSlaveId;
}

int SerialLink::setSlaveIdAndCheckMinTime()
{
    // Selection repeats whenever waitForGap reports that robot states ran during the wait, because
    // other telegrams may have selected another slave meanwhile. A failed selection is only
    // logged.
    do {
        if (!slaveIdNamesOneDrive() || bus_.context == nullptr || modbus_set_slave(bus_.context, slaveId_) == -1) {
            logError("(EE) [LocalHostDrivePlcDaemon] Error >setSlaveIdAndCheckMinTime()<.");
        }
    } while (!waitForGap());
    return 0;
}

bool SerialLink::waitForGap()
{
    const std::int64_t now = monotonicMicros();
    const std::int64_t gapEnd = bus_.lastTelegramTime + profile_.minTelegramGapUs;
    // Example: with a 4000 µs gap and the last telegram 1000 µs ago, the remaining 3000 µs are
    // waited.
    if (now - bus_.lastTelegramTime >= profile_.minTelegramGapUs) {
        return true;
    }
    // At most pacingChecks checks, the wait ends with the next step.
    const std::int64_t limit =
        now + (static_cast<std::int64_t>(bus_.settings.pacingChecks) + 1) * bus_.settings.pacingStepUs;
    // The wait ends at the gap's end, or at the pacing limit if that comes first. With the
    // defaults (500 µs step, 100 checks) the limit is 50500 µs away, so a 4000 µs gap is waited in
    // full.
    const bool ranStates = LinkGate::pause(bus_.gate, std::min(gapEnd, limit) - now, true);
    if (ranStates) {
        return false;
    }
    // Past the limit the transfer still goes ahead after the log, with the gap cut short.
    if (gapEnd > limit) {
        logError("(EE) [LocalHostDrivePlcDaemon] Timeout in method setSlaveIdAndCheckMinTime().");
    }
    return true;
}

bool SerialLink::mayTransfer()
{
    if (slaveIdNamesOneDrive()) {
        return true;
    }
    // Sent anyway, the telegram would reach the drive selected before, or
    // every drive on the line (id 0). Nothing goes out; the line stays sound.
    logError("(EE) [LocalHostDrivePlcDaemon] Error >setSlaveIdAndCheckMinTime()<.");
    return false;
}

int SerialLink::transferOnce(RegisterFunction function, int address, int count, std::uint16_t* data, bool first)
{
    // Only the first try selects and paces; a repeat attempt follows the failed one directly.
    if (first) {
        setSlaveIdAndCheckMinTime();
    }
    int result = -1;
    if (bus_.context != nullptr) {
        // Whatever waits on the line now answers no telegram of ours: an
        // answer that came after its request had timed out, or noise. Read as
        // the answer to this telegram, it would give a wrong value and shift
        // every answer after it.
        modbus_flush(bus_.context);
    }
    if (bus_.context == nullptr) {
        errno = EBADF; // the line is closed
    } else if (function == RegisterFunction::Read) {
        result = modbus_read_registers(bus_.context, address, count, data);
    } else if (function == RegisterFunction::WriteMany) {
        result = modbus_write_registers(bus_.context, address, count, data);
    } else {
        result = modbus_write_register(bus_.context, address, *data);
    }
    // errno is kept across the clock read, so the failure's cause stays visible to whoever
    // inspects errno next, such as setCommError.
    const int error = errno;
    // Stamped on success and failure alike, so the next gap counts from the end of this
    // transaction.
    bus_.lastTelegramTime = monotonicMicros();
    lastTransferFailed_ = result < 0;
    errno = error;
    return result;
}

bool SerialLink::open()
{
    // Any old context is dropped first, so every open starts from a fresh context.
    bus_.closeContext();
    modbus_t* context = modbus_new_rtu(bus_.settings.devicePath.c_str(), profile_.baud, profile_.parity,
                                       profile_.dataBits, profile_.stopBits);
    if (context == nullptr) {
        return false;
    }
    if (modbus_connect(context) == -1) {
        // A missing or unusable device (no adapter, no permission) is said
        // once; the line is tried again at every reconnect.
        if (!bus_.openFailureReported) {
            logError("(EE) [LocalHostDrivePlcDaemon] Can not open the serial line " +
                     bus_.settings.devicePath + ": " + modbus_strerror(errno));
            bus_.openFailureReported = true;
        }
        modbus_free(context);
        return false;
    }
    bus_.openFailureReported = false;
    // Only a connected context is stored; a failed one is freed above and the line stays closed.
    bus_.context = context;
    bus_.commError = false;
    // Reopening clears every drive's own error, since the whole line starts over.
    for (SerialLink* link : bus_.links) {
        link->own_.commError = false;
    }
    return true;
}

void SerialLink::setCommError()
{
    const int error = errno;
    // A failure that is neither a timeout nor a Modbus-level error (errno at or above
    // MODBUS_ENOBASE) is a device failure and belongs to the line.
    if (error != ETIMEDOUT && error < MODBUS_ENOBASE) {
        bus_.commError = true;
        return;
    }
    own_.commError = true;
    // When no drive answers any more, the silence counts as the line's. For example, with two
    // drives, the second timing out while the first is already in error sets the line's error.
    const bool anyAnswers = std::any_of(bus_.links.begin(), bus_.links.end(),
                                        [](const SerialLink* link) { return !link->own_.commError; });
    if (!anyAnswers) {
        bus_.commError = true;
    }
}

void SerialLink::updateCommunicationErrorEdge()
{
    updateErrorEdge(bus_);
    updateErrorEdge(own_);
}

bool SerialLink::takeReconnectDue()
{
    return travix::takeReconnectDue(bus_, bus_.settings.reconnectDelayUs);
}

bool SerialLink::takeDriveRetryDue()
{
    // While the line is in error, only the line is reopened; a drive retry waits until the line
    // works again.
    if (bus_.commError || !travix::takeReconnectDue(own_, bus_.settings.reconnectDelayUs)) {
        return false;
    }
    // Cleared so the drive is used again; a new failure sets it anew.
    own_.commError = false;
    return true;
}

std::int64_t SerialLink::supervisionDue() const
{
    const std::int64_t line = reconnectDueAt(bus_, bus_.settings.reconnectDelayUs);
    // While the line is in error, this drive's own due time counts as none (-1).
    const std::int64_t drive = bus_.commError ? -1 : reconnectDueAt(own_, bus_.settings.reconnectDelayUs);
    // -1 means none, so max picks the due one: line -1 and drive 5000 give 5000. When both are
    // due, min gives the earlier.
    if (line < 0 || drive < 0) {
        return std::max(line, drive);
    }
    return std::min(line, drive);
}

} // namespace travix
