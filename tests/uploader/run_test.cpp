// The run's end in one place, watched in-process on a scripted line: each fatal end comes back to
// the run's top, which closes what is open, completes the trace and records the run; a stop
// during the data prompt ends the run with ESC through the channel's write, so the trace holds
// it and replays.
#include "files/first_look.h"
#include "files/pin_guard.h"
#include "files/upload_file.h"
#include "run.h"
#include "scripted_line/scripted_line.h"
#include "scripted_line/trace_script.h"
#include "scripted_line/working_folder.h"
#include "settings/settings.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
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

    // The run as teszt runs it: the first look, then the line.
    int runFromTheFirstLook(platform::Line& line) {
        gsm::FirstLook look = gsm::firstLook(settings_);
        return gsm::runOn(line, settings_, look);
    }

    WorkingFolder folder_;
    gsm::Settings settings_;
};

// Fatal ends from the start-up, the connection and the upload, each with what the module says
// otherwise (before the ready module's answers), or a stop requested at a write.
struct EndCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;
    std::string stopOnWrite;
    int code;
    std::string outcome;
    std::string lastWrite;
    std::string summary = ""; // what runs.log adds for a stop during the upload
};

const EndCase endCases[] = {
    {"ThePukWanted",
     {{"AT+CPIN?", "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n"}},
     "",
     7,
     "Nothing delivered: the SIM needs its PUK",
     "AT+CPIN?\r"},
    {"APinRefused",
     {{"AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"}, {"AT+CPIN=", "\r\n+CME ERROR: 16\r\n"}},
     "",
     100,
     "Wrong PIN code",
     "AT+CPIN=1234\r"},
    // The SIM's refusal in any of the module's error formats; a doubtful answer, the SIM asked
    // again; a PIN state not read whole gets no PIN.
    {"APinRefusedInWords",
     {{"AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"},
      {"AT+CPIN=", "\r\n+CME ERROR: incorrect password\r\n"}},
     "",
     100,
     "Wrong PIN code",
     "AT+CPIN=1234\r"},
    {"APinRefusedWithANoiseByte",
     {{"AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"},
      {"AT+CPIN=", "\r\n+CME ERROR: 1\xB3"
                   "6\r\n"}},
     "",
     100,
     "Wrong PIN code",
     "AT+CPIN=1234\r"},
    {"ThePukWantedAtThePin",
     {{"AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"}, {"AT+CPIN=", "\r\n+CME ERROR: 12\r\n"}},
     "",
     100,
     "Wrong PIN code",
     "AT+CPIN=1234\r"},
    {"APinRefusedInNumericResultCodes",
     {{"AT+CPIN?", "+CPIN: SIM PIN\r\n0\r"}, {"AT+CPIN=", "4\r"}},
     "",
     100,
     "Wrong PIN code",
     "AT+CPIN?\r"},
    {"APlainErrorAndTheSimStillAsking",
     {{"AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"}, {"AT+CPIN=", "\r\nERROR\r\n"}},
     "",
     100,
     "Wrong PIN code",
     "AT+CPIN?\r"},
    {"NoPinForADamagedPinState",
     {{"AT+CPIN?", "\r\n+CPIN\xB3: SIM PUK\r\n\r\nOK\r\n"}},
     "AT+CIPCSGP=",
     7,
     "Stopped: interrupted",
     "AT+CIPCSGP=1,net\r"},
    // A plain ERROR before error codes are on may be a SIM still starting: asked again, then
    // given up at sim_timeout.
    {"NoPinForAPinStateRefused",
     {{"AT+CPIN?", "\r\nERROR\r\n"}, {"at+cpas", "\r\n+CPAS: 1\r\n\r\nOK\r\n"}},
     "",
     7,
     "Nothing delivered: the SIM is not ready",
     "AT+CPIN?\r"},
    {"ASimThatStaysBusy",
     {{"AT+CPIN?", "\r\n+CME ERROR: 14\r\n"}},
     "",
     7,
     "Nothing delivered: the SIM is not ready",
     "AT+CPIN?\r"},
    {"AStopBeforeTheConnection",
     {},
     "AT+CIPCSGP=",
     7,
     "Stopped: interrupted",
     "AT+CIPCSGP=1,net\r"},
    // Everything delivered, then a stop during the closing command: a success all the same.
    {"AStopDuringTheCloseAfterAllWasDelivered",
     {{"AT+CIPSEND=", "\r\nOK\r\n"},
      {"POST", "\r\nSEND OK\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK"}},
     "AT+CIPCLOSE",
     0,
     "Delivered 1 of 1 lines; 0 given up; 0 skipped; the closing command was cut short by a stop",
     "AT+CIPCLOSE\r"},
    // A module that restarts at every send command (a brown-out in the transmit burst): started
    // up again three times, then the run ends.
    {"AModuleThatKeepsRestarting",
     {{"AT+CIPSEND=", "\r\nRDY\r\n"}},
     "",
     7,
     "Stopped: the module keeps restarting",
     "AT+CIPCLOSE\r",
     "Delivered 0 of 1 lines; 0 given up; 0 skipped; 1 not sent"},
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class FatalEnd : public RunEnd, public testing::WithParamInterface<EndCase> {};

TEST_P(FatalEnd, ComesBackToTheTopWhichRecordsAndTracesIt) {
    const EndCase& c = GetParam();
    ScriptedLine line;
    for (const auto& [command, answer] : c.answers)
        line.answer(command, answer);
    readyModule(line);
    if (!c.stopOnWrite.empty())
        line.requestStopOnWrite(c.stopOnWrite);
    CaptureStdout();
    EXPECT_EQ(runFromTheFirstLook(line), c.code);
    const std::string console = GetCapturedStdout();
    EXPECT_EQ(line.writes().back(), c.lastWrite) << console;
    const TraceRun run = readTrace("trace.jsonl");
    EXPECT_EQ(run.exit, c.code);
    EXPECT_EQ(run.outcome, c.outcome);
    std::ifstream runsLog("runs.log");
    const std::string record((std::istreambuf_iterator<char>(runsLog)),
                             std::istreambuf_iterator<char>());
    const std::string recorded = c.summary.empty() ? c.outcome : c.outcome + ". " + c.summary;
    EXPECT_NE(record.find(": " + recorded + " (exit code " + std::to_string(c.code) + ", "),
              std::string::npos)
        << record;
}

INSTANTIATE_TEST_SUITE_P(Run, FatalEnd, testing::ValuesIn(endCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A line the server confirmed that the outbox's journal cannot take would be sent again and
// again: the run stops with -1, naming the journal, and closes its connection first.
TEST_F(RunEnd, AnOutboxJournalThatCannotBeWrittenEndsTheRun) {
    settings_.outbox = true;
    std::filesystem::create_directories("outbox.done/held");
    ScriptedLine line;
    line.answer("AT+CIPSEND=", "\r\nOK\r\n");
    line.answer("POST", "\r\nSEND OK\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
    readyModule(line);
    CaptureStdout();
    EXPECT_EQ(runFromTheFirstLook(line), -1);
    const std::string console = GetCapturedStdout();
    EXPECT_EQ(line.writes().back(), "AT+CIPCLOSE\r") << console;
    const std::string cause =
        std::filesystem::absolute("outbox.done").string() + ": cannot be written";
    EXPECT_EQ(readTrace("trace.jsonl").outcome, cause);
    EXPECT_NE(console.find("Error: " + cause + "\n"), std::string::npos) << console;
    EXPECT_EQ(gsm::pendingLines(gsm::takeOver(".")).size(), 1u) << "the line stays";
}

// The SIM that wants its PIN, with the answer to it given.
void simWantingItsPin(ScriptedLine& line, const char* answer, std::uint64_t afterMs = 0) {
    line.answer("AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
    line.answer("AT+CPIN=", answer, afterMs);
    readyModule(line);
}

// A stop between the PIN and its answer waits for the answer: the SIM's word is known, so the
// offer is not left unanswered.
TEST_F(RunEnd, AStopDuringThePinWaitsForItsAnswer) {
    ScriptedLine line;
    simWantingItsPin(line, "\r\nOK\r\n", 3000);
    line.requestStopOnWrite("AT+CPIN=");
    CaptureStdout();
    EXPECT_EQ(runFromTheFirstLook(line), 7);
    GetCapturedStdout();
    EXPECT_EQ(line.writes().back(), "AT+CPIN=1234\r");
    EXPECT_GE(line.nowMs(), 3000u);
    EXPECT_FALSE(std::ifstream(gsm::pinStateFileName).good()) << "the SIM took it: no record";
}

// Doubtful answers on a schedule: the same PIN is offered in two runs, then held back, so that
// the SIM keeps one of its three attempts.
TEST_F(RunEnd, ADoubtfulRefusalAllowsOneMoreOfferInALaterRun) {
    std::vector<int> codes;
    std::vector<std::size_t> offers;
    for (int run = 0; run < 3; ++run) {
        ScriptedLine line;
        simWantingItsPin(line, "\r\nERROR\r\n");
        CaptureStdout();
        codes.push_back(runFromTheFirstLook(line));
        GetCapturedStdout();
        offers.push_back(static_cast<std::size_t>(
            std::count(line.writes().begin(), line.writes().end(), "AT+CPIN=1234\r")));
    }
    EXPECT_EQ(codes, (std::vector<int>{100, 100, 100}));
    EXPECT_EQ(offers, (std::vector<std::size_t>{1, 1, 0}));
}

// A reply that never came, then the connection command refused: the context is shut before
// the next connection command, as after a refused context command, so that a module which
// refuses until then does not keep the run for ever.
TEST_F(RunEnd, AConnectionCommandRefusedAfterALateReplyLeadsToAShut) {
    ScriptedLine line;
    const std::string connected = "\r\nOK\r\n\r\nCONNECT OK\r\n";
    line.answer("AT+CIPSTART=", connected, 0, 1);
    line.answer("AT+CIPSTART=", "\r\nERROR\r\n", 0, 1);
    line.answer("AT+CIPSEND=", "\r\nOK\r\n");
    line.answer("POST", "\r\nSEND OK\r\n", 0, 1); // its reply is late for ever
    line.answer("POST", "\r\nSEND OK\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
    line.answer("AT+CIPSHUT", "\r\nSHUT OK\r\n");
    readyModule(line);
    CaptureStdout();
    EXPECT_EQ(runFromTheFirstLook(line), 0);
    const std::string console = GetCapturedStdout();
    std::vector<std::string> connecting;
    for (const std::string& write : line.writes())
        if (write.rfind("AT+CIPSTART=", 0) == 0 || write == "AT+CIPSHUT\r")
            connecting.push_back(write.substr(0, 11));
    EXPECT_EQ(connecting, (std::vector<std::string>{"AT+CIPSTART", "AT+CIPSTART", "AT+CIPSHUT\r",
                                                    "AT+CIPSTART"}))
        << console;
}

// A busy SIM is asked again for sim_timeout (30 s) in both read modes; the state it then reports
// on its own, cut in two, is its answer, and the start-up goes on with it.
TEST_F(RunEnd, ABusySimIsWaitedForWithinSimTimeout) {
    for (const gsm::ReadMode mode : {gsm::ReadMode::Fast, gsm::ReadMode::Windows}) {
        settings_.readMode = mode;
        for (const bool reports : {false, true}) {
            ScriptedLine line;
            line.answer("AT+CPIN?", "\r\n+CME ERROR: 14\r\n");
            readyModule(line);
            if (reports) { // during the wait, in both modes; no read window holds both pieces
                line.sendAt(20000, "\r\n+CPIN: REA");
                line.sendAt(24000, "DY\r\n");
            }
            line.requestStopOnWrite("AT+CIPCSGP=");
            CaptureStdout();
            const int code = runFromTheFirstLook(line);
            const std::string console = GetCapturedStdout();
            const std::string written = line.written();
            EXPECT_EQ(code, 7);
            EXPECT_EQ(written.find("AT+CPIN="), std::string::npos);
            if (reports) {
                EXPECT_NE(console.find("\nPIN state = +CPIN: READY\n"), std::string::npos)
                    << console;
                EXPECT_NE(written.find("AT+CIPCSGP="), std::string::npos);
            } else {
                EXPECT_NE(console.find("\nNothing delivered: the SIM is not ready\n"),
                          std::string::npos)
                    << console;
                // 30 s from the first question on, after a start-up of up to 15 s before it.
                EXPECT_GE(line.nowMs(), 30000u);
                EXPECT_LE(line.nowMs(), 50000u);
            }
        }
    }
}

TEST_F(RunEnd, AStopDuringTheDataPromptEscapesThroughTheTraceAndReplays) {
    ScriptedLine line;
    readyModule(line);
    line.requestStopOnWrite("AT+CIPSEND=");
    CaptureStdout();
    EXPECT_EQ(runFromTheFirstLook(line), 7);
    const std::string console = GetCapturedStdout();
    const std::vector<std::string> closing(line.writes().end() - 3, line.writes().end());
    EXPECT_EQ(closing, (std::vector<std::string>{"AT+CIPSEND=195\r", "\x1b", "AT+CIPCLOSE\r"}))
        << console;
    EXPECT_NE(console.find("\nStopped: interrupted. Delivered 0 of 1 lines; 0 given up; 0 "
                           "skipped; 1 not sent\n"),
              std::string::npos)
        << console;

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
    EXPECT_EQ(runFromTheFirstLook(replay), 7);
    GetCapturedStdout();
    EXPECT_EQ(replay.difference(), "");
    EXPECT_TRUE(replay.allWritten());
}

} // namespace
