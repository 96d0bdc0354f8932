// The channel's reads and its closing command, on a scripted line in virtual time.
#include "channel/channel.h"
#include "scripted_line/module_play.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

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

// Fast reads: what the module sends and when (module_play.h).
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

} // namespace
