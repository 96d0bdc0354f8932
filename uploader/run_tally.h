// The run's tally: what became of the lines of "tosend.txt", and the outcome and exit code it
// makes.
#pragma once

#include <string>

namespace gsm {

// What became of the lines of "tosend.txt" (blank ones aside): read = delivered + givenUp +
// skipped.
struct RunTally {
    bool connected = false; // the upload began
    int read = 0;
    int delivered = 0;
    int givenUp = 0;
    int skipped = 0;
    bool stoppedEarly = false;  // the reconnection limit, the port's device gone, or the server
    std::string stopReason;     // the server's word that stopped the run, or empty
    bool fileChanged = false;   // "tosend.txt" holds other bytes at the end than at the start
    bool closeCutShort = false; // a stop came during the closing command, the upload done
};

// "Delivered D of N lines; G given up; S skipped", or why nothing was.
std::string runOutcome(const RunTally& tally);

// A batch file such as "uploader.exe && del tosend.txt" must never delete undelivered data:
// 7 when lines were not delivered, else 8 when lines were skipped or the file changed during
// the run, else 0.
int runExitCode(const RunTally& tally);

} // namespace gsm
