// The batch form against the worked examples of server/BATCH.md, read from the document itself
// so that the document and the code cannot part: every request rebuilt byte for byte from its
// plain data, the key from the stations' entry and from the salt's reply, every outcome's reply
// read and judged; then the byte budget, the module's health values and the faults of replies.
#include "texts/batch_form.h"
#include "texts/text_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using gsm::BatchHead;
using gsm::BatchKey;
using gsm::BatchLine;
using gsm::BatchState;

namespace {

// Opened as binary so that no line end is translated: the examples are compared byte for byte. A
// file that cannot be opened gives an empty string, and block() then reports each block it misses.
std::string documentText() {
    std::ifstream file(BATCH_DOCUMENT, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Read before main. It must stay above password and exampleKeyHex, which are cut out of it during
// the same start-up, in the order of their definitions.
const std::string document = documentText();

// Empty parts between separators are kept, but a separator at the end adds none: "a\n\nb\n" gives
// "a", "" and "b". requestBytes needs the empty part to see where the head ends.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);)
        parts.push_back(part);
    return parts;
}

// The fenced block of that info string, without its fences.
std::string block(const std::string& info) {
    // The newline belongs to the search, so a name that is only the beginning of a longer info
    // string does not match.
    const std::string fence = "```" + info + "\n";
    const std::size_t start = document.find(fence);
    if (start == std::string::npos) {
        // ADD_FAILURE lets the function go on and return a value; the fatal macros work only in
        // functions that return void.
        ADD_FAILURE() << "no block " << info;
        return "";
    }
    const std::size_t from = start + fence.size();
    // The newline before the closing fence stays in the block, so the reply example can be passed
    // to readBatchReply as it is.
    return document.substr(from, document.find("```", from) - from);
}

// The text between the backticks that follow the words.
std::string quotedAfter(const std::string& words) {
    // The words must be in the document with a quoted text behind them; the first backtick after
    // the words' start opens it.
    const std::size_t open = document.find('`', document.find(words));
    return document.substr(open + 1, document.find('`', open + 1) - open - 1);
}

using gsm::internal::hexText;

std::string unhex(std::string_view text) {
    std::string bytes;
    gsm::internal::fromHex(text, bytes);
    return bytes;
}

// Built from the iterator pair, so the string has the digest's full length even where a byte is
// zero.
std::string bytesOf(const gsm::Digest& digest) {
    return {digest.begin(), digest.end()};
}

// An example as sent: the head's lines end in CR LF, the body's in LF.
std::string requestBytes(const std::string& shown) {
    std::string bytes;
    bool inBody = false;
    for (const std::string& line : split(shown, '\n')) {
        // The flag is set after the line is added, so the blank line itself still gets CR LF.
        // Together with the line before it, that makes the "\r\n\r\n" that decoded() looks for.
        bytes += line + (inBody ? "\n" : "\r\n");
        inBody = inBody || line.empty();
    }
    return bytes;
}

// Holds absolute serials and times, as makeBatchRequest takes them, not the differences that the
// request's bytes carry. A tag of "-" marks a request made without a key.
struct Example {
    std::string host;
    BatchHead head;
    std::vector<BatchLine> lines;
    std::string tag;
};

// The plain data that an example's bytes carry, read back as the document describes them.
Example decoded(const std::string& bytes) {
    // 5 is the length of "Host:". What follows is taken as it stands up to the CR, so a blank
    // after the colon would become part of the host.
    const std::size_t hostStart = bytes.find("Host:") + 5;
    Example example;
    example.host = bytes.substr(hostStart, bytes.find('\r', hostStart) - hostStart);
    // The 4 steps over the blank line. The body's first line is then the batch's head, its last
    // line the tag, and the lines between them are the data.
    const std::vector<std::string> body = split(bytes.substr(bytes.find("\r\n\r\n") + 4), '\n');
    const std::vector<std::string> head = split(body.front(), ' ');
    // Only reports a wrong count: a fatal check cannot be used in a function that returns a value.
    // The indexes below reach up to 12.
    EXPECT_EQ(head.size(), 13u);
    BatchHead& h = example.head;
    h.station = std::stoi(head[1]);
    const std::string stream = unhex(head[2]);
    std::copy(stream.begin(), stream.end(), h.stream.begin());
    h.sequence = std::stoll(head[3]);
    h.now = std::stoll(head[4]);
    h.offsetMinutes = std::stoi(head[5]);
    // The head gives the starting values for serial and time, and each line adds its difference to
    // both. From a starting serial of 4, differences of 1 and 1 stand for serials 5 and 6.
    std::int64_t serial = std::stoll(head[6]);
    std::int64_t taken = std::stoll(head[7]);
    h.csq = head[8];
    h.cbc = head[9];
    h.version = head[10];
    // "-" means not known and leaves the optional empty, which differs from an exit status of 0.
    if (head[11] != "-")
        h.previousExit = std::stoi(head[11]);
    // Leaves out the head in front and the tag at the back: in a body of six lines, i runs from 1
    // to 4.
    for (std::size_t i = 1; i + 1 < body.size(); ++i) {
        const std::vector<std::string> f = split(body[i], ' ');
        serial += std::stoll(f[0]);
        taken += std::stoll(f[4]);
        example.lines.push_back(
            {serial, std::stoll(f[1]), std::stoll(f[2]), std::stoll(f[3]), taken});
    }
    // The head counts the lines still waiting beyond those carried, while outboxLines counts all.
    // With three of four lines carried the head says 1, and 1 + 3 gives 4 again.
    h.outboxLines = std::stoll(head[12]) + static_cast<std::int64_t>(example.lines.size());
    example.tag = body.back();
    return example;
}

// Salt and value are raw bytes here, already turned back from the entry's hex.
struct Station {
    std::uint32_t iterations;
    std::string salt;
    std::string value;
};

// "7 = pbkdf2-sha256$ITERATIONS$SALT$V", the first station of the examples.
Station exampleStation() {
    // Split at '$', the first field is everything up to "pbkdf2-sha256", so the iterations are
    // field 1, the salt field 2 and V field 3.
    const std::vector<std::string> fields = split(split(block("batch-stations"), '\n')[0], '$');
    return {static_cast<std::uint32_t>(std::stoul(fields[1])), unhex(fields[2]), unhex(fields[3])};
}

const std::string password = quotedAfter("have the password");
const std::string exampleKeyHex = quotedAfter("Their K is");

// Derives the key anew at each call, with all the iterations of the entry.
BatchKey exampleKey() {
    const Station station = exampleStation();
    return gsm::batchKey(password, station.salt, station.iterations);
}

// The replayed request has no block of its own: it is the good one sent a second time, byte for
// byte.
std::string requestNamed(const std::string& name) {
    return requestBytes(block("batch-request " + (name == "replayed" ? "good" : name)));
}

// Checks two values: the PBKDF2 result must equal the V that the entry stores, and the K made from
// the same password and salt must equal the one the document quotes.
TEST(BatchForm, KeyOfTheExampleStationFromItsEntry) {
    const Station station = exampleStation();
    const gsm::Digest value = gsm::pbkdf2Sha256(password, station.salt, station.iterations);
    EXPECT_EQ(bytesOf(value), station.value);
    EXPECT_EQ(hexText(bytesOf(exampleKey())), exampleKeyHex);
}

TEST(BatchForm, EveryExampleRequestRebuiltFromItsPlainData) {
    const std::string marker = "```batch-request ";
    int examples = 0;
    // The count goes up in the loop's header, so the altered example, which leaves by continue, is
    // counted too.
    for (std::size_t at = document.find(marker); at != std::string::npos;
         at = document.find(marker, at + 1), ++examples) {
        const std::size_t nameStart = at + marker.size();
        const std::string name = document.substr(nameStart, document.find('\n', at) - nameStart);
        const std::string bytes = requestNamed(name);
        const Example example = decoded(bytes);
        // An example tagged "-" is rebuilt without a key, and the rebuilt request must then show
        // the same "-".
        const std::optional<BatchKey> key =
            example.tag == "-" ? std::nullopt : std::optional(exampleKey());
        // The budget is the example's exact size, so the request must fit to the last byte;
        // counting one byte too many would drop a line.
        const gsm::BatchRequest rebuilt =
            gsm::makeBatchRequest(example.host, example.head, example.lines, bytes.size(), key);
        EXPECT_EQ(rebuilt.lines, example.lines.size()) << name;
        // The altered request kept its tag on the way: the tag of its bytes is another.
        if (name == "altered") {
            EXPECT_NE(rebuilt.tag, example.tag);
            continue;
        }
        EXPECT_EQ(rebuilt.bytes, bytes) << name;
        EXPECT_EQ(rebuilt.tag, example.tag) << name;
    }
    // Without this count the test would pass on a document in which the marker is not found at
    // all.
    EXPECT_EQ(examples, 9);
}

// The outcomes' columns, at least two spaces apart: name, status, reply, stored, arrivals.
std::vector<std::vector<std::string>> outcomes() {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : split(block("batch-outcomes"), '\n')) {
        std::vector<std::string> columns;
        for (std::size_t at = 0; at < line.size();) {
            // A single space stays inside its column, so "OK|new 4 TIME|TAG" is kept whole. In
            // "good  200   OK" the gaps are found at 4 and 9 and the columns start at 0, 6 and 12.
            // The min turns "not found" into the line's end, which stops the loop.
            const std::size_t gap = std::min(line.find("  ", at), line.size());
            columns.push_back(line.substr(at, gap - at));
            at = std::min(line.find_first_not_of(' ', gap), line.size());
        }
        rows.push_back(columns);
    }
    return rows;
}

TEST(BatchForm, TheSaltOfTheAskGivesTheKey) {
    const std::vector<std::string> ask = outcomes().front();
    ASSERT_EQ(ask[0], "ask");
    ASSERT_EQ(ask[1], "401");
    // The table's column has lost the line end that readSaltReply insists on, so it is put back.
    const auto salt = gsm::readSaltReply(ask[2] + "\n");
    // Fatal, because the lines below read through the optional.
    ASSERT_TRUE(salt) << ask[2];
    EXPECT_EQ(salt->iterations, exampleStation().iterations);
    EXPECT_EQ(salt->salt, exampleStation().salt);
    EXPECT_EQ(hexText(bytesOf(gsm::batchKey(password, salt->salt, salt->iterations))),
              exampleKeyHex);
}

// The first 16 bytes of the HMAC, in hex.
std::string tagUnder(const BatchKey& key, const std::string& data) {
    // SHA-256 gives 32 bytes; the tag keeps 16 of them, which makes 32 hex digits.
    return hexText(bytesOf(gsm::hmacSha256(bytesOf(key), data)).substr(0, 16));
}

// Must equal the time in the document's good reply; the test of that example compares the two.
const std::string serverTime = "1799150401";

// A reply as the outcomes show it ("OK|new 4 TIME|TAG"), with the server's time and its tag.
std::string replyBody(const std::string& shown, const std::string& requestTag) {
    std::string body;
    for (std::string line : split(shown, '|')) {
        // The tag covers the request's tag, a newline and the reply's lines so far, so TAG has to
        // come last, after TIME has been filled in. For "OK|new 4 TIME|TAG" the lines covered are
        // "OK\nnew 4 1799150401\n".
        if (line == "TAG")
            line = tagUnder(exampleKey(), requestTag + "\n" + body);
        const std::size_t time = line.find("TIME");
        if (time != std::string::npos)
            line.replace(time, 4, serverTime);
        body += line + "\n";
    }
    return body;
}

std::vector<std::int64_t> serials(const Example& example) {
    std::vector<std::int64_t> found;
    for (const BatchLine& line : example.lines)
        found.push_back(line.serial);
    return found;
}

TEST(BatchForm, TheReplyExampleHoldsAndAForgedOneConfirmsNothing) {
    const std::string reply = block("batch-reply good");
    const BatchKey key = exampleKey();
    const std::string goodTag = decoded(requestNamed("good")).tag;
    const auto read = gsm::readBatchReply(200, reply, key, goodTag);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->state, BatchState::New);
    EXPECT_EQ(read->highest, 4);
    EXPECT_EQ(std::to_string(read->time), serverTime);
    EXPECT_TRUE(read->refused.empty());

    std::string forged = reply;
    // Same length, same tag, another number: the tag no longer fits the lines, so the claim that
    // serial 5 was stored must not be believed.
    forged.replace(forged.find("new 4"), 5, "new 5");
    EXPECT_FALSE(gsm::readBatchReply(200, forged, key, goodTag));
    // Bound to its request: an old reply confirms no other one.
    EXPECT_FALSE(gsm::readBatchReply(200, reply, key, decoded(requestNamed("resent")).tag));
    // Lines and tag are the good ones here; the status alone makes the reply unacceptable.
    EXPECT_FALSE(gsm::readBatchReply(409, reply, key, goodTag));
}

TEST(BatchForm, EveryOutcomeWithABodyReadAndJudged) {
    // For each example, the serials confirmed and then those rejected with their reason. In the
    // range example 5 is refused and 6 still confirmed; a replay and a conflict confirm nothing.
    const std::map<std::string, gsm::BatchOutcome> expected = {
        {"good", {{1, 2, 3, 4}, {}}},   {"replayed", {{}, {}}},
        {"resent", {{1, 2, 3, 4}, {}}}, {"conflict", {{}, {}}},
        {"new-stream", {{1, 2}, {}}},   {"range", {{6}, {{5, "range"}}}},
    };
    std::size_t judged = 0;
    for (const std::vector<std::string>& row : outcomes()) {
        const int status = std::stoi(row[1]);
        // Rows of other statuses carry no batch reply. A row of 200 or 409 that the map does not
        // list makes at() throw, which fails the test.
        if (status != 200 && status != 409)
            continue;
        ++judged;
        const Example example = decoded(requestNamed(row[0]));
        const auto reply =
            gsm::readBatchReply(status, replyBody(row[2], example.tag), exampleKey(), example.tag);
        ASSERT_TRUE(reply) << row[0];
        const gsm::BatchOutcome outcome = gsm::batchOutcome(*reply, serials(example));
        const gsm::BatchOutcome& wanted = expected.at(row[0]);
        EXPECT_EQ(outcome.confirmed, wanted.confirmed) << row[0];
        // Fatal, since the loop below indexes both lists by the wanted one's size.
        ASSERT_EQ(outcome.rejected.size(), wanted.rejected.size()) << row[0];
        for (std::size_t i = 0; i < wanted.rejected.size(); ++i) {
            EXPECT_EQ(outcome.rejected[i].serial, wanted.rejected[i].serial) << row[0];
            EXPECT_EQ(outcome.rejected[i].reason, wanted.rejected[i].reason) << row[0];
        }
    }
    // Shows that no expected row was missing from the table.
    EXPECT_EQ(judged, expected.size());
}

// The good example's data: as many of its lines as fit the budget, the rest counted waiting.
TEST(BatchForm, AsManyLinesAsFitTheBudgetHeadIncluded) {
    const Example example = decoded(requestNamed("good"));
    const BatchKey key = exampleKey();
    std::vector<std::size_t> sizes; // of the request of 1 to 4 lines
    // The head, and with it the count of the outbox, is the same for each size. The waiting count
    // written is therefore the one that a request cut by its budget would write.
    for (std::size_t n = 1; n <= example.lines.size(); ++n)
        sizes.push_back(gsm::makeBatchRequest(example.host, example.head,
                                              {example.lines.begin(), example.lines.begin() + n},
                                              std::size_t{4096}, key)
                            .bytes.size());
    // The exact size of n lines must carry n, and one byte less must carry n - 1: sizes[3] gives 4
    // lines, sizes[3] - 1 gives 3, and sizes[0] - 1 gives none.
    const struct {
        std::size_t budget;
        std::size_t lines;
    } cases[] = {{sizes[3], 4}, {sizes[3] - 1, 3}, {sizes[2], 3}, {sizes[1] - 1, 1},
                 {sizes[0], 1}, {sizes[0] - 1, 0}, {0, 0}};
    for (const auto& c : cases) {
        const gsm::BatchRequest request =
            gsm::makeBatchRequest(example.host, example.head, example.lines, c.budget, key);
        EXPECT_EQ(request.lines, c.lines) << c.budget;
        // Holds for the budget of 0 as well, so a request into which no line fits must have no
        // bytes.
        EXPECT_LE(request.bytes.size(), c.budget);
        if (c.lines == 0)
            continue;
        const Example carried = decoded(request.bytes);
        EXPECT_EQ(carried.lines.size(), c.lines);
        EXPECT_EQ(carried.head.outboxLines, example.head.outboxLines);
        // The stated length must reach exactly to the request's end, also after lines were left
        // out. 15 is the length of "Content-Length:".
        EXPECT_EQ(request.bytes.size(),
                  request.bytes.find("\r\n\r\n") + 4 +
                      std::stoul(request.bytes.substr(request.bytes.find("Content-Length:") + 15)));
    }
}

// One line of the good example is spoilt, and the request must end before it, even if the lines
// behind it are good. Spoiling index 1 leaves one line carried, spoiling index 0 leaves none.
TEST(BatchForm, LinesEndWhereTheirSerialsStopGrowingOrLeaveTheForm) {
    const Example example = decoded(requestNamed("good"));
    const struct {
        const char* name;
        std::size_t line;
        std::int64_t serial;
        std::int64_t taken;
        std::size_t carried;
    } cases[] = {
        {"serial repeated", 2, 2, 1799143500, 2},
        {"serial falls", 3, 1, 1799147100, 3},
        {"serial past 2^31 - 1", 1, 2147483648, 1799143500, 1},
        {"taken before 1970", 0, 1, -1, 0},
        {"taken past 2^32 - 1", 2, 3, 4294967296, 2},
    };
    for (const auto& c : cases) {
        std::vector<BatchLine> lines = example.lines;
        lines[c.line].serial = c.serial;
        lines[c.line].taken = c.taken;
        EXPECT_EQ(
            gsm::makeBatchRequest(example.host, example.head, lines, 4096, exampleKey()).lines,
            c.carried)
            << c.name;
    }
}

TEST(BatchForm, HealthValuesOfTheModulesAnswersOrNotKnown) {
    const struct {
        const char* answer;
        std::string csq;
        std::string cbc;
    } cases[] = {
        {"\r\n+CSQ: 21,0\r\n\r\nOK\r\n", "21,0", "-"},   {"+CSQ: 99,99", "99,99", "-"},
        {"+CBC: 0,82,4012\r\nOK", "-", "0,82,4012"},     {"+CBC: 4012 \r\n", "-", "4012"},
        {"+CSQ: 1234,0\r\n+CBC: 1,2,3,4\r\n", "-", "-"}, {"+CSQ: 21,\r\n+CBC: ,82\r\n", "-", "-"},
        {"+CSQ: 21 0\r\n+CBC: 123456\r\n", "-", "-"},    {"ERROR", "-", "-"},
    };
    // Each answer goes to both functions, so an answer to one question must also read as not known
    // for the other.
    for (const auto& c : cases) {
        EXPECT_EQ(gsm::csqField(c.answer), c.csq) << c.answer;
        EXPECT_EQ(gsm::cbcField(c.answer), c.cbc) << c.answer;
    }
    EXPECT_EQ(gsm::sendMaximum("\r\n+CIPSEND: 1460\r\n\r\nOK\r\n"), std::size_t{1460});
    EXPECT_EQ(gsm::sendMaximum("\r\n+CIPSEND: 0,1460\r\nOK\r\n"), std::nullopt);
    EXPECT_EQ(gsm::sendMaximum("\r\nERROR\r\n"), std::nullopt);
    // What the head cannot carry goes as not known: no value can break the request's form.
    Example example = decoded(requestNamed("good"));
    // A blank would shift the head's later fields and a newline would end the head early, so such
    // values must go out as "-".
    example.head.csq = "21,0 x";
    example.head.cbc = "82\n";
    example.head.version = "2.1.0 beta";
    example.head.previousExit.reset();
    const std::string head =
        gsm::makeBatchRequest(example.host, example.head, example.lines, 4096, exampleKey()).bytes;
    // The four dashes are csq, cbc, version and previous exit; the time before them is the
    // starting one, and the 0 says that no line is left waiting.
    EXPECT_NE(head.find(" 1799143500 - - - - 0\n"), std::string::npos) << head;
}

// Both bounds, 1000 and 10000000, are themselves accepted. The form is strict to the byte: a
// leading zero, a second blank, a CR, capital hex digits, a salt of 15 bytes or a missing newline
// are each enough to refuse the reply.
TEST(BatchForm, SaltRepliesWithinTheBoundsOnly) {
    const std::string salt = "000102030405060708090a0b0c0d0e0f";
    const struct {
        std::string body;
        bool taken;
    } cases[] = {
        {"salt 1000 " + salt + "\n", true},
        {"salt 10000000 " + salt + "\n", true},
        {"salt 999 " + salt + "\n", false},
        {"salt 10000001 " + salt + "\n", false},
        {"salt 01000 " + salt + "\n", false},
        {"salt 20000 " + salt, false},
        {"salt 20000 " + salt + "\r\n", false},
        {"salt  20000 " + salt + "\n", false},
        {"salt 20000 " + salt.substr(2) + "\n", false},
        {"salt 20000 000102030405060708090A0B0C0D0E0F\n", false},
        {"salt 20000 " + salt + " more\n", false},
        {"pepper 20000 " + salt + "\n", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gsm::readSaltReply(c.body).has_value(), c.taken) << c.body;
}

// Replies whose tag holds but whose lines leave the form of their status are not believed.
TEST(BatchForm, RepliesOffTheFormOfTheirStatusConfirmNothing) {
    // replyBody computes a fitting tag for each case, so a refusal can come from the form or the
    // status, not from a wrong tag.
    const std::string tag = decoded(requestNamed("good")).tag;
    const struct {
        const char* name;
        int status;
        std::string shown;
        bool read;
    } cases[] = {
        {"good", 200, "OK|new 4 TIME|TAG", true},
        {"refusals", 200, "OK|new 6 TIME|5 range|6 range|TAG", true},
        {"no OK", 200, "new 4 TIME|TAG", false},
        {"OK on a 409", 409, "OK|conflict 4 TIME|2 conflict|TAG", false},
        {"conflict on a 200", 200, "OK|conflict 4 TIME|TAG", false},
        {"new on a 409", 409, "new 4 TIME|TAG", false},
        {"another status", 201, "OK|new 4 TIME|TAG", false},
        {"unknown state", 200, "OK|old 4 TIME|TAG", false},
        {"leading zero", 200, "OK|new 04 TIME|TAG", false},
        {"no time", 200, "OK|new 4|TAG", false},
        {"serial 0 refused", 200, "OK|new 4 TIME|0 range|TAG", false},
        {"reason missing", 200, "OK|new 4 TIME|5|TAG", false},
        {"reason in capitals", 200, "OK|new 4 TIME|5 RANGE|TAG", false},
        {"tag alone", 200, "TAG", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            gsm::readBatchReply(c.status, replyBody(c.shown, tag), exampleKey(), tag).has_value(),
            c.read)
            << c.name;
    const std::string good = replyBody("OK|new 4 TIME|TAG", tag);
    // The good reply without its last newline, without its "OK\n" of three bytes, and empty.
    for (const std::string& cut : {good.substr(0, good.size() - 1), good.substr(3), std::string()})
        EXPECT_FALSE(gsm::readBatchReply(200, cut, exampleKey(), tag)) << cut;
}

} // namespace
