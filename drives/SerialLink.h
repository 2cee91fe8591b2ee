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
    ~SerialLink();
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    // Selects this drive's slave id and waits for the minimum gap. Always 0.
    int setSlaveIdAndCheckMinTime();

    // The register functions (getRegisters -25, setRegisters and setRegister
    // -1 when the transfer failed for good) send nothing for a slave id outside
    // kLowestSlaveId to kHighestSlaveId: they fail (logged) and leave the
    // line's error as it is.

    // Closes the line if open and opens it again with this profile's settings.
    // True when it is open; then the line's error and every drive's own error
    // are cleared.
    bool open();

    // 1 when the line has failed or this drive does not answer.
    int isCommunicationError() const { return bus_.commError || own_.commError ? 1 : 0; }
    void setReconnectRequest(bool request) { bus_.reconnectRequest = request; }
    void updateCommunicationErrorEdge();
    // True when supervision must reopen the line now; then the request is
    // cleared and the attempt's time stored.
    bool takeReconnectDue();
    // True when this drive, in error by itself on a working line, is to be
    // tried again now; then its error is cleared and the attempt's time stored.
    bool takeDriveRetryDue();
    // When (monotonic µs) supervision has work next; -1 none.
    std::int64_t supervisionDue() const;
    // The drive has not answered yet, or its last telegram went unanswered.
    bool lastTransferFailed() const { return lastTransferFailed_; }

    SerialBusState& bus() { return bus_; }
    int slaveId() const { return slaveId_; }

private:
    // The error state of this drive alone (same fields as the line's).
    struct DriveState {
        bool commError = false;
        bool commErrorPrev = false;
        std::int64_t errorSince = 0;
        std::int64_t lastReconnectAttempt = 0;
        bool reconnectRequest = false;
    };

    bool slaveIdNamesOneDrive() const;
    bool mayTransfer() override;
    int transferOnce(RegisterFunction function, int address, int count, std::uint16_t* data, bool first) override;
    // A drive that does not answer, or answers wrongly, is in error by itself;
    // any other failure is the line's, and so is the last drive going silent.
    void setCommError() override;
    LinkGate* linkGate() const override { return bus_.gate; }
    // Waits for the minimum gap; false when robot states ran meanwhile (the
    // line then carried other telegrams and the slave id must be set again).
    bool waitForGap();

    SerialBusState& bus_;
    int slaveId_;
    SerialLinkProfile profile_;
    DriveState own_;
    bool lastTransferFailed_ = true;
};

} // namespace travix
