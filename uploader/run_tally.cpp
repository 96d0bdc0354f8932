#include "run_tally.h"

namespace gsm {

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
    if (tally.closeCutShort)
        outcome += "; the closing command was cut short by a stop";
    return outcome;
}

int runExitCode(const RunTally& tally) {
    if (!tally.connected || tally.givenUp > 0 || tally.stoppedEarly)
        return 7;
    return tally.skipped > 0 || tally.fileChanged ? 8 : 0;
}

} // namespace gsm
