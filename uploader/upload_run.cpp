#include "serial_fuggv.h"
#include "text_scan.h"
#include "upload_file.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace gsm {

using internal::ask;
using internal::Decimal;
using internal::isDigit;
using internal::parseDecimal;
using internal::skipSpace;

namespace {

constexpr std::string_view fieldSeparators = " \t\r";
constexpr int connectAttempts = 10;
constexpr int lastTry = 8;
constexpr int triesBeforeStubbornReconnect = 4;
constexpr int sendAttempts = 3;

// The module's reports that the connection is gone.
constexpr DecisionRule closedRule{{"CLOSED"}, {}, false, "the close"};
constexpr DecisionRule deactivatedRule{{"+PDP: DEACT"}, {}, false, "the close"};

bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase) {
    return text.size() == lowerCase.size() &&
           std::equal(text.begin(), text.end(), lowerCase.begin(), [](char c, char lower) {
               return (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == lower;
           });
}

struct ReplyHeader {
    bool complete;         // its empty line has come
    long length;           // Content-Length, -1 when it names none
    std::size_t bodyStart; // in the reply
};

ReplyHeader replyHeader(std::string_view reply) {
    const std::size_t status = reply.find("HTTP/");
    if (status == std::string_view::npos)
        return {false, -1, 0};
    std::size_t headerEnd = reply.find("\r\n\r\n", status);
    std::size_t separator = 4;
    if (headerEnd == std::string_view::npos) {
        headerEnd = reply.find("\n\n", status);
        separator = 2;
    }
    if (headerEnd == std::string_view::npos)
        return {false, -1, 0};
    const std::string_view header = reply.substr(status, headerEnd - status);
    constexpr std::string_view name = "\ncontent-length:";
    for (std::size_t line = header.find('\n'); line != std::string_view::npos;
         line = header.find('\n', line + 1)) {
        if (!equalsIgnoringCase(header.substr(line, name.size()), name))
            continue;
        const Decimal length = parseDecimal(header, skipSpace(header, line + name.size()));
        if (length.found && length.value >= 0)
            return {true, length.value, headerEnd + separator};
    }
    return {true, -1, headerEnd + separator};
}

bool headerPending(std::string_view reply, const ReplyHeader& header) {
    return !header.complete && reply.find("HTTP/") != std::string_view::npos;
}

// A reply is over at "CLOSED", after all the body its header announces, or, when it announces
// no length or is no HTTP reply, after a window that brought nothing.
bool replyOver(std::string_view reply, bool quietWindow) {
    if (decide(closedRule, reply).verdict != Verdict::Undecided)
        return true;
    const ReplyHeader header = replyHeader(reply);
    if (header.length >= 0)
        return reply.size() - header.bodyStart >= static_cast<std::size_t>(header.length);
    return quietWindow && !headerPending(reply, header);
}

// The quiet spell that may end the drain in fast mode: short while the reply's end can be
// seen in its bytes, a second when it states no length.
std::uint32_t drainQuietMs(std::string_view reply) {
    const ReplyHeader header = replyHeader(reply);
    return header.length >= 0 || headerPending(reply, header) ? 120 : 1000;
}

// Reads one more window of the reply; true when the reply is over after it. In fast mode the
// line must have been quiet since, so that no tail of the reply is left for the next command.
bool drainWindow(std::string& reply, ReadMode mode, PortHandle port) {
    if (mode == ReadMode::Windows) {
        const std::string window = readWindow(mode, port);
        reply += window;
        return replyOver(reply, window.empty());
    }
    const QuietWindow window = readQuietWindow(drainQuietMs(reply), port);
    reply += window.bytes;
    return window.quiet && replyOver(reply, true);
}

// Remembers the first report of the connection's loss in an answer, until it is made again.
void noteLoss(std::string_view answer, Link& link) {
    for (const DecisionRule* report : {&closedRule, &deactivatedRule})
        if (link.lost.empty() && decide(*report, answer).verdict == Verdict::Success)
            link.lost = report->successes[0];
}

void reportPortGone(const Settings& settings) {
    error("The serial port's device is gone: the run stops\n", settings);
}

// Makes the connection again: connect calls until one succeeds, the settings' limit of failed
// calls is reached or the port's device is gone; in the last two cases the run stops.
void rebuild(Link& link, const Settings& settings, PortHandle port) {
    for (int failed = 1; !connect(connectAttempts, settings, port); ++failed) {
        if (platform::portGone(port)) {
            reportPortGone(settings);
            link.runStops = true;
            return;
        }
        if (settings.reconnectLimit > 0 && failed >= settings.reconnectLimit) {
            error("Reconnection given up after " + std::to_string(failed) +
                      " failed connections: the run stops\n",
                  settings);
            link.runStops = true;
            return;
        }
    }
    link.lost.clear();
}

void reconnectLost(std::string_view state, Link& link, const Settings& settings, PortHandle port) {
    print("Connection lost (" + std::string(state) + "): reconnecting\n");
    rebuild(link, settings, port);
}

// The server's reply, judged, then read on to its end; what was judged is shown. The window
// after the judged ones is always read, as the reply's second text was. Once decided, a reply is
// read on for up to reply_timeout from then, also past the deadline: a tail cut off there would
// land in the next command's answer.
Verdict serverReply(std::string early, const Deadline& deadline, Link& link,
                    const Settings& settings, PortHandle port) {
    const Answer reply =
        collectAnswer(serverReplyRule, std::move(early), deadline, settings.readMode, port);
    const std::string shown = maskResponse(trimResponse(reply.text), settings);
    print(shown);
    const Deadline drain = reply.decision.verdict != Verdict::Undecided
                               ? deadlineIn(settings.replyTimeoutS)
                               : deadline;
    std::string rest = reply.text;
    while (!drainWindow(rest, settings.readMode, port) && worthWaiting(drain, port)) {
    }
    noteLoss(rest, link);
    print("\nA szerver valasza: " + shown + "\n");
    return reply.decision.verdict;
}

void printTry(int tries) {
    print(std::to_string(tries) + ". proba\n");
}

// The state a status answer reports: its last line other than the command's echo.
std::string reportedState(std::string_view status) {
    std::string_view state = "no answer";
    for (std::size_t pos = 0; pos < status.size();) {
        const std::size_t end = std::min(status.find_first_of("\r\n", pos), status.size());
        const std::string_view line = status.substr(pos, end - pos);
        if (!line.empty() && !internal::startsWith(line, "AT+"))
            state = line;
        pos = end + 1;
    }
    return std::string(state);
}

// After a failed delivery: is the connection still there? Only an answer that reports it live
// keeps it; true when it was made again.
bool checkConnection(Link& link, const Settings& settings, PortHandle port) {
    const std::string status = ask("AT+CIPSTATUS\r", settings.readMode, port);
    print("El meg a felepitett kapcsolat? Valasz: " + maskResponse(status, settings) + "\n");
    noteLoss(status, link);
    if (status.find("CONNECT OK") != std::string::npos)
        return false;
    reconnectLost(maskResponse(reportedState(status), settings), link, settings, port);
    return true;
}

// Between two offers: the status query, then, for a connection that looked alive, the
// reconnection at the fourth failure.
void afterFailedOffer(int tries, Link& link, const Settings& settings, PortHandle port) {
    const bool rebuilt = checkConnection(link, settings, port);
    if (link.runStops)
        return;
    printTry(tries);
    sleep(100);
    if (tries == triesBeforeStubbornReconnect && !rebuilt)
        rebuild(link, settings, port);
}

struct Offers {
    bool delivered;
    int failed;
};

// Offers one request up to nine times, with status queries and reconnections between.
Offers offerLine(const std::string& request, Link& link, const Settings& settings,
                 PortHandle port) {
    int tries = 0;
    print("send_data jon!\n");
    printTry(tries);
    while (!send_data(request, link, settings, port)) {
        ++tries;
        // A device that went away fails every exchange at once: no query or reconnection helps.
        if (!link.runStops && platform::portGone(port)) {
            reportPortGone(settings);
            link.runStops = true;
        }
        if (!link.runStops)
            afterFailedOffer(tries, link, settings, port);
        if (link.runStops || tries > lastTry)
            return {false, tries};
    }
    return {true, tries};
}

// A file that cannot be read whole is one that cannot be opened: nothing of it may pass for the
// whole of it. The second line tells the operator why.
[[noreturn]] void uploadFileUnreadable(const std::string& cause, const Settings& settings) {
    constexpr std::string_view message = "Nem tudom megnyitni a kuldendo adatok fajljat!";
    error(std::string(message) + "\n", settings);
    error(cause + "\n", settings);
    internal::endRun(settings, message, -1, true);
}

void reportSkipped(int lineNumber, std::string_view reason, RunTally& tally) {
    print("\nLine " + std::to_string(lineNumber) +
          " of tosend.txt skipped: " + std::string(reason) + "\n");
    ++tally.skipped;
}

// A line that is not three integers would upload made-up values into the station's data: it is
// skipped. A line not delivered is logged, also when the run stops on it.
void uploadLine(std::string_view line, int lineNumber, Link& link, const Settings& settings,
                PortHandle port, RunTally& tally) {
    int hour = 0;
    int block = 0;
    int data = 0;
    const std::string fault = parseUploadLine(line, hour, block, data);
    if (!fault.empty()) {
        reportSkipped(lineNumber, fault, tally);
        return;
    }
    const Offers offers =
        offerLine(make_message(hour, block, data, settings), link, settings, port);
    if (offers.delivered) {
        ++tally.delivered;
        return;
    }
    ++tally.givenUp;
    error("Line " + std::to_string(lineNumber) + " given up after " +
              std::to_string(offers.failed) + (offers.failed == 1 ? " offer" : " offers") +
              ": hour " + std::to_string(hour) + ", block " + std::to_string(block) + "\n",
          settings);
}

void uploadLines(const std::vector<UploadLine>& lines, const Settings& settings, PortHandle port,
                 RunTally& tally) {
    Link link; // just made
    for (auto line = lines.begin(); !link.runStops && line != lines.end(); ++line) {
        ++tally.read;
        if (line->tooLong)
            reportSkipped(line->number,
                          "longer than " + std::to_string(maxUploadLine) + " characters", tally);
        else
            uploadLine(line->text, line->number, link, settings, port, tally);
    }
    tally.stoppedEarly = link.runStops;
}

// Read once, whole: what the logger writes into the file during the run is for the next run.
void uploadAll(const Settings& settings, PortHandle port, RunTally& tally) {
    print("Start sending tosend.txt\n");
    const UploadFile file = readUploadFile(uploadFileName);
    if (!file.readable)
        uploadFileUnreadable(file.cause, settings);
    uploadLines(file.lines, settings, port, tally);
    tally.fileChanged = uploadFileChanged(uploadFileName, file.bytes);
}

// An optional sign and one or more digits; inRange tells whether it fits an int.
bool isIntField(std::string_view field, int& value, bool& inRange) {
    const bool signed_ = !field.empty() && (field[0] == '+' || field[0] == '-');
    if (field.size() == (signed_ ? 1u : 0u))
        return false;
    for (std::size_t pos = signed_ ? 1 : 0; pos < field.size(); ++pos)
        if (!isDigit(field[pos]))
            return false;
    // from_chars takes a minus sign but no plus sign.
    const std::string_view number = field[0] == '+' ? field.substr(1) : field;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    inRange = result.ec == std::errc{};
    return true;
}

void closeConnection(const Settings& settings, PortHandle port) {
    print("Kapcsolat zarasa!\n");
    writeCommand("AT+CIPCLOSE\r", port);
    sleep(100);
    print("Cipclose kiirva!\n");
    print("Cipclose result: " + maskResponse(readResponse(settings.readMode, port), settings));
}

} // namespace

// ---- Upload request ----

std::string percentEncode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded.push_back(c);
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        encoded.push_back('%');
        encoded.push_back(hex[byte >> 4]);
        encoded.push_back(hex[byte & 0x0F]);
    }
    return encoded;
}

std::string makeForm(int stationId, std::string_view password, int hour, int block, int data) {
    // Encoded, a password holding '&' or '=' can neither break the form nor forge a field.
    return "station_id=" + std::to_string(stationId) + "&password=" + percentEncode(password) +
           "&hour=" + std::to_string(hour) + "&block_id=" + std::to_string(block) +
           "&data=" + std::to_string(data);
}

std::string makeRequest(std::string_view host, std::string_view form) {
    // The closing CR LF is sent but not counted in Content-Length; the server expects it so.
    return "POST /gsm/process.php HTTP/1.1\r\nHost:" + std::string(host) +
           "\r\nAccept:text/html\r\nContent-Type:application/x-www-form-urlencoded\r\n"
           "Content-Length:" +
           std::to_string(form.size()) + "\r\n\r\n" + std::string(form) + "\r\n";
}

std::string make_message(int hour, int block, int data, const Settings& settings) {
    const std::string form = makeForm(settings.stationId, settings.password, hour, block, data);
    print("\nMAKE_MESSAGE: Content-lengh: " + std::to_string(form.size()) + "\n");
    std::string request = makeRequest(settings.serverHost, form);
    print("\nMAKE_MESSAGE:Kiirando adatok: " + request);
    return request;
}

// ---- Upload run ----

std::string parseUploadLine(std::string_view text, int& hour, int& block, int& data) {
    int* const fields[] = {&hour, &block, &data};
    std::size_t pos = 0;
    for (int number = 1; number <= 3; ++number) {
        pos = text.find_first_not_of(fieldSeparators, pos);
        if (pos == std::string_view::npos)
            return "fewer than three fields";
        const std::size_t end = std::min(text.find_first_of(fieldSeparators, pos), text.size());
        bool inRange = false;
        if (!isIntField(text.substr(pos, end - pos), *fields[number - 1], inRange))
            return "field " + std::to_string(number) + " is not a whole number";
        if (!inRange)
            return "field " + std::to_string(number) + " is out of range";
        pos = end;
    }
    return {};
}

int process_response(Link& link, const Settings& settings, PortHandle port) {
    const Deadline deadline = deadlineIn(settings.replyTimeoutS);
    const Answer status = collectAnswer(sendStatusRule, "", deadline, settings.readMode, port);
    print("\nCIPSEND status: " + maskResponse(trimResponse(status.text), settings) + "\n");
    noteLoss(status.text, link);
    if (status.decision.verdict == Verdict::Success) {
        print("Szerverre varunk!\n");
        sleep(100);
        const Verdict reply =
            serverReply(status.text.substr(status.decision.end), deadline, link, settings, port);
        if (reply != Verdict::Undecided)
            return reply == Verdict::Success ? 1 : 0;
    } else if (status.decision.verdict == Verdict::Failure) {
        return 0;
    }
    // Nothing decided in time: a reply may still come, and must not meet a later request.
    rebuild(link, settings, port);
    return 0;
}

int send_data(const std::string& request, Link& link, const Settings& settings, PortHandle port) {
    const std::string sendCommand = "AT+CIPSEND=" + std::to_string(request.size()) + "\r";
    for (int attempt = 1; attempt <= sendAttempts && !link.runStops; ++attempt) {
        sleep(100);
        print("\nProbalkozas: " + std::to_string(attempt) + ". / 3\n");
        // A send on a connection that is gone could only fail.
        if (!link.lost.empty()) {
            reconnectLost(link.lost, link, settings, port);
            if (link.runStops)
                break;
        }
        print("AT + CIPSEND kezdete:" + sendCommand + "\n");
        writeCommand(sendCommand, port);
        print("AT + CIPSEND olvasas adatkuldes kov.\n");
        const std::string prompt = readResponse(settings.readMode, port);
        print("Kapott prompt: " + maskResponse(prompt, settings) + "\n");
        noteLoss(prompt, link);
        if (!isOK(prompt))
            continue;

        print("Sending " + request + "\n");
        writeCommand(request, port);
        if (process_response(link, settings, port)) {
            print("A szerver valaszolt!");
            return 1;
        }
    }
    return 0;
}

RunTally send(const Settings& settings, PortHandle port) {
    print("Csatlakozas...\n");
    RunTally tally;
    tally.connected = connect(connectAttempts, settings, port) == 1;
    if (tally.connected)
        uploadAll(settings, port, tally);
    else if (platform::portGone(port))
        reportPortGone(settings); // connect gave up on it without a word
    closeConnection(settings, port);
    return tally;
}

std::string runOutcome(const RunTally& tally) {
    if (!tally.connected)
        return "Nothing delivered: no connection";
    std::string outcome = "Delivered " + std::to_string(tally.delivered) + " of " +
                          std::to_string(tally.read) + " lines; " + std::to_string(tally.givenUp) +
                          " given up; " + std::to_string(tally.skipped) + " skipped";
    if (tally.fileChanged)
        outcome += "; tosend.txt changed during the run; its new lines are for the next run";
    else if (runExitCode(tally) == 8)
        outcome += "; the skipped lines were not delivered";
    return outcome;
}

// A batch file such as "uploader.exe && del tosend.txt" must never delete undelivered data:
// 0 only when every line of the file was delivered.
int runExitCode(const RunTally& tally) {
    if (!tally.connected || tally.givenUp > 0 || tally.stoppedEarly)
        return 7;
    return tally.skipped > 0 || tally.fileChanged ? 8 : 0;
}

int teszt(const Settings& settings) {
    const PortHandle port = initComPort(settings);
    initModul(settings, port);
    const RunTally tally = send(settings, port);
    platform::closePort(port);
    const std::string outcome = runOutcome(tally);
    print("\n" + outcome + "\n");
    const int code = runExitCode(tally);
    recordRun(settings.port, outcome, code);
    return code;
}

} // namespace gsm
