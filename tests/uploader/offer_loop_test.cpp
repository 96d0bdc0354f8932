// The offers of a request: the judging of what follows its bytes, and the connection made again
// before a send command, on a scripted line in virtual time.
#include "scripted_line/module_play.h"
#include "serial_fuggv.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using gsm::ReadMode;
using gsm::Settings;

namespace {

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

} // namespace
