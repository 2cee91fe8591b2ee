#pragma once

// The cell simulator's main loop: advances the cell every tick and serves the
// control language on standard input (answers on standard output) and on a
// local stream socket (one answer line per request line, any number of
// clients). Waits with poll() between ticks.

#include "common/Socket.h"
#include "common/StopFlag.h"
#include "sim/Cell.h"

#include <cstdint>
#include <string>
#include <vector>

namespace travix::sim {

inline constexpr std::int64_t kTickMicros = 2000;
// A control line longer than this is refused whole.
inline constexpr std::size_t kMaxControlLine = 4096;

class ControlLoop {
public:
    // `socketPath` empty: no socket. `stop` is only read.
    ControlLoop(Cell& cell, std::string socketPath, bool readStdin, const StopFlag& stop,
                std::int64_t tickMicros = kTickMicros);
    ~ControlLoop(); // closes every connection, removes the socket
    ControlLoop(const ControlLoop&) = delete;
    ControlLoop& operator=(const ControlLoop&) = delete;

    // Listens on the socket path (a stale socket there is replaced). 0, or -1
    // with `error`.
    int open(std::string& error);
    // Runs until the stop flag or a "quit". Returns 0.
    int run();

private:
    struct Client {
        FileDescriptor connection; // none for standard input and output
        int in;
        int out;
        std::string input;
        bool discarding = false; // inside a line that was too long
    };

    void accept();
    // Reads and answers; false when the client is gone.
    bool serve(Client& client);
    void answer(const Client& client, const std::string& line);

    Cell& cell_;
    const std::string socketPath_;
    const bool readStdin_;
    const StopFlag& stop_;
    const std::int64_t tickMicros_;
    FileDescriptor listener_;
    std::vector<Client> clients_;
};

} // namespace travix::sim
