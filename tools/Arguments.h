#pragma once

// Typing of travixctl's command-line arguments and printing of results: each
// argument text is read as the XML-RPC type the method's signature asks for,
// and a result value is turned into plain text. Pure functions, no network.

#include <xmlrpc-c/base.hpp>

#include <string>
#include <vector>

namespace travix::ctl {

// One signature of a remote method as system.methodSignature gives it: the
// result type followed by the parameter types ("int", "double", "string", ...).
struct Signature {
    std::string result;
    std::vector<std::string> params;
};

// "drive_MoveAbsolute(int, int, double, double, double, double) -> int"
std::string signatureText(const std::string& method, const Signature& signature);

// Reads `text` as a value of the XML-RPC type `type`. 0 and the value, or -1
// and `why` (a short phrase) when the text is no such value or the type cannot
// be given on a command line.
int parseArgument(const std::string& type, const std::string& text, xmlrpc_c::value& value,
                  std::string& why);

// Types every argument by the signature. 0 and the parameter list; -1 and a
// one-line error naming the expected signature when the count or a type is
// wrong.
int typeArguments(const std::string& method, const Signature& signature,
                  const std::vector<std::string>& args, xmlrpc_c::paramList& params,
                  std::string& error);

// Plain text of a value: numbers as such, strings as they are, arrays as their
// elements separated by spaces.
std::string formatValue(const xmlrpc_c::value& value);

} // namespace travix::ctl
