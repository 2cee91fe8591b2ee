#pragma once

// The shared serial Modbus RTU line as seen by one drive: telegram pacing and
// slave id around each transfer, opening the line, the error edge and the
// reconnect supervision; the register functions are the shared RegisterAccess
// over this transport. Every serial driver uses one SerialLink with the profile
// of its make.

#include "drives/RegisterAccess.h"
#include "drives/SerialBusState.h"

#include <cstdint>

namespace travix {

struct SerialLinkProfile {
    int baud = 38400;
    char parity = 'N';
    int dataBits = 8;
    int stopBits = 1;
    std::int64_t minTelegramGapUs = 0; // least time between the end of one transaction and the next
    int registerBase = 0;              // subtracted from register numbers before they go out
    RetryRule retry = RetryRule::OneTry;
};

class SerialLink : public RegisterAccess {
public:
    // Slave ids that address exactly one drive (0 is the broadcast address).
    static constexpr int kLowestSlaveId = 1;
    static constexpr int kHighestSlaveId = 247;

    // Stores the current time as the line's last telegram, error start and
    // reconnect attempt and clears a pending reconnect request.
    SerialLink(SerialBusState& bus, int slaveId, const SerialLinkProfile& profile);

    // Selects this drive's slave id and waits for the minimum gap. Always 0.
    int setSlaveIdAndCheckMinTime();

    // The register functions (getRegisters -25, setRegisters and setRegister
    // -1 when the transfer failed for good) send nothing for a slave id outside
    // kLowestSlaveId to kHighestSlaveId: they fail (logged) and leave the
    // line's error as it is.

    // Closes the line if open and opens it again with this profile's settings.
    // True when it is open; then the line's error is cleared.
    bool open();

    int isCommunicationError() const { return bus_.commError ? 1 : 0; }
    void setReconnectRequest(bool request) { bus_.reconnectRequest = request; }
    void updateCommunicationErrorEdge();
    // True when supervision must reconnect now; then the request is cleared and
    // the attempt's time stored.
    bool takeReconnectDue();

    SerialBusState& bus() { return bus_; }
    int slaveId() const { return slaveId_; }

private:
    bool slaveIdNamesOneDrive() const;
    bool mayTransfer() override;
    int transferOnce(RegisterFunction function, int address, int count, std::uint16_t* data, bool first) override;
    void setCommError() override { bus_.commError = true; }

    SerialBusState& bus_;
    int slaveId_;
    SerialLinkProfile profile_;
};

} // namespace travix
