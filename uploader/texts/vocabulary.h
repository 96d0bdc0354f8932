// What the module and the server say, as data: the commands the uploader writes, the texts it
// recognises in the module's answers and in the server's reply, and the rules that decide an
// answer by them, each command beside the rule of its answer. A module's new way of answering is
// one line in a table of vocabulary.cpp and one case in its test table.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gsm {

// A view of a table defined elsewhere, so that tables of any length share one type.
template <typename T> struct Span {
    const T* first = nullptr;
    std::size_t count = 0;

    constexpr Span() noexcept = default;
    template <std::size_t N>
    constexpr Span(const T (&items)[N]) noexcept : first(items), count(N) {}
    constexpr const T* begin() const noexcept { return first; }
    constexpr const T* end() const noexcept { return first + count; }
    constexpr bool empty() const noexcept { return count == 0; }
};

using Texts = Span<std::string_view>;

// The texts that decide an answer: the first line in arrival order that is one of the successes
// or failures (or one of them followed by ':' and more) decides. Unsolicited codes and lines
// without a printable ASCII character never count.
struct DecisionRule {
    Texts successes;
    Texts failures;
    std::string_view awaited;   // "the send status", as the progress line names it
    bool endsAtRestart = false; // a restart of the module ends the wait: no answer will come
};

// A setting of the module that changes what the uploader reads, set at every start-up.
struct ModuleMode {
    std::string_view command;
    std::string_view shownWhenSet; // printed when the module took it, or empty
};

// A command that the dialogue writes, and the rule that decides its answer: none where the
// answer is only shown, or scanned for the texts that stand beside the command here.
struct Command {
    std::string_view text; // as written; for a command with parameters, the head they follow
    const DecisionRule* answer = nullptr;
};

// The command with its parameters and the CR that ends it.
std::string commandText(const Command& command, std::string_view parameters);

// A final result line: the text ends the line, after a space or colon or alone; a numbered one
// is followed by a decimal number.
struct FinalResult {
    std::string_view text;
    bool numbered;
};

namespace vocabulary {

// ---- The module ----

inline constexpr std::string_view ok = "OK"; // success, wherever it occurs (isOK)
extern const Span<FinalResult> finalResults;
extern const Texts unsolicitedCodes; // sent on the module's own; they belong to no answer
extern const Texts lossReports;      // the connection is gone
inline constexpr std::string_view dataPrompt = "> ";   // the module waits for data
inline constexpr std::string_view commandEcho = "AT+"; // a line that echoes a command
extern const Texts framingLines; // lines a module puts before the data it received
inline constexpr std::string_view receivedData = "+IPD,"; // "+IPD,<n>:" just before the data
extern const Texts restartReports; // the module has restarted: start it up again
extern const Texts sendReports;    // its word on a request's bytes, which a reply may overtake
extern const Texts messageHeads;   // unsolicited codes whose next line is a message's text
inline constexpr std::string_view deactivation = "+PDP: DEACT"; // the context is gone
inline constexpr char escape = 0x1B;                    // ends the data prompt without sending
inline constexpr std::string_view pinTag = "+CPIN:";    // a line naming the SIM's state
inline constexpr std::string_view plainError = "ERROR"; // a refusal that gives no cause
extern const Texts simBusy;                             // the SIM is still starting: ask again

extern const DecisionRule commandAnswer;     // a plain command: "OK"
extern const DecisionRule finalAnswer;       // a command's final result, good or bad
extern const DecisionRule simAnswer;         // the same, also in numeric result codes (ATV0)
extern const DecisionRule sendPrompt;        // the send command's answer: its failures
extern const DecisionRule shutAnswer;        // the answer to shutting the GPRS context
extern const DecisionRule connectionCommand; // the connection command's own answer
extern const DecisionRule connectionResult;  // what follows the connection command's "OK"
extern const DecisionRule sendStatus;        // the module's answer to a request's bytes
inline constexpr std::string_view serverReply = "the server's reply"; // as awaited

// ---- The commands, each with the rule or the texts of its answer ----

// The start-up's: the battery, the maker and the activity status are shown; the activity
// status also scanned after its tag.
inline constexpr Command batteryQuery{"AT+CBC\r"};
inline constexpr Command makerQuery{"at+cgmi\r"};
inline constexpr Command activityShown{"at+cpas\r"};
inline constexpr Command activityQuery{"AT+CPAS\r"};
inline constexpr std::string_view activityTag = "+CPAS:";

// The SIM's state, and the PIN, its parameter, masked wherever it is shown.
inline constexpr Command simStateQuery{"AT+CPIN?\r", &simAnswer};
inline constexpr std::string_view pukDemand = "+CPIN: SIM PUK";
inline constexpr std::string_view pinDemand = "+CPIN: SIM PIN";
inline constexpr std::string_view simReady = "+CPIN: READY";
inline constexpr Command pinEntry{"AT+CPIN=", &simAnswer};
extern const Texts pinRefusals; // the SIM's own refusal of a PIN, in lower case

// The modes set at every start-up, and the question whether the module still has them.
extern const Span<ModuleMode> moduleModes;                      // in the order they are set
inline constexpr std::string_view errorCodesOn = "AT+CMEE=1\r"; // the first of them
inline constexpr Command errorCodesQuery{"AT+CMEE?\r"};
inline constexpr std::string_view errorCodesOff = "+CMEE: 0"; // in that query's answer

// The GPRS context and its shut.
inline constexpr Command contextSetting{"AT+CIPCSGP=1,", &finalAnswer};
inline constexpr Command contextShut{"AT+CIPSHUT\r", &shutAnswer};

// The connection (its result judged by connectionResult), its state and its closing, whose
// answer is shown.
inline constexpr Command connectionStart{"AT+CIPSTART=", &connectionCommand};
inline constexpr std::string_view alreadyConnected = "ALREADY CONNECT"; // a connection is kept
inline constexpr Command connectionState{"AT+CIPSTATUS\r"};
inline constexpr std::string_view liveConnection = "CONNECT OK";    // in the state's answer
inline constexpr std::string_view connectedAnswer = "8 CONNECT OK"; // the whole of that answer
inline constexpr std::string_view deactivatedState = "PDP DEACT";   // in the state's answer
inline constexpr Command connectionClose{"AT+CIPCLOSE\r"};

// The request's length is its parameter; the module takes the data that follows (escape ends
// its wait), and its send status is judged by sendStatus.
inline constexpr Command dataSend{"AT+CIPSEND=", &sendPrompt};

// A text message to the number, its parameter; nothing is judged.
inline constexpr Command messageSend{"AT+CMGS="};

// ---- The server's reply (HTTP) ----

namespace http {
inline constexpr std::string_view statusLine = "HTTP/";             // how its status line begins
inline constexpr std::string_view contentLength = "content-length"; // header names, lower case
inline constexpr std::string_view transferEncoding = "transfer-encoding";
inline constexpr std::string_view connection = "connection";
inline constexpr std::string_view retryAfter = "retry-after";
inline constexpr std::string_view chunked = "chunked"; // header values, lower case
inline constexpr std::string_view close = "close";
inline constexpr std::string_view keepAlive = "keep-alive";
inline constexpr std::string_view version10 = "HTTP/1.0";            // closes unless kept alive
inline constexpr std::string_view closeHeader = "Connection: close"; // as a loss is reported
inline constexpr std::string_view passwordField = "password=";       // in the request's form
} // namespace http

} // namespace vocabulary

} // namespace gsm
