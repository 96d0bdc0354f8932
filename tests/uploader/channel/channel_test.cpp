// The AT command primitives and the commands built on them, on a scripted line in virtual time.
#include "scripted_line/scripted_line.h"
#include "serial_fuggv.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using gsm::ReadMode;
using gsm::Settings;

namespace {

gsm::Channel channelOn(ScriptedLine& line, ReadMode mode) {
    Settings settings;
    settings.readMode = mode;
    return gsm::openChannel(line, settings);
}

// A module that answers each command by its beginning, from a table.
void answerCommands(ScriptedLine& line,
                    const std::vector<std::pair<std::string, std::string>>& answers) {
    for (const auto& [command, answer] : answers)
        line.answer(command, answer);
}

// The command lines the module got: what was written, cut after each CR.
std::vector<std::string> commandLines(const ScriptedLine& line) {
    std::vector<std::string> lines;
    const std::string written = line.written();
    for (std::size_t start = 0; start < written.size();) {
        const std::size_t end = std::min(written.find('\r', start), written.size() - 1) + 1;
        lines.push_back(written.substr(start, end - start));
        start = end;
    }
    return lines;
}

struct ReadCase {
    const char* name;
    std::string sent;                  // by the module, before the first read
    std::vector<std::string> expected; // one text per readResponse call
};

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
    const std::uint64_t start = line.nowMs();
    EXPECT_EQ(gsm::readResponse(line), "");
    const std::uint64_t elapsed = line.nowMs() - start;
    // A whole read window (gsm::readWindowMs), less slack: it must not be cut short.
    EXPECT_GE(elapsed, 2900u);
    EXPECT_LT(elapsed, 10000u);
}

// Fast reads: what the module sends and when, with each step's delay after the one before. A
// late step, sent 1.5 s after the answer, shows that a read ended early: a whole window would
// still have taken it.
struct Step {
    int afterMs;
    std::string bytes;
};

constexpr int lateMs = 1500;

struct FastCase {
    const char* name;
    std::vector<Step> module;
    std::string expected;
    int atLeastMs; // the read may not end sooner
};

constexpr int silentWindowMs = 2900; // a quiet read window (gsm::readWindowMs), less slack

const FastCase fastCases[] = {
    {"OkAtOnce", {{0, "\r\nOK\r\n"}, {lateMs, "late\r\n"}}, "\r\nOK\r", 0},
    {"OkSplitAcrossAttempts", {{0, "\r\nO"}, {200, "K\r\n"}, {lateMs, "late\r\n"}}, "\r\nOK\r", 0},
    {"EchoThenOkOneSecondLater",
     {{0, "AT+CPAS\r"}, {1000, "\r\n+CPAS: 0\r\n\r\nOK\r\n"}, {lateMs, "late\r\n"}},
     "AT+CPAS\r\r\n+CPAS: 0\r\n\r\nOK\r",
     0},
    {"RingThenOk",
     {{0, "\r\nRING\r\n"}, {300, "\r\nOK\r\n"}, {lateMs, "late\r\n"}},
     "\r\nRING\r\n\r\nOK\r",
     0},
    {"CmeError", {{0, "\r\n+CME ERROR: 16\r\n"}, {lateMs, "late\r\n"}}, "\r\n+CME ERROR: 16\r", 0},
    {"DataPrompt", {{0, "AT+CIPSEND=5\r\r\n> "}, {lateMs, "late\r\n"}}, "AT+CIPSEND=5\r\r\n> ", 0},
    {"Silence", {}, "", silentWindowMs},
    {"TextWithoutFinalLine",
     {{0, "\r\n+CBC: 0,85,4100\r\n"}, {lateMs, "late\r\n"}},
     "\r\n+CBC: 0,85,4100\r\nlate\r",
     lateMs},
};

void PrintTo(const FastCase& c, std::ostream* os) {
    *os << c.name;
}

// Puts the module's steps on the line, each its delay after the one before.
void playModule(ScriptedLine& line, const std::vector<Step>& steps) {
    std::uint64_t ms = line.nowMs();
    for (const Step& step : steps)
        line.sendAt(ms += static_cast<std::uint64_t>(step.afterMs), step.bytes);
}

class FastRead : public testing::TestWithParam<FastCase> {};

TEST_P(FastRead, EndsSoonAfterAFinalResultOnly) {
    const FastCase& c = GetParam();
    ScriptedLine line;
    const std::uint64_t start = line.nowMs();
    gsm::Channel channel = channelOn(line, ReadMode::Fast);
    playModule(line, c.module);
    EXPECT_EQ(gsm::hear(channel).text, c.expected);
    EXPECT_GE(line.nowMs() - start, static_cast<std::uint64_t>(c.atLeastMs));
}

INSTANTIATE_TEST_SUITE_P(Fast, FastRead, testing::ValuesIn(fastCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FastRead, WindowsModeKeepsTheWholeWindow) {
    ScriptedLine line;
    gsm::Channel channel = channelOn(line, ReadMode::Windows);
    playModule(line, {{0, "\r\nOK\r\n"}, {lateMs, "late\r\n"}});
    EXPECT_EQ(gsm::hear(channel).text, "\r\nOK\r\nlate\r");
}

TEST(ReadRest, FastEndsOnTheFirstQuietAfterTheRestOfALongAnswer) {
    ScriptedLine line;
    gsm::Channel channel = channelOn(line, ReadMode::Fast);
    playModule(line, {{0, std::string(50, 'a') + "\r\nOK\r\n"}, {lateMs, "late\r\n"}});
    EXPECT_EQ(gsm::hear(channel).text, std::string(50, 'a'));
    EXPECT_EQ(gsm::hearRest(channel).text, "\r\nOK\r");
}

TEST(ReadRest, FastEndsOnSilenceAndWindowsWaitsTheWholeWindow) {
    ScriptedLine line;
    gsm::Channel fast = channelOn(line, ReadMode::Fast);
    gsm::Channel windows = channelOn(line, ReadMode::Windows);
    playModule(line, {{lateMs, "late\r\n"}});
    EXPECT_EQ(gsm::hearRest(fast).text, "");
    EXPECT_EQ(gsm::hearRest(windows).text, "late\r");
}

// The reply's drain in fast mode: what the module sends after a request's bytes, then a late
// "OK" that only a drain which has ended leaves for the next read, and no tail of the reply with
// it. A reply that states no length is over only after a second without a byte.
struct DrainCase {
    const char* name;
    std::vector<Step> module; // the late "OK" follows
    int delivered;            // process_response's verdict
    const char* lost;         // the report of the connection's loss it remembers
};

constexpr int lateAfterNoLengthMs = 2500;

const DrainCase drainCases[] = {
    {"BodyAfterAPause",
     {{0, "\r\nSEND OK\r\n"},
      {300, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nO"},
      {500, "K"},
      {lateMs, "\r\nOK\r\n"}},
     1,
     ""},
    {"StatusAndReplyAtOnce",
     {{0, "\r\nSEND OK\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"},
      {lateMs, "\r\nOK\r\n"}},
     1,
     ""},
    {"ClosedAfterTheReply",
     {{0, "\r\nSEND OK\r\n"},
      {300, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"},
      {60, "\r\nCLOSED\r\n"},
      {lateMs, "\r\nOK\r\n"}},
     1,
     "CLOSED"},
    {"RefusedBodyAfterAPause",
     {{0, "\r\nSEND OK\r\n"},
      {300, "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nForb"},
      {400, "idden"},
      {lateMs, "\r\nOK\r\n"}},
     0,
     ""},
    {"NoLengthPauseUnderASecond",
     {{0, "\r\nSEND OK\r\n"},
      {300, "HTTP/1.1 200 OK\r\n\r\nfirst\r\n"},
      {300, "second OK\r\n"}, // longer than fast mode's 120 ms of quiet, well under a second
      {lateAfterNoLengthMs, "\r\nOK\r\n"}},
     1,
     ""},
    // No line is a status line: bad once it is over, a second after its last byte.
    {"NoHttpReply",
     {{0, "\r\nSEND OK\r\n"}, {300, "OK\r\n"}, {lateAfterNoLengthMs, "\r\nOK\r\n"}},
     0,
     ""},
};

void PrintTo(const DrainCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyDrain : public testing::TestWithParam<DrainCase> {};

TEST_P(ReplyDrain, FastEndsOnceTheReplyIsOverAndQuiet) {
    ScriptedLine line;
    Settings settings;
    settings.readMode = ReadMode::Fast;
    gsm::Channel channel = gsm::openChannel(line, settings);
    playModule(line, GetParam().module);
    CaptureStdout();
    const gsm::Verdict verdict = gsm::process_response(settings, channel);
    GetCapturedStdout();
    EXPECT_EQ(verdict == gsm::Verdict::Success ? 1 : 0, GetParam().delivered);
    EXPECT_EQ(channel.connection.lost, GetParam().lost);
    EXPECT_EQ(gsm::hear(channel).text, "\r\nOK\r");
}

INSTANTIATE_TEST_SUITE_P(Fast, ReplyDrain, testing::ValuesIn(drainCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteCommand, SendsRealBytesAndEchoesThemMasked) {
    ScriptedLine line;
    CaptureStdout();
    EXPECT_EQ(gsm::writeCommand("AT+CPIN=1234\r", line), 1);
    EXPECT_EQ(GetCapturedStdout(), "AT+CPIN=****\r\n");
    EXPECT_EQ(line.written(), "AT+CPIN=1234\r");
}

TEST(WriteCommand, FailedWriteIsReported) {
    ScriptedLine line;
    line.unplug(); // every write fails
    CaptureStdout();
    EXPECT_EQ(gsm::writeCommand("AT+CBC\r", line), 0);
    EXPECT_EQ(GetCapturedStdout(), "AT+CBC\r\nSikertelen kiir\xE1"
                                   "si kis\xE9"
                                   "rlet!\n");
}

// A CLOSED that came after the last answer is read before the next send command, and the
// connection is made again before that command is written, instead of after it has failed.
TEST(PendingLoss, ConnectionRebuiltBeforeTheSendCommand) {
    ScriptedLine line;
    Settings settings;
    settings.readMode = ReadMode::Fast;
    settings.serverAddress = "127.0.0.1";
    gsm::Channel channel = gsm::openChannel(line, settings);
    channel.connection.made = true;
    line.sendAt(0, "\r\nCLOSED\r\n");
    answerCommands(line, {{"AT+CIPCSGP=", "\r\nOK\r\n"},
                          {"AT+CIPSTART=", "\r\nOK\r\n\r\nCONNECT OK\r\n"},
                          {"AT+CIPSEND=", "\r\nERROR\r\n"}});
    CaptureStdout();
    EXPECT_EQ(gsm::send_data("data", settings, channel), 0);
    const std::string console = GetCapturedStdout();
    const std::vector<std::string> expected = {
        "AT+CIPCSGP=1,net\r", "AT+CIPSTART=\"TCP\",\"127.0.0.1\",\"80\"\r", "AT+CIPSEND=4\r",
        "AT+CIPSEND=4\r", "AT+CIPSEND=4\r"};
    EXPECT_EQ(commandLines(line), expected);
    EXPECT_NE(console.find("Received before the command: \r\nCLOSED\r\n"
                           "Connection lost (CLOSED): reconnecting\n"),
              std::string::npos)
        << console;
    EXPECT_TRUE(channel.connection.lost.empty());
}

// A module that waits for a send command's data would take the closing command for data: ESC
// ends that wait first. Either way the run then holds no connection to close.
TEST(CloseConnection, EscapesTheDataOfASendCommandFirst) {
    const struct {
        const char* name;
        std::string before;
        std::vector<std::string> commands;
    } cases[] = {
        {"after a send command",
         "AT+CIPSEND=5\r",
         {"AT+CIPSEND=5\r", "\x1b"
                            "AT+CIPCLOSE\r"}},
        {"after a status query", "AT+CIPSTATUS\r", {"AT+CIPSTATUS\r", "AT+CIPCLOSE\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLine line;
        gsm::Channel channel = channelOn(line, ReadMode::Fast);
        channel.connection.made = true;
        answerCommands(line, {{"AT+CIPSEND=", "\r\nOK\r\n"},
                              {"AT+CIPSTATUS", "\r\n8 CONNECT OK\r\n"},
                              {"AT+CIPCLOSE", "\r\nCLOSE OK\r\n"}});
        CaptureStdout();
        gsm::tell(channel, c.before);
        gsm::hear(channel);
        gsm::closeConnection(channel);
        EXPECT_NE(GetCapturedStdout().find("Cipclose result: \r\nCLOSE OK\r"), std::string::npos);
        EXPECT_EQ(commandLines(line), c.commands);
        EXPECT_FALSE(channel.connection.made);
    }
}

// The module answers once the command has come: what waits before a command is no answer to it.
TEST(GetPhoneStatus, ReadsTheStatusBehindAnEcho) {
    ScriptedLine line;
    gsm::Channel channel = channelOn(line, ReadMode::Windows);
    line.answer("AT+CPAS\r", "AT+CPAS\r\r\n+CPAS: 1\r\n\r\nOK\r\n");
    CaptureStdout();
    EXPECT_EQ(gsm::getPhoneStatus(channel), 1);
    EXPECT_EQ(GetCapturedStdout(), "\nGetting modul's activity status!AT+CPAS\r\n"
                                   "\nModul's activity status: 1\n");
    EXPECT_EQ(line.written(), "AT+CPAS\r");
}

// A report that two read windows cut in two is taken whole: the SIM's state and the restart it
// means.
TEST(LineReports, AReportCutAcrossWindowsIsNotedWhole) {
    ScriptedLine line;
    gsm::Channel channel = channelOn(line, ReadMode::Windows);
    line.sendAt(0, "\r\n+CPIN: ");
    line.sendAt(4000, "SIM PIN\r\n");
    CaptureStdout();
    EXPECT_EQ(gsm::hear(channel).text, "\r\n+CPIN: ");
    EXPECT_EQ(channel.simReport, "");
    EXPECT_EQ(gsm::hear(channel).text, "SIM PIN\r");
    GetCapturedStdout();
    EXPECT_EQ(channel.simReport, "+CPIN: SIM PIN");
    EXPECT_TRUE(gsm::restartDue(channel));
}

// No connection comes from a module that starts anew: its restart ends the wait for one, which
// would otherwise last until the deadline.
TEST(LineReports, ARestartEndsTheWaitForTheConnection) {
    for (const ReadMode mode : {ReadMode::Fast, ReadMode::Windows}) {
        ScriptedLine line;
        gsm::Channel channel = channelOn(line, mode);
        line.sendAt(500, "\r\nRDY\r\n\r\n+CFUN: 1\r\n");
        CaptureStdout();
        const gsm::Answer answer = gsm::collect(channel, gsm::vocabulary::connectionResult, "",
                                                gsm::deadlineIn(channel, 60));
        GetCapturedStdout();
        EXPECT_EQ(answer.decision.verdict, gsm::Verdict::Undecided);
        EXPECT_TRUE(gsm::restartDue(channel));
        EXPECT_LE(line.nowMs(), 3100u); // the window that brought the report, not 60 s
    }
}

TEST(SendSMS, SilentModuleGivesASpaceAsPrompt) {
    ScriptedLine line;
    CaptureStdout();
    gsm::sendSMS("123", "hello", line);
    const std::string console = GetCapturedStdout();
    EXPECT_NE(console.find("Szam:AT+CMGS=123\r\n"), std::string::npos) << console;
    EXPECT_NE(console.find("Kapott prompt: \nUzenet:hello\x1a\n"), std::string::npos) << console;
    EXPECT_NE(console.find("SMS status:\nSMS status2:\n"), std::string::npos) << console;
    EXPECT_EQ(line.written(), "AT+CMGS=123\rhello\x1a");
}

} // namespace
