#include "batch_run.h"
#include "channel/console.h"
#include "logs.h"
#include "offer_loop.h"
#include "platform/time_stamp.h"
#include "request.h"
#include "serial_fuggv.h"
#include "texts/batch_form.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace gsm {

namespace {

// A clock further off than this dates the readings wrong by as much: the operator is told.
constexpr std::int64_t clockWarningS = 120;
// A reply whose tag does not hold may be a byte spoilt on the line once; twice, it is no server
// that holds the station's key.
constexpr int unheldRepliesAtMost = 2;
// A stream whose sequence numbers the server has seen past (a disk restored from a copy) is
// given up for a new one rather than counted up to the server's.
constexpr int seenRepliesAtMost = 2;

// What the run has learnt of the server's batches.
struct Batches {
    std::optional<BatchKey> key;
    bool askedAgain = false; // the key was asked for anew after a 403 to a tagged batch
    std::size_t mostLines;   // halved by each 413
    std::size_t budget;      // batch_bytes, or less where the module sends less at once
    std::string csq = "-";
    std::optional<int> previousExit;
    int unheld = 0; // replies whose tag did not hold
    int seen = 0;   // replies in a row that had seen the batch's sequence number
    bool clockTold = false;
};

enum class Step { Next, Stop, FallBack };

std::string count(std::size_t number, std::string_view what) {
    return std::to_string(number) + " " + std::string(what) + (number == 1 ? "" : "s");
}

// The module's signal quality, and the most data bytes it sends at once where it says so.
Batches startBatches(const Settings& settings, Channel& channel) {
    Batches batches;
    batches.budget = settings.batchBytes;
    batches.mostLines = std::numeric_limits<std::size_t>::max();
    batches.previousExit = previousExitCode();
    const Heard signal = ask(channel, "AT+CSQ\r");
    batches.csq = csqField(signal.text);
    show(channel, "Signal: " + signal.shown + "\n");
    const std::optional<std::size_t> most = sendMaximum(ask(channel, "AT+CIPSEND?\r").text);
    if (most)
        batches.budget = std::min(batches.budget, *most);
    return batches;
}

bool goesOn(const Channel& channel, const RunTally& tally) {
    return !channel.connection.givenUp && !ended(channel) && tally.stopReason.empty() &&
           tally.serverFailing.empty();
}

// Stops the run on the server's word, said on the console and in gprs.log.
Step stopWith(const std::string& message, Channel& channel, RunTally& tally) {
    if (error(message + "\n", channel) == 1)
        tally.stopReason = message;
    return Step::Stop;
}

Step outboxUnwritable(const Outbox& outbox, Channel& channel) {
    if (error(outbox.cause + "\n", channel) == 1)
        noteEnd(channel, RunEnd::failedAwaitingKey(-1, outbox.cause));
    return Step::Stop;
}

std::vector<BatchLine> batchLines(const std::vector<UploadLine>& pending, std::size_t most) {
    std::vector<BatchLine> lines;
    for (const UploadLine& line : pending) {
        if (lines.size() == most)
            break;
        int hour = 0;
        int block = 0;
        int data = 0;
        parseUploadLine(line.text, hour, block, data); // the first look left readable lines only
        lines.push_back({line.serial, hour, block, data, line.taken});
    }
    return lines;
}

// The batch as it went: its request and the outbox's lines it carried.
struct Sent {
    BatchRequest request;
    std::vector<UploadLine> lines;
    std::int64_t now;
};

const UploadLine* lineOfSerial(const Sent& sent, std::int64_t serial) {
    const auto line = std::find_if(sent.lines.begin(), sent.lines.end(),
                                   [serial](const UploadLine& l) { return l.serial == serial; });
    return line == sent.lines.end() ? nullptr : &*line;
}

std::string clockOffsetText(std::int64_t offsetS) {
    const std::int64_t size = std::llabs(offsetS);
    return std::to_string(size) + " s " + (offsetS > 0 ? "behind" : "ahead of");
}

// The server's time against the station's when the reply came: the offset goes to runs.log,
// and one far off is told.
void noteClock(std::int64_t serverTime, Batches& batches, Channel& channel, RunTally& tally) {
    const std::int64_t offset = serverTime - unixSeconds();
    tally.clockOffsetS = offset;
    if (std::llabs(offset) <= clockWarningS || batches.clockTold)
        return;
    batches.clockTold = true;
    error("Warning: the station's clock is " + clockOffsetText(offset) +
              " the server's: its readings are dated by the server's, set the clock\n",
          channel);
}

Step confirm(const Sent& sent, const BatchOutcome& outcome, FirstLook& look, Channel& channel,
             RunTally& tally) {
    for (const std::int64_t serial : outcome.confirmed) {
        if (!confirmLine(look.outbox, lineOfSerial(sent, serial)->number))
            return outboxUnwritable(look.outbox, channel);
        ++tally.delivered;
        ++tally.read;
    }
    for (const BatchRefusal& refusal : outcome.rejected) {
        if (!moveToRejected(look.outbox, *lineOfSerial(sent, refusal.serial),
                            "the server refused it: " + refusal.reason))
            return outboxUnwritable(look.outbox, channel);
        ++tally.moved;
        ++tally.read;
    }
    return Step::Next;
}

Step newStream(FirstLook& look, Channel& channel, Batches& batches, std::string_view why) {
    print("\n" + std::string(why) + ": the outbox's lines start a new stream\n");
    batches.seen = 0;
    return startNewStream(look.outbox) ? Step::Next : outboxUnwritable(look.outbox, channel);
}

// A 200 or 409 with the batch's body: believed only when its tag holds.
Step judgeReply(int status, const Sent& sent, Batches& batches, FirstLook& look, Channel& channel,
                RunTally& tally) {
    const std::optional<BatchReply> reply =
        readBatchReply(status, channel.connection.replyBody, *batches.key, sent.request.tag);
    if (!reply) {
        const std::string message =
            "The server's reply to the batch does not hold its tag: nothing of it is confirmed";
        if (++batches.unheld == unheldRepliesAtMost)
            return stopWith(message + "; the run stops", channel, tally);
        return error(message + "\n", channel) == 1 ? Step::Next : Step::Stop;
    }
    noteClock(reply->time, batches, channel, tally);
    if (reply->state == BatchState::Conflict)
        return newStream(look, channel, batches,
                         "The server holds serials of this stream with other content");
    if (reply->state == BatchState::Seen) {
        print("\nThe server had seen the batch's sequence number: its lines go again\n");
        return ++batches.seen == seenRepliesAtMost
                   ? newStream(look, channel, batches,
                               "The server has seen this stream's sequence numbers")
                   : Step::Next;
    }
    batches.seen = 0;
    std::vector<std::int64_t> serials;
    for (const UploadLine& line : sent.lines)
        serials.push_back(line.serial);
    return confirm(sent, batchOutcome(*reply, serials), look, channel, tally);
}

Step takeSalt(const Settings& settings, Batches& batches, Channel& channel, RunTally& tally) {
    const std::optional<BatchSalt> salt = readSaltReply(channel.connection.replyBody);
    if (!salt)
        return stopWith("The server's answer to the question for the salt is not of the batch "
                        "form (401): the run stops",
                        channel, tally);
    print("\nBatch key derived from the password with the server's salt (" +
          std::to_string(salt->iterations) + " rounds)\n");
    batches.key = batchKey(settings.password, salt->salt, salt->iterations);
    return Step::Next;
}

Step noBatchPath(int status, const Settings& settings, Channel& channel, RunTally& tally) {
    const std::string why = "The server has no batch path (" + std::to_string(status) + ")";
    if (settings.protocol == Protocol::BatchOrForm) {
        print("\n" + why + ": protocol = batch-or-form, this run sends forms, with the password\n");
        return Step::FallBack;
    }
    return stopWith(why + ": protocol = batch never sends the password; protocol = batch-or-form "
                          "in uploader.ini would send it forms",
                    channel, tally);
}

// A 413: the batch goes again in halves; a single line that is too large is given up for good.
Step split(const Sent& sent, Batches& batches, FirstLook& look, Channel& channel, RunTally& tally) {
    if (sent.request.lines > 1) {
        batches.mostLines = sent.request.lines / 2;
        print("\nThe server found the batch too large (413): " + count(batches.mostLines, "line") +
              " a batch from now on\n");
        return Step::Next;
    }
    if (!moveToRejected(look.outbox, sent.lines.front(), "the server answered 413"))
        return outboxUnwritable(look.outbox, channel);
    ++tally.moved;
    ++tally.read;
    return Step::Next;
}

// A 403 to a tagged batch: the password may have been rotated, so its salt is asked once more.
Step refused(const Offers& offers, Batches& batches, Channel& channel, RunTally& tally) {
    if (batches.key && !batches.askedAgain) {
        print("\nThe server refused the batch's tag (403): asking for the salt again\n");
        batches.key.reset();
        batches.askedAgain = true;
        return Step::Next;
    }
    return stopWith(offers.stopMessage + "; batches also need a password that the station tool "
                                         "made (not marked weak)",
                    channel, tally);
}

// As a line's, but the lines behind the batch would make the same batch: they all stay for the
// next run.
Step givenUp(const Offers& offers, const Sent& sent, Channel& channel, RunTally& tally) {
    tally.read += static_cast<int>(sent.lines.size());
    tally.givenUp += static_cast<int>(sent.lines.size());
    if (offers.serverFailing)
        tally.serverFailing = offers.status != 0
                                  ? "is failing (" + std::to_string(offers.status) + ")"
                                  : "does not answer";
    if (!offers.stopMessage.empty())
        stopWith(offers.stopMessage, channel, tally);
    if (ended(channel))
        return Step::Stop;
    error("Batch of " + count(sent.lines.size(), "line") + " from line " +
              std::to_string(sent.lines.front().source) + " given up after " +
              count(static_cast<std::size_t>(offers.failed), "offer") +
              (offers.status != 0 ? "; the server answered " + std::to_string(offers.status) : "") +
              "\n",
          channel);
    if (tally.stopReason.empty() && tally.serverFailing.empty())
        tally.stopReason =
            "A batch was given up: its lines and those behind it wait for the next run";
    return Step::Stop;
}

Step answered(const Offers& offers, const Sent& sent, const Settings& settings, Batches& batches,
              FirstLook& look, Channel& channel, RunTally& tally) {
    const int status = offers.delivered ? 200 : offers.status;
    if ((status == 200 || status == 409) && batches.key)
        return judgeReply(status, sent, batches, look, channel, tally);
    if (status == 401 && !batches.key)
        return takeSalt(settings, batches, channel, tally);
    if (status == 403)
        return refused(offers, batches, channel, tally);
    if (status == 404 || status == 405)
        return noBatchPath(status, settings, channel, tally);
    if (status == 413)
        return split(sent, batches, look, channel, tally);
    return givenUp(offers, sent, channel, tally);
}

// One request: a new sequence number, journalled before the request is made, the lines that
// fit, the tag of this moment.
Step sendBatch(const Settings& settings, Batches& batches, FirstLook& look, Channel& channel,
               RunTally& tally) {
    const std::vector<UploadLine> pending = pendingLines(look.outbox);
    const std::optional<std::int64_t> sequence = nextSequence(look.outbox);
    if (!sequence)
        return outboxUnwritable(look.outbox, channel);
    Sent sent;
    sent.now = unixSeconds();
    const BatchHead head{settings.stationId,
                         look.outbox.stream,
                         *sequence,
                         sent.now,
                         utcOffsetMinutes(),
                         batches.csq,
                         channel.started.battery,
                         STATION_VERSION,
                         batches.previousExit,
                         static_cast<std::int64_t>(pending.size())};
    // The question for the salt stores nothing: one line is enough for it.
    sent.request =
        makeBatchRequest(hostHeader(settings), head,
                         batchLines(pending, batches.key ? batches.mostLines : std::size_t{1}),
                         batches.budget, batches.key);
    if (sent.request.lines == 0)
        return stopWith("Not even one line fits a batch of " + std::to_string(batches.budget) +
                            " bytes: raise batch_bytes in uploader.ini",
                        channel, tally);
    sent.lines.assign(pending.begin(), pending.begin() + static_cast<long>(sent.request.lines));
    print("\nBATCH: " + count(sent.request.lines, "line") + " from line " +
          std::to_string(pending.front().source) + ", sequence " + std::to_string(*sequence) +
          (batches.key ? "" : ", asking for the salt") + "\n");
    // The document's acknowledgement, whatever the form's server says.
    Settings batchSettings = settings;
    batchSettings.ackText = "OK";
    const Offers offers = offerLine(sent.request.bytes, batchSettings, channel);
    if (ended(channel))
        return Step::Stop;
    return answered(offers, sent, settings, batches, look, channel, tally);
}

} // namespace

BatchEnd uploadBatches(const Settings& settings, FirstLook& look, Channel& channel,
                       RunTally& tally) {
    Batches batches = startBatches(settings, channel);
    while (goesOn(channel, tally) && !pendingLines(look.outbox).empty()) {
        const Step step = sendBatch(settings, batches, look, channel, tally);
        if (step == Step::FallBack)
            return BatchEnd::FallBack;
        if (step == Step::Stop)
            break;
    }
    return BatchEnd::Over;
}

} // namespace gsm
