// Any byte stream as the robot controller's output: a recipe taken from the
// input, then the rest fed to the RTDE client's package decoder in reads of
// any size, until it gives up on the stream.

#include "rtde/RtdeClient.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <vector>

using namespace travix::rtde;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    RtdeClient client;
    std::vector<int> recipe(input.ConsumeIntegralInRange<std::size_t>(0, kOutputVariableCount));
    for (int& id : recipe) {
        id = input.ConsumeIntegralInRange<int>(0, kOutputVariableCount - 1);
    }
    client.useRecipe(recipe);
    while (input.remaining_bytes() > 0) {
        const auto read = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(1, 3000));
        if (client.receiveBytes(read) < 0) {
            break;
        }
    }
    std::uint8_t value[256];
    for (int id = 0; id < kOutputVariableCount; ++id) {
        client.readOutput(id, value);
    }
    return 0;
}
