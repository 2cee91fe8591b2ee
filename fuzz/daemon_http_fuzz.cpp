// The XML-RPC endpoint's pure codecs, before anything of a request is parsed
// as XML:
//   - any bytes as a connection's input, through the request-head parser,
//     whole and cut short;
//   - any bytes through the nesting scanner;
//   - a well-formed document made from the input (elements, empty elements,
//     attributes holding '>' and "/>", text, CDATA, comments, processing
//     instructions, all full of markup characters): the scanner's depth must
//     never be below the real element depth, and on such a document it is the
//     real depth exactly.

#include "daemon/HttpCodec.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace travix;

namespace {

void checkRequest(const std::string& buffer, const XmlrpcLimits& limits)
{
    const http::Request r = http::parseRequest(buffer, limits);
    switch (r.result) {
    case http::Request::Incomplete:
        if (r.consumed != 0 || !r.body.empty()) {
            __builtin_trap();
        }
        break;
    case http::Request::Refused:
        switch (r.status) {
        case 400: case 404: case 405: case 411: case 413: case 417: case 431: break;
        default: __builtin_trap();
        }
        if (r.keepAlive || r.expectsContinue) {
            __builtin_trap();
        }
        break;
    case http::Request::Complete: {
        if (r.consumed > buffer.size() || r.body.size() > limits.maxBodyBytes ||
            r.body.size() > r.consumed || r.expectsContinue ||
            buffer.compare(r.consumed - r.body.size(), r.body.size(), r.body) != 0) {
            __builtin_trap();
        }
        // The request alone frames the same way, whatever follows it; any
        // shorter part of it is incomplete.
        const std::string alone = buffer.substr(0, r.consumed);
        const http::Request again = http::parseRequest(alone, limits);
        if (again.result != http::Request::Complete || again.consumed != r.consumed ||
            again.body != r.body || again.keepAlive != r.keepAlive || again.http10 != r.http10) {
            __builtin_trap();
        }
        if (http::parseRequest(alone.substr(0, alone.size() - 1), limits).result !=
            http::Request::Incomplete) {
            __builtin_trap();
        }
        // The answer's head ends where its body begins.
        const std::string answer = http::response(200, r.body, {r.keepAlive, r.http10});
        if (answer.find("\r\n\r\n") + 4 + r.body.size() != answer.size()) {
            __builtin_trap();
        }
        break;
    }
    }
}

// Characters that may stand in each place, markup characters included.
std::string pick(FuzzedDataProvider& in, const char* alphabet, std::size_t maxLength)
{
    const std::string chars(alphabet);
    std::string out;
    const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, maxLength);
    for (std::size_t i = 0; i < length && in.remaining_bytes() > 0; ++i) {
        out += chars[in.ConsumeIntegralInRange<std::size_t>(0, chars.size() - 1)];
    }
    return out;
}

// A well-formed document and its real element depth.
std::string makeDocument(FuzzedDataProvider& in, int& realDepth)
{
    static const char* kNames[] = {"a", "value", "x:y", "_1"};
    std::string doc;
    if (in.ConsumeBool()) {
        doc += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    }
    std::vector<std::string> open;
    realDepth = 0;
    auto attributes = [&] {
        std::string text;
        const int count = in.ConsumeIntegralInRange(0, 2);
        for (int i = 0; i < count; ++i) {
            const char quote = in.ConsumeBool() ? '"' : '\'';
            std::string value = pick(in, quote == '"' ? ">/'=a &amp;" : ">/\"=a &lt;", 6);
            text += std::string(" n") + char('0' + i) + "=" + quote + value + quote;
        }
        return text;
    };
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1: { // start tag
            const std::string name = kNames[in.ConsumeIntegralInRange(0, 3)];
            doc += "<" + name + attributes() + ">";
            open.push_back(name);
            realDepth = std::max(realDepth, static_cast<int>(open.size()));
            break;
        }
        case 2: // end tag
            if (!open.empty()) {
                doc += "</" + open.back() + (in.ConsumeBool() ? " >" : ">");
                open.pop_back();
            }
            break;
        case 3: // empty element
            doc += std::string("<") + kNames[in.ConsumeIntegralInRange(0, 3)] + attributes() +
                   (in.ConsumeBool() ? "/>" : " />");
            realDepth = std::max(realDepth, static_cast<int>(open.size()) + 1);
            break;
        case 4: // text
            doc += pick(in, "a >]/\"'=?!-", 8) + (in.ConsumeBool() ? "&lt;&amp;&#60;" : "");
            break;
        case 5: { // CDATA: anything but its end
            std::string content = pick(in, "<>&]a!-?/[", 12);
            for (std::size_t at; (at = content.find("]]>")) != std::string::npos;) {
                content.erase(at + 2, 1);
            }
            while (!content.empty() && content.back() == ']') {
                content.pop_back();
            }
            doc += "<![CDATA[" + content + "]]>";
            break;
        }
        case 6: { // comment: no "--" inside, no '-' at the end
            std::string content = pick(in, "<>&-a!?/[", 12);
            for (std::size_t at; (at = content.find("--")) != std::string::npos;) {
                content.erase(at, 1);
            }
            if (!content.empty() && content.back() == '-') {
                content += 'a';
            }
            doc += "<!--" + content + "-->";
            break;
        }
        default: { // processing instruction: anything but its end
            std::string content = pick(in, "<>&?a!/", 12);
            for (std::size_t at; (at = content.find("?>")) != std::string::npos;) {
                content.erase(at + 1, 1);
            }
            doc += "<?pi " + content + "?>";
            break;
        }
        }
    }
    while (!open.empty()) {
        doc += "</" + open.back() + ">";
        open.pop_back();
    }
    return doc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    XmlrpcLimits small;
    small.maxHeaderBytes = 256;
    small.maxBodyBytes = 64;
    checkRequest(bytes, XmlrpcLimits{});
    checkRequest(bytes, small);

    for (const int limit : {200, 3}) {
        const int depth = http::elementDepth(bytes, limit);
        if (depth < 0 || depth > limit + 1) {
            __builtin_trap();
        }
    }

    FuzzedDataProvider in(data, size);
    const int limit = in.ConsumeBool() ? 200 : in.ConsumeIntegralInRange(0, 20);
    int realDepth = 0;
    const std::string doc = makeDocument(in, realDepth);
    const int counted = http::elementDepth(doc, limit);
    // Never below the real depth (as far as the count goes), and exact on a
    // well-formed document.
    if (counted < std::min(realDepth, limit + 1) || counted != std::min(realDepth, limit + 1)) {
        __builtin_trap();
    }
    return 0;
}
