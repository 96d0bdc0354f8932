// The run's end in one place, watched in-process on a scripted line: a stop during the data
// prompt ends the run with ESC through the channel's write, so the trace holds it and replays.
#include "run.h"
#include "scripted_line.h"
#include "settings.h"
#include "trace_script.h"
#include "upload_file.h"
#include "working_folder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// A module whose SIM is ready, connected at once, that never answers a send command.
void readyModule(ScriptedLine& line) {
    const std::pair<const char*, const char*> answers[] = {
        {"AT+CBC", "\r\n+CBC: 0,85,4100\r\n\r\nOK\r\n"},
        {"at+cgmi", "\r\nMODEMSIM\r\n\r\nOK\r\n"},
        {"at+cpas", "\r\n+CPAS: 0\r\n\r\nOK\r\n"},
        {"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
        {"AT+CPAS", "\r\n+CPAS: 0\r\n\r\nOK\r\n"},
        {"AT+CIPCSGP=", "\r\nOK\r\n"},
        {"AT+CIPSTART=", "\r\nOK\r\n\r\nCONNECT OK\r\n"},
        {"AT+CIPCLOSE", "\r\nCLOSE OK\r\n"},
    };
    for (const auto& [command, answer] : answers)
        line.answer(command, answer);
}

class RunEnd : public testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(gsm::uploadFileName) << "13 2 417\n";
        std::string error;
        ASSERT_TRUE(gsm::parseSettings("server_address = 127.0.0.1\nserver_host = localhost\n"
                                       "password = secretpw\npin = 1234\nread_mode = fast\n"
                                       "trace_file = trace.jsonl\n",
                                       settings_, error))
            << error;
    }

    WorkingFolder folder_;
    gsm::Settings settings_;
};

TEST_F(RunEnd, AStopDuringTheDataPromptEscapesThroughTheTraceAndReplays) {
    ScriptedLine line;
    readyModule(line);
    line.requestStopOnWrite("AT+CIPSEND=");
    CaptureStdout();
    EXPECT_EQ(gsm::runOn(line, settings_), 7);
    const std::string console = GetCapturedStdout();
    const std::vector<std::string> closing(line.writes().end() - 3, line.writes().end());
    EXPECT_EQ(closing, (std::vector<std::string>{"AT+CIPSEND=195\r", "\x1b", "AT+CIPCLOSE\r"}))
        << console;
    EXPECT_NE(console.find("\nStopped: interrupted\n"), std::string::npos) << console;

    const TraceRun run = readTrace("trace.jsonl");
    EXPECT_EQ(run.exit, 7);
    EXPECT_EQ(run.outcome, "Stopped: interrupted");
    const auto escape =
        std::find_if(run.records.begin(), run.records.end(),
                     [](const TraceRecord& r) { return r.dir == "in" && r.data == "\x1b"; });
    EXPECT_NE(escape, run.records.end());

    ScriptedLine replay(run);
    replay.requestStopOnWrite("AT+CIPSEND=");
    settings_.traceFile.clear();
    CaptureStdout();
    EXPECT_EQ(gsm::runOn(replay, settings_), 7);
    GetCapturedStdout();
    EXPECT_EQ(replay.difference(), "");
    EXPECT_TRUE(replay.allWritten());
}

} // namespace
