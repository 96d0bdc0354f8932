// The AT command primitives and the commands built on them, over a real pseudo-terminal.
#include "pty_port.h"
#include "serial_fuggv.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace std::string_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

struct ReadCase {
    const char* name;
    std::string sent;                  // by the module, before the first read
    std::vector<std::string> expected; // one text per readResponse call
};

// The s suffix makes a std::string of the full literal; without it the text would end at its first
// NUL. Four line feeds trim to the empty text, the same result that a silent line gives.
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

// GoogleTest finds this overload through the argument's namespace and shows a case by its name
// instead of its raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadResponse : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadResponse, GivesTrimmedWindows) {
    PtyPort line;
    line.moduleSends(GetParam().sent);
    // All the bytes are queued before the first read, so each call must go on exactly where the
    // one before stopped, losing nothing between windows.
    for (const std::string& expected : GetParam().expected)
        EXPECT_EQ(gsm::readResponse(line.port()), expected);
}

// The returned text becomes part of the test's name, so case names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Windows, ReadResponse, testing::ValuesIn(readCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadResponseSilence, EmptyAfterTheWholeWindow) {
    PtyPort line;
    // Real time passes here, about 3 seconds for 50 attempts of 60 ms. A steady clock keeps
    // changes of the system time out of the measurement.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(gsm::readResponse(line.port()), "");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // 50 attempts of 60 ms: the window must not be cut short.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(WriteCommand, SendsRealBytesAndEchoesThemMasked) {
    PtyPort line;
    CaptureStdout();
    EXPECT_EQ(gsm::writeCommand("AT+CPIN=1234\r", line.port()), 1);
    EXPECT_EQ(GetCapturedStdout(), "AT+CPIN=****\r\n");
    EXPECT_EQ(line.moduleReceived(), "AT+CPIN=1234\r");
}

TEST(WriteCommand, FailedWriteIsReported) {
    PtyPort line;
    line.closeMaster(); // the line hangs up: every write fails
    CaptureStdout();
    EXPECT_EQ(gsm::writeCommand("AT+CBC\r", line.port()), 0);
    EXPECT_EQ(GetCapturedStdout(), "AT+CBC\r\nSikertelen kiir\xE1"
                                   "si kis\xE9"
                                   "rlet!\n");
}

TEST(GetPhoneStatus, ReadsTheStatusBehindAnEcho) {
    PtyPort line;
    // The whole answer waits on the line before the command is written, so the call must not
    // discard pending input. The status is the 1 behind +CPAS:, not anything in the echo before
    // it.
    line.moduleSends("AT+CPAS\r\r\n+CPAS: 1\r\n\r\nOK\r\n");
    CaptureStdout();
    EXPECT_EQ(gsm::getPhoneStatus(line.port()), 1);
    EXPECT_EQ(GetCapturedStdout(), "\nGetting modul's activity status!AT+CPAS\r\n"
                                   "\nModul's activity status: 1\n");
    EXPECT_EQ(line.moduleReceived(), "AT+CPAS\r");
}

TEST(SendSMS, SilentModuleGivesASpaceAsPrompt) {
    PtyPort line;
    CaptureStdout();
    // The module never answers, so each read ends in silence, yet the message is still sent after
    // the missing prompt.
    gsm::sendSMS("123", "hello", line.port());
    const std::string console = GetCapturedStdout();
    EXPECT_NE(console.find("Szam:AT+CMGS=123\r\n"), std::string::npos) << console;
    EXPECT_NE(console.find("Kapott prompt: \nUzenet:hello\x1a\n"), std::string::npos) << console;
    EXPECT_NE(console.find("SMS status:\nSMS status2:\n"), std::string::npos) << console;
    // The number ends with \r and the message with \x1a, the Ctrl+Z that closes an SMS text;
    // nothing else may reach the module.
    EXPECT_EQ(line.moduleReceived(), "AT+CMGS=123\rhello\x1a");
}

} // namespace
