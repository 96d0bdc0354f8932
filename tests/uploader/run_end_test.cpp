// The run's end in one place, watched in-process on a scripted line: each fatal end comes back to
// the run's top, which closes what is open, completes the trace and records the run; a stop
// during the data prompt ends the run with ESC through the channel's write, so the trace holds
// it and replays.
#include "run.h"
#include "scripted_line.h"
#include "settings.h"
#include "trace_script.h"
#include "upload_file.h"
#include "working_folder.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>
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
                                       "trace_file = trace.jsonl\npause_on_error = no\n",
                                       settings_, error))
            << error;
    }

    WorkingFolder folder_;
    gsm::Settings settings_;
};

// Fatal ends from the start-up, the connection and the upload, each with what the module says
// otherwise (before the ready module's answers), a stop requested at a write, or no tosend.txt.
struct EndCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;
    std::string stopOnWrite;
    bool uploadFile;
    int code;
    std::string outcome;
    std::string lastWrite;
};

const EndCase endCases[] = {
    {"ThePukWanted",
     {{"AT+CPIN?", "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n"}},
     "",
     true,
     7,
     "Nothing delivered: the SIM needs its PUK",
     "AT+CPIN?\r"},
    {"APinRefused",
     {{"AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"}, {"AT+CPIN=", "\r\n+CME ERROR: 16\r\n"}},
     "",
     true,
     100,
     "Wrong PIN code",
     "AT+CPIN=1234\r"},
    {"AStopBeforeTheConnection",
     {},
     "AT+CIPCSGP=",
     true,
     7,
     "Stopped: interrupted",
     "AT+CIPCSGP=1,net\r"},
    {"NoUploadFile",
     {},
     "",
     false,
     -1,
     "Nem tudom megnyitni a kuldendo adatok fajljat!",
     "AT+CIPCLOSE\r"},
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class FatalEnd : public RunEnd, public testing::WithParamInterface<EndCase> {};

TEST_P(FatalEnd, ComesBackToTheTopWhichRecordsAndTracesIt) {
    const EndCase& c = GetParam();
    if (!c.uploadFile)
        std::remove(gsm::uploadFileName);
    ScriptedLine line;
    for (const auto& [command, answer] : c.answers)
        line.answer(command, answer);
    readyModule(line);
    if (!c.stopOnWrite.empty())
        line.requestStopOnWrite(c.stopOnWrite);
    CaptureStdout();
    EXPECT_EQ(gsm::runOn(line, settings_), c.code);
    const std::string console = GetCapturedStdout();
    EXPECT_EQ(line.writes().back(), c.lastWrite) << console;
    const TraceRun run = readTrace("trace.jsonl");
    EXPECT_EQ(run.exit, c.code);
    EXPECT_EQ(run.outcome, c.outcome);
    std::ifstream runsLog("runs.log");
    const std::string record((std::istreambuf_iterator<char>(runsLog)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(record.find(": " + c.outcome + " (exit code " + std::to_string(c.code) + ", "),
              std::string::npos)
        << record;
}

INSTANTIATE_TEST_SUITE_P(Run, FatalEnd, testing::ValuesIn(endCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
