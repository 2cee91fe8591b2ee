#pragma once

// The one gate in front of the drivers' operations. After each connect a drive
// reads what its operations build on (its set-up) before the first operation
// that needs it. An operation behind the gate runs only once the set-up has
// run; otherwise it answers the set-up's failure, or a code of its own in its
// place, without commanding the drive.

#include <optional>
#include <utility>

namespace travix {

class InitializationGate {
public:
    virtual ~InitializationGate() = default;

protected:
    // Runs what is left of the set-up: 0 once all of it has run, else the
    // failure's code. Cheap once done.
    virtual int ensureInitialized() = 0;

    // `operation`'s result once the set-up has run; else the set-up's failure,
    // or `failure` in its place when given, and `operation` does not run.
    template <class Operation>
    int behindGate(Operation&& operation, std::optional<int> failure = std::nullopt)
    {
        const int gate = ensureInitialized();
        if (gate != 0) {
            return failure.value_or(gate);
        }
        return std::forward<Operation>(operation)();
    }

    // The gate alone: 0 once the set-up has run, else as behindGate.
    int passGate(std::optional<int> failure = std::nullopt)
    {
        return behindGate([] { return 0; }, failure);
    }
};

} // namespace travix
