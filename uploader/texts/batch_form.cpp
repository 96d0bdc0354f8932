/*
 * Writes the batch request and reads the server's replies to it. Without a key, makeBatchRequest
 * sends "-" as the tag; readSaltReply takes the salt and iterations from the answer, and batchKey
 * turns them and the password into the key. With the key, the request ends in a tag over its
 * lines, and the caller must keep that tag, because readBatchReply needs it to check the reply.
 * batchOutcome then sorts the sent serials by that reply. Nothing is kept here between calls.
 */
#include "texts/batch_form.h"
#include "texts/text_scan.h"

#include <algorithm>

namespace gsm {

namespace {

using internal::isDigit;

// This bound and the next hold both for the lines sent and for the numbers read from a reply. Both
// have ten digits, the most plainNumber takes.
constexpr std::int64_t largestSerial = 2147483647;
constexpr std::int64_t latestTime = 4294967295;
// Half of the 32 bytes of an HMAC-SHA256 value, written as 32 hex digits.
constexpr std::size_t tagBytes = 16;
// The server must use the same label: another one gives another key, and no tag would match.
constexpr std::string_view keyLabel = "batch key 1";
constexpr std::string_view askTag = "-";
constexpr std::string_view unknown = "-";

// The view points into the digest, which must outlive it.
std::string_view asText(const Digest& digest) {
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

template <std::size_t size> std::string hexText(const std::array<std::uint8_t, size>& bytes) {
    return internal::hexText({reinterpret_cast<const char*>(bytes.data()), size});
}

bool isLowerHex(std::string_view text, std::size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return internal::hexDigits.find(c) != std::string_view::npos;
           });
}

std::string tagOf(const BatchKey& key, std::string_view data) {
    return hexText(hmacSha256(asText(key), data)).substr(0, 2 * tagBytes);
}

// Compared in constant time, so that the time of a refusal tells nothing of the right tag.
bool sameTag(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned difference = 0;
    // Differing bits are gathered without leaving the loop early: 'a' against 'c' leaves 2, and no
    // later byte can clear it.
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned>(a[i] ^ b[i]);
    return difference == 0;
}

// "0" or digits not starting with 0, at most max; none for anything else.
std::optional<std::int64_t> plainNumber(std::string_view text, std::int64_t max) {
    // Ten digits fit 64 bits, so stoll cannot overflow; 9999999999 is read and then refused by
    // max. Refusing "07" leaves one spelling for each number.
    constexpr std::size_t mostDigits = 10;
    if (text.empty() || text.size() > mostDigits || (text.size() > 1 && text[0] == '0') ||
        !std::all_of(text.begin(), text.end(), isDigit))
        return std::nullopt;
    const std::int64_t value = std::stoll(std::string(text));
    return value <= max ? std::optional<std::int64_t>(value) : std::nullopt;
}

// Splits at every single space and keeps empty words: "a  b" gives "a", "" and "b". A doubled
// space thus changes the number of fields, which the callers check. The words are views into the
// line.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    for (std::size_t space = line.find(' '); space != std::string_view::npos;
         space = line.find(' ')) {
        found.push_back(line.substr(0, space));
        line.remove_prefix(space + 1);
    }
    found.push_back(line);
    return found;
}

// count numbers of 1 to digits digits each, joined by ','.
bool isNumberList(std::string_view text, std::size_t minCount, std::size_t maxCount,
                  std::size_t digits) {
    std::size_t count = 0;
    for (std::string_view rest = text;; ++count) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        const std::string_view number = rest.substr(0, comma);
        if (number.empty() || number.size() > digits ||
            !std::all_of(number.begin(), number.end(), isDigit))
            return false;
        if (comma == rest.size())
            break;
        rest.remove_prefix(comma + 1);
    }
    // count is the number of commas passed, one less than the numbers: "21,0" leaves the loop with
    // count 1. An empty text or a comma at the end has already been refused as an empty number.
    return count + 1 >= minCount && count + 1 <= maxCount;
}

bool isVersionChar(char c) {
    return internal::isLetterOrDigit(c) || c == '.' || c == '+' || c == '_' || c == '-';
}

// A version that is too long or holds another character is replaced whole, not cut. A space or LF
// in it would shift the fields of the head line.
std::string versionField(std::string_view version) {
    constexpr std::size_t mostChars = 24;
    const bool fits = !version.empty() && version.size() <= mostChars &&
                      std::all_of(version.begin(), version.end(), isVersionChar);
    return std::string(fits ? version : unknown);
}

// The value after the prefix up to the line's end, when it is a list of that form.
std::string answerValue(std::string_view answer, std::string_view prefix, std::size_t minCount,
                        std::size_t maxCount, std::size_t digits) {
    // The prefix is found anywhere in the answer, at its first place: "+CSQ: 21,0\r\nOK" gives
    // "21,0". Later occurrences are not tried when the first holds no such list.
    const std::size_t start = answer.find(prefix);
    if (start == std::string_view::npos)
        return std::string(unknown);
    std::string_view value = answer.substr(start + prefix.size());
    value = value.substr(0, std::min(value.find_first_of("\r\n"), value.size()));
    while (!value.empty() && value.back() == ' ')
        value.remove_suffix(1);
    return std::string(isNumberList(value, minCount, maxCount, digits) ? value : unknown);
}

// The base's serial and time are what the first reading line's differences count from. An exit of
// 0 is sent as "0"; only a missing one becomes "-".
std::string headLine(const BatchHead& head, const BatchLine& base, std::int64_t waiting) {
    const std::string exit = head.previousExit ? std::to_string(*head.previousExit) : "-";
    const std::string csq = isNumberList(head.csq, 2, 2, 3) ? head.csq : "-";
    const std::string cbc = isNumberList(head.cbc, 1, 3, 5) ? head.cbc : "-";
    return "1 " + std::to_string(head.station) + " " + hexText(head.stream) + " " +
           std::to_string(head.sequence) + " " + std::to_string(head.now) + " " +
           std::to_string(head.offsetMinutes) + " " + std::to_string(base.serial) + " " +
           std::to_string(base.taken) + " " + csq + " " + cbc + " " + versionField(head.version) +
           " " + exit + " " + std::to_string(std::max<std::int64_t>(waiting, 0)) + "\n";
}

// Serial and time go as differences from the line before: serial 42 taken at 1000, after 40 at
// 940, begins with 2 and ends with 60. The time difference can be negative, as followsInForm does
// not ask times to grow.
std::string readingLine(const BatchLine& line, const BatchLine& previous) {
    return std::to_string(line.serial - previous.serial) + " " + std::to_string(line.hour) + " " +
           std::to_string(line.block) + " " + std::to_string(line.value) + " " +
           std::to_string(line.taken - previous.taken) + "\n";
}

bool followsInForm(const BatchLine& line, const BatchLine& previous) {
    return line.serial > previous.serial && line.serial <= largestSerial && line.taken >= 0 &&
           line.taken <= latestTime;
}

// The length of this head depends on the digits of bodySize, so it has to be built anew to measure
// a request. HTTP lets the space after a header's colon be left out.
std::string httpHead(std::string_view host, std::size_t bodySize) {
    return "POST " + std::string(batchPath) + " HTTP/1.1\r\nHost:" + std::string(host) +
           "\r\nContent-Length:" + std::to_string(bodySize) + "\r\n\r\n";
}

// "conflict" goes only with 409, and "new" and "seen" never do; a word that does not suit its
// status voids the reply.
std::optional<BatchState> stateNamed(std::string_view word, int status) {
    constexpr int conflictStatus = 409;
    if (status == conflictStatus)
        return word == "conflict" ? std::optional(BatchState::Conflict) : std::nullopt;
    if (word == "new")
        return BatchState::New;
    if (word == "seen")
        return BatchState::Seen;
    return std::nullopt;
}

bool isReason(std::string_view word) {
    constexpr std::size_t mostChars = 32;
    return !word.empty() && word.size() <= mostChars &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The lines of the signed part of a reply: OK (a 200's alone), the state, the refusals.
std::optional<BatchReply> replyOfLines(int status, std::vector<std::string_view> lines) {
    // After the tag check a 200 may hold the lines "OK", "new 57 1700000000" and "55 range":
    // state, highest serial and time, then one refusal.
    constexpr int okStatus = 200;
    if (status == okStatus) {
        if (lines.empty() || lines.front() != "OK")
            return std::nullopt;
        lines.erase(lines.begin());
    }
    if (lines.empty())
        return std::nullopt;
    const std::vector<std::string_view> head = words(lines.front());
    if (head.size() != 3)
        return std::nullopt;
    const auto state = stateNamed(head[0], status);
    const auto highest = plainNumber(head[1], largestSerial);
    const auto time = plainNumber(head[2], latestTime);
    if (!state || !highest || !time)
        return std::nullopt;
    BatchReply reply{*state, *highest, *time, {}};
    for (auto line = lines.begin() + 1; line != lines.end(); ++line) {
        const std::vector<std::string_view> refusal = words(*line);
        const auto serial =
            refusal.size() == 2 ? plainNumber(refusal[0], largestSerial) : std::nullopt;
        // One bad refusal voids the whole reply. Were it just skipped, batchOutcome would find its
        // serial not refused and count the line as confirmed.
        if (!serial || *serial == 0 || !isReason(refusal[1]))
            return std::nullopt;
        reply.refused.push_back({*serial, std::string(refusal[1])});
    }
    return reply;
}

} // namespace

BatchRequest makeBatchRequest(std::string_view host, const BatchHead& head,
                              const std::vector<BatchLine>& lines, std::size_t budget,
                              const std::optional<BatchKey>& key) {
    if (lines.empty())
        return {"", "", 0};
    // One less than the first serial, with the first line's own time: for serial 41 the base is
    // 40, and the first reading line begins with 1 and ends with 0.
    const BatchLine base{lines.front().serial - 1, 0, 0, 0, lines.front().taken};
    // Counts the tag line with its LF: 33 bytes with a key, 2 without.
    const std::size_t tagLineSize = key ? 2 * tagBytes + 1 : askTag.size() + 1;
    const auto waiting = [&](std::size_t carried) {
        return head.outboxLines - static_cast<std::int64_t>(carried);
    };
    std::string readings;
    std::size_t carried = 0;
    BatchLine previous = base;
    for (const BatchLine& line : lines) {
        // A line out of form ends the batch rather than being left out, so that what is carried is
        // always an unbroken run from the first line.
        if (!followsInForm(line, previous))
            break;
        const std::string reading = readingLine(line, previous);
        // The head is measured again for each line, because its count of waiting lines can lose a
        // digit, as from 10 to 9, while Content-Length can gain one.
        const std::size_t bodySize = headLine(head, base, waiting(carried + 1)).size() +
                                     readings.size() + reading.size() + tagLineSize;
        if (httpHead(host, bodySize).size() + bodySize > budget)
            break;
        readings += reading;
        previous = line;
        ++carried;
    }
    if (carried == 0)
        return {"", "", 0};
    // carried now equals the carried + 1 of the last line accepted, so the head has the size
    // measured then and the request keeps within the budget.
    const std::string signedPart = headLine(head, base, waiting(carried)) + readings;
    // The tag covers the head line and the readings with their LFs, but neither the HTTP head nor
    // its own line.
    const std::string tag = key ? tagOf(*key, signedPart) : std::string(askTag);
    const std::string body = signedPart + tag + "\n";
    return {httpHead(host, body.size()) + body, tag, carried};
}

BatchKey batchKey(std::string_view password, std::string_view salt, std::uint32_t iterations) {
    // The PBKDF2 value is the HMAC key and the label its message. The temporary digest lives until
    // the end of this expression, so the view into it holds.
    return hmacSha256(asText(pbkdf2Sha256(password, salt, iterations)), keyLabel);
}

std::optional<BatchSalt> readSaltReply(std::string_view body) {
    constexpr std::size_t saltDigits = 32;
    // A missing LF at the end means that the body is cut short or of another form.
    if (body.empty() || body.back() != '\n')
        return std::nullopt;
    body.remove_suffix(1);
    const std::vector<std::string_view> fields = words(body);
    if (fields.size() != 3 || fields[0] != "salt" || !isLowerHex(fields[2], saltDigits))
        return std::nullopt;
    const auto iterations = plainNumber(fields[1], maxBatchIterations);
    // plainNumber has checked the upper bound only. Within both bounds the cast below loses
    // nothing.
    if (!iterations || *iterations < minBatchIterations)
        return std::nullopt;
    std::string salt;
    // The 32 digits were checked above and give 16 raw bytes.
    internal::fromHex(fields[2], salt);
    return BatchSalt{static_cast<std::uint32_t>(*iterations), salt};
}

std::string csqField(std::string_view answer) {
    return answerValue(answer, "+CSQ: ", 2, 2, 3);
}

std::string cbcField(std::string_view answer) {
    return answerValue(answer, "+CBC: ", 1, 3, 5);
}

std::optional<std::size_t> sendMaximum(std::string_view answer) {
    // At most five digits are accepted, so stoull below can neither overflow nor meet anything but
    // a number.
    const std::string value = answerValue(answer, "+CIPSEND: ", 1, 1, 5);
    return value == unknown
               ? std::nullopt
               : std::optional<std::size_t>(static_cast<std::size_t>(std::stoull(value)));
}

std::optional<BatchReply> readBatchReply(int status, std::string_view body, const BatchKey& key,
                                         std::string_view requestTag) {
    if (body.empty() || body.back() != '\n')
        return std::nullopt;
    const std::string_view withoutEnd = body.substr(0, body.size() - 1);
    const std::size_t tagStart = withoutEnd.rfind('\n') + 1; // 0 when the tag is alone
    const std::string_view signedPart = body.substr(0, tagStart);
    const std::string_view tag = withoutEnd.substr(tagStart);
    // The reply's tag is reckoned over the request's tag, an LF and the signed lines, so a reply
    // made for a request with another tag fails here. No line is parsed before this check has
    // passed.
    if (tagStart == 0 || !isLowerHex(tag, 2 * tagBytes) ||
        !sameTag(tagOf(key, std::string(requestTag) + "\n" + std::string(signedPart)), tag))
        return std::nullopt;
    std::vector<std::string_view> lines;
    for (std::string_view rest = signedPart; !rest.empty();) {
        // The signed part ends with an LF, so one is found in every round.
        const std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    return replyOfLines(status, lines);
}

BatchOutcome batchOutcome(const BatchReply& reply, const std::vector<std::int64_t>& sent) {
    BatchOutcome outcome;
    // For Seen and Conflict both lists stay empty, so no line is taken as stored or as refused.
    if (reply.state != BatchState::New)
        return outcome;
    for (const std::int64_t serial : sent) {
        // A serial is confirmed by its absence from the refusals: of 41, 42 and 43 with 42
        // refused, 41 and 43 are confirmed. Refusals of serials that were not sent are passed
        // over.
        const auto refusal =
            std::find_if(reply.refused.begin(), reply.refused.end(),
                         [serial](const BatchRefusal& r) { return r.serial == serial; });
        if (refusal == reply.refused.end())
            outcome.confirmed.push_back(serial);
        else
            outcome.rejected.push_back(*refusal);
    }
    return outcome;
}

} // namespace gsm
