#include "http_reply.h"
#include "text_scan.h"

#include <algorithm>

namespace gsm {

namespace {

namespace http = vocabulary::http;
using internal::startsWith;

bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
    return text.size() == lowerCase.size() &&
           std::equal(text.begin(), text.end(), lowerCase.begin(),
                      [](char c, char lower) { return internal::lowerCase(c) == lower; });
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Applies one header line "name: value" to the shape.
void takeHeaderLine(std::string_view line, ReplyShape& shape, bool& keptAlive) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    const std::string_view name = trimmed(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, http::contentLength)) {
        const internal::Decimal length = internal::parseDecimal(value, 0);
        if (length.found && length.value >= 0 && shape.length < 0)
            shape.length = length.value;
    } else if (equalsIgnoringCase(name, http::transferEncoding)) {
        shape.chunked = equalsIgnoringCase(value, http::chunked);
    } else if (equalsIgnoringCase(name, http::connection)) {
        shape.closes = equalsIgnoringCase(value, http::close);
        keptAlive = equalsIgnoringCase(value, http::keepAlive);
    }
}

// The code after "HTTP/x.y ", 0 when there is none.
int statusCode(std::string_view statusLine) {
    const std::size_t space = statusLine.find(' ');
    if (space == std::string_view::npos)
        return 0;
    const internal::Decimal code = internal::parseDecimal(statusLine, space + 1);
    return code.found && code.value > 0 ? code.value : 0;
}

// Whether a chunked body that starts at pos has come to its last chunk and the empty line
// after it.
bool lastChunkCame(std::string_view reply, std::size_t pos) {
    for (;;) {
        const std::size_t sizeEnd = reply.find("\r\n", pos);
        if (sizeEnd == std::string_view::npos)
            return false;
        std::size_t size = 0;
        std::size_t digits = 0;
        for (std::size_t at = pos; at < sizeEnd && internal::isHexDigit(reply[at]); ++at, ++digits)
            size = size * 16 + internal::hexValue(reply[at]);
        if (digits == 0 || digits > 8)
            return true; // no chunk size: nothing more can be read as this body
        if (size == 0)
            return reply.find(http::headerEnd, sizeEnd) != std::string_view::npos;
        pos = sizeEnd + 2 + size + 2;
        if (pos > reply.size())
            return false;
    }
}

bool headerPending(std::string_view reply, const ReplyShape& shape) {
    return !shape.header && statusLineAt(reply) != std::string_view::npos;
}

} // namespace

std::size_t statusLineAt(std::string_view reply) {
    for (std::size_t pos = 0; pos < reply.size();) {
        const Line line = lineAt(reply, pos);
        const std::string_view content = withoutFraming(line.text);
        if (startsWith(content, http::statusLine))
            return static_cast<std::size_t>(content.data() - reply.data());
        pos = line.end;
    }
    return std::string_view::npos;
}

bool holdsReplyText(std::string_view reply, std::size_t from) {
    for (std::size_t pos = from; pos < reply.size();) {
        const Line line = lineAt(reply, pos);
        if (line.complete && !isNoise(withoutFraming(line.text)))
            return true;
        pos = line.end;
    }
    return false;
}

ReplyShape replyShape(std::string_view reply) {
    ReplyShape shape{false, -1, false, false, 0, 0};
    const std::size_t status = statusLineAt(reply);
    if (status == std::string_view::npos)
        return shape;
    std::size_t headerEnd = reply.find(http::headerEnd, status);
    std::size_t separator = http::headerEnd.size();
    if (headerEnd == std::string_view::npos) {
        headerEnd = reply.find(http::bareHeaderEnd, status);
        separator = http::bareHeaderEnd.size();
    }
    if (headerEnd == std::string_view::npos)
        return shape;
    const std::string_view header = reply.substr(status, headerEnd - status);
    shape.status = statusCode(header.substr(0, header.find('\n')));
    bool keptAlive = false;
    for (std::size_t pos = header.find('\n'); pos != std::string_view::npos;) {
        const std::size_t next = header.find('\n', pos + 1);
        takeHeaderLine(header.substr(pos + 1, next == header.npos ? header.npos : next - pos - 1),
                       shape, keptAlive);
        pos = next;
    }
    // HTTP/1.0 keeps a connection only when the reply says so.
    if (startsWith(header, http::version10) && !keptAlive)
        shape.closes = true;
    shape.header = true;
    shape.bodyStart = headerEnd + separator;
    return shape;
}

bool replyOver(std::string_view reply, bool quiet) {
    if (!lossReportIn(reply).empty())
        return true;
    const ReplyShape shape = replyShape(reply);
    if (shape.chunked)
        return lastChunkCame(reply, shape.bodyStart);
    if (shape.length >= 0)
        return reply.size() - shape.bodyStart >= static_cast<std::size_t>(shape.length);
    return quiet && !headerPending(reply, shape);
}

std::uint32_t drainQuietMs(std::string_view reply) {
    const ReplyShape shape = replyShape(reply);
    return shape.length >= 0 || shape.chunked || headerPending(reply, shape) ? 120 : 1000;
}

} // namespace gsm
