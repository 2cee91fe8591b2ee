/*
 * Turns command-line text into XML-RPC values by a method's signature and turns result values back
 * into text. typeArguments checks the argument count, then hands each text with its declared type
 * name to parseArgument, which knows only int, double, string and boolean. formatValue works the
 * other way, recursing through arrays and structs, and signatureText gives the readable signature
 * that both kinds of typeArguments error end with.
 */
#include "tools/Arguments.h"

#include "common/Helpers.h"

#include <charconv>
#include <cmath>
#include <map>

namespace travix::ctl {

namespace {

std::string formatDouble(double value)
{
    char buffer[64];
    // Without a format argument std::to_chars writes the shortest text that reads back as the same
    // double, so 0.1 prints as 0.1.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

} // namespace

std::string signatureText(const std::string& method, const Signature& signature)
{
    // For method "m" with params int and double and result int this builds "m(int, double) ->
    // int"; no params gives "m() -> int".
    std::string text = method + "(";
    for (std::size_t i = 0; i < signature.params.size(); ++i) {
        text += (i > 0 ? ", " : "") + signature.params[i];
    }
    return text + ") -> " + signature.result;
}

int parseArgument(const std::string& type, const std::string& text, xmlrpc_c::value& value,
                  std::string& why)
{
    if (type == "int") {
        int number = 0;
        if (!parseWholeNumber(text, number)) {
            why = "is not an int";
            return -1;
        }
        value = xmlrpc_c::value_int(number);
        return 0;
    }
    if (type == "double") {
        double number = 0;
        if (!parseWholeNumber(text, number) || !std::isfinite(number)) {
            why = "is not a finite double";
            return -1;
        }
        value = xmlrpc_c::value_double(number);
        return 0;
    }
    if (type == "string") {
        value = xmlrpc_c::value_string(text);
        return 0;
    }
    if (type == "boolean") {
        // Only these four exact spellings count, so "TRUE" or "yes" is refused; "1" and "true"
        // give true.
        if (text != "0" && text != "1" && text != "true" && text != "false") {
            why = "is not a boolean (0, 1, true, false)";
            return -1;
        }
        value = xmlrpc_c::value_boolean(text == "1" || text == "true");
        return 0;
    }
    // Any other signature type, such as an array or struct, has no command-line form, so a method
    // needing one cannot be called from here.
    why = "cannot be given on the command line (type " + type + ")";
    return -1;
}

int typeArguments(const std::string& method, const Signature& signature,
                  const std::vector<std::string>& args, xmlrpc_c::paramList& params,
                  std::string& error)
{
    const std::string expected = signatureText(method, signature);
    // The count is checked before any type: with two declared params and three args the error
    // reads "m takes 2 arguments, 3 given; expected m(int, double) -> int".
    if (args.size() != signature.params.size()) {
        error = method + " takes " + std::to_string(signature.params.size()) + " argument" +
                (signature.params.size() == 1 ? "" : "s") + ", " + std::to_string(args.size()) +
                " given; expected " + expected;
        return -1;
    }
    // Arguments collect in a local list and reach params only once every one parsed, so on failure
    // the caller's list is left as it was.
    xmlrpc_c::paramList typed;
    for (std::size_t i = 0; i < args.size(); ++i) {
        xmlrpc_c::value value;
        std::string why;
        // The first bad argument ends the loop, and the message numbers it from 1.
        if (parseArgument(signature.params[i], args[i], value, why) != 0) {
            error = method + ": argument " + std::to_string(i + 1) + " \"" + args[i] + "\" " + why +
                    "; expected " + expected;
            return -1;
        }
        typed.add(value);
    }
    params = typed;
    return 0;
}

std::string formatValue(const xmlrpc_c::value& value)
{
    switch (value.type()) {
    case xmlrpc_c::value::TYPE_INT:
        return std::to_string(static_cast<int>(xmlrpc_c::value_int(value)));
    case xmlrpc_c::value::TYPE_I8:
        return std::to_string(static_cast<long long>(xmlrpc_c::value_i8(value)));
    case xmlrpc_c::value::TYPE_BOOLEAN:
        return static_cast<bool>(xmlrpc_c::value_boolean(value)) ? "true" : "false";
    case xmlrpc_c::value::TYPE_DOUBLE:
        return formatDouble(xmlrpc_c::value_double(value));
    case xmlrpc_c::value::TYPE_STRING:
        return static_cast<std::string>(xmlrpc_c::value_string(value));
    case xmlrpc_c::value::TYPE_ARRAY: {
        std::string text;
        for (const xmlrpc_c::value& element : xmlrpc_c::value_array(value).vectorValueValue()) {
            // Nested arrays flatten into one space-separated run; an empty array gives an empty
            // string.
            text += (text.empty() ? "" : " ") + formatValue(element);
        }
        return text;
    }
    case xmlrpc_c::value::TYPE_STRUCT: {
        std::string text;
        // Copied into a std::map, the members print sorted by name, as in "a=1 b=x".
        const std::map<std::string, xmlrpc_c::value> members = xmlrpc_c::value_struct(value);
        for (const auto& [name, member] : members) {
            text += (text.empty() ? "" : " ") + name + "=" + formatValue(member);
        }
        return text;
    }
    case xmlrpc_c::value::TYPE_NIL:
        return "nil";
    default:
        return "(value of a type travixctl does not print)";
    }
}

} // namespace travix::ctl
