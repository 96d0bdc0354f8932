// The run from the port's opening to its end; every end of the run, a fatal one too, comes to
// teszt, which ends it in one place.
#include "run.h"
#include "batch_run.h"
#include "channel/console.h"
#include "files/first_look.h"
#include "files/run_tally.h"
#include "files/upload_file.h"
#include "logs.h"
#include "offer_loop.h"
#include "platform/whole_file.h"
#include "serial_fuggv.h"
#include "texts/http_status_policy.h"

#include <string>
#include <vector>

namespace gsm {

namespace {

constexpr int connectAttempts = 10;

// A file that cannot be read whole is one that cannot be opened: nothing of it may pass for the
// whole of it. The second line, in runs.log too, tells the operator why. Found before the port
// is opened, it costs no call.
RunEnd uploadFileUnusable(const std::string& cause) {
    constexpr std::string_view message = "Nem tudom megnyitni a kuldendo adatok fajljat!";
    if (std::optional<RunEnd> failed = logError(std::string(message) + "\n"))
        return *failed;
    if (std::optional<RunEnd> failed = logError(cause + "\n"))
        return *failed;
    return RunEnd::failedAwaitingKey(-1, std::string(message) + " " + cause);
}

// The outbox's journal keeps what the server confirmed; a journal that cannot be written would
// have the line sent again and again, so the run stops.
void outboxUnwritable(const FirstLook& look, Channel& channel) {
    if (error(look.outbox.cause + "\n", channel) == 1)
        noteEnd(channel, RunEnd::failedAwaitingKey(-1, look.outbox.cause));
}

// A line that the server will never take (400 on two offers, 413) leaves the outbox for
// tosend-rejected.txt; after 404 or 405 the server's path is wrong, not the line: it stays.
bool refusedForGood(const Offers& offers) {
    return offers.endedByStatus && (offers.status == 400 || offers.status == 413);
}

void keepTally(const UploadLine& line, const Offers& offers, FirstLook& look, Channel& channel,
               RunTally& tally) {
    if (offers.delivered)
        ++tally.delivered;
    else
        ++tally.givenUp;
    if (!tally.outbox)
        return;
    const bool done = offers.delivered ? confirmLine(look.outbox, line.number)
                      : refusedForGood(offers)
                          ? moveToRejected(look.outbox, line,
                                           "the server answered " + std::to_string(offers.status))
                          : true;
    if (!done)
        return outboxUnwritable(look, channel);
    tally.moved += !offers.delivered && refusedForGood(offers) ? 1 : 0;
}

// A line that the server fails on in run after run while it takes the others is the line's fault,
// not the server's: it leaves the outbox, so that it is not offered for ever.
void deferFailingLine(const UploadLine& line, const Offers& offers, FirstLook& look,
                      Channel& channel, RunTally& tally) {
    if (!deferLine(look.outbox, line.number, tally.delivered > 0))
        return;
    const std::string failure = offers.status != 0
                                    ? "failed on it (" + std::to_string(offers.status) + ")"
                                    : "did not answer it";
    if (!moveToRejected(look.outbox, line,
                        "the server " + failure + " in " + std::to_string(failingRunsAtMost) +
                            " runs that delivered other lines"))
        return outboxUnwritable(look, channel);
    ++tally.moved;
}

std::string givenUpEntry(const UploadLine& line, int hour, int block, const Offers& offers) {
    return "Line " + std::to_string(keeperLineNumber(line)) + " given up after " +
           std::to_string(offers.failed) + (offers.failed == 1 ? " offer" : " offers") + ": hour " +
           std::to_string(hour) + ", block " + std::to_string(block) +
           (offers.status != 0 ? "; the server answered " + std::to_string(offers.status) : "") +
           "\n";
}

// A status that names a key to check is named once a run, though every line gets it.
void adviseOnStatus(const Offers& offers, Channel& channel, bool& advised) {
    const std::string advice = offers.endedByStatus ? statusMeaning(offers.status).advice : "";
    if (!advice.empty() && !advised)
        advised = error(advice + "\n", channel) == 1;
}

// A line that is not three integers would upload made-up values into the station's data: it is
// skipped. A line not delivered is logged, also when the run stops on it.
void uploadLine(const UploadLine& line, const Settings& settings, FirstLook& look, Channel& channel,
                RunTally& tally, bool& advised) {
    int hour = 0;
    int block = 0;
    int data = 0;
    const std::string fault =
        line.tooLong ? lineFault(line) : parseUploadLine(line.text, hour, block, data);
    if (!fault.empty()) {
        reportSkipped(settings, line, fault);
        ++tally.skipped;
        return;
    }
    const Offers offers = offerLine(make_message(hour, block, data, settings), settings, channel);
    if (ended(channel)) {
        --tally.read; // the stop's summary counts a line cut short as not sent
        return;
    }
    keepTally(line, offers, look, channel, tally);
    if (offers.delivered || ended(channel))
        return;
    if (offers.serverFailing && tally.outbox)
        deferFailingLine(line, offers, look, channel, tally);
    if (offers.serverFailing)
        tally.serverFailing = offers.status != 0
                                  ? "is failing (" + std::to_string(offers.status) + ")"
                                  : "does not answer";
    if (!offers.stopMessage.empty()) {
        if (error(offers.stopMessage + "\n", channel) == 0)
            return;
        tally.stopReason = offers.stopMessage;
    }
    if (error(givenUpEntry(line, hour, block, offers), channel) == 1)
        adviseOnStatus(offers, channel, advised);
}

// A server that failed on every offer of a line would fail on the next lines too: they are not
// offered, so that the stations do not hammer it.
void stopForFailingServer(Channel& channel, RunTally& tally) {
    const int left = linesLeft(tally);
    const std::string message = "The server " + tally.serverFailing + ": " + std::to_string(left) +
                                (left == 1 ? " line" : " lines") + " left for the next run";
    if (error(message + "\n", channel) == 1)
        tally.stopReason = message;
}

void uploadLines(const Settings& settings, FirstLook& look, Channel& channel, RunTally& tally) {
    bool advised = false;
    for (auto line = look.lines.begin();
         !channel.connection.givenUp && !ended(channel) && tally.stopReason.empty() &&
         tally.serverFailing.empty() && line != look.lines.end();
         ++line) {
        ++tally.read;
        uploadLine(*line, settings, look, channel, tally, advised);
    }
}

void noteStops(Channel& channel, RunTally& tally) {
    if (!tally.serverFailing.empty() && !ended(channel))
        stopForFailingServer(channel, tally);
    tally.stoppedEarly = channel.connection.givenUp || !tally.stopReason.empty();
}

// The lines of the first look: what the logger writes into the file during the run is for the
// next run. Batches first where the settings ask for them; forms for what a server without
// batches leaves, where the settings allow them.
void uploadAll(const Settings& settings, FirstLook& look, Channel& channel, RunTally& tally) {
    print("Start sending tosend.txt\n");
    if (settings.protocol == Protocol::Form ||
        uploadBatches(settings, look, channel, tally) == BatchEnd::FallBack) {
        if (settings.protocol != Protocol::Form)
            look.lines = pendingLines(look.outbox);
        uploadLines(settings, look, channel, tally);
    }
    noteStops(channel, tally);
    if (!tally.outbox && !ended(channel))
        tally.fileChanged = uploadFileChanged(uploadFileName, look.bytes);
}

RunTally tallyOf(const Settings& settings, const FirstLook& look) {
    RunTally tally;
    tally.outbox = settings.outbox;
    tally.lines = static_cast<int>(look.lines.size()) + look.moved;
    tally.read = tally.skipped = tally.moved = look.moved;
    tally.held = look.outbox.held;
    tally.unusable = look.outbox.unusable;
    tally.droppedNuls = look.outbox.droppedNuls;
    return tally;
}

// The outcome on the console and in runs.log; returns the exit code.
int recordEnd(const Settings& settings, const std::string& outcome, int code) {
    print("\n" + outcome + "\n");
    recordRun(settings.port, outcome, code);
    return code;
}

// The end of a run whose channel is open: a connection made is closed and the trace completed.
// The run is ending already: a stop request changes nothing, and a signal now ends it at once.
// A stop during the upload tells what the upload delivered, on the console and in runs.log (one
// during the closing command has its outcome made of that already).
int endRun(const Settings& settings, Channel& channel, const RunTally& tally) {
    RunEnd end = takeEnd(channel);
    if (channel.connection.made)
        closeConnection(channel);
    closeChannel(channel, end.outcome, end.code);
    if (end.announce && tally.connected && !tally.closeCutShort)
        end.outcome += ". " + runOutcome(tally, settings);
    if (end.announce)
        print("\n" + end.outcome + "\n");
    return endRun(settings, end);
}

} // namespace

int endRun(const Settings& settings, const RunEnd& end) {
    recordRun(settings.port, end.outcome, end.code);
    if (end.pause && settings.pauseOnError)
        platform::waitForKeyPress();
    return end.code;
}

RunTally send(const Settings& settings, Channel& channel, FirstLook& look, RunTally tally) {
    print("Csatlakozas...\n");
    tally.connected = connect(connectAttempts, settings, channel) == 1;
    if (tally.connected)
        uploadAll(settings, look, channel, tally);
    else if (deviceGone(channel))
        reportPortGone(channel); // connect gave up on it without a word
    const bool endedBefore = ended(channel);
    closeConnection(channel);
    tally.closeCutShort = !endedBefore && ended(channel) && channel.end->announce;
    return tally;
}

int runOn(platform::Line& line, const Settings& settings, FirstLook& look) {
    Channel channel = openChannel(line, settings);
    initModul(settings, channel);
    const RunTally first = tallyOf(settings, look);
    const RunTally tally = ended(channel) ? first : send(settings, channel, look, first);
    // What the server confirmed is journalled already; this only tidies the outbox's files.
    if (settings.outbox)
        finishOutbox(look.outbox);
    // A stop during the closing command changes nothing of what was delivered.
    if (tally.closeCutShort)
        endInstead(channel, RunEnd::stopped(runExitCode(tally), runOutcome(tally, settings)));
    if (ended(channel))
        return endRun(settings, channel, tally);
    const std::string outcome = runOutcome(tally, settings);
    const int code = runExitCode(tally);
    closeChannel(channel, outcome, code);
    return recordEnd(settings, outcome, code);
}

int teszt(const Settings& settings) {
    FirstLook look = firstLook(settings);
    if (!look.usable)
        return endRun(settings, uploadFileUnusable(look.cause));
    if (const RunTally first = tallyOf(settings, look); nothingToSend(first)) {
        finishOutbox(look.outbox);
        return recordEnd(settings, runOutcome(first, settings), runExitCode(first));
    }
    std::optional<RunEnd> failed;
    const PortHandle port = initComPort(settings, failed);
    if (failed)
        return endRun(settings, *failed);
    platform::PortLine line(port);
    const int code = runOn(line, settings, look);
    platform::closePort(port);
    return code;
}

} // namespace gsm
