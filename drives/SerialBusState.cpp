/*
 * Creates the shared line state and releases it; destruction closes and frees any open Modbus
 * context.
 */
#include "drives/SerialBusState.h"

#include <modbus/modbus.h>

#include <utility>

namespace travix {

SerialBusState::SerialBusState(SerialLineSettings lineSettings) : settings(std::move(lineSettings)) {}

SerialBusState::~SerialBusState()
{
    closeContext();
}

void SerialBusState::closeContext()
{
    if (context != nullptr) {
        modbus_close(context);
        modbus_free(context);
        // Nulling the pointer makes a repeated call do nothing.
        context = nullptr;
    }
}

} // namespace travix
