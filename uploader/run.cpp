// The run from the port's opening to its end; every end of the run, a fatal one too, comes to
// teszt, which ends it in one place.
#include "run.h"
#include "console.h"
#include "logs.h"
#include "offer_loop.h"
#include "run_tally.h"
#include "serial_fuggv.h"
#include "upload_file.h"

#include <string>
#include <vector>

namespace gsm {

namespace {

constexpr int connectAttempts = 10;

// A file that cannot be read whole is one that cannot be opened: nothing of it may pass for the
// whole of it. The second line tells the operator why.
void uploadFileUnreadable(const std::string& cause, Channel& channel) {
    constexpr std::string_view message = "Nem tudom megnyitni a kuldendo adatok fajljat!";
    if (error(std::string(message) + "\n", channel) == 1 && error(cause + "\n", channel) == 1)
        noteEnd(channel, {-1, std::string(message), true, false});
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
    if (ended(channel))
        return;
    if (offers.delivered) {
        ++tally.delivered;
        return;
    }
    ++tally.givenUp;
    if (!offers.stopMessage.empty()) {
        if (error(offers.stopMessage + "\n", channel) == 0)
            return;
        tally.stopReason = offers.stopMessage;
    }
    error("Line " + std::to_string(lineNumber) + " given up after " +
              std::to_string(offers.failed) + (offers.failed == 1 ? " offer" : " offers") +
              ": hour " + std::to_string(hour) + ", block " + std::to_string(block) +
              (offers.status != 0 ? "; the server answered " + std::to_string(offers.status) : "") +
              "\n",
          channel);
}

void uploadLines(const std::vector<UploadLine>& lines, const Settings& settings, Channel& channel,
                 RunTally& tally) {
    for (auto line = lines.begin(); !channel.connection.givenUp && !ended(channel) &&
                                    tally.stopReason.empty() && line != lines.end();
         ++line) {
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
        return uploadFileUnreadable(file.cause, channel);
    uploadLines(file.lines, settings, channel, tally);
    if (!ended(channel))
        tally.fileChanged = uploadFileChanged(uploadFileName, file.bytes);
}

// The end of a run whose channel is open: a connection made is closed and the trace completed.
// The run is ending already: a stop request changes nothing, and a signal now ends it at once.
int endRun(const Settings& settings, Channel& channel) {
    const RunEnd end = *channel.end;
    channel.end.reset(); // the closing reads and writes as usual
    channel.line->takeStopRequest();
    if (channel.connection.made)
        closeConnection(channel);
    closeChannel(channel, end.outcome, end.code);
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

RunTally send(const Settings& settings, Channel& channel) {
    print("Csatlakozas...\n");
    RunTally tally;
    tally.connected = connect(connectAttempts, settings, channel) == 1;
    if (tally.connected)
        uploadAll(settings, channel, tally);
    else if (!ended(channel) && deviceGone(channel))
        reportPortGone(channel); // connect gave up on it without a word
    const bool endedBefore = ended(channel);
    closeConnection(channel);
    tally.closeCutShort = !endedBefore && ended(channel) && channel.end->announce;
    return tally;
}

int runOn(platform::Line& line, const Settings& settings) {
    Channel channel = openChannel(line, settings);
    initModul(settings, channel);
    const RunTally tally = ended(channel) ? RunTally{} : send(settings, channel);
    // A stop during the closing command changes nothing of what was delivered.
    if (tally.closeCutShort)
        channel.end = RunEnd{runExitCode(tally), runOutcome(tally), false, true};
    if (ended(channel))
        return endRun(settings, channel);
    const std::string outcome = runOutcome(tally);
    const int code = runExitCode(tally);
    closeChannel(channel, outcome, code);
    print("\n" + outcome + "\n");
    recordRun(settings.port, outcome, code);
    return code;
}

int teszt(const Settings& settings) {
    std::optional<RunEnd> failed;
    const PortHandle port = initComPort(settings, failed);
    if (failed)
        return endRun(settings, *failed);
    platform::PortLine line(port);
    const int code = runOn(line, settings);
    platform::closePort(port);
    return code;
}

} // namespace gsm
