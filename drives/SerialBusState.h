#pragma once

// State of the one serial Modbus RTU line that every serial drive shares. The
// drive table owns it; each serial drive links to it, so an error, a reconnect
// request or the open context concern the whole line.

#include <cstdint>
#include <string>
#include <vector>

typedef struct _modbus modbus_t;

namespace travix {

class LinkGate;
class SerialLink;

// Fixed properties of the line. The program uses the defaults; tests pass a
// pty and short delays.
struct SerialLineSettings {
    std::string devicePath = "/dev/ttyUSB0";
    // A line in error is reopened once the error and the last attempt are this old.
    std::int64_t reconnectDelayUs = 2000000;
    // Waiting for the minimum gap between telegrams: step and number of checks.
    std::int64_t pacingStepUs = 500;
    int pacingChecks = 100;
};

struct SerialBusState {
    explicit SerialBusState(SerialLineSettings lineSettings = {});
    ~SerialBusState();
    SerialBusState(const SerialBusState&) = delete;
    SerialBusState& operator=(const SerialBusState&) = delete;

    // Closes and frees the context, if any.
    void closeContext();

    SerialLineSettings settings;
    modbus_t* context = nullptr;
    // The line as a whole has failed: the device could not be opened, read or
    // written, or no drive on it answers. Cleared by a successful connect. A
    // drive that alone does not answer is in error by itself (SerialLink).
    bool commError = false;
    bool commErrorPrev = false;      // commError at the previous supervision cycle
    std::int64_t errorSince = 0;     // monotonic µs of the last rising edge of commError
    std::int64_t lastReconnectAttempt = 0;
    std::int64_t lastTelegramTime = 0; // end of the last transaction on the line
    bool reconnectRequest = false;
    bool openFailureReported = false; // the device could not be opened; said once until it opens
    // Who may use the line when; none when the drives are used without one.
    LinkGate* gate = nullptr;
    // The drives on the line.
    std::vector<SerialLink*> links;
};

} // namespace travix
