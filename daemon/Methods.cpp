/*
 * Holds the free operations behind the sample adapters and the shared failure path, which logs the
 * detail and throws a generic XML-RPC fault.
 */
#include "daemon/Methods.h"

namespace travix {

std::string sampleGetTitle(Data& data)
{
    std::string title = data.getTitle();
    if (title.empty()) {
        // An empty title still yields readable text, and " (C++)" is appended in both cases.
        title = "No title set";
    }
    return title + " (C++)";
}

std::string sampleSetTitle(Data& data, const std::string& title)
{
    data.setTitle(title);
    return title;
}

std::string sampleGetMessage(Data&, const std::string& name)
{
    if (name.empty()) {
        return "No name set";
    }
    return "Hello " + name + ", welcome to PolyScope!";
}

int xmlrpcServerReachable(Data&)
{
    return 1;
}

[[noreturn]] void failMethod(const char* what)
{
    logError(std::string("(EE) [XmlrpcServerDaemon] Method failed: ") + what);
    // The fault carries only a generic text; the detail in `what` goes to the log alone.
    throw xmlrpc_c::fault("internal error", xmlrpc_c::fault::CODE_INTERNAL);
}

} // namespace travix
