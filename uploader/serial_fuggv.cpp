#include "serial_fuggv.h"
#include "text_scan.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <utility>

namespace gsm {

int SAVE_SIGNAL = 0;

namespace {

constexpr int readAttempts = 50;
constexpr std::uint32_t attemptMs = 60; // the longest one-byte read attempt
constexpr int fastQuietAttempts = 2;    // 120 ms without a byte after a finished answer
constexpr char ctrlZ = 26;
constexpr std::uint64_t progressEveryMs = 5000;

// Codes a module sends on its own; they belong to no answer.
constexpr std::string_view unsolicitedCodes[] = {
    "RING",  "+CRING:", "+CLIP:",  "+CMTI:",  "+CMT:", "+CDS:",
    "+CBM:", "+CREG:",  "+CGREG:", "+CEREG:", "+CUSD:"};

struct Line {
    std::string_view text; // without its line end and surrounding spaces
    std::size_t end;       // after its line end
    bool complete;         // its line end has arrived
};

std::string_view withoutSpaces(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A line ends at CR or LF; a CR LF pair is one line end.
Line lineAt(std::string_view text, std::size_t pos) {
    const std::size_t stop = text.find_first_of("\r\n", pos);
    if (stop == std::string_view::npos)
        return {withoutSpaces(text.substr(pos)), text.size(), false};
    std::size_t end = stop + 1;
    if (text[stop] == '\r' && end < text.size() && text[end] == '\n')
        ++end;
    return {withoutSpaces(text.substr(pos, stop - pos)), end, true};
}

// Noise such as stray high bytes, and unsolicited codes, neither decide nor begin a reply.
bool counts(std::string_view line) {
    const bool printable =
        std::any_of(line.begin(), line.end(), [](char c) { return c > ' ' && c < 0x7f; });
    return printable &&
           std::none_of(std::begin(unsolicitedCodes), std::end(unsolicitedCodes),
                        [line](std::string_view code) { return internal::startsWith(line, code); });
}

bool isOneOf(std::string_view line, const DecisionRule::Texts& texts) {
    return std::any_of(texts.begin(), texts.end(), [line](std::string_view text) {
        return !text.empty() && internal::startsWith(line, text) &&
               (line.size() == text.size() || line[text.size()] == ':');
    });
}

bool holdsOneOf(std::string_view line, const DecisionRule::Texts& texts) {
    return std::any_of(texts.begin(), texts.end(), [line](std::string_view text) {
        return !text.empty() && line.find(text) != std::string_view::npos;
    });
}

Verdict judgeLine(const DecisionRule& rule, const Line& line) {
    if (!line.complete)
        return Verdict::Undecided;
    if (isOneOf(line.text, rule.successes))
        return Verdict::Success;
    return isOneOf(line.text, rule.failures) ? Verdict::Failure : Verdict::Undecided;
}

// A reply with an HTTP status line is judged by that line alone; one without is good as soon as
// a line holds a success text. begun: a reply line without a status line has come.
Verdict judgeReplyLine(const DecisionRule& rule, const Line& line, bool& begun) {
    constexpr std::string_view statusLine = "HTTP/";
    const bool mayBeStatusLine =
        !begun && (internal::startsWith(line.text, statusLine) ||
                   (!line.complete && internal::startsWith(statusLine, line.text)));
    if (holdsOneOf(line.text, rule.successes) &&
        (!mayBeStatusLine || internal::startsWith(line.text, statusLine)))
        return Verdict::Success;
    if (!line.complete)
        return Verdict::Undecided;
    if (mayBeStatusLine || isOneOf(line.text, rule.failures))
        return Verdict::Failure;
    begun = true;
    return Verdict::Undecided;
}

void showProgress(const DecisionRule& rule, const Deadline& deadline, std::uint64_t& shownAt) {
    const std::uint64_t now = platform::monotonicMs();
    if (shownAt != 0 && now - shownAt < progressEveryMs)
        return;
    shownAt = now;
    print("Waiting for " + std::string(rule.awaited) + " (" +
          std::to_string((now - deadline.startMs) / 1000) + " s)\n");
}

// Appends one entry in a single unbuffered write. A short write (a full disk) is cut back to
// the size before it, so that an entry is whole or missing. False when it was not written.
bool appendWhole(const char* fileName, std::string_view entry) {
    std::FILE* file = std::fopen(fileName, "ab");
    if (file == nullptr)
        return false;
    std::setvbuf(file, nullptr, _IONBF, 0);
    const bool sized = std::fseek(file, 0, SEEK_END) == 0;
    const long before = std::ftell(file);
    const bool written = std::fwrite(entry.data(), 1, entry.size(), file) == entry.size();
    // Should the cut fail too, the caller still learns of the failure; nothing more can be done.
    if (!written && sized && before >= 0)
        platform::truncateFile(file, static_cast<std::uint64_t>(before));
    return std::fclose(file) == 0 && written;
}

// A log that takes no entry stops the run like one that cannot be opened: the entry must not be
// lost unnoticed.
void appendLog(const char* fileName, std::string_view text, std::string_view failure,
               const Settings& settings) {
    if (!appendWhole(fileName, logEntry(text))) {
        print(failure);
        internal::endRun(settings, failure.substr(0, failure.find('\n')), -1, true);
    }
}

std::string localTime() {
    const std::time_t now = std::time(nullptr);
    char text[32] = "";
    if (const std::tm* local = std::localtime(&now))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
    return text;
}

bool isLetterOrDigit(char c) {
    return internal::isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The line that the byte just received completed, without its CR LF and any echo's CR.
std::string_view lastLine(std::string_view received) {
    received.remove_suffix(1);
    const std::size_t start = received.rfind('\n');
    std::string_view line = received.substr(start == std::string_view::npos ? 0 : start + 1);
    while (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// The module waits for data behind its prompt, at the start of a line.
bool endsWithPrompt(std::string_view received) {
    constexpr std::string_view prompt = "> ";
    const std::size_t size = received.size();
    return size >= prompt.size() && received.substr(size - prompt.size()) == prompt &&
           (size == prompt.size() || received[size - prompt.size() - 1] == '\n');
}

bool answerFinished(std::string_view received) {
    if (received.empty())
        return false;
    return received.back() == '\n' ? isFinalResultLine(lastLine(received)) == 1
                                   : endsWithPrompt(received);
}

// When a window may end before its 50 attempts are used: after quietAttempts attempts in a row
// without a byte (none: never), counted from the start or only once the answer is finished.
struct WindowEnd {
    int quietAttempts;
    bool onceFinished;
};

constexpr WindowEnd wholeWindow{0, false}; // the module's output divided by time alone
constexpr WindowEnd afterFinalResult{fastQuietAttempts, true};
constexpr WindowEnd afterQuiet{fastQuietAttempts, false};

WindowEnd fastOr(ReadMode mode, WindowEnd fast) {
    return mode == ReadMode::Fast ? fast : wholeWindow;
}

// The bytes of one window as they came, NUL bytes dropped. finishedBy tells from the bytes so far
// whether the answer is finished.
template <typename FinishedBy>
QuietWindow receive(WindowEnd end, const FinishedBy& finishedBy, PortHandle port) {
    QuietWindow window{{}, false};
    bool finished = !end.onceFinished || finishedBy(window.bytes);
    int quietAttempts = 0;
    for (int attempt = 0; attempt < readAttempts; ++attempt) {
        unsigned char byte = 0;
        const platform::ReadResult result = platform::readByte(port, byte);
        if (result == platform::ReadResult::Failed || result == platform::ReadResult::Gone)
            break;
        if (result == platform::ReadResult::Timeout) {
            window.quiet = finished && ++quietAttempts == end.quietAttempts;
            if (window.quiet)
                break;
            continue;
        }
        quietAttempts = 0;
        if (byte == 0)
            continue;
        window.bytes.push_back(static_cast<char>(byte));
        if (!finished)
            finished = finishedBy(window.bytes);
    }
    return window;
}

QuietWindow receive(WindowEnd end, PortHandle port) {
    return receive(end, answerFinished, port);
}

// A window of a judged answer. In fast mode it also ends once the text so far decides the
// answer and the line has been quiet since: a server's reply needs no final result line.
std::string answerWindow(const DecisionRule& rule, std::string_view before, ReadMode mode,
                         PortHandle port) {
    const auto finishedBy = [&rule, before](std::string_view received) {
        return answerFinished(received) ||
               decide(rule, std::string(before) + std::string(received)).verdict !=
                   Verdict::Undecided;
    };
    return receive(fastOr(mode, afterFinalResult), finishedBy, port).bytes;
}

} // namespace

namespace internal {

[[noreturn]] void endRun(const Settings& settings, std::string_view outcome, int code, bool pause) {
    recordRun(settings.port, outcome, code);
    if (pause && settings.pauseOnError)
        platform::waitForKeyPress();
    std::exit(code);
}

// Sends a command and reads the one answer that follows at once.
std::string ask(std::string_view command, ReadMode mode, PortHandle port) {
    writeCommand(command, port);
    return readResponse(mode, port);
}

} // namespace internal

// ---- Console ----

void print(std::string_view text) {
    const std::string shown = maskSecrets(text);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
}

// ---- Serial port and AT command exchange ----

PortHandle initComPort(const Settings& settings) {
    struct Failure {
        const char* step;
        bool pause;
    };
    static const Failure failures[] = {
        {"CreateFile", true},       {"GetCommState", true},     {"SetCommState", false},
        {"GetCommTimeouts", false}, {"SetCommTimeouts", false},
    };

    print("Serial port configuration is started!\n");
    const platform::PortSetup setup = platform::setupPort(settings.port.c_str());
    if (!setup.ok) {
        // The handle of a later failed step stays open: the process ends right here.
        const int step = static_cast<int>(setup.failedStep);
        const std::string message = std::string(failures[step].step) + " failed with error " +
                                    std::to_string(setup.error) + ".";
        print(message + "\n");
        const std::string detail = platform::setupFailureDetail(settings.port.c_str(), setup);
        if (!detail.empty())
            print(detail + "\n");
        internal::endRun(settings, message, step + 1, failures[step].pause);
    }
    print("Serial port " + settings.port + " successfully reconfigured.\n");
    return setup.port;
}

int writeCommand(std::string_view command, PortHandle port) {
    const bool written = platform::writeBytes(port, command.data(), command.size());
    print(std::string(command) + "\n");
    if (!written) {
        print("Sikertelen kiir"
              "\xE1"
              "si kis"
              "\xE9"
              "rlet!\n");
        return 0;
    }
    return 1;
}

std::string readResponse(PortHandle port) {
    return _readResponse(port);
}

std::string _readResponse(PortHandle port) {
    return trimResponse(receive(wholeWindow, port).bytes);
}

std::string readResponse(ReadMode mode, PortHandle port) {
    return trimResponse(readWindow(mode, port));
}

std::string readRest(ReadMode mode, PortHandle port) {
    return trimResponse(receive(fastOr(mode, afterQuiet), port).bytes);
}

std::string readWindow(ReadMode mode, PortHandle port) {
    return receive(fastOr(mode, afterFinalResult), port).bytes;
}

QuietWindow readQuietWindow(std::uint32_t quietMs, PortHandle port) {
    const auto attempts = static_cast<int>((quietMs + attemptMs - 1) / attemptMs);
    return receive({attempts, false}, port);
}

int isFinalResultLine(std::string_view line) {
    struct Final {
        std::string_view text;
        bool numbered; // followed by a decimal number
    };
    static constexpr Final finals[] = {
        {"OK", false},           {"ERROR", false},           {"+CME ERROR: ", true},
        {"+CMS ERROR: ", true},  {"SEND FAIL", false},       {"DATA ACCEPT:", true},
        {"CONNECT FAIL", false}, {"ALREADY CONNECT", false}, {"CLOSED", false},
    }; // "SEND OK", "CONNECT OK" and "CLOSE OK" end with "OK"
    for (const Final& final : finals) {
        std::size_t end = line.size();
        if (final.numbered) {
            while (end > 0 && internal::isDigit(line[end - 1]))
                --end;
            if (end == line.size())
                continue;
        }
        if (end < final.text.size() ||
            line.substr(end - final.text.size(), final.text.size()) != final.text)
            continue;
        const std::size_t start = end - final.text.size();
        if (start == 0 || !isLetterOrDigit(line[start - 1]))
            return 1;
    }
    return 0;
}

std::string trimResponse(std::string raw) {
    while (!raw.empty() && raw.back() == '\n')
        raw.pop_back();
    raw.erase(0, raw.find_first_not_of('\n'));
    return raw;
}

int isOK(std::string_view text) {
    return text.find("OK") != std::string_view::npos ? 1 : 0;
}

void sleep(std::uint32_t ms) {
    platform::sleepMs(ms);
}

// ---- Judged answers ----

const DecisionRule connectionResultRule{{"CONNECT OK", "ALREADY CONNECT"},
                                        {"CONNECT FAIL", "ERROR", "CLOSED", "+PDP: DEACT"},
                                        false,
                                        "the connection"};
const DecisionRule sendStatusRule{{"SEND OK", "DATA ACCEPT"},
                                  {"SEND FAIL", "ERROR", "CLOSED", "+PDP: DEACT"},
                                  false,
                                  "the send status"};
const DecisionRule serverReplyRule{{"OK"}, {"CLOSED", "+PDP: DEACT"}, true, "the server's reply"};

Decision decide(const DecisionRule& rule, std::string_view text) {
    bool replyBegun = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const Line line = lineAt(text, pos);
        if (counts(line.text)) {
            const Verdict verdict =
                rule.byStatusLine ? judgeReplyLine(rule, line, replyBegun) : judgeLine(rule, line);
            if (verdict != Verdict::Undecided)
                return {verdict, line.end};
        }
        pos = line.end;
    }
    return {Verdict::Undecided, text.size()};
}

Deadline deadlineIn(unsigned seconds) {
    const std::uint64_t now = platform::monotonicMs();
    return {now, now + seconds * std::uint64_t{1000}};
}

bool worthWaiting(const Deadline& deadline, PortHandle port) {
    return platform::monotonicMs() < deadline.endMs && !platform::portGone(port);
}

Answer collectAnswer(const DecisionRule& rule, std::string early, const Deadline& deadline,
                     ReadMode mode, PortHandle port) {
    Answer answer{std::move(early), {}};
    answer.text += answerWindow(rule, answer.text, mode, port);
    std::uint64_t progressShownAt = 0;
    for (answer.decision = decide(rule, answer.text);
         answer.decision.verdict == Verdict::Undecided && worthWaiting(deadline, port);
         answer.decision = decide(rule, answer.text)) {
        showProgress(rule, deadline, progressShownAt);
        answer.text += answerWindow(rule, answer.text, mode, port);
    }
    return answer;
}

// ---- Diagnostic logs ----

void error(std::string_view text, const Settings& settings) {
    print("Error: " + std::string(text));
    appendLog("gprs.log", text, "Nemtudok logolni!\n", settings);
}

void save(std::string_view text, const Settings& settings) {
    print("Mentett: " + std::string(text));
    appendLog("save.log", text, "Nemtudok menteni!\n", settings);
    SAVE_SIGNAL = 1;
}

// A history for the operator, not a log the run depends on: a run it refuses still goes on.
void recordRun(std::string_view port, std::string_view outcome, int code) {
    const std::string line = localTime() + " " + std::string(port) + ": " + std::string(outcome) +
                             " (exit code " + std::to_string(code) + ", uploader " +
                             STATION_VERSION + ")\r\n";
    if (!appendWhole("runs.log", maskSecrets(line)))
        print("Warning: runs.log cannot be written; the run goes on\n");
}

// CR LF for every LF on every platform, so the logs are the same bytes on Windows and Linux.
std::string logEntry(std::string_view text) {
    const std::string masked = maskSecrets("Error: " + std::string(text));
    std::string entry;
    entry.reserve(masked.size() + 8);
    for (const char c : masked) {
        if (c == '\n')
            entry.push_back('\r');
        entry.push_back(c);
    }
    return entry;
}

// ---- SMS ----

void sendSMS(std::string_view destination, std::string_view message, PortHandle port) {
    const std::string command = "AT+CMGS=" + std::string(destination) + "\r";
    writeCommand(command, port);
    print("Szam:" + command + "\n");
    const std::string text = std::string(message) + ctrlZ;

    // The last of three bytes is the module's prompt; a space when none came.
    char prompt = ' ';
    for (int read = 0; read < 3; ++read) {
        unsigned char byte = 0;
        if (platform::readByte(port, byte) == platform::ReadResult::Byte)
            prompt = static_cast<char>(byte);
    }
    print("Kapott prompt:" + std::string(1, prompt) + "\n");
    print("Uzenet:" + text + "\n");

    sleep(2000);
    writeCommand(text, port);
    sleep(2000);
    print("SMS status:" + readResponse(port) + "\n");
    print("SMS status2:" + readResponse(port) + "\n");
}

} // namespace gsm
