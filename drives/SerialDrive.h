#pragma once

// Base of the drives on the shared serial line: the link operations of the
// Drive interface, carried out on the line every serial drive shares.

#include "drives/Drive.h"
#include "drives/SerialLink.h"

namespace travix {

class SerialDrive : public Drive {
public:
    int isCommunicationError() override;
    int setReconnectRequest(bool request) override;
    // Opens the line; on success the drive forgets its initialisation and halts.
    // A failed open leaves the line's error as it is. Always 0.
    int connect() override;
    int updateCommunicationErrorEdge() override;
    // Reopens a failed line; a drive in error alone on a working line is
    // tried again (it forgets its initialisation and halts).
    int superviseConnection() override;
    std::int64_t supervisionDue() override { return link_.supervisionDue(); }
    bool lastTelegramFailed() override { return link_.lastTransferFailed(); }

protected:
    SerialDrive(SerialBusState& bus, int slaveId, const SerialLinkProfile& profile);

    SerialLink link_;
};

} // namespace travix
