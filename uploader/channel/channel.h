// The channel to the module: the port, the read mode, the mask of the secrets, what is known of the
// TCP connection and the trace file. Every byte to and from the module passes through its
// functions, which mask what they show, note a reported loss of the connection, apply the read
// mode and trace the bytes, so that no caller does any of that by hand. What is already waiting in
// the line is read before each write, so that an answer belongs to the command that caused it.
// A fatal end of the run is noted in the channel (a stop request by the channel itself): from
// then on its functions neither read, write, wait nor show, and a step of the dialogue runs to
// its end unheard; where it ends, its caller asks the channel whether the run ended, and returns
// up to the run's top.
#pragma once

#include "channel/masking.h"
#include "channel/run_end.h"
#include "channel/trace.h"
#include "platform/line.h"
#include "settings/settings.h"
#include "texts/answers.h"
#include "texts/http_reply.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gsm {

// The module's output is divided by time into read windows of this many read attempts of the
// line (each at most platform::readAttemptMs long, and one per byte that comes).
inline constexpr int readWindowAttempts = 50;
inline constexpr std::uint32_t readWindowMs = readWindowAttempts * platform::readAttemptMs;

// What the run has heard of its TCP connection since it was last made.
struct Connection {
    // A connection command was accepted during the run and the connection not closed since: the
    // module may hold a connection, which every end of the run closes.
    bool made = false;
    std::string lost;         // the report of its loss ("CLOSED", "+PDP: DEACT", a state), or empty
    bool doubtful = false;    // its history is unknown: a late reply may still come on it
    bool deactivated = false; // the GPRS context is gone and must be shut before it is set again
    bool restarted = false;   // the module restarted and must be started up again
    bool suspected = false;   // a sign that it restarted without a word: its state is to be asked
    bool givenUp = false;    // it cannot be made again, or the port's device is gone: the run stops
    int replyStatus = 0;     // the status of the last server's reply on it, 0 for none
    bool asksToWait = false; // that reply carried Retry-After
    std::string replyBody;   // that reply's body, as far as it came
    bool dataOwed = false;   // the last command was a send command: the module waits for its data
};

// What the start-up left the module in, for telling a module that restarted without a word.
struct StartedState {
    bool errorCodes = false;   // it took the extended error reports
    bool echoOff = false;      // its answers came without the echo of their commands
    std::string battery = "-"; // the battery query's values, as a batch reports them
};

// How the module has answered one command over the run.
struct CommandHistory {
    bool accepted = false;  // it was accepted once
    int refusals = 0;       // refused in a row since it was last accepted
    bool suspected = false; // those refusals have led to a question already
};

struct Channel {
    platform::Line* line; // the port, the clock and the stop request, all of them
    std::string portName; // as the settings name it, for the run's record
    ReadMode mode;
    Connection connection;
    int restarts = 0;    // start-ups again after the module restarted during the run
    int connections = 0; // connections made during the run
    Trace trace;
    std::optional<RunEnd> end;    // the run is to end so; the first end noted holds
    StreamMask mask;              // every byte read passes it, for the trace and for what is shown
    std::string shownTail;        // the last bytes read as masked so far, NUL bytes dropped
    bool stopHeld = false;        // a stop waits: the answer under way must be heard (the PIN's)
    std::uint64_t bytesHeard = 0; // from the module during the run
    StartedState started;
    // The context and connection commands' answers over the run, for a restart without a word.
    CommandHistory context;
    CommandHistory connectionCommand;
    // The line still arriving, however the reads cut it: reports of a restart and of the SIM
    // are taken from whole lines, whichever window they came in.
    std::string arriving;
    std::string simReport; // the last "+CPIN: ..." line heard, or empty
    // The module confirmed the last request's send and the connection stayed up, but no reply
    // came within reply_timeout; known beyond the new connection that follows.
    bool unanswered = false;
    // The last reply was a complete 2xx whose body did not acknowledge: another server's page.
    bool unacknowledged = false;
};

// Starts the trace too, when the settings name a trace file.
Channel openChannel(platform::Line& line, const Settings& settings);

// The module restarted during the run and is to be started up again, which happens a few
// times a run at the most, and never once the run is ending.
inline constexpr int maxRestarts = 3;
bool restartDue(const Channel& channel);

// A channel of the line alone in windows mode, untraced, for the functions that are given the
// port (readResponse, sendSMS).
Channel portChannel(platform::Line& line);

// The bytes read last, text (its NUL bytes dropped), as the channel's mask has masked them.
std::string maskedRead(const Channel& channel, std::string_view text);

// Completes the trace with how the run ended; the port stays open.
void closeChannel(Channel& channel, std::string_view outcome, int code);

// Notes a fatal end of the run, unless one was noted before.
void noteEnd(Channel& channel, RunEnd end);

// A fatal end was noted: the caller returns without another word or wait.
bool ended(const Channel& channel);

// Shows the text on the console, unless the run is ending: what a step heard is shown only while
// the run goes on.
void show(const Channel& channel, std::string_view text);

// The end noted, taken out of the channel, so that the run's closing reads and writes as usual;
// a stop request then changes nothing.
RunEnd takeEnd(Channel& channel);

// A stop during the run's closing: the run ends as it was ending, announced.
void endInstead(Channel& channel, RunEnd end);

// ---- What the dialogue learns and tells the channel ----

// The connection command was accepted: the module may hold a connection from now on.
void noteConnectionOpened(Channel& channel);

// The connection was made: its history starts anew.
void noteConnected(Channel& channel);

// The connection cannot be made again, or the port's device is gone: the run stops.
void giveUp(Channel& channel);

// The connection's history is unknown from now on: a late reply may still come on it.
void noteDoubtful(Channel& channel);

// The status query's answer: the state reported when the connection is not live, and whether
// the context is gone.
void noteConnectionState(Channel& channel, bool live, std::string state, bool deactivated);

// The GPRS context was shut: a context command is taken again.
void noteContextShut(Channel& channel);

// Before a request's bytes are judged: nothing is known of its reply yet.
void awaitReply(Channel& channel);

// The server's reply as it came: its status, whether it asks to wait, and a connection that it
// ends after the reply, which is made anew before the next request.
void noteReply(Channel& channel, std::string_view reply);

// The send status refused the request's bytes: a reply to an earlier request could still be due
// on a connection not reported lost.
void noteSendRefused(Channel& channel);

// Nothing was decided in time: a reply may still come; when the module confirmed the send on a
// connection that stayed up, the server left it unanswered.
void noteReplyUndecided(Channel& channel, bool sent);

// The answers to the network's commands, for a restart without a word.
enum class NetworkCommand { Context, Connection };

// The signs that the module restarted without a word, in the answers to a command that it
// accepted earlier in the run: two refusals in a row, or a plain ERROR while error codes are on.
// One question per run of refusals.
void noteNetworkAnswer(Channel& channel, NetworkCommand command, std::string_view answer,
                       const Decision& decision);

// A stop waits while held: the answer under way must be heard (the PIN's).
void holdStops(Channel& channel, bool held);

// The SIM's report is looked for anew.
void forgetSimReport(Channel& channel);

// What the start-up left the module in; the restart it heard meanwhile is its own.
void noteStartedUp(Channel& channel, const StartedState& started);

// The module is started up again after a restart.
void noteStartingAgain(Channel& channel);

// A sign of a restart without a word, taken in hand: true when there was one and the run goes
// on.
bool takeSuspicion(Channel& channel);

// After the question whether the module restarted without a word: restarted when its answers
// showed its modes gone. An echo come back on its own is the module's way from now on, no sign of
// a restart.
void noteSilentRestart(Channel& channel, bool restarted);

// What one read brought: the bytes as they came (NUL bytes dropped), the response text (trimmed
// of its leading and trailing line feeds), and that text as it may be shown (masked).
struct Heard {
    std::string raw;
    std::string text;
    std::string shown;
};

// Reads what is already waiting (hearWaiting), then writes the command unchanged and echoes it
// masked; true when the write succeeded.
//
// A stop request (the line's stopRequested) is noticed inside the channel's functions, at the
// next read attempt or before the next write, so that no answer cut short is ever judged: a
// write under way is finished, and the run is to end as stopped ("Stopped: interrupted" or
// "Stopped: run_time_limit reached", exit code 7). The request is taken in hand at once, so that
// the waits of the run's closing last as usual.
bool tell(Channel& channel, std::string_view command);

// The one write to the module: the bytes unchanged, into the trace; true when the write
// succeeded.
bool put(Channel& channel, std::string_view bytes);

// Writes the command (put) and echoes it masked; 1 when the write succeeded, else 0 after
// reporting the failure.
int writeEchoed(Channel& channel, std::string_view command);

// One read window in the channel's mode. In fast mode it ends early, two quiet attempts after a
// complete final result line or the data prompt has arrived.
Heard hear(Channel& channel);

// The read that follows an answer's first read, for the answers that may outgrow one window.
// In fast mode it ends once two attempts in a row have passed without a byte.
Heard hearRest(Channel& channel);

// tell, then hear.
Heard ask(Channel& channel, std::string_view command);
Heard ask(Channel& channel, const Command& command);

// What is already waiting in the line, read until a read attempt stays quiet, 1,024 bytes or
// 1 s; nothing and at once when no byte is waiting. Shown when it holds anything.
Heard hearWaiting(Channel& channel);

// The closing command and its one read, after ESC when the module waits for a send command's
// data (which would take the command for data). The run then holds no connection to close.
void closeConnection(Channel& channel);

// The bytes already waiting, as hearWaiting reads them, but shown nowhere.
std::string waitingBytes(Channel& channel);

// A response text as it may be shown: the bytes read last (maskedRead), trimmed.
std::string shownOf(const Channel& channel, std::string_view text);

// A span on the line's clock from the answer's command on.
struct Deadline {
    std::uint64_t startMs;
    std::uint64_t endMs;
};

Deadline deadlineIn(const Channel& channel, unsigned seconds);

// More windows are worth reading: the run is not ending, the deadline has not passed and the
// port's device is there (a gone device fails every read at once, which would spin until the
// deadline).
bool worthWaiting(const Deadline& deadline, const Channel& channel);

// The port's device went away.
bool deviceGone(const Channel& channel);

// The dialogue's wait on the line's clock: at least ms milliseconds, or until a stop is
// requested; none once the run is ending.
void sleep(Channel& channel, std::uint32_t ms);

struct Answer {
    std::string text; // as it came, the early bytes first
    Decision decision;
    std::string shown; // trimmed and masked
};

// Collects an answer: the bytes that came early, then one window, then more windows while it is
// undecided and worth waiting for. Before each further window a progress line
// "Waiting for <awaited> (N s)" shows, at most once every 5 s.
Answer collect(Channel& channel, const DecisionRule& rule, std::string early,
               const Deadline& deadline);

// tell, then collect the answer until the rule decides it or seconds have passed since the command.
Answer answerTo(Channel& channel, std::string_view command, const DecisionRule& rule,
                unsigned seconds);
// The same with the command's own rule, the parameters after its text.
Answer answerTo(Channel& channel, const Command& command, unsigned seconds);
Answer answerTo(Channel& channel, const Command& command, std::string_view parameters,
                unsigned seconds);

// Adds what is already waiting to an answer: the rest of what a window cut off after its
// deciding line.
void hearTail(Channel& channel, Answer& answer);

// The server's reply, collected until decided (judged by ack, the acknowledgement its body must
// hold, and noted when a complete 2xx reply lacks it), then read on to its end: once decided, for
// up to replyTimeoutS more, also past the deadline, since a tail cut off there would land in the
// next command's answer. A reply without a status line is bad once it is over; one that never came
// is undecided. The early bytes (the send status, which a reply may overtake) are read as the
// reply's too; what is shown is the text from replyFrom on, as far as it was judged. The answer's
// text is all of the reply that was read, its header whole when it came.
Answer collectReply(Channel& channel, std::string early, std::size_t replyFrom,
                    const Deadline& deadline, const Acknowledgement& ack, unsigned replyTimeoutS);

// The one read of the port: every byte the uploader receives passes here and through noteRead; a
// quiet attempt is traced. One read attempt of at most capacity bytes (the line's read).
platform::ReadResult takeBytes(Channel& channel, unsigned char* bytes, std::size_t capacity,
                               std::size_t& count);

// Bytes read from the port, in one pass: counted, their lines noted (a restart, the SIM's report,
// an echo), masked, kept as they may be shown, and traced.
void noteRead(Channel& channel, std::string_view bytes);

// The bytes of one whole read window as they came, NUL bytes dropped.
std::string receiveWindow(platform::Line& line);

// Removes trailing, then leading line feeds; carriage returns stay.
std::string trimResponse(std::string raw);

} // namespace gsm
