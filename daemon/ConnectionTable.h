#pragma once

// The client connections of the XML-RPC endpoint, by id: taking new ones off
// the listening socket, making room when the table is full (the connection
// that has waited longest without a call in progress goes), and closing those
// whose deadline has passed.

#include "daemon/HttpCodec.h"
#include "daemon/HttpConnection.h"

#include <poll.h>

#include <cstdint>
#include <map>
#include <vector>

namespace travix {

class ConnectionTable {
public:
    explicit ConnectionTable(const XmlrpcLimits& limits) : limits_(limits) {}

    // Whether a new connection can be taken now, with or without making room.
    bool canAccept() const;
    // Takes every connection waiting on `listenSocket` that there is room for.
    void acceptFrom(int listenSocket, std::int64_t now);
    // nullptr when there is no connection `id` (any more).
    HttpConnection* find(int id);
    void close(int id) { connections_.erase(id); }
    // Closes every connection whose deadline has passed.
    void expire(std::int64_t now);
    // The earliest deadline of all; INT64_MAX when none.
    std::int64_t nextDeadline() const;
    // One entry per connection waiting for its socket, with its id in `ids`.
    void pollEntries(std::vector<pollfd>& entries, std::vector<int>& ids) const;
    void closeAll() { connections_.clear(); }

private:
    bool makeRoom();

    const XmlrpcLimits& limits_;
    std::map<int, HttpConnection> connections_;
    int nextId_ = 0;
};

} // namespace travix
