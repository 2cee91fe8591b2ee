/*
 * Keeps the daemon's client connections in a map keyed by an id that wraps from INT_MAX back to 0,
 * and gives the serve loop what it needs to poll them. acceptFrom drains the listening socket, and
 * when the table holds maxConnections it evicts the idle or reading connection whose phase began
 * earliest. expire closes connections past their phase deadline, while nextDeadline and
 * pollEntries feed the poll() timeout and descriptor list. find() returns nullptr once a
 * connection has been closed or evicted.
 */
#include "daemon/ConnectionTable.h"

#include "common/Socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>

namespace travix {

namespace {

// A connection that may be closed to make room: no call of it is in progress
// or being answered.
bool waiting(const HttpConnection& c)
{
    return c.phase() == HttpConnection::Phase::Idle || c.phase() == HttpConnection::Phase::Reading;
}

} // namespace

bool ConnectionTable::canAccept() const
{
    // A full table still accepts when some connection is idle or reading, since makeRoom() would
    // evict one; calling and writing connections are never evicted.
    return connections_.size() < limits_.maxConnections ||
           std::any_of(connections_.begin(), connections_.end(),
                       [](const auto& entry) { return waiting(entry.second); });
}

bool ConnectionTable::makeRoom()
{
    if (connections_.size() < limits_.maxConnections) {
        return true;
    }
    auto oldest = connections_.end();
    // Picks the waiting connection whose current phase began earliest; on a tie the lower id wins,
    // because it comes first in map order and the comparison is strict.
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (waiting(it->second) &&
            (oldest == connections_.end() || it->second.since() < oldest->second.since())) {
            oldest = it;
        }
    }
    // Every connection is calling or writing, so nothing may be dropped and accepting stops.
    if (oldest == connections_.end()) {
        return false;
    }
    connections_.erase(oldest);
    return true;
}

void ConnectionTable::acceptFrom(int listenSocket, std::int64_t now)
{
    // Room is made before each accept, so a burst of clients can evict several waiting connections
    // in one call.
    while (makeRoom()) {
        FileDescriptor socket(::accept4(listenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket.valid()) {
            // Any failure of accept4 ends the loop, and no error is reported.
            break;
        }
        // try_emplace leaves the table unchanged if the id is still taken after wrapping; the
        // socket then stays in `socket` and is destroyed with it.
        connections_.try_emplace(nextId_, std::move(socket), limits_, now);
        // Wraps to 0 instead of overflowing a signed int.
        nextId_ = nextId_ == INT_MAX ? 0 : nextId_ + 1;
    }
}

HttpConnection* ConnectionTable::find(int id)
{
    const auto it = connections_.find(id);
    return it == connections_.end() ? nullptr : &it->second;
}

void ConnectionTable::expire(std::int64_t now)
{
    for (auto it = connections_.begin(); it != connections_.end();) {
        // A deadline equal to `now` counts as passed; Calling connections report INT64_MAX and are
        // never expired here.
        if (now < it->second.deadline()) {
            ++it;
            continue;
        }
        // Gives a client caught mid-request its 408 before erasing destroys the connection.
        it->second.expire();
        it = connections_.erase(it);
    }
}

std::int64_t ConnectionTable::nextDeadline() const
{
    // With no connections, or only calling ones, the result stays INT64_MAX.
    std::int64_t next = INT64_MAX;
    for (const auto& [id, c] : connections_) {
        next = std::min(next, c.deadline());
    }
    return next;
}

void ConnectionTable::pollEntries(std::vector<pollfd>& entries, std::vector<int>& ids) const
{
    for (const auto& [id, c] : connections_) {
        // Calling connections ask for no events and are left out of poll(); `ids[k]` names the
        // owner of `entries[k]`.
        if (c.events() != 0) {
            entries.push_back({c.descriptor(), c.events(), 0});
            ids.push_back(id);
        }
    }
}

} // namespace travix
