#include "drives/SerialLink.h"

#include "common/Clock.h"
#include "common/Helpers.h"
#include "common/Log.h"
#include "drives/LinkSupervision.h"

#include <modbus/modbus.h>

#include <cerrno>
#include <ctime>

namespace travix {

namespace {

void sleepUntil(std::int64_t deadlineUs)
{
    timespec until{};
    until.tv_sec = static_cast<time_t>(deadlineUs / 1000000);
    until.tv_nsec = static_cast<long>(deadlineUs % 1000000) * 1000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

} // namespace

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
    const std::int64_t now = monotonicMicros();
    bus_.lastTelegramTime = now;
    bus_.errorSince = now;
    bus_.lastReconnectAttempt = now;
    bus_.reconnectRequest = false;
}

bool SerialLink::slaveIdNamesOneDrive() const
{
    return slaveId_ >= kLowestSlaveId && slaveId_ <= kHighestSlaveId;
}

int SerialLink::setSlaveIdAndCheckMinTime()
{
    if (!slaveIdNamesOneDrive() || bus_.context == nullptr || modbus_set_slave(bus_.context, slaveId_) == -1) {
        logError("(EE) [LocalHostDrivePlcDaemon] Error >setSlaveIdAndCheckMinTime()<.");
    }
    const std::int64_t now = monotonicMicros();
    const std::int64_t gapEnd = bus_.lastTelegramTime + profile_.minTelegramGapUs;
    if (now - bus_.lastTelegramTime >= profile_.minTelegramGapUs) {
        return 0;
    }
    // At most pacingChecks checks, the wait ends with the next step.
    const std::int64_t limit =
        now + (static_cast<std::int64_t>(bus_.settings.pacingChecks) + 1) * bus_.settings.pacingStepUs;
    if (gapEnd <= limit) {
        sleepUntil(gapEnd);
        return 0;
    }
    sleepUntil(limit);
    logError("(EE) [LocalHostDrivePlcDaemon] Timeout in method setSlaveIdAndCheckMinTime().");
    return 0;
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
    if (first) {
        setSlaveIdAndCheckMinTime();
    }
    int result = -1;
    if (bus_.context == nullptr) {
        errno = EBADF; // the line is closed
    } else if (function == RegisterFunction::Read) {
        result = modbus_read_registers(bus_.context, address, count, data);
    } else if (function == RegisterFunction::WriteMany) {
        result = modbus_write_registers(bus_.context, address, count, data);
    } else {
        result = modbus_write_register(bus_.context, address, *data);
    }
    const int error = errno;
    bus_.lastTelegramTime = monotonicMicros();
    errno = error;
    return result;
}

bool SerialLink::open()
{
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
    bus_.context = context;
    bus_.commError = false;
    return true;
}

void SerialLink::updateCommunicationErrorEdge()
{
    updateErrorEdge(bus_);
}

bool SerialLink::takeReconnectDue()
{
    return travix::takeReconnectDue(bus_, bus_.settings.reconnectDelayUs);
}

} // namespace travix
