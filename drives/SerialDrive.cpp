/*
 * Forwards the Drive link operations to this drive's SerialLink. Whenever the line is reopened or
 * this drive alone is retried, the drive also forgets its initialisation and halts.
 */
#include "drives/SerialDrive.h"

namespace travix {

SerialDrive::SerialDrive(SerialBusState& bus, int slaveId, const SerialLinkProfile& profile)
    : link_(bus, slaveId, profile)
{
}

int SerialDrive::isCommunicationError()
{
    return link_.isCommunicationError();
}

int SerialDrive::setReconnectRequest(bool request)
{
    link_.setReconnectRequest(request);
    return 0;
}

int SerialDrive::connect()
{
    // Only a successful open resets and halts; a failed one leaves everything to the next
    // supervision cycle.
    if (link_.open()) {
        resetInitialization();
        setHaltTrigger();
    }
    return 0;
}

int SerialDrive::updateCommunicationErrorEdge()
{
    link_.updateCommunicationErrorEdge();
    return 0;
}

int SerialDrive::superviseConnection()
{
    // Reopening the whole line takes precedence; a retry of this drive alone is considered only
    // when no reconnect is due.
    if (link_.takeReconnectDue()) {
        connect();
    } else if (link_.takeDriveRetryDue()) {
        resetInitialization();
        setHaltTrigger();
    }
    return 0;
}

} // namespace travix
