/*
 * Runs the cell simulator. open() optionally binds a Unix stream socket. run() then polls the
 * listener and each client's input, with a timeout that reaches to the next tick, and advances the
 * cell whenever a tick is due. It accepts new connections and passes each complete input line to
 * the cell's command interpreter, sending back the answer. Each client keeps its own partial-line
 * buffer; standard input, when enabled, is a client that owns no descriptor and answers on
 * standard output. Clients whose input ends or fails are dropped at the end of the round.
 */
#include "sim/ControlLoop.h"

#include "common/Clock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace travix::sim {

ControlLoop::ControlLoop(Cell& cell, std::string socketPath, bool readStdin,
                         const StopFlag& stop, std::int64_t tickMicros)
    : cell_(cell), socketPath_(std::move(socketPath)), readStdin_(readStdin), stop_(stop),
      tickMicros_(tickMicros)
{
    if (readStdin_) {
        // Standard input is the first client; its empty FileDescriptor owns nothing, and reads and
        // answers use descriptors 0 and 1 directly.
        clients_.push_back(Client{FileDescriptor(), STDIN_FILENO, STDOUT_FILENO, {}});
    }
}

ControlLoop::~ControlLoop()
{
    // Only a socket this loop actually bound is unlinked; with no path or a failed open the path
    // is left alone.
    if (listener_.valid()) {
        unlink(socketPath_.c_str());
    }
}

int ControlLoop::open(std::string& error)
{
    if (socketPath_.empty()) {
        return 0;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path also needs room for the terminating zero, so a path of exactly its size is refused.
    if (socketPath_.size() >= sizeof address.sun_path) {
        error = "control socket path too long: " + socketPath_;
        return -1;
    }
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    struct stat existing {};
    // Only a socket file is removed, so an ordinary file at the path makes bind fail instead of
    // being deleted.
    if (lstat(socketPath_.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) {
        unlink(socketPath_.c_str()); // left by an earlier run
    }
    FileDescriptor listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 8) != 0) {
        error = "cannot listen on " + socketPath_ + ": " + std::strerror(errno);
        return -1;
    }
    listener_ = std::move(listener);
    return 0;
}

int ControlLoop::run()
{
    // Ticks are scheduled at absolute times, so early wakeups for client input do not shift the
    // tick rate.
    std::int64_t nextTick = monotonicMicros();
    while (!stop_.load() && !cell_.quitRequested()) {
        std::vector<pollfd> fds;
        if (listener_.valid()) {
            fds.push_back({listener_.get(), POLLIN, 0});
        }
        for (const Client& client : clients_) {
            fds.push_back({client.in, POLLIN, 0});
        }
        const int ready = poll(fds.data(), fds.size(), millisUntil(nextTick));
        // An interrupted poll just goes round again; any other poll error ends the loop.
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (monotonicMicros() >= nextTick) {
            cell_.advance();
            nextTick += tickMicros_;
            // With 2000 µs ticks, if advance() ran so late that the next tick is already past, the
            // schedule restarts from now rather than running ticks back to back.
            if (nextTick < monotonicMicros()) {
                nextTick = monotonicMicros() + tickMicros_; // fell behind: no burst
            }
        }
        if (ready <= 0) {
            continue;
        }
        std::size_t index = 0;
        // When present, the listener is always fds[0], so client entries start at index 1;
        // otherwise they start at 0.
        if (listener_.valid() && (fds[index++].revents & POLLIN) != 0) {
            accept();
        }
        // Clients accepted just now are polled next round.
        std::vector<Client> kept;
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            Client& client = clients_[i];
            // Entries are matched by position and descriptor because clients accepted this round
            // have no pollfd entry yet.
            const bool polled = index + i < fds.size() && fds[index + i].fd == client.in;
            // Any revents, POLLHUP and POLLERR included, leads to a read, which then reports end
            // of input or an error.
            if (polled && fds[index + i].revents != 0 && !serve(client)) {
                continue; // closed with the clients left behind
            }
            kept.push_back(std::move(client));
        }
        clients_ = std::move(kept);
    }
    return 0;
}

void ControlLoop::accept()
{
    FileDescriptor connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.valid()) {
        const int fd = connection.get();
        clients_.push_back(Client{std::move(connection), fd, fd, {}});
    }
}

bool ControlLoop::serve(Client& client)
{
    char buffer[1024];
    const ssize_t count = read(client.in, buffer, sizeof buffer);
    if (count < 0) {
        // Interrupted or would-block reads keep the client; any other read error drops it.
        return errno == EINTR || errno == EAGAIN;
    }
    if (count == 0) {
        // End of input, whether the peer closed or standard input reached end of file, drops the
        // client.
        return false;
    }
    client.input.append(buffer, static_cast<std::size_t>(count));
    std::size_t end;
    // Complete lines are answered in order; a trailing partial line stays buffered for the next
    // read.
    while ((end = client.input.find('\n')) != std::string::npos) {
        std::string line = client.input.substr(0, end);
        client.input.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The newline that ends an over-long line only closes it; its tail is skipped without an
        // answer.
        if (client.discarding) {
            client.discarding = false;
            continue;
        }
        answer(client, cell_.command(line));
    }
    // Checked after splitting, so only a partial line longer than kMaxControlLine is refused.
    if (client.input.size() > kMaxControlLine) {
        client.input.clear();
        client.discarding = true;
        answer(client, "error line too long");
    }
    return true;
}

void ControlLoop::answer(const Client& client, const std::string& line)
{
    const std::string text = line + "\n";
    std::size_t written = 0;
    while (written < text.size()) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; on standard output send fails
        // with ENOTSOCK and write() is used instead.
        const ssize_t n = send(client.out, text.data() + written, text.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
            // Standard output: a pipe or a terminal.
            const ssize_t w = write(client.out, text.data() + written, text.size() - written);
            if (w <= 0) {
                return;
            }
            written += static_cast<std::size_t>(w);
            continue;
        }
        // A failed send abandons the rest of this answer; the client itself stays until a read
        // fails.
        if (n <= 0) {
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

} // namespace travix::sim
