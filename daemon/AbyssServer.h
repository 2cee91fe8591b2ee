#pragma once

// Owner of the XML-RPC method registry of travix-daemon: one object of each
// remote method class, registered under its remote name.

#include <xmlrpc-c/registry.hpp>

namespace travix {

class Data;

class AbyssServer {
public:
    // Registers every remote method; each acts on `data` (not owned).
    explicit AbyssServer(Data* data);
    virtual ~AbyssServer();

    AbyssServer(const AbyssServer&) = delete;
    AbyssServer& operator=(const AbyssServer&) = delete;

    const xmlrpc_c::registry* getRegistry() const { return &registry_; }

private:
    Data* data_;
    xmlrpc_c::registry registry_;
};

} // namespace travix
