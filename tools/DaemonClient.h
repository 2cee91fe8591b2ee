#pragma once

// The XML-RPC connection of travixctl to travix-daemon: one call at a time,
// each with a time limit, over HTTP to a loopback address.

#include "tools/Arguments.h"

#include <xmlrpc-c/client.hpp>

#include <memory>
#include <string>
#include <vector>

namespace travix::ctl {

inline constexpr int kDaemonPort = 44332;
inline constexpr int kCallTimeoutMs = 5000;

enum CallResult : int {
    CallDone = 0,
    CallFault = -1,       // the daemon answered with an XML-RPC fault
    CallUnreachable = -2, // no answer: refused, timed out, not XML-RPC
};

class DaemonClient {
public:
    DaemonClient(int port = kDaemonPort, int timeoutMs = kCallTimeoutMs);
    ~DaemonClient();
    DaemonClient(const DaemonClient&) = delete;
    DaemonClient& operator=(const DaemonClient&) = delete;

    const std::string& url() const { return url_; }

    // One call; a CallResult, the result in `result` (a value not yet
    // assigned: xmlrpc-c values take one assignment only) or a one-line `error`.
    int call(const std::string& method, const xmlrpc_c::paramList& params, xmlrpc_c::value& result,
             std::string& error);

    // The remote methods' names, sorted (system.listMethods).
    int listMethods(std::vector<std::string>& names, std::string& error);
    // The first signature the daemon gives for `method` (system.methodSignature).
    // CallFault also when the method is unknown or has no signature.
    int methodSignature(const std::string& method, Signature& signature, std::string& error);

private:
    std::string url_;
    std::unique_ptr<xmlrpc_c::clientXmlTransport_curl> transport_;
    std::unique_ptr<xmlrpc_c::client_xml> client_;
};

} // namespace travix::ctl
