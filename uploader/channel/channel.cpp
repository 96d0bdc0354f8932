#include "channel/channel.h"
#include "channel/console.h"
#include "texts/http_reply.h"
#include "texts/text_scan.h"

#include <algorithm>
#include <utility>

namespace gsm {

namespace {

constexpr int readAttempts = readWindowAttempts;
constexpr std::uint32_t attemptMs = platform::readAttemptMs;
constexpr int fastQuietAttempts = 2; // without a byte after a finished answer
constexpr std::size_t waitingLimit = 1024;
constexpr std::uint64_t waitingMs = 1000;
constexpr std::uint64_t progressEveryMs = 5000;

// When a window may end before its attempts are used: after quietAttempts attempts in a row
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

bool stopsReading(platform::ReadResult result) {
    return result == platform::ReadResult::Failed || result == platform::ReadResult::Gone;
}

// A read cut short by a stop request ends the run, before anything judges it.
void noticeStop(Channel& channel) {
    if (ended(channel) || channel.stopHeld || !channel.line->stopRequested())
        return;
    const bool timeLimit = channel.line->takeStopRequest() == platform::StopCause::TimeLimit;
    noteEnd(channel, RunEnd::stopped(7, timeLimit ? "Stopped: run_time_limit reached"
                                                  : "Stopped: interrupted"));
}

// Appends one window's bytes to text, NUL bytes dropped; true when it ended on its quiet spell.
// An answer is finished once its window brings a complete final result line or the data prompt
// (looked for only when a line end or a space arrives), or when decided(text) says so; that is
// asked only at a quiet attempt, where it can end the window, so that a window costs time linear
// in its bytes.
template <typename Decided>
bool receive(WindowEnd end, std::string& text, const Decided& decided, Channel& channel) {
    if (ended(channel))
        return false;
    const std::size_t start = text.size();
    bool finished = !end.onceFinished || decided(text);
    int quietAttempts = 0;
    for (int attempt = 0;
         attempt < readAttempts && (channel.stopHeld || !channel.line->stopRequested());) {
        unsigned char bytes[readAttempts];
        std::size_t count = 0;
        const platform::ReadResult result =
            takeBytes(channel, bytes, static_cast<std::size_t>(readAttempts - attempt), count);
        if (stopsReading(result))
            break;
        if (result == platform::ReadResult::Timeout) {
            ++attempt;
            finished = finished || decided(text);
            if (finished && ++quietAttempts == end.quietAttempts)
                return true;
            continue;
        }
        quietAttempts = 0;
        attempt += static_cast<int>(count); // each byte takes an attempt of its own
        for (std::size_t at = 0; at < count; ++at) {
            const unsigned char byte = bytes[at];
            if (byte == 0)
                continue;
            text.push_back(static_cast<char>(byte));
            if (!finished && (byte == '\n' || byte == ' '))
                finished = answerFinished(std::string_view(text).substr(start));
        }
    }
    return false;
}

bool receive(WindowEnd end, std::string& text, Channel& channel) {
    return receive(
        end, text, [](std::string_view) { return false; }, channel);
}

// Enough for any answer shown; a longer one is masked alone.
constexpr std::size_t shownTailLimit = std::size_t{256} * 1024;

// Remembers the first report of the connection's loss until the connection is made again, and a
// deactivated context until it is shut.
void noteReports(Channel& channel, std::string_view text) {
    Connection& connection = channel.connection;
    const std::string_view loss = lossReportIn(text);
    if (connection.lost.empty())
        connection.lost = std::string(loss);
    connection.deactivated = connection.deactivated || loss == vocabulary::deactivation;
}

// A restart of the module until it is started again, the SIM's last report, and an echo from a
// module whose start-up found the echo off.
void noteLine(Channel& channel, std::string_view raw) {
    const std::string_view line = withoutFraming(lineAt(raw, 0).text);
    channel.connection.restarted =
        channel.connection.restarted || isOneOf(line, vocabulary::restartReports);
    // A report that the echo of a command broke into is none.
    if (internal::startsWith(line, vocabulary::pinTag) &&
        line.find(vocabulary::commandEcho) == std::string_view::npos)
        channel.simReport = std::string(line);
    if (channel.started.echoOff && internal::startsWith(line, vocabulary::commandEcho))
        channel.connection.suspected = true;
}

constexpr std::size_t longestNotedLine = 256;

void noteLines(Channel& channel, std::string_view bytes) {
    for (const char c : bytes) {
        if (c == '\r' || c == '\n') {
            noteLine(channel, channel.arriving);
            channel.arriving.clear();
        } else if (c != 0 && channel.arriving.size() < longestNotedLine) {
            channel.arriving.push_back(c);
        }
    }
}

// A wait that a restart ends: nothing it waits for can come from a module that starts anew.
bool endedByRestart(const DecisionRule& rule, const Channel& channel) {
    return rule.endsAtRestart && restartDue(channel);
}

Heard heard(Channel& channel, std::string raw) {
    noteReports(channel, raw);
    std::string text = trimResponse(raw);
    std::string shown = shownOf(channel, raw);
    return {std::move(raw), std::move(text), std::move(shown)};
}

void showProgress(std::string_view awaited, const Deadline& deadline, std::uint64_t& shownAt,
                  Channel& channel) {
    const std::uint64_t now = channel.line->nowMs();
    if (shownAt != 0 && now - shownAt < progressEveryMs)
        return;
    shownAt = now;
    print("Waiting for " + std::string(awaited) + " (" +
          std::to_string((now - deadline.startMs) / 1000) + " s)\n");
}

// One window of a judged answer, appended to its text. In fast mode it also ends once the text
// so far decides the answer and the line has been quiet since: a server's reply needs no final
// result line.
void answerWindow(const DecisionRule& rule, Judgement& judgement, std::string& text,
                  Channel& channel) {
    const auto decided = [&rule, &judgement, &channel](std::string_view received) {
        return judge(rule, received, judgement).verdict != Verdict::Undecided ||
               endedByRestart(rule, channel);
    };
    receive(fastOr(channel.mode, afterFinalResult), text, decided, channel);
    noticeStop(channel);
}

// Reads one more window of the reply; true when the reply is over after it, or the run ends. In
// fast mode the line must have been quiet since, so that no tail of the reply is left for the
// next command.
bool replyWindow(std::string& reply, ReplyReader& reader, Channel& channel) {
    if (ended(channel))
        return true;
    bool quiet = false;
    if (channel.mode == ReadMode::Windows) {
        const std::size_t before = reply.size();
        receive(wholeWindow, reply, channel);
        quiet = reply.size() == before;
    } else {
        const auto attempts = static_cast<int>((drainQuietMs(reader) + attemptMs - 1) / attemptMs);
        quiet = receive({attempts, false}, reply, channel);
    }
    noticeStop(channel);
    readReply(reader, reply);
    if (quiet)
        replyQuiet(reader);
    return ended(channel) || (reader.over && (quiet || channel.mode == ReadMode::Windows));
}

// The reply's first windows, while nothing of it has come: in fast mode a window ends early once
// the reply is decided and the line quiet.
void replyAnswerWindow(std::string& reply, ReplyReader& reader, Channel& channel) {
    const auto decided = [&reader, &channel](std::string_view received) {
        readReply(reader, received);
        return replyVerdict(reader) != Verdict::Undecided || restartDue(channel);
    };
    receive(fastOr(channel.mode, afterFinalResult), reply, decided, channel);
    noticeStop(channel);
    readReply(reader, reply);
}

// One window in the channel's mode, ended early as end says in fast mode.
Heard window(Channel& channel, WindowEnd end) {
    std::string raw;
    receive(fastOr(channel.mode, end), raw, channel);
    noticeStop(channel);
    return ended(channel) ? Heard{} : heard(channel, std::move(raw));
}

} // namespace

platform::ReadResult takeBytes(Channel& channel, unsigned char* bytes, std::size_t capacity,
                               std::size_t& count) {
    const platform::ReadResult result = channel.line->read(bytes, capacity, count);
    if (result == platform::ReadResult::Byte)
        noteRead(channel, {reinterpret_cast<const char*>(bytes), count});
    else if (result == platform::ReadResult::Timeout)
        traceQuiet(channel.trace, channel.line->nowMs());
    return result;
}

void noteRead(Channel& channel, std::string_view bytes) {
    channel.bytesHeard += bytes.size();
    noteLines(channel, bytes);
    const std::string masked = maskPiece(channel.mask, bytes);
    std::copy_if(masked.begin(), masked.end(), std::back_inserter(channel.shownTail),
                 [](char c) { return c != '\0'; });
    if (channel.shownTail.size() > 2 * shownTailLimit)
        channel.shownTail.erase(0, channel.shownTail.size() - shownTailLimit);
    traceRead(channel.trace, masked, channel.line->nowMs());
}

std::string maskedRead(const Channel& channel, std::string_view text) {
    return maskedAsRead(channel.mask, channel.shownTail, text);
}

Channel openChannel(platform::Line& line, const Settings& settings) {
    Channel channel = portChannel(line);
    channel.portName = settings.port;
    channel.mode = settings.readMode;
    channel.trace = startTrace(settings, STATION_VERSION, line.nowMs());
    channel.mask = streamMaskOf(secretsOf(settings));
    return channel;
}

Channel portChannel(platform::Line& line) {
    Channel channel{};
    channel.line = &line;
    channel.mode = ReadMode::Windows;
    channel.mask = streamMaskOf({});
    return channel;
}

void closeChannel(Channel& channel, std::string_view outcome, int code) {
    traceRead(channel.trace, maskRest(channel.mask), channel.line->nowMs());
    endTrace(channel.trace, outcome, code, channel.line->nowMs());
}

void noteEnd(Channel& channel, RunEnd end) {
    if (!ended(channel))
        channel.end = std::move(end);
}

bool ended(const Channel& channel) {
    return channel.end.has_value();
}

void show(const Channel& channel, std::string_view text) {
    if (!ended(channel))
        print(text);
}

RunEnd takeEnd(Channel& channel) {
    RunEnd end = std::move(*channel.end);
    channel.end.reset();
    channel.line->takeStopRequest();
    return end;
}

void endInstead(Channel& channel, RunEnd end) {
    channel.end = std::move(end);
}

void noteConnectionOpened(Channel& channel) {
    channel.connection.made = true;
}

void noteConnected(Channel& channel) {
    Connection fresh;
    fresh.made = true;
    channel.connection = fresh;
    ++channel.connections;
}

void giveUp(Channel& channel) {
    channel.connection.givenUp = true;
}

void noteDoubtful(Channel& channel) {
    channel.connection.doubtful = true;
}

void noteConnectionState(Channel& channel, bool live, std::string state, bool deactivated) {
    if (!live)
        channel.connection.lost = std::move(state);
    if (deactivated)
        channel.connection.deactivated = true;
}

void noteContextShut(Channel& channel) {
    channel.connection.deactivated = false;
}

void awaitReply(Channel& channel) {
    channel.connection.replyStatus = 0;
    channel.connection.asksToWait = false;
    channel.unanswered = false;
    channel.unacknowledged = false;
}

void noteReply(Channel& channel, std::string_view reply) {
    const ReplyShape shape = replyShape(reply);
    Connection& connection = channel.connection;
    connection.replyStatus = shape.status;
    connection.asksToWait = shape.asksToWait;
    connection.replyBody = shape.body;
    if (shape.closes && connection.lost.empty())
        connection.lost = vocabulary::http::closeHeader;
}

void noteSendRefused(Channel& channel) {
    channel.connection.doubtful = channel.connection.lost.empty();
}

void noteReplyUndecided(Channel& channel, bool sent) {
    channel.connection.doubtful = true;
    channel.unanswered = sent && channel.connection.lost.empty();
}

void noteNetworkAnswer(Channel& channel, NetworkCommand command, std::string_view answer,
                       const Decision& decision) {
    CommandHistory& history =
        command == NetworkCommand::Context ? channel.context : channel.connectionCommand;
    if (decision.verdict == Verdict::Success) {
        history = CommandHistory{};
        history.accepted = true;
        return;
    }
    if (decision.verdict != Verdict::Failure)
        return;
    ++history.refusals;
    const bool plain =
        channel.started.errorCodes && decidingLine(answer, decision) == vocabulary::plainError;
    if (history.accepted && !history.suspected && (plain || history.refusals >= 2)) {
        channel.connection.suspected = true;
        history.suspected = true;
    }
}

void holdStops(Channel& channel, bool held) {
    channel.stopHeld = held;
}

void forgetSimReport(Channel& channel) {
    channel.simReport.clear();
}

void noteStartedUp(Channel& channel, const StartedState& started) {
    channel.started = started;
    channel.connection.restarted = false;
    channel.connection.suspected = false;
}

void noteStartingAgain(Channel& channel) {
    ++channel.restarts;
}

bool takeSuspicion(Channel& channel) {
    const bool suspected = channel.connection.suspected && !ended(channel);
    channel.connection.suspected = false;
    return suspected;
}

void noteSilentRestart(Channel& channel, bool restarted) {
    channel.connection.restarted = channel.connection.restarted || restarted;
    channel.started.echoOff = false;
}

bool restartDue(const Channel& channel) {
    return channel.connection.restarted && channel.restarts < maxRestarts && !ended(channel);
}

bool tell(Channel& channel, std::string_view command) {
    hearWaiting(channel);
    noticeStop(channel);
    if (ended(channel))
        return false;
    channel.connection.dataOwed = internal::startsWith(command, vocabulary::dataSend.text);
    return writeEchoed(channel, command) == 1;
}

bool put(Channel& channel, std::string_view bytes) {
    const bool written = channel.line->write(bytes);
    traceWritten(channel.trace, bytes, channel.line->nowMs());
    return written;
}

int writeEchoed(Channel& channel, std::string_view command) {
    const bool written = put(channel, command);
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

Heard hear(Channel& channel) {
    return window(channel, afterFinalResult);
}

Heard hearRest(Channel& channel) {
    return window(channel, afterQuiet);
}

void closeConnection(Channel& channel) {
    if (ended(channel))
        return;
    if (channel.connection.dataOwed) {
        put(channel, std::string_view(&vocabulary::escape, 1)); // ends the wait, sends nothing
        channel.connection.dataOwed = false;
    }
    print("Kapcsolat zarasa!\n");
    tell(channel, vocabulary::connectionClose.text);
    if (ended(channel))
        return;                      // the run's end closes it
    channel.connection.made = false; // a stop from here on finds nothing left to close
    sleep(channel, 100);
    print("Cipclose kiirva!\n");
    show(channel, "Cipclose result: " + hear(channel).shown);
}

Heard ask(Channel& channel, std::string_view command) {
    tell(channel, command);
    return hear(channel);
}

Heard ask(Channel& channel, const Command& command) {
    return ask(channel, command.text);
}

std::string waitingBytes(Channel& channel) {
    std::string raw;
    platform::Line& line = *channel.line;
    if (!ended(channel) && line.byteWaiting()) {
        const std::uint64_t endMs = line.nowMs() + waitingMs;
        for (std::size_t taken = 0;
             taken < waitingLimit && line.nowMs() < endMs && !line.stopRequested();) {
            unsigned char bytes[waitingLimit];
            std::size_t count = 0;
            if (takeBytes(channel, bytes, waitingLimit - taken, count) !=
                platform::ReadResult::Byte)
                break;
            taken += count;
            for (std::size_t at = 0; at < count; ++at)
                if (bytes[at] != 0)
                    raw.push_back(static_cast<char>(bytes[at]));
        }
    }
    return raw;
}

Heard hearWaiting(Channel& channel) {
    std::string raw = waitingBytes(channel);
    Heard waiting = heard(channel, std::move(raw));
    if (!waiting.text.empty())
        print("Received before the command: " + waiting.shown + "\n");
    return waiting;
}

std::string shownOf(const Channel& channel, std::string_view text) {
    return trimResponse(maskedRead(channel, text));
}

void hearTail(Channel& channel, Answer& answer) {
    const std::string waiting = waitingBytes(channel);
    noteReports(channel, waiting);
    answer.text += waiting;
    answer.shown = shownOf(channel, answer.text);
}

Deadline deadlineIn(const Channel& channel, unsigned seconds) {
    const std::uint64_t now = channel.line->nowMs();
    return {now, now + seconds * std::uint64_t{1000}};
}

bool worthWaiting(const Deadline& deadline, const Channel& channel) {
    return !ended(channel) && channel.line->nowMs() < deadline.endMs && !deviceGone(channel);
}

bool deviceGone(const Channel& channel) {
    return channel.line->gone();
}

void sleep(Channel& channel, std::uint32_t ms) {
    if (!ended(channel))
        channel.line->sleepMs(ms);
}

Answer collect(Channel& channel, const DecisionRule& rule, std::string early,
               const Deadline& deadline) {
    Answer answer{std::move(early), {}, {}};
    Judgement judgement;
    answerWindow(rule, judgement, answer.text, channel);
    std::uint64_t progressShownAt = 0;
    for (answer.decision = judge(rule, answer.text, judgement);
         answer.decision.verdict == Verdict::Undecided && worthWaiting(deadline, channel) &&
         !endedByRestart(rule, channel);
         answer.decision = judge(rule, answer.text, judgement)) {
        showProgress(rule.awaited, deadline, progressShownAt, channel);
        answerWindow(rule, judgement, answer.text, channel);
    }
    noteReports(channel, answer.text);
    answer.shown = shownOf(channel, answer.text);
    return answer;
}

Answer answerTo(Channel& channel, std::string_view command, const DecisionRule& rule,
                unsigned seconds) {
    const Deadline deadline = deadlineIn(channel, seconds);
    tell(channel, command);
    return collect(channel, rule, "", deadline);
}

Answer answerTo(Channel& channel, const Command& command, unsigned seconds) {
    return answerTo(channel, command.text, *command.answer, seconds);
}

Answer answerTo(Channel& channel, const Command& command, std::string_view parameters,
                unsigned seconds) {
    return answerTo(channel, commandText(command, parameters), *command.answer, seconds);
}

Answer collectReply(Channel& channel, std::string early, std::size_t replyFrom,
                    const Deadline& deadline, const Acknowledgement& ack, unsigned replyTimeoutS) {
    Answer reply{std::move(early), {}, {}};
    ReplyReader reader = replyReaderFor(ack);
    std::uint64_t progressShownAt = 0;
    bool over = false;
    readReply(reader, reply.text);
    replyAnswerWindow(reply.text, reader, channel);
    // Once its status line has come, the reply is read on to its end for up to replyTimeoutS
    // more, also past the deadline. Once its text has begun, it is read as it is drained: a
    // reply without a status line is bad once it is over; while nothing at all has come it may
    // still.
    Deadline until = deadline;
    bool begun = false;
    const auto verdict = [&] {
        if (!begun && reader.code != 0) {
            begun = true;
            until = deadlineIn(channel, replyTimeoutS);
        }
        return replyVerdict(reader);
    };
    for (reply.decision.verdict = verdict();
         reply.decision.verdict == Verdict::Undecided && !over && worthWaiting(until, channel) &&
         !restartDue(channel); // nothing more comes from a module that starts anew
         reply.decision.verdict = verdict()) {
        showProgress(vocabulary::serverReply, deadline, progressShownAt, channel);
        if (reader.textEnd > replyFrom)
            over = replyWindow(reply.text, reader, channel);
        else
            replyAnswerWindow(reply.text, reader, channel);
    }
    reply.shown = shownOf(channel, std::string_view(reply.text).substr(replyFrom));
    const Deadline drain =
        reply.decision.verdict != Verdict::Undecided ? deadlineIn(channel, replyTimeoutS) : until;
    std::string rest = reply.text;
    while (!over && !replyWindow(rest, reader, channel) && worthWaiting(drain, channel) &&
           !restartDue(channel)) {
    }
    noteReports(channel, rest);
    channel.unacknowledged = unacknowledged(reader);
    reply.text = std::move(rest);
    return reply;
}

std::string receiveWindow(platform::Line& line) {
    std::string raw;
    Channel channel = portChannel(line);
    receive(wholeWindow, raw, channel);
    return raw;
}

std::string trimResponse(std::string raw) {
    while (!raw.empty() && raw.back() == '\n')
        raw.pop_back();
    raw.erase(0, raw.find_first_not_of('\n'));
    return raw;
}

} // namespace gsm
