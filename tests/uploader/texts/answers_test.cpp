// The module's vocabulary: each text of vocabulary.cpp in an answer, the rule that judges it, and
// the decision. A new way of answering is one case here.
#include "texts/answers.h"
#include "texts/vocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <string>

namespace {

// Letters that merely close a word do not count: "8 CONNECT OK" has a space before its OK, "BOOK"
// has none. A code that carries a number needs digits up to the line's end, so "+CME ERROR: 16" is
// final while "+CME ERROR: " and "+CME ERROR: 16x" are not.
TEST(IsFinalResultLine, WholeLinesOrTheirEndsAfterASpaceOrColon) {
    const struct {
        const char* line;
        int final;
    } cases[] = {
        {"OK", 1},
        {"ERROR", 1},
        {"+CME ERROR: 16", 1},
        {"+CMS ERROR: 500", 1},
        {"SEND OK", 1},
        {"SEND FAIL", 1},
        {"DATA ACCEPT:195", 1},
        {"8 CONNECT OK", 1},
        {"STATE: CONNECT OK", 1},
        {"CONNECT FAIL", 1},
        {"ALREADY CONNECT", 1},
        {"CLOSE OK", 1},
        {"CLOSED", 1},
        {"AT+CIPCLOSE\rCLOSE OK", 1},
        {"HTTP/1.1 200 OK", 1},
        {"+CME ERROR: ", 0},
        {"DATA ACCEPT:", 0},
        {"+CME ERROR: 16x", 0},
        {"BOOK", 0},
        {"TOKEN", 0},
        {"OK then more", 0},
        {"ok", 0},
        {"RING", 0},
        {"+CPAS: 0", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gsm::isFinalResultLine(c.line), c.final) << c.line;
}

TEST(Unsolicited, EachCodeIsNoAnswer) {
    // Runs over the vocabulary's own table, so a code added there is tested without a new case
    // here.
    for (const std::string_view code : gsm::vocabulary::unsolicitedCodes) {
        // With " 1" behind it the line is longer than the table's text, so isNoise has to know it
        // by its beginning.
        const std::string line = std::string(code) + " 1";
        EXPECT_TRUE(gsm::isNoise(line)) << line;
        EXPECT_EQ(
            gsm::decide(gsm::vocabulary::sendStatus, "\r\n" + line + "\r\nSEND OK\r\n").verdict,
            gsm::Verdict::Success)
            << line;
    }
    EXPECT_TRUE(gsm::isNoise("\x80\xFE \x01"));
    EXPECT_FALSE(gsm::isNoise("SEND OK"));
}

// An empty string stands for no report. When both reports are in the text the earlier one is
// given, so the third case yields +PDP: DEACT although CLOSED follows.
TEST(LossReport, FirstReportInArrivalOrder) {
    const struct {
        const char* text;
        const char* report;
    } cases[] = {
        {"\r\nCLOSED\r\n", "CLOSED"},
        {"\r\n+PDP: DEACT\r\n", "+PDP: DEACT"},
        {"\r\n+PDP: DEACT\r\n\r\nCLOSED\r\n", "+PDP: DEACT"},
        {"AT+CIPSTATUS\r\r\n7 TCP CLOSED\r\n", ""}, // a state, not a report
        {"\r\nCLOSED", ""},                         // its line has not ended yet
        {"\r\nRING\r\n\r\nSEND OK\r\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gsm::lossReportIn(c.text), c.report) << c.text;
}

// A result line needs its full line end, so "\r\nOK\r" still waits for one byte. The prompt has no
// line end of its own and counts as soon as "> " stands at the start of a line.
TEST(AnswerFinished, FinalResultLineOrDataPrompt) {
    const struct {
        const char* received;
        bool finished;
    } cases[] = {
        {"\r\nOK\r\n", true},
        {"AT+CIPSEND=5\r\r\n> ", true},
        {"> ", true},
        {"\r\nOK\r", false}, // the line has not ended
        {"\r\n+CBC: 0,85\r\n", false},
        {"x> ", false}, // not at the start of a line
        {"AT+CIPCLOSE\rCLOSE OK\r\n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gsm::answerFinished(c.received), c.finished) << c.received;
}

} // namespace

namespace {

// References, so that the cases are judged by the vocabulary's own rules and not by copies of
// them.
const gsm::DecisionRule& command = gsm::vocabulary::commandAnswer;
const gsm::DecisionRule& connection = gsm::vocabulary::connectionResult;
const gsm::DecisionRule& send = gsm::vocabulary::sendStatus;

// Each text of the vocabulary's rules, in the answer it decides, and the answers that must not
// be decided by it.
struct JudgeCase {
    // Becomes part of the test's name below, so it must be unique and hold no blanks or
    // punctuation.
    const char* name;
    const gsm::DecisionRule& rule;
    std::string text;
    gsm::Verdict verdict;
    // In "\r\nSEND OK\r\nHTTP/1.1" that is 2 + 7 + 2 = 11, where the server's reply begins. The
    // undecided cases expect the length of the whole text, as 8 for "\r\nSEND O".
    std::size_t end; // after the deciding line
};

using gsm::Verdict;

// The rule matters as much as the text: ERROR fails a connection but leaves a command undecided,
// and a bare OK does not settle a send.
const JudgeCase judgeCases[] = {
    {"CommandOk", command, "AT+CMEE=1\r\r\nOK\r\n", Verdict::Success, 16},
    {"CommandErrorUndecided", command, "\r\nERROR\r\n", Verdict::Undecided, 9},
    {"StatusSendFail", send, "\r\nSEND FAIL\r\n", Verdict::Failure, 13},
    {"StatusClosed", send, "\r\nCLOSED\r\n", Verdict::Failure, 10},
    {"ConnectError", connection, "\r\nERROR\r\n", Verdict::Failure, 9},
    {"ConnectClosed", connection, "\r\nCLOSED\r\n", Verdict::Failure, 10},
    {"StatusSendOk", send, "\r\nSEND OK\r\nHTTP/1.1", Verdict::Success, 11},
    {"StatusExactError", send, "\nERROR\n", Verdict::Failure, 7},
    {"StatusDataAccept", send, "\r\nDATA ACCEPT:195\r\n", Verdict::Success, 19},
    {"StatusHalfALine", send, "\r\nSEND O", Verdict::Undecided, 8},
    {"StatusFirstLineWins", send, "\r\nSEND OK\r\n\r\nCLOSED\r\n", Verdict::Success, 11},
    {"StatusClosedFirst", send, "\r\nCLOSED\r\n\r\nSEND OK\r\n", Verdict::Failure, 10},
    {"StatusPdpDeact", send, "\r\n+PDP: DEACT\r\n", Verdict::Failure, 15},
    {"StatusRingIgnored", send, "\r\nRING\r\n", Verdict::Undecided, 8},
    {"StatusOtherTextWithOk", send, "\r\nOK\r\n", Verdict::Undecided, 6},
    {"ConnectOk", connection, "\r\nCONNECT OK\r\n", Verdict::Success, 14},
    // A kept connection may still bring a reply meant for another request: never taken.
    {"AlreadyConnect", connection, "\r\nALREADY CONNECT\r\n", Verdict::Failure, 19},
    {"ConnectFail", connection, "\r\nCONNECT FAIL\r\n", Verdict::Failure, 16},
    {"ConnectPdpDeact", connection, "\r\n+PDP: DEACT\r\n", Verdict::Failure, 15},
    {"ConnectOkAfterUnsolicited", connection, "\r\n+CREG: 1\r\n\r\n+CGREG: 1\r\n\r\nCONNECT OK\r\n",
     Verdict::Success, 39},
};

// googletest finds this by the argument's type and prints the case's name where it would otherwise
// dump the struct's bytes.
void PrintTo(const JudgeCase& c, std::ostream* os) {
    *os << c.name;
}

class Decide : public testing::TestWithParam<JudgeCase> {};

TEST_P(Decide, FirstDecidingLineInArrivalOrder) {
    const JudgeCase& c = GetParam();
    const gsm::Decision decision = gsm::decide(c.rule, c.text);
    EXPECT_EQ(decision.verdict, c.verdict);
    EXPECT_EQ(decision.end, c.end);
}

// The lambda names each test after its case; without it googletest would number them, and a
// failure would not tell which answer was misjudged.
INSTANTIATE_TEST_SUITE_P(Answers, Decide, testing::ValuesIn(judgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
