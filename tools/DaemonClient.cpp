/*
 * Wraps an xmlrpc-c curl client bound to the daemon's loopback URL and reduces each remote call to
 * a CallResult plus either a result or a one-line error. call is the one path to the network;
 * listMethods and methodSignature build on it and read the introspection answers, turning a
 * malformed answer into CallFault.
 */
#include "tools/DaemonClient.h"

#include <xmlrpc-c/girerr.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace travix::ctl {

DaemonClient::DaemonClient(int port, int timeoutMs)
    : url_("http://127.0.0.1:" + std::to_string(port) + "/RPC2")
{
    // The daemon is on this machine: a proxy from the environment must never
    // carry the calls elsewhere.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
        unsetenv(name);
    }
    // curl reads a no_proxy of "*" as every host; these environment changes stay in effect for the
    // rest of the process.
    setenv("no_proxy", "*", 1);
    transport_ = std::make_unique<xmlrpc_c::clientXmlTransport_curl>(
        xmlrpc_c::clientXmlTransport_curl::constrOpt().timeout(static_cast<unsigned>(timeoutMs)));
    // The client holds only the transport's raw pointer; transport_ is declared before client_, so
    // it is destroyed after it.
    client_ = std::make_unique<xmlrpc_c::client_xml>(transport_.get());
}

DaemonClient::~DaemonClient() = default;

int DaemonClient::call(const std::string& method, const xmlrpc_c::paramList& params,
                       xmlrpc_c::value& result, std::string& error)
{
    xmlrpc_c::rpc rpc(method, params);
    // Any exception here, from a refused connection to the time limit set in the constructor,
    // counts as unreachable rather than as a fault.
    try {
        xmlrpc_c::carriageParm_curl0 carriage(url_);
        rpc.call(client_.get(), &carriage);
    } catch (const std::exception& e) {
        error = "cannot reach travix-daemon at " + url_ + ": " + e.what();
        return CallUnreachable;
    }
    if (rpc.isSuccessful()) {
        result = rpc.getResult();
        return CallDone;
    }
    const xmlrpc_c::fault fault = rpc.getFault();
    // For example, a fault with code 3 and text "bad drive" from drive_X gives "drive_X failed:
    // bad drive (fault 3)".
    error = method + " failed: " + fault.getDescription() + " (fault " +
            std::to_string(static_cast<int>(fault.getCode())) + ")";
    return CallFault;
}

int DaemonClient::listMethods(std::vector<std::string>& names, std::string& error)
{
    xmlrpc_c::value result;
    const int status = call("system.listMethods", xmlrpc_c::paramList(), result, error);
    if (status != CallDone) {
        return status;
    }
    names.clear();
    try {
        // An answer that is not an array of strings throws in these conversions and is reported as
        // a fault, with names possibly holding the entries read before it.
        for (const xmlrpc_c::value& name : xmlrpc_c::value_array(result).vectorValueValue()) {
            names.push_back(xmlrpc_c::value_string(name));
        }
    } catch (const std::exception&) {
        error = "system.listMethods gave no list of names";
        return CallFault;
    }
    std::sort(names.begin(), names.end());
    return CallDone;
}

int DaemonClient::methodSignature(const std::string& method, Signature& signature,
                                  std::string& error)
{
    xmlrpc_c::paramList params;
    params.add(xmlrpc_c::value_string(method));
    xmlrpc_c::value result;
    const int status = call("system.methodSignature", params, result, error);
    // Any fault from system.methodSignature is taken to mean the method does not exist, replacing
    // the daemon's own message.
    if (status == CallFault) {
        error = "no method \"" + method + "\" on travix-daemon (see: travixctl list)";
    }
    if (status != CallDone) {
        return status;
    }
    try {
        // An array of signatures, each an array of type names; a method
        // without a declared signature gives a string instead.
        if (result.type() == xmlrpc_c::value::TYPE_ARRAY) {
            const auto all = xmlrpc_c::value_array(result).vectorValueValue();
            if (!all.empty()) {
                // Only the first signature is used: its first type is the result and the rest are
                // the parameters, so ["int","int","double"] becomes int(int, double).
                const auto types = xmlrpc_c::value_array(all.front()).vectorValueValue();
                if (!types.empty()) {
                    signature.result = xmlrpc_c::value_string(types.front());
                    signature.params.clear();
                    for (std::size_t i = 1; i < types.size(); ++i) {
                        signature.params.push_back(xmlrpc_c::value_string(types[i]));
                    }
                    return CallDone;
                }
            }
        }
    } catch (const std::exception&) {
    }
    // Reached for a string answer, an empty list, an empty first signature or a conversion that
    // threw.
    error = "travix-daemon gives no signature for \"" + method + "\"";
    return CallFault;
}

} // namespace travix::ctl
