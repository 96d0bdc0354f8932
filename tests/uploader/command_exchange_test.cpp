// The exchange: the success test, the trimmed response, and the reads and writes on a bare line
// (on a scripted line in virtual time).
#include "scripted_line/scripted_line.h"
#include "serial_fuggv.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using gsm::Settings;

namespace {

// The two capitals must stand side by side, wherever they are in the text: BOOK passes, while O
// and K split by a line break fail, as does the empty text.
TEST(IsOK, AnyOccurrenceCountsCaseSensitively) {
    const struct {
        const char* text;
        int ok;
    } cases[] = {
        {"\r\nOK\r", 1}, {"SEND OK", 1}, {"CONNECT OK", 1},   {"HTTP/1.1 200 OK", 1},
        {"BOOK", 1},     {"ERROR", 0},   {"+CPIN: READY", 0}, {"ok", 0},
        {"O\r\nK", 0},   {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gsm::isOK(c.text), c.ok) << c.text;
}

TEST(TrimResponse, LineFeedsOnlyAtTheEnds) {
    // A carriage return stops the trimming. Here the two leading and the two last line feeds go,
    // while the pair between A and B stays and B keeps its \r.
    EXPECT_EQ(gsm::trimResponse("\n\nA\r\n\nB\r\n\n"), "A\r\n\nB\r");
    EXPECT_EQ(gsm::trimResponse("\r\n"), "\r");
    EXPECT_EQ(gsm::trimResponse(""), "");
}

struct ReadCase {
    const char* name;
    std::string sent;                  // by the module, before the first read
    std::vector<std::string> expected; // one text per readResponse call
};

// One call makes 50 attempts of a byte each. The 70 bytes therefore come as 50 a's, then a line
// feed and 19 b's, of which the line feed is trimmed. A NUL is dropped but spends its attempt, so
// the first call gives 49 z's and the last z waits for the next.
const ReadCase readCases[] = {
    {"FinalLineFeedOnly", "\r\nOK\r\n", {"\r\nOK\r"}},
    {"EchoAndAnswerInOneText",
     "AT+CPAS\r\r\n+CPAS: 0\r\n\r\nOK\r\n",
     {"AT+CPAS\r\r\n+CPAS: 0\r\n\r\nOK\r"}},
    {"SeventyBytesOverTwoWindows",
     std::string(50, 'a') + "\n" + std::string(19, 'b'),
     {std::string(50, 'a'), std::string(19, 'b')}},
    {"NulDropped", "\r\n\0OK\r\n"s, {"\r\nOK\r"}},
    {"NulUsesAnAttempt", "\0"s + std::string(50, 'z'), {std::string(49, 'z'), "z"}},
    {"OnlyLineFeeds", "\n\n\n\n", {""}},
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadResponse : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadResponse, GivesTrimmedWindows) {
    ScriptedLine line;
    line.sendAt(0, GetParam().sent);
    for (const std::string& expected : GetParam().expected)
        EXPECT_EQ(gsm::readResponse(line), expected);
}

INSTANTIATE_TEST_SUITE_P(Windows, ReadResponse, testing::ValuesIn(readCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadResponseSilence, EmptyAfterTheWholeWindow) {
    ScriptedLine line;
    // The clock is the line's own virtual one, so the window is measured exactly in simulated
    // milliseconds, whatever the load of the machine.
    const std::uint64_t start = line.nowMs();
    EXPECT_EQ(gsm::readResponse(line), "");
    const std::uint64_t elapsed = line.nowMs() - start;
    // A whole read window (gsm::readWindowMs), less slack: it must not be cut short.
    EXPECT_GE(elapsed, 2900u);
    EXPECT_LT(elapsed, 10000u);
}

TEST(WriteCommand, SendsRealBytesAndEchoesThemMasked) {
    ScriptedLine line;
    CaptureStdout();
    EXPECT_EQ(gsm::writeCommand("AT+CPIN=1234\r", line), 1);
    EXPECT_EQ(GetCapturedStdout(), "AT+CPIN=****\r\n");
    // Masking is for the console alone: the line must get the real digits, with no line feed added
    // behind the command's \r.
    EXPECT_EQ(line.written(), "AT+CPIN=1234\r");
}

TEST(WriteCommand, FailedWriteIsReported) {
    ScriptedLine line;
    line.unplug(); // every write fails
    CaptureStdout();
    EXPECT_EQ(gsm::writeCommand("AT+CBC\r", line), 0);
    // The command is echoed even when its write fails, and the message comes after it.
    EXPECT_EQ(GetCapturedStdout(), "AT+CBC\r\nSikertelen kiir\xE1"
                                   "si kis\xE9"
                                   "rlet!\n");
}

} // namespace
