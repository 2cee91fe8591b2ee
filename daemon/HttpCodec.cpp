/*
 * Implements the HTTP side of the XML-RPC endpoint as pure string functions. parseRequest reads a
 * buffer from its first byte. It waits while the head is incomplete, and it refuses stray line
 * ends, oversize heads, ambiguous framing, and anything but a POST of text/xml to kUriPath with a
 * Content-Length. Otherwise it returns the body once all its bytes are there. elementDepth scans a
 * body for nesting deeper than a limit without building a tree. response, refusal and callResponse
 * build answer bytes with an exact Content-Length and the Connection header the persistence calls
 * for.
 */
#include "daemon/HttpCodec.h"

#include "common/Helpers.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace travix::http {

namespace {

// Compares byte by byte through tolower, casting to unsigned char so negative chars stay in range;
// differing lengths fail at once.
bool equalsIgnoringCase(const std::string& a, const char* b)
{
    const std::size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Only spaces and tabs count as white space; an all-blank string becomes empty.
std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Splits a comma-separated value and compares each trimmed item whole, so "close" matches
// "Keep-Alive, CLOSE" but not "closed"; running while start <= size also visits an empty last item
// after a trailing comma.
bool containsToken(const std::string& value, const char* token)
{
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) {
            end = value.size();
        }
        if (equalsIgnoringCase(trimmed(value.substr(start, end - start)), token)) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// A header field name: one token (RFC 9110, 5.6.2).
bool isToken(const std::string& text)
{
    // Letters and digits plus these visible characters form the token set, so a space, a colon or
    // a control character fails.
    static constexpr const char* kSeparators = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr(kSeparators, c) != nullptr;
    });
}

// Every refusal also turns keep-alive off, so the connection closes after the answer.
Request refused(int status)
{
    Request r;
    r.result = Request::Refused;
    r.status = status;
    r.keepAlive = false;
    return r;
}

// Unknown statuses get a generic phrase, keeping the status line well formed.
const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

std::string refusalText(int status)
{
    switch (status) {
    case 400: return "Bad request\n";
    // Built at call time, because kUriPath is a const char* and cannot be joined to a literal at
    // compile time.
    case 404: return "Only " + std::string(kUriPath) + " is served\n";
    case 405: return "Only POST is served\n";
    case 408: return "Request not completed in time\n";
    case 411: return "Content-Length required\n";
    case 413: return "Request too large\n";
    case 417: return "Only 100-continue is expected\n";
    case 431: return "Request header too large\n";
    case 500: return "Internal error\n";
    case 503: return "Server busy\n";
    default: return "Error\n";
    }
}

// A line end of the head that is not CR LF, or a NUL: a client and a proxy
// could split such a head differently.
bool hasStrayLineEnd(const std::string& buffer, std::size_t end)
{
    for (std::size_t i = 0; i < end; ++i) {
        const char c = buffer[i];
        // Flags a NUL, a CR not followed by LF, or an LF not preceded by CR, within the head only;
        // for example, "POST /RPC2 HTTP/1.1\n" fails at the bare LF.
        if (c == '\0' || (c == '\r' && (i + 1 >= buffer.size() || buffer[i + 1] != '\n')) ||
            (c == '\n' && (i == 0 || buffer[i - 1] != '\r'))) {
            // A CR at the very end of what has arrived may yet be followed by LF.
            if (c == '\r' && i + 1 == buffer.size()) {
                return false;
            }
            return true;
        }
    }
    return false;
}

} // namespace

Request parseRequest(const std::string& buffer, const XmlrpcLimits& limits)
{
    // Empty lines before a request are skipped (RFC 9112, 2.2).
    std::size_t headStart = 0;
    // headStart never passes the buffer's end, and at the end compare() sees an empty substring
    // and returns nonzero, so the loop stops.
    while (buffer.compare(headStart, 2, "\r\n") == 0) {
        headStart += 2;
    }
    const std::size_t headerEnd = buffer.find("\r\n\r\n", headStart);
    // While the blank line is missing, the whole buffer is checked for stray line ends, so a bad
    // head is refused before it completes; headEnd keeps the CR LF that ends the last field.
    const std::size_t headEnd = headerEnd == std::string::npos ? buffer.size() : headerEnd + 2;
    if (hasStrayLineEnd(buffer, headEnd)) {
        return refused(400);
    }
    if (headerEnd == std::string::npos) {
        // The request stays incomplete only up to maxHeaderBytes of buffered input: with the
        // default of 8192, 8193 bytes without a blank line give 431.
        return buffer.size() > limits.maxHeaderBytes ? refused(431) : Request{};
    }
    // headerEnd + 4 counts the head through its blank line, leading empty lines included: a head
    // of 8192 bytes passes the default limit and one of 8193 bytes fails it.
    if (headerEnd + 4 > limits.maxHeaderBytes) {
        return refused(431);
    }

    std::vector<std::string> lines;
    // Each line ends in CR LF at or before headerEnd, so find never returns npos here; lines[0]
    // exists because the skip above leaves no CR LF at headStart, making headerEnd > headStart.
    for (std::size_t start = headStart; start < headerEnd;) {
        const std::size_t end = buffer.find("\r\n", start);
        lines.push_back(buffer.substr(start, end - start));
        start = end + 2;
    }

    // Request line: method, target, version, one space apart.
    const std::string& requestLine = lines[0];
    const auto firstSpace = requestLine.find(' ');
    const auto lastSpace = requestLine.rfind(' ');
    // Requires exactly two spaces. "POST /RPC2 HTTP/1.1" splits at 4 and 10, while a doubled space
    // or a space inside the target adds a third and is refused.
    if (firstSpace == std::string::npos || lastSpace == firstSpace ||
        requestLine.find(' ', firstSpace + 1) != lastSpace) {
        return refused(400);
    }
    const std::string method = requestLine.substr(0, firstSpace);
    const std::string target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string version = requestLine.substr(lastSpace + 1);
    if ((version != "HTTP/1.1" && version != "HTTP/1.0") || method.empty() || target.empty()) {
        return refused(400);
    }

    Request request;
    request.http10 = version == "HTTP/1.0";
    // HTTP/1.1 keeps the connection by default; HTTP/1.0 closes it unless a Connection header says
    // keep-alive.
    request.keepAlive = !request.http10;
    bool haveLength = false;
    bool haveTransferEncoding = false;
    bool haveHost = false;
    bool xmlContent = false;
    bool expectsContinue = false;
    unsigned long long contentLength = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Obsolete line folding: a field value continued on the next line.
        if (line[0] == ' ' || line[0] == '\t') {
            return refused(400);
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            return refused(400);
        }
        const std::string name = line.substr(0, colon);
        if (!isToken(name)) {
            // Also white space between the name and the colon (RFC 9112, 5.1).
            return refused(400);
        }
        const std::string value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Length")) {
            unsigned long long length = 0;
            // Digits only, at most 12 of them, so the value stays below 10^12; a sign, an inner
            // space or a list such as "5, 5" is refused.
            if (value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos ||
                !parseWholeNumber(value, length)) {
                return refused(400);
            }
            // A repeated Content-Length passes only with the same value: "5" followed by "6" gives
            // 400.
            if (haveLength && length != contentLength) {
                return refused(400);
            }
            haveLength = true;
            contentLength = length;
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            haveTransferEncoding = true;
        } else if (equalsIgnoringCase(name, "Host")) {
            // A second Host field is refused.
            if (haveHost) {
                return refused(400);
            }
            haveHost = true;
        } else if (equalsIgnoringCase(name, "Connection")) {
            // "close" wins when both tokens are listed in one field, but a later Connection field
            // overrides an earlier one.
            if (containsToken(value, "close")) {
                request.keepAlive = false;
            } else if (containsToken(value, "keep-alive")) {
                request.keepAlive = true;
            }
        } else if (equalsIgnoringCase(name, "Expect")) {
            // An HTTP/1.0 client cannot wait for "100 Continue"; its
            // expectation is ignored (RFC 9110, 10.1.1).
            if (!request.http10) {
                if (!equalsIgnoringCase(value, "100-continue")) {
                    return refused(417);
                }
                expectsContinue = true;
            }
        } else if (equalsIgnoringCase(name, "Content-Type")) {
            // A web page can post form data to the local computer; only an
            // XML body is a call.
            const std::string type = value.substr(0, value.find(';'));
            // Parameters after ';', such as a charset, are ignored, and a later Content-Type
            // replaces an earlier verdict.
            xmlContent = equalsIgnoringCase(trimmed(type), "text/xml");
        }
    }
    // Transfer-Encoding together with Content-Length, or on HTTP/1.0, gives 400; on its own on
    // HTTP/1.1 it gives 411, asking for a length.
    if (haveTransferEncoding) {
        // Two ways to frame one body, or a framing HTTP/1.0 does not know:
        // refused outright (RFC 9112, 6.1). Only a known length is taken.
        return refused(haveLength || request.http10 ? 400 : 411);
    }

    // The path alone counts: a target may name the server (absolute form) and
    // carry a query.
    std::string path = target;
    if (path.rfind("http://", 0) == 0) {
        const auto slash = path.find('/', 7);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    path = path.substr(0, path.find('?'));
    // The checks run path, method, length, size, type in that order, so a GET to another path gets
    // 404, not 405.
    if (path != kUriPath) {
        return refused(404);
    }
    if (method != "POST") {
        return refused(405);
    }
    if (!haveLength) {
        return refused(411);
    }
    // Checked from the head alone, so an oversize body is refused before any of it is read.
    if (contentLength > limits.maxBodyBytes) {
        return refused(413);
    }
    if (!xmlContent) {
        return refused(400);
    }
    const std::size_t bodyStart = headerEnd + 4;
    // contentLength is at most maxBodyBytes here, so neither the cast nor the sum can wrap.
    const std::size_t total = bodyStart + static_cast<std::size_t>(contentLength);
    if (buffer.size() < total) {
        // The client may wait for leave to send what is missing.
        request.expectsContinue = expectsContinue && buffer.size() == bodyStart;
        return request;
    }
    request.result = Request::Complete;
    // Only `consumed` bytes belong to this request; anything after them is the next pipelined one.
    request.consumed = total;
    request.body = buffer.substr(bodyStart, static_cast<std::size_t>(contentLength));
    return request;
}

int elementDepth(const std::string& xml, int limit)
{
    const std::size_t n = xml.size();
    // Where the first `end` after `from` ends; the end of the text if none.
    auto past = [&](std::size_t from, const char* end) {
        const std::size_t at = xml.find(end, from);
        return at == std::string::npos ? n : at + std::strlen(end);
    };
    int depth = 0;
    int deepest = 0;
    std::size_t i = 0;
    // Stops as soon as deepest exceeds the limit, so a very deep document is scanned only until
    // limit + 1 levels are seen.
    while (deepest <= limit) {
        const std::size_t open = xml.find('<', i);
        if (open == std::string::npos) {
            break;
        }
        if (xml.compare(open, 4, "<!--") == 0) {
            i = past(open + 4, "-->");
            continue;
        }
        if (xml.compare(open, 9, "<![CDATA[") == 0) {
            i = past(open + 9, "]]>");
            continue;
        }
        if (xml.compare(open, 2, "<?") == 0) { // processing instruction, declaration
            i = past(open + 2, "?>");
            continue;
        }
        // Returning limit + 1 makes any caller that compares with > limit refuse the body.
        if (xml.compare(open, 2, "<!") == 0) {
            // A document type declaration (or no markup at all).
            return limit + 1;
        }
        const bool endTag = xml.compare(open, 2, "</") == 0;
        // The tag ends at the first '>' outside a quoted attribute value.
        std::size_t close = open + 1;
        // Quotes are tracked only in start tags, so a '>' inside an attribute value such as
        // a="x>y" does not end the tag.
        char quote = 0;
        for (; close < n; ++close) {
            const char c = xml[close];
            if (quote != 0) {
                quote = c == quote ? 0 : quote;
            } else if (c == '>') {
                break;
            } else if (!endTag && (c == '"' || c == '\'')) {
                quote = c;
            }
        }
        if (endTag) {
            // Stray end tags cannot push depth below zero and so hide later nesting.
            depth = std::max(0, depth - 1);
        } else if (close < n && xml[close - 1] == '/') {
            deepest = std::max(deepest, depth + 1); // empty element
        } else {
            deepest = std::max(deepest, ++depth);
        }
        i = close + 1;
    }
    return deepest;
}

std::string response(int status, const std::string& body, Persistence persistence,
                     const char* contentType)
{
    std::string head = "HTTP/1.1 " + intToString(status) + " " + reasonPhrase(status) + "\r\n";
    head += "Content-Type: ";
    head += contentType;
    head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (status == 405) {
        head += "Allow: POST\r\n";
    }
    if (!persistence.keepAlive) {
        head += "Connection: close\r\n";
    } else if (persistence.http10) {
        head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    return head + body;
}

std::string refusal(int status, Persistence persistence)
{
    return response(status, refusalText(status), persistence, "text/plain");
}

std::string callResponse(const CallOutcome& outcome, Persistence& persistence)
{
    if (!outcome.answered) {
        // A failed call closes the connection even if the request asked to keep it, and the
        // caller's `persistence` shows that afterwards.
        persistence.keepAlive = false;
        return refusal(500, persistence);
    }
    return response(200, outcome.xml, persistence);
}

} // namespace travix::http
