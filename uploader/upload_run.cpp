#include "http_reply.h"
#include "run_end.h"
#include "serial_fuggv.h"
#include "server_status.h"
#include "test_hooks.h"
#include "text_scan.h"
#include "upload_file.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace gsm {

using internal::isDigit;

namespace {

constexpr std::string_view fieldSeparators = " \t\r";
constexpr int connectAttempts = 10;
constexpr int lastTry = 8;
constexpr int triesBeforeStubbornReconnect = 4;
constexpr int sendAttempts = 3;

void reportPortGone(const Settings& settings, Channel& channel) {
    error("The serial port's device is gone: the run stops\n", settings, channel);
}

// A module that restarted is started up again first, a few times a run at the most.
bool connectStarted(const Settings& settings, Channel& channel) {
    if (restartDue(channel)) {
        ++channel.restarts;
        print("The module restarted: starting it up again\n");
        initModul(settings, channel);
    }
    return connect(connectAttempts, settings, channel) == 1;
}

// Makes the connection again: connect calls until one succeeds, the settings' limit of failed
// calls is reached or the port's device is gone; in the last two cases the run stops.
void rebuild(const Settings& settings, Channel& channel) {
    for (int failed = 1; !connectStarted(settings, channel); ++failed) {
        if (platform::portGone(channel.port)) {
            reportPortGone(settings, channel);
            channel.connection.givenUp = true;
            return;
        }
        if (settings.reconnectLimit > 0 && failed >= settings.reconnectLimit) {
            error("Reconnection given up after " + std::to_string(failed) +
                      " failed connections: the run stops\n",
                  settings, channel);
            channel.connection.givenUp = true;
            return;
        }
    }
}

// What the offers of one line have learnt so far.
struct OfferHistory {
    int failed = 0;            // offers that failed
    bool reportedLive = false; // the last status query reported the connection live
    int connectionsBefore = 0; // connections made in the run when the last offer began
    int badRequests = 0;       // offers that the server answered with 400
};

// The moments at which the run may make its connection again.
enum class Moment {
    AttemptOver,   // a transmission attempt failed
    BeforeSend,    // a send command is due
    StatusQueried, // the status query after a failed offer has been answered
    PauseOver,     // the pause after a failed offer is over
};

// The one place that decides on a new connection. One of doubtful history is never used again:
// it is made anew as soon as the attempt that left it so is over, so that a late reply cannot
// meet a later request. One reported lost is made anew before the next send command, which
// could only fail on it, and when the status query does not report it live. One that looked
// alive all along is made anew at a line's fourth failure, unless one was made during that offer.
bool reconnectionDue(Moment moment, const Channel& channel, const OfferHistory& offers) {
    const Connection& connection = channel.connection;
    switch (moment) {
    case Moment::AttemptOver:
        return connection.doubtful || restartDue(channel);
    case Moment::BeforeSend:
        return connection.doubtful || restartDue(channel) || !connection.lost.empty();
    case Moment::StatusQueried:
        return !offers.reportedLive;
    case Moment::PauseOver:
        return offers.failed == triesBeforeStubbornReconnect &&
               channel.connections == offers.connectionsBefore;
    }
    return false;
}

void reconnectIfDue(Moment moment, OfferHistory& offers, const Settings& settings,
                    Channel& channel) {
    if (!reconnectionDue(moment, channel, offers))
        return;
    const bool reported = moment == Moment::BeforeSend || moment == Moment::StatusQueried;
    if (reported && !channel.connection.lost.empty())
        print("Connection lost (" + channel.connection.lost + "): reconnecting\n");
    rebuild(settings, channel);
}

// The module takes data after "OK", or after its data prompt when the prompt was left on.
bool readyForData(std::string_view answer) {
    return isOK(answer) == 1 || holdsDataPrompt(answer);
}

// A module that may still wait for data would take the next commands for it: ESC ends its
// prompt, and the connection, whose history is now unknown, is not used again.
void leaveDataPrompt(Channel& channel) {
    tell(channel, std::string(1, vocabulary::escape));
    hearRest(channel);
    channel.connection.doubtful = true;
}

void printTry(int tries) {
    print(std::to_string(tries) + ". proba\n");
}

// The state a status answer reports: its last line other than the command's echo.
std::string reportedState(std::string_view status) {
    std::string_view state = "no answer";
    for (std::size_t pos = 0; pos < status.size();) {
        const Line line = lineAt(status, pos);
        if (!line.text.empty() && !internal::startsWith(line.text, vocabulary::commandEcho))
            state = line.text;
        pos = line.end;
    }
    return std::string(state);
}

// After a failed offer: the status query, then the pause; either may lead to a new connection.
void afterFailedOffer(OfferHistory& offers, const Settings& settings, Channel& channel) {
    const Heard status = ask(channel, "AT+CIPSTATUS\r");
    print("El meg a felepitett kapcsolat? Valasz: " + status.shown + "\n");
    offers.reportedLive = status.text.find(vocabulary::liveConnection) != std::string::npos;
    if (!offers.reportedLive)
        channel.connection.lost = reportedState(status.shown);
    if (status.text.find(vocabulary::deactivatedState) != std::string::npos)
        channel.connection.deactivated = true;
    reconnectIfDue(Moment::StatusQueried, offers, settings, channel);
    if (channel.connection.givenUp)
        return;
    printTry(offers.failed);
    sleep(100);
    reconnectIfDue(Moment::PauseOver, offers, settings, channel);
}

struct Offers {
    bool delivered;
    int failed;
    int status;              // the server's status that gave the line up, 0 for none
    std::string stopMessage; // why the server's status stops the run, or empty
};

// Whether the server's status of the last failed offer ends the line's offers: a status that
// would come again gives the line up at once, and one that refuses the station stops the run.
bool statusEndsOffers(int status, OfferHistory& offers, Offers& outcome) {
    const StatusMeaning meaning = statusMeaning(status);
    const bool ends =
        meaning.verdict == StatusVerdict::GiveUpLine || meaning.verdict == StatusVerdict::StopRun ||
        (meaning.verdict == StatusVerdict::GiveUpOnSecond && ++offers.badRequests == 2);
    if (ends) {
        outcome.status = status;
        outcome.stopMessage = meaning.stopMessage;
    }
    return ends;
}

// Offers one request up to nine times, with status queries and reconnections between.
Offers offerLine(const std::string& request, const Settings& settings, Channel& channel) {
    OfferHistory offers;
    print("send_data jon!\n");
    printTry(offers.failed);
    for (;;) {
        offers.connectionsBefore = channel.connections;
        if (send_data(request, settings, channel))
            break;
        ++offers.failed;
        Offers givenUp{false, offers.failed, 0, {}};
        if (statusEndsOffers(channel.connection.replyStatus, offers, givenUp))
            return givenUp;
        // A device that went away fails every exchange at once: no query or reconnection helps.
        if (!channel.connection.givenUp && platform::portGone(channel.port)) {
            reportPortGone(settings, channel);
            channel.connection.givenUp = true;
        }
        if (!channel.connection.givenUp)
            afterFailedOffer(offers, settings, channel);
        if (channel.connection.givenUp || offers.failed > lastTry)
            return givenUp;
    }
    return {true, offers.failed, 0, {}};
}

// A file that cannot be read whole is one that cannot be opened: nothing of it may pass for the
// whole of it. The second line tells the operator why.
[[noreturn]] void uploadFileUnreadable(const std::string& cause, const Settings& settings,
                                       Channel& channel) {
    constexpr std::string_view message = "Nem tudom megnyitni a kuldendo adatok fajljat!";
    error(std::string(message) + "\n", settings, channel);
    error(cause + "\n", settings, channel);
    internal::endRun(settings, channel, message, -1, true);
}

void reportSkipped(int lineNumber, std::string_view reason, RunTally& tally) {
    print("\nLine " + std::to_string(lineNumber) +
          " of tosend.txt skipped: " + std::string(reason) + "\n");
    ++tally.skipped;
}

// A line that is not three integers would upload made-up values into the station's data: it is
// skipped. A line not delivered is logged, also when the run stops on it.
void uploadLine(std::string_view line, int lineNumber, const Settings& settings, Channel& channel,
                RunTally& tally) {
    int hour = 0;
    int block = 0;
    int data = 0;
    const std::string fault = parseUploadLine(line, hour, block, data);
    if (!fault.empty()) {
        reportSkipped(lineNumber, fault, tally);
        return;
    }
    const Offers offers = offerLine(make_message(hour, block, data, settings), settings, channel);
    if (offers.delivered) {
        ++tally.delivered;
        return;
    }
    ++tally.givenUp;
    if (!offers.stopMessage.empty()) {
        error(offers.stopMessage + "\n", settings, channel);
        tally.stopReason = offers.stopMessage;
    }
    error("Line " + std::to_string(lineNumber) + " given up after " +
              std::to_string(offers.failed) + (offers.failed == 1 ? " offer" : " offers") +
              ": hour " + std::to_string(hour) + ", block " + std::to_string(block) +
              (offers.status != 0 ? "; the server answered " + std::to_string(offers.status) : "") +
              "\n",
          settings, channel);
}

void uploadLines(const std::vector<UploadLine>& lines, const Settings& settings, Channel& channel,
                 RunTally& tally) {
    for (auto line = lines.begin();
         !channel.connection.givenUp && tally.stopReason.empty() && line != lines.end(); ++line) {
        ++tally.read;
        if (line->tooLong)
            reportSkipped(line->number,
                          "longer than " + std::to_string(maxUploadLine) + " characters", tally);
        else
            uploadLine(line->text, line->number, settings, channel, tally);
    }
    tally.stoppedEarly = channel.connection.givenUp || !tally.stopReason.empty();
}

// Read once, whole: what the logger writes into the file during the run is for the next run.
void uploadAll(const Settings& settings, Channel& channel, RunTally& tally) {
    print("Start sending tosend.txt\n");
    const UploadFile file = readUploadFile(uploadFileName);
    if (!file.readable)
        uploadFileUnreadable(file.cause, settings, channel);
    uploadLines(file.lines, settings, channel, tally);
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

// The server's word on its connection: one it ends after the reply is made anew before the next
// request, as HTTP requires, even while the module still reports it open.
void noteReplyShape(std::string_view reply, Channel& channel) {
    const ReplyShape shape = replyShape(reply);
    channel.connection.replyStatus = shape.status;
    if (shape.closes && channel.connection.lost.empty())
        channel.connection.lost = vocabulary::http::closeHeader;
}

Verdict process_response(const Settings& settings, Channel& channel) {
    channel.connection.replyStatus = 0;
    const Deadline deadline = deadlineIn(settings.replyTimeoutS);
    const Answer status = collect(channel, vocabulary::sendStatus, "", deadline);
    print("\nCIPSEND status: " + status.shown + "\n");
    if (status.decision.verdict == Verdict::Success) {
        print("Szerverre varunk!\n");
        sleep(100);
        const Answer reply = collectReply(channel, status.text, status.decision.end, deadline,
                                          settings.replyTimeoutS);
        print(reply.shown);
        print("\nA szerver valasza: " + reply.shown + "\n");
        noteReplyShape(reply.text, channel);
        if (reply.decision.verdict != Verdict::Undecided)
            return reply.decision.verdict;
    } else if (status.decision.verdict == Verdict::Failure) {
        // After SEND FAIL or ERROR a reply to an earlier request could still be due on it.
        channel.connection.doubtful = channel.connection.lost.empty();
        return Verdict::Failure;
    }
    // Nothing decided in time: a reply may still come, and must not meet a later request.
    channel.connection.doubtful = true;
    return Verdict::Undecided;
}

int send_data(const std::string& request, const Settings& settings, Channel& channel) {
    const std::string sendCommand = "AT+CIPSEND=" + std::to_string(request.size()) + "\r";
    OfferHistory none;
    for (int attempt = 1; attempt <= sendAttempts && !channel.connection.givenUp; ++attempt) {
        sleep(100);
        print("\nProbalkozas: " + std::to_string(attempt) + ". / 3\n");
        // A loss reported since the last answer is heard before the send command is written.
        hearWaiting(channel);
        reconnectIfDue(Moment::BeforeSend, none, settings, channel);
        if (channel.connection.givenUp)
            break;
        print("AT + CIPSEND kezdete:" + sendCommand + "\n");
        tell(channel, sendCommand);
        print("AT + CIPSEND olvasas adatkuldes kov.\n");
        const Heard prompt = hear(channel);
        print("Kapott prompt: " + prompt.shown + "\n");
        if (!readyForData(prompt.text)) {
            if (decide(vocabulary::sendPrompt, prompt.text).verdict == Verdict::Undecided)
                leaveDataPrompt(channel);
            continue;
        }

        print("Sending " + request + "\n");
        if (!tell(channel, request)) {
            leaveDataPrompt(channel);
            continue;
        }
        if (process_response(settings, channel) == Verdict::Success) {
            print("A szerver valaszolt!");
            return 1;
        }
        // A status that would come again ends the attempts: offerLine decides on the line.
        if (statusMeaning(channel.connection.replyStatus).verdict != StatusVerdict::Retry)
            break;
        reconnectIfDue(Moment::AttemptOver, none, settings, channel);
    }
    return 0;
}

RunTally send(const Settings& settings, Channel& channel) {
    print("Csatlakozas...\n");
    RunTally tally;
    tally.connected = connect(connectAttempts, settings, channel) == 1;
    if (tally.connected)
        uploadAll(settings, channel, tally);
    else if (platform::portGone(channel.port))
        reportPortGone(settings, channel); // connect gave up on it without a word
    closeConnection(channel);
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
    if (!tally.stopReason.empty())
        outcome += ". " + tally.stopReason;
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
    Channel channel = openChannel(initComPort(settings), settings);
    initModul(settings, channel);
    const RunTally tally = send(settings, channel);
    const std::string outcome = runOutcome(tally);
    const int code = runExitCode(tally);
    closeChannel(channel, outcome, code);
    platform::closePort(channel.port);
    print("\n" + outcome + "\n");
    recordRun(settings.port, outcome, code);
    return code;
}

} // namespace gsm
