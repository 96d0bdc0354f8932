#include "texts/vocabulary.h"

namespace gsm::vocabulary {

namespace {

// "SEND OK", "CONNECT OK" and "CLOSE OK" end with "OK".
constexpr FinalResult finalResultTable[] = {
    {"OK", false},           {"ERROR", false},           {"+CME ERROR: ", true},
    {"+CMS ERROR: ", true},  {"SEND FAIL", false},       {"DATA ACCEPT:", true},
    {"CONNECT FAIL", false}, {"ALREADY CONNECT", false}, {"CLOSED", false},
};

// "+CIPRXGET: 1" announces received data waiting to be fetched: never a reply.
constexpr std::string_view unsolicitedTable[] = {
    "RING",  "+CRING:", "+CLIP:",  "+CMTI:",  "+CMT:",  "+CDS:",
    "+CBM:", "+CREG:",  "+CGREG:", "+CEREG:", "+CUSD:", "+CIPRXGET:"};

constexpr std::string_view lossTable[] = {"CLOSED", "+PDP: DEACT"};
constexpr std::string_view framingTable[] = {"RECV FROM:"};
constexpr std::string_view restartTable[] = {"RDY", "+CPIN: SIM PIN", "+CME ERROR: 11"};
constexpr std::string_view sendReportTable[] = {"SEND OK", "DATA ACCEPT", "SEND FAIL"};
constexpr std::string_view messageHeadTable[] = {"+CMT:", "+CBM:", "+CDS:"};
constexpr std::string_view simBusyTable[] = {"+CME ERROR: 14", "+CME ERROR: SIM busy"};

// Result codes in words first (a stored ATV0 answers OK as 0), then error codes: the answers to
// the others may need them. Received data is passed on, not kept to be fetched.
constexpr ModuleMode moduleModeTable[] = {
    {"ATV1\r", ""},
    {errorCodesOn, "\nError reporting enabled!"},
    {"AT+CIPSPRT=0\r", "\nCIPSEND prompt turned off!\n"},
    {"AT+CIPRXGET=0\r", ""},
};
constexpr std::string_view errors[] = {"ERROR", "+CME ERROR", "+CMS ERROR"};
constexpr std::string_view notReady[] = {"ERROR", "+CME ERROR", "SEND FAIL", "CLOSED",
                                         "+PDP: DEACT"};

constexpr std::string_view okOnly[] = {"OK"};
// ATV0 reports OK as 0 and ERROR as 4; CMEE=2 reports the SIM's errors in words.
constexpr std::string_view okOrZero[] = {"OK", "0"};
constexpr std::string_view errorsOrFour[] = {"ERROR", "4", "+CME ERROR", "+CMS ERROR"};
constexpr std::string_view pinRefusalTable[] = {"+cme error: 16", "+cme error: incorrect password",
                                                "+cme error: 12", "+cme error: sim puk required"};
constexpr std::string_view shut[] = {"SHUT OK"};
constexpr std::string_view commandRefused[] = {"ERROR", "ALREADY CONNECT", "+CME ERROR"};
constexpr std::string_view connected[] = {"CONNECT OK"};
constexpr std::string_view notConnected[] = {"CONNECT FAIL", "ALREADY CONNECT", "ERROR", "CLOSED",
                                             "+PDP: DEACT"};
constexpr std::string_view sent[] = {"SEND OK", "DATA ACCEPT"};
constexpr std::string_view notSent[] = {"SEND FAIL", "ERROR", "CLOSED", "+PDP: DEACT"};

} // namespace

const Span<FinalResult> finalResults = finalResultTable;
const Texts unsolicitedCodes = unsolicitedTable;
const Texts lossReports = lossTable;
const Texts framingLines = framingTable;
const Texts restartReports = restartTable;
const Texts sendReports = sendReportTable;
const Texts messageHeads = messageHeadTable;
const Texts simBusy = simBusyTable;
const Span<ModuleMode> moduleModes = moduleModeTable;

const DecisionRule commandAnswer{okOnly, {}, "the command's answer"};
const DecisionRule finalAnswer{okOnly, errors, "the command's answer"};
const DecisionRule simAnswer{okOrZero, errorsOrFour, "the SIM's answer"};
const Texts pinRefusals = pinRefusalTable;
const DecisionRule shutAnswer{shut, errors, "the shut"};
const DecisionRule sendPrompt{{}, notReady, "the data prompt"};
const DecisionRule connectionCommand{okOnly, commandRefused, "the connection command", true};
const DecisionRule connectionResult{connected, notConnected, "the connection", true};
const DecisionRule sendStatus{sent, notSent, "the send status", true};

} // namespace gsm::vocabulary

namespace gsm {

std::string commandText(const Command& command, std::string_view parameters) {
    return std::string(command.text) + std::string(parameters) + "\r";
}

} // namespace gsm
