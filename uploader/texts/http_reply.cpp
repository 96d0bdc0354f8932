#include "texts/http_reply.h"
#include "texts/text_scan.h"

#include <algorithm>
#include <initializer_list>

namespace gsm {

namespace {

namespace http = vocabulary::http;
using internal::isLetterOrDigit;
using internal::startsWith;

// The module's own lines are short; a longer line is received data.
constexpr std::size_t longestModuleLine = 64;
// Of a longer header line only its start is kept: no header the reader needs is that long.
constexpr std::size_t longestHttpLine = 1024;
constexpr std::size_t longestChunkSizeLine = 256;
constexpr std::size_t mostChunkSizeDigits = 8;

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

bool isPrintable(char c) {
    return c > ' ' && c < 0x7f;
}

std::string_view withoutLeadingNoise(std::string_view line) {
    const auto first = std::find_if(line.begin(), line.end(), isPrintable);
    return line.substr(static_cast<std::size_t>(first - line.begin()));
}

// "+IPD,<n>:" as the whole line so far: the module's framing of the n bytes that follow.
bool isFrameHeader(std::string_view line, std::size_t& size) {
    line = withoutLeadingNoise(line);
    if (!startsWith(line, vocabulary::receivedData) || line.back() != ':')
        return false;
    const std::string_view digits = line.substr(vocabulary::receivedData.size(),
                                                line.size() - vocabulary::receivedData.size() - 1);
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), internal::isDigit))
        return false;
    size = static_cast<std::size_t>(internal::parseDecimal(digits, 0).value);
    return true;
}

bool isModuleLine(std::string_view line) {
    return isNoise(line) || isOneOf(line, vocabulary::lossReports) ||
           isOneOf(line, vocabulary::sendReports);
}

// ---- The reply's HTTP ----

void endReading(ReplyReader& reader) {
    reader.over = true;
}

void fail(ReplyReader& reader) {
    reader.malformed = true;
    reader.part = ReplyPart::Done;
    endReading(reader);
}

// The acknowledgement as a word of its own: the body's last bytes are kept, one more on each side
// than it has.
void seeBodyWord(ReplyReader& reader, char c) {
    std::string& tail = reader.bodyTail;
    tail.push_back(c);
    const std::size_t size = reader.ack.size() + 2;
    if (tail.size() > size)
        tail.erase(0, tail.size() - size);
    reader.acknowledged = tail.size() == size && !isLetterOrDigit(tail.front()) &&
                          !isLetterOrDigit(tail.back()) &&
                          tail.compare(1, reader.ack.size(), reader.ack) == 0;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The acknowledgement as a line of its own: of each line no more is kept than one byte past the
// acknowledgement's size, its leading blanks dropped and its trailing ones set aside.
void seeBodyLine(ReplyReader& reader, char c) {
    std::string& line = reader.bodyTail;
    const std::size_t most = reader.ack.size() + 1;
    if (c == '\n') {
        reader.acknowledged = line == reader.ack;
        line.clear();
        reader.blanks.clear();
    } else if (isBlank(c)) {
        if (!line.empty() && reader.blanks.size() < most)
            reader.blanks.push_back(c);
    } else if (line.size() < most) {
        line += reader.blanks;
        line.push_back(c);
        line.resize(std::min(line.size(), most));
        reader.blanks.clear();
    }
}

void seeBody(ReplyReader& reader, char c) {
    if (reader.ack.empty() || reader.acknowledged)
        return;
    if (reader.ackRule == AckRule::Word)
        seeBodyWord(reader, c);
    else
        seeBodyLine(reader, c);
}

constexpr char bodyEdge = '\n'; // stands for the body's start and end: a line end

void keepBodyByte(ReplyReader& reader, char c) {
    if (reader.body.size() < maxKeptBody)
        reader.body.push_back(c);
    seeBody(reader, c);
}

void endBody(ReplyReader& reader) {
    seeBody(reader, bodyEdge);
    reader.part = ReplyPart::Done;
    endReading(reader);
}

// A body of no stated end ends with the connection.
void noteLoss(ReplyReader& reader) {
    reader.lost = true;
    if (reader.part == ReplyPart::BodyToEnd)
        endBody(reader);
    endReading(reader);
}

void takeHeaderLine(ReplyReader& reader, std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return;
    const std::string_view name = trimmed(line.substr(0, colon));
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (equalsIgnoringCase(name, http::contentLength)) {
        const internal::Decimal length = internal::parseDecimal(value, 0);
        if (length.found && length.value >= 0 && reader.length < 0)
            reader.length = length.value;
    } else if (equalsIgnoringCase(name, http::transferEncoding)) {
        reader.chunked = equalsIgnoringCase(value, http::chunked);
    } else if (equalsIgnoringCase(name, http::connection)) {
        reader.closes = equalsIgnoringCase(value, http::close);
        reader.keptAlive = equalsIgnoringCase(value, http::keepAlive);
    } else if (equalsIgnoringCase(name, http::retryAfter)) {
        reader.asksToWait = true;
    }
}

// "HTTP/x.y <code> <reason>": a line that begins so and has no code of three digits is no
// reply that can be read on.
void takeStatusLine(ReplyReader& reader, std::string_view line) {
    line = withoutLeadingNoise(trimmed(line));
    if (!startsWith(line, http::statusLine))
        return;
    const std::size_t space = line.find(' ');
    const std::string_view code = space == line.npos ? "" : line.substr(space + 1, 4);
    if (code.size() < 3 || !std::all_of(code.begin(), code.begin() + 3, internal::isDigit) ||
        (code.size() == 4 && code[3] != ' ') || code[0] < '1' || code[0] > '5')
        return fail(reader);
    reader.code = internal::parseDecimal(code.substr(0, 3), 0).value;
    reader.part = ReplyPart::Header;
    reader.length = -1;
    reader.chunked = reader.closes = reader.keptAlive = reader.asksToWait = false;
    reader.version10 = startsWith(line, http::version10);
}

void startBody(ReplyReader& reader) {
    reader.bodyTail.clear();
    reader.blanks.clear();
    reader.body.clear();
    seeBody(reader, bodyEdge);
    reader.bodyLineStart = true;
    if (reader.code == 204 || reader.code == 304 || reader.length == 0)
        return endBody(reader);
    if (reader.chunked) {
        reader.part = ReplyPart::Body;
        reader.chunk = ChunkPart::Size;
    } else if (reader.length > 0) {
        reader.part = ReplyPart::Body;
        reader.bodyLeft = reader.length;
    } else {
        reader.part = ReplyPart::BodyToEnd;
    }
}

void endHeader(ReplyReader& reader) {
    // HTTP/1.0 keeps a connection only when the reply says so.
    if (reader.version10 && !reader.keptAlive)
        reader.closes = true;
    if (reader.code < 200) { // an interim reply: the final one follows
        reader.part = ReplyPart::BeforeStatus;
        return;
    }
    reader.status = reader.code;
    startBody(reader);
}

// "<hex size>[;extension]": anything else leaves the chunks unreadable.
void takeChunkSize(ReplyReader& reader, std::string_view line) {
    line = trimmed(line);
    std::size_t digits = 0;
    std::int64_t size = 0;
    // Past its most digits the size is refused below; it is not summed on, where it would
    // overflow.
    for (; digits < line.size() && internal::isHexDigit(line[digits]); ++digits)
        if (digits < mostChunkSizeDigits)
            size = size * 16 + internal::hexValue(line[digits]);
    const std::string_view rest = trimmed(line.substr(digits));
    if (digits == 0 || digits > mostChunkSizeDigits || (!rest.empty() && rest[0] != ';'))
        return fail(reader);
    if (size == 0) {
        reader.chunk = ChunkPart::Trailer;
        return;
    }
    reader.chunk = ChunkPart::Data;
    reader.chunkLeft = size;
}

void takeChunkByte(ReplyReader& reader, char c) {
    switch (reader.chunk) {
    case ChunkPart::Size:
        if (c == '\n') {
            takeChunkSize(reader, reader.httpLine);
            reader.httpLine.clear();
        } else if (reader.httpLine.size() < longestChunkSizeLine) {
            reader.httpLine.push_back(c);
        } else {
            fail(reader);
        }
        return;
    case ChunkPart::Data:
        keepBodyByte(reader, c);
        if (--reader.chunkLeft == 0)
            reader.chunk = ChunkPart::DataEnd;
        return;
    case ChunkPart::DataEnd:
        if (c == '\n')
            reader.chunk = ChunkPart::Size;
        else if (c != '\r')
            fail(reader);
        return;
    case ChunkPart::Trailer:
        if (c != '\n') {
            reader.httpLine.push_back(c);
            if (reader.httpLine.size() > longestHttpLine)
                reader.httpLine.erase(0, 1);
            return;
        }
        const bool last = trimmed(reader.httpLine).empty();
        reader.httpLine.clear();
        if (last)
            endBody(reader);
        return;
    }
}

// A line of the status or the header, complete at its LF (a server may end lines with LF
// alone).
void takeHttpLineByte(ReplyReader& reader, char c) {
    if (c != '\n') {
        if (reader.httpLine.size() < longestHttpLine)
            reader.httpLine.push_back(c);
        return;
    }
    const std::string line = std::move(reader.httpLine);
    reader.httpLine.clear();
    if (reader.part == ReplyPart::BeforeStatus)
        takeStatusLine(reader, line);
    else if (trimmed(line).empty())
        endHeader(reader);
    else if (isOneOf(trimmed(line), vocabulary::lossReports)) // no header line: the module's
        noteLoss(reader);
    else
        takeHeaderLine(reader, line);
}

// One byte of the reply itself, its framing removed.
void takeData(ReplyReader& reader, char c) {
    switch (reader.part) {
    case ReplyPart::BeforeStatus:
    case ReplyPart::Header:
        return takeHttpLineByte(reader, c);
    case ReplyPart::Body:
        reader.bodyLineStart = c == '\n';
        if (reader.chunked)
            return takeChunkByte(reader, c);
        keepBodyByte(reader, c);
        if (--reader.bodyLeft == 0)
            endBody(reader);
        return;
    case ReplyPart::BodyToEnd:
        return keepBodyByte(reader, c);
    case ReplyPart::Done:
        return;
    }
}

void takeData(ReplyReader& reader, std::string_view bytes) {
    for (const char c : bytes)
        takeData(reader, c);
}

// ---- The module's report where the body is still short ----

enum class Match { None, Begun, Whole };

// How the bytes match the pieces one after another.
Match matchPieces(std::string_view bytes, std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces) {
        const std::size_t size = std::min(bytes.size(), piece.size());
        if (bytes.substr(0, size) != piece.substr(0, size))
            return Match::None;
        bytes.remove_prefix(size);
        if (size < piece.size())
            return Match::Begun;
    }
    return bytes.empty() ? Match::Whole : Match::None;
}

// A report of the connection's loss as a line of its own: after a line end of its own, or after
// one of the body's where a line begins.
Match reportMatch(std::string_view bytes, bool atLineStart) {
    constexpr std::string_view lineEnd = "\r\n";
    Match best = Match::None;
    for (const std::string_view report : vocabulary::lossReports) {
        best = std::max(best, matchPieces(bytes, {lineEnd, report, lineEnd}));
        if (atLineStart)
            best = std::max(best, matchPieces(bytes, {report, lineEnd}));
    }
    return best;
}

// A byte of an unframed body, where the module's report can stand among the server's bytes: a
// reply cut short is then followed by the report, which must not make up the body's missing end.
// Bytes that may begin a report are held until they are one (the connection ended before the
// body was whole) or cannot be.
void takeBodyByte(ReplyReader& reader, char c) {
    if (reader.held.empty())
        reader.heldAtLineStart = reader.bodyLineStart;
    reader.held.push_back(c);
    const Match match = reportMatch(reader.held, reader.heldAtLineStart);
    if (match == Match::Begun)
        return;
    const std::string held = std::move(reader.held);
    reader.held.clear();
    if (match == Match::Whole)
        return noteLoss(reader);
    takeData(reader, held.front()); // the body's; the rest may begin a report
    for (std::size_t at = 1; at < held.size() && reader.part == ReplyPart::Body; ++at)
        takeBodyByte(reader, held[at]);
}

// An unframed body by its length, of a reply that would be good: chunks end only by the server's
// last one, and a bad reply stays bad whatever follows.
bool reportMayStand(const ReplyReader& reader) {
    return !reader.framed && reader.part == ReplyPart::Body && !reader.chunked &&
           reader.code >= 200 && reader.code < 300;
}

// The line has been quiet: the module writes a report whole, so what is held is the body's.
void releaseHeld(ReplyReader& reader) {
    const std::string held = std::move(reader.held);
    reader.held.clear();
    takeData(reader, held);
}

// ---- The module's side ----

// Between the status line and the body's stated end no line of the module's comes but a report
// that the connection ended (takeBodyByte): its bytes are the reply's, whatever they look like.
bool takesVerbatim(const ReplyReader& reader) {
    return !reader.framed && (reader.part == ReplyPart::Header || reader.part == ReplyPart::Body);
}

void startLine(ReplyReader& reader) {
    reader.moduleLine.clear();
    reader.lineIsData = reader.lineSkipped = false;
}

// The line so far is received data: bytes of an unframed reply, or of nothing in a framed one.
void lineIsData(ReplyReader& reader) {
    if (reader.framed) {
        reader.lineSkipped = true;
    } else {
        reader.lineIsData = true;
        takeData(reader, reader.moduleLine);
    }
    reader.moduleLine.clear();
}

void endLine(ReplyReader& reader, char lineEnd, std::size_t at) {
    bool data = reader.lineIsData;
    if (!reader.lineIsData && !reader.lineSkipped) {
        const std::string_view line = withoutLeadingNoise(reader.moduleLine);
        if (reader.skipNextLine) {
            reader.skipNextLine = false; // the text of a message
        } else if (isModuleLine(line)) {
            if (isOneOf(line, vocabulary::lossReports))
                noteLoss(reader);
            reader.skipNextLine = isOneOf(line, vocabulary::messageHeads);
        } else if (!reader.framed) {
            data = true;
            if (!line.empty())
                reader.textEnd = at + 1;
            takeData(reader, reader.moduleLine);
        }
    }
    if (data)
        takeData(reader, lineEnd);
    reader.lastEndData = data;
    startLine(reader);
}

void takeLineByte(ReplyReader& reader, char c, std::size_t at) {
    const bool afterCr = reader.afterCr;
    reader.afterCr = c == '\r';
    if (c == '\n' && afterCr) { // the LF of a CR LF line end
        if (reader.lastEndData)
            takeData(reader, c);
        return;
    }
    if (c == '\r' || c == '\n')
        return endLine(reader, c, at);
    if (reader.lineIsData) {
        reader.textEnd = at + 1;
        return takeData(reader, c);
    }
    if (reader.lineSkipped)
        return;
    reader.moduleLine.push_back(c);
    std::size_t size = 0;
    if (c == ':' && isFrameHeader(reader.moduleLine, size)) {
        reader.framed = true;
        reader.frameLeft = size;
        startLine(reader);
    } else if (reader.moduleLine.size() > longestModuleLine) {
        lineIsData(reader);
    }
}

} // namespace

ReplyReader replyReaderFor(const Acknowledgement& ack) {
    ReplyReader reader;
    reader.ack = ack.text;
    reader.ackRule = ack.rule;
    return reader;
}

void readReply(ReplyReader& reader, std::string_view text) {
    for (; reader.taken < text.size() && !reader.over; ++reader.taken) {
        const char c = text[reader.taken];
        if (reader.frameLeft > 0 || takesVerbatim(reader)) {
            if (reader.frameLeft > 0)
                --reader.frameLeft;
            reader.textEnd = reader.taken + 1;
            if (reportMayStand(reader))
                takeBodyByte(reader, c);
            else
                takeData(reader, c);
        } else {
            takeLineByte(reader, c, reader.taken);
        }
    }
}

void replyQuiet(ReplyReader& reader) {
    releaseHeld(reader);
    if (reader.part == ReplyPart::BodyToEnd) {
        // Its last line, cut off by the quiet, is the body's too unless it is the module's.
        if (!reader.framed && !isModuleLine(withoutLeadingNoise(reader.moduleLine)))
            takeData(reader, reader.moduleLine);
        startLine(reader);
        endBody(reader);
    } else if (reader.part == ReplyPart::BeforeStatus) {
        endReading(reader);
    }
}

Verdict replyVerdict(const ReplyReader& reader) {
    if (reader.malformed || reader.code >= 300 || (reader.lost && reader.status == 0))
        return Verdict::Failure;
    if (!reader.over)
        return Verdict::Undecided;
    const bool acknowledged = reader.ack.empty() || reader.acknowledged;
    return reader.status >= 200 && reader.status < 300 && reader.part == ReplyPart::Done &&
                   acknowledged
               ? Verdict::Success
               : Verdict::Failure;
}

bool unacknowledged(const ReplyReader& reader) {
    return replyVerdict(reader) == Verdict::Failure && reader.status >= 200 &&
           reader.status < 300 && reader.part == ReplyPart::Done && !reader.malformed;
}

std::uint32_t drainQuietMs(const ReplyReader& reader) {
    return reader.part == ReplyPart::BeforeStatus || reader.part == ReplyPart::BodyToEnd ? 1000
                                                                                         : 120;
}

ReplyShape replyShape(std::string_view reply) {
    ReplyReader reader;
    readReply(reader, reply);
    return {reader.status, reader.status != 0 && reader.closes,
            reader.status != 0 && reader.asksToWait, reader.status != 0 ? reader.body : ""};
}

} // namespace gsm
