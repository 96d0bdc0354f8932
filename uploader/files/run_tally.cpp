#include "files/run_tally.h"
#include "files/outbox.h"
#include "files/upload_file.h"

namespace gsm {

namespace {

std::string count(int number, std::string_view what) {
    return std::to_string(number) + " " + std::string(what);
}

std::string heldMessage(const RunTally& tally) {
    if (!tally.unusable.empty())
        return "Nem tudom megnyitni a kuldendo adatok fajljat! " + tally.unusable;
    return "tosend.txt cannot be taken over (" + tally.held + "); its lines wait for the next run";
}

bool held(const RunTally& tally) {
    return !tally.held.empty() || !tally.unusable.empty();
}

std::string droppedNote(const RunTally& tally) {
    return tally.droppedNuls == 0 ? std::string()
                                  : "; " + count(tally.droppedNuls, "NUL bytes at the end of ") +
                                        uploadFileName + " dropped";
}

} // namespace

bool nothingToSend(const RunTally& tally) {
    return tally.outbox && tally.lines == tally.moved;
}

int linesLeft(const RunTally& tally) {
    return tally.lines - tally.delivered - (tally.outbox ? tally.moved : tally.skipped);
}

std::string runOutcome(const RunTally& tally, const Settings& settings) {
    if (nothingToSend(tally) && tally.lines == 0)
        return (held(tally) ? heldMessage(tally) : "Nothing to send") + droppedNote(tally);
    if (!tally.connected && !nothingToSend(tally))
        return "Nothing delivered: no connection to " + settings.serverAddress + ":" +
               std::to_string(settings.serverPort);
    // The outbox keeps what it did not deliver, given up or not sent alike: one count says so.
    std::string outcome =
        "Delivered " + count(tally.delivered, "of ") + count(tally.lines, "lines; ") +
        (tally.outbox ? count(linesLeft(tally), "not delivered this run, kept for the next; ")
                      : count(tally.givenUp, "given up; ")) +
        count(tally.skipped, "skipped");
    if (!tally.outbox && tally.read < tally.lines)
        outcome += "; " + count(tally.lines - tally.read, "not sent");
    if (tally.outbox)
        outcome += "; " + count(tally.moved, "moved to ") + rejectedFileName;
    else if (tally.fileChanged)
        outcome += "; tosend.txt changed during the run; its new lines are for the next run";
    else if (runExitCode(tally) == 8)
        outcome += "; the skipped lines were not delivered";
    outcome += droppedNote(tally);
    if (held(tally))
        outcome += ". " + heldMessage(tally);
    if (!tally.stopReason.empty())
        outcome += ". " + tally.stopReason;
    if (tally.clockOffsetS)
        outcome += "; clock offset " + std::string(*tally.clockOffsetS > 0 ? "+" : "") +
                   std::to_string(*tally.clockOffsetS) + " s";
    if (tally.closeCutShort)
        outcome += "; the closing command was cut short by a stop";
    return outcome;
}

int runExitCode(const RunTally& tally) {
    if (tally.outbox && !tally.unusable.empty())
        return -1;
    if (tally.outbox)
        return linesLeft(tally) > 0 || !tally.held.empty() ? 7 : tally.moved > 0 ? 8 : 0;
    if (!tally.connected || tally.givenUp > 0 || tally.stoppedEarly)
        return 7;
    return tally.skipped > 0 || tally.fileChanged ? 8 : 0;
}

} // namespace gsm
