// The modem functions of the uploader: the serial link to the GSM/GPRS module, the AT command
// exchange, the diagnostic logs, the module start-up, the GPRS connection, the upload run and SMS.
// All of it lives in namespace gsm so that connect, send, sleep and error never meet the
// platform's functions of the same names. The implementation is split by concern: serial_fuggv.cpp
// (console, AT command exchange, logs, SMS), secrets.cpp (masking), modul.cpp (module start-up,
// GPRS connection) and upload_run.cpp (upload request and run).
#pragma once

#include "platform.h"
#include "settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace gsm {

using platform::PortHandle;

// Raised by every successful save; nothing in the uploader reads it.
extern int SAVE_SIGNAL;

// ---- Console ----

// Writes a text to the console with the PIN and the password masked, and flushes it.
// The text is never a format.
void print(std::string_view text);

// Shows each character after "AT+CPIN=" up to the next CR, and after "password=" up to the
// next '&', as '*'. Used on every text that is printed or logged.
std::string maskSecrets(std::string_view text);

// A response text as it may be shown: the settings' PIN and password (plain and
// percent-encoded) masked wherever they occur when they have 4 or more characters, and the
// pieces of 3 or more characters that a read window cut off at the text's edges: the start of
// a value at its end, the end of a marker or of a value at its start, or the whole text when
// it lies inside a value. Module echoes split requests across windows, so every response is
// masked so before it gets its label.
std::string maskResponse(std::string_view text, const Settings& settings);

// ---- Serial port and AT command exchange ----

// Opens and configures the settings' port; ends the process with exit code 1 to 5 when a step
// fails.
PortHandle initComPort(const Settings& settings);

// Writes the command unchanged and echoes it masked; 1 when the write succeeded, else 0.
int writeCommand(std::string_view command, PortHandle port);

// What the module sent during one window of 50 one-byte read attempts, NUL bytes dropped,
// leading and trailing line feeds removed. Bytes beyond the 50th stay for the next call.
std::string readResponse(PortHandle port);
std::string _readResponse(PortHandle port);

// The window of the given mode. In fast mode it ends early, two quiet attempts (120 ms) after a
// complete final result line (isFinalResultLine) or the data prompt "> " has arrived.
std::string readResponse(ReadMode mode, PortHandle port);

// The read that follows an answer's first read, for the answers that may outgrow one window.
// In fast mode it ends once two attempts (120 ms) in a row have passed without a byte.
std::string readRest(ReadMode mode, PortHandle port);

// 1 when a line (without its line end) is, or ends with after a space or colon, one of the
// final results "OK", "ERROR", "+CME ERROR: n", "+CMS ERROR: n", "SEND OK", "SEND FAIL",
// "DATA ACCEPT:n", "CONNECT OK", "CONNECT FAIL", "ALREADY CONNECT", "CLOSE OK", "CLOSED".
int isFinalResultLine(std::string_view line);

// The window of readResponse untrimmed: the bytes as they came, NUL bytes dropped.
std::string readWindow(ReadMode mode, PortHandle port);

struct QuietWindow {
    std::string bytes; // as they came, NUL bytes dropped
    bool quiet;        // it ended on the quiet spell, not after its 50 attempts
};

// A window that ends once quietMs (in whole attempts of 60 ms) have passed without a byte.
QuietWindow readQuietWindow(std::uint32_t quietMs, PortHandle port);

// Removes trailing, then leading line feeds; carriage returns stay.
std::string trimResponse(std::string raw);

// 1 when "OK" occurs anywhere in the text (case-sensitive), else 0.
int isOK(std::string_view text);

// Blocks for at least ms milliseconds.
void sleep(std::uint32_t ms);

// ---- Judged answers ----

// Answers that decide on success are collected over as many windows as they need.

enum class Verdict { Undecided, Success, Failure };

// The texts that decide an answer. By lines, the first line in arrival order that is one of
// the texts (or one of them followed by ':' and more) decides. By status line, as for the
// server's reply: its first line decides, good when it holds a success text, bad otherwise; a
// failure line decides only before it. Lines of unsolicited codes ("RING", "+CMTI:" ...) and
// lines without a printable ASCII character never count.
struct DecisionRule {
    using Texts = std::array<std::string_view, 4>; // unused places stay empty
    Texts successes;
    Texts failures;
    bool byStatusLine;
    std::string_view awaited; // "the send status", as the progress line names it
};

struct Decision {
    Verdict verdict;
    std::size_t end; // in the text, just after the line that decided (its size when undecided)
};

Decision decide(const DecisionRule& rule, std::string_view text);

// The three judged answers: what follows the connection command's "OK", the module's status
// after a request's bytes, and the server's reply after that status line.
extern const DecisionRule connectionResultRule;
extern const DecisionRule sendStatusRule;
extern const DecisionRule serverReplyRule;

struct Answer {
    std::string text; // as it came, the early bytes first
    Decision decision;
};

// A span on the monotonic clock (platform::monotonicMs) from the answer's command on.
struct Deadline {
    std::uint64_t startMs;
    std::uint64_t endMs;
};

Deadline deadlineIn(unsigned seconds);

// More windows are worth reading: the deadline has not passed and the port's device is there (a
// gone device fails every read at once, which would spin until the deadline).
bool worthWaiting(const Deadline& deadline, PortHandle port);

// Collects an answer: the bytes that came early, then one window, then more windows while it is
// undecided and worth waiting for. Before each further window a progress line
// "Waiting for <awaited> (N s)" shows, at most once every 5 s.
Answer collectAnswer(const DecisionRule& rule, std::string early, const Deadline& deadline,
                     ReadMode mode, PortHandle port);

// ---- Diagnostic logs ----

// Prints "Error: " and the text and appends the same to "gprs.log"; ends the process with
// exit code -1 when the log cannot be opened or takes no whole entry (the settings tell
// whether to wait for a key press first).
void error(std::string_view text, const Settings& settings);

// Prints "Mentett: " and the text, appends "Error: " and the text to "save.log" and raises
// SAVE_SIGNAL; ends the process like error when the log cannot be written.
void save(std::string_view text, const Settings& settings);

// Appends the run's line to "runs.log", the operator's history of runs: date and time, port,
// outcome, exit code and the uploader's version. Prints one warning when it cannot be written,
// and goes on.
void recordRun(std::string_view port, std::string_view outcome, int code);

// One log entry as stored: "Error: " and the masked text, each LF written as CR LF.
std::string logEntry(std::string_view text);

// ---- Upload request ----

// Letters, digits and "-._~" stay; every other byte becomes %XX (upper-case hex).
std::string percentEncode(std::string_view text);

// The form fields of one upload line, without the closing CR LF; its length is the
// request's Content-Length.
std::string makeForm(int stationId, std::string_view password, int hour, int block, int data);

// The complete POST request for a form: header lines, empty line, the form and CR LF.
std::string makeRequest(std::string_view host, std::string_view form);

// Builds the request of one upload line from the settings' host, password and station id,
// and prints its length and its masked text.
std::string make_message(int hour, int block, int data, const Settings& settings);

// ---- Module start-up ----

// The activity status in an answer to "AT+CPAS\r": the integer after the first word (at most
// 23 characters) when there is one, else the integer after "+CPAS:" (optionally followed by a
// space) anywhere in the text, else -1.
int scanActivityStatus(std::string_view text);

// Asks for the activity status and prints it; -1 when the answer holds none.
int getPhoneStatus(PortHandle port); // one whole window, as the command has always been read
int getPhoneStatus(ReadMode mode, PortHandle port);

// Battery, maker, PIN state; the PIN entry when the activity status is 1. Ends the process
// with exit code 7 when the SIM needs its PUK and 100 when the PIN is rejected.
void initModul(const Settings& settings, PortHandle port);

// ---- GPRS connection ----

// Sets up the GPRS context and the TCP connection to the server, up to attempts times;
// 1 as soon as one attempt succeeds, else 0 after logging the failure analysis. The connection
// result is waited for up to "connect_timeout" from the connection command on.
int connect(int attempts, const Settings& settings, PortHandle port);

// 1 when the module reports the connection exactly as "8 CONNECT OK", else 0.
int connected(PortHandle port);

// ---- Upload run ----

// Splits an upload line into hour, block id and data value: the first three fields separated
// by spaces or tabs (a CR counts as one), further fields ignored. Each must be an optional sign
// and one or more digits within the int range. Returns why the line is to be skipped, or an
// empty text when it holds its three integers.
std::string parseUploadLine(std::string_view text, int& hour, int& block, int& data);

// What the upload run has heard of its TCP connection since the connection was last made.
struct Link {
    std::string lost;      // the module's report of its loss ("CLOSED", "+PDP: DEACT"), or empty
    bool runStops = false; // it could not be made again, or the port's device is gone
};

// Judges what follows a request's bytes: the module's send status, then the server's reply,
// read to its end so that no tail lands in the next answer. 1 when the status was good and the
// reply's status line holds "OK". When either stays undecided up to "reply_timeout", the
// connection is rebuilt, so that a late reply cannot be credited to a later request.
int process_response(Link& link, const Settings& settings, PortHandle port);

// Up to three transmission attempts of one request; 1 when the server's reply was good. A
// connection reported lost is made again before the next send command.
int send_data(const std::string& request, Link& link, const Settings& settings, PortHandle port);

// What became of the lines of "tosend.txt" (blank ones aside): read = delivered + givenUp +
// skipped.
struct RunTally {
    bool connected = false; // the upload began
    int read = 0;
    int delivered = 0;
    int givenUp = 0;
    int skipped = 0;
    bool stoppedEarly = false; // the reconnection limit, or the port's device gone
    bool fileChanged = false;  // "tosend.txt" holds other bytes at the end than at the start
};

// Connects and uploads every line of "tosend.txt"; tells what became of them.
RunTally send(const Settings& settings, PortHandle port);

// "Delivered D of N lines; G given up; S skipped", or why nothing was.
std::string runOutcome(const RunTally& tally);

// 7 when lines were not delivered, else 8 when lines were skipped or the file changed during
// the run, else 0.
int runExitCode(const RunTally& tally);

// The whole run: port, module start-up, upload, port closed, the outcome on the console and
// in "runs.log". Returns the exit code.
int teszt(const Settings& settings);

// ---- SMS ----

// Sends one text message; the module must already be in SMS text mode. Nothing is judged.
void sendSMS(std::string_view destination, std::string_view message, PortHandle port);

} // namespace gsm
