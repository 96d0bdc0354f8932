// The run's tally: what became of the lines of "tosend.txt" (with outbox = yes, of the outbox),
// and the outcome and exit code it makes.
#pragma once

#include "settings/settings.h"

#include <cstdint>
#include <optional>
#include <string>

namespace gsm {

// What became of the lines (blank ones aside): read = delivered + givenUp + skipped; the lines
// not read were not sent because the run stopped first.
struct RunTally {
    bool outbox = false;    // the lines are the outbox's: a line not confirmed stays in it
    int lines = 0;          // in the file, or in the outbox
    bool connected = false; // the upload began
    int read = 0;
    int delivered = 0;
    int givenUp = 0;
    int skipped = 0;
    int moved = 0;             // outbox: moved to tosend-rejected.txt (the skipped ones among them)
    bool stoppedEarly = false; // the reconnection limit, the port's device gone, or the server
    std::string stopReason;    // the server's word that stopped the run, or empty
    std::string serverFailing; // "is failing (500)" or "does not answer", or empty
    std::string held;          // outbox: why tosend.txt could not be taken over, or empty
    std::string unusable;      // outbox: why tosend.txt cannot be read by any run, or empty
    int droppedNuls = 0;       // outbox: NUL bytes dropped at the end of tosend.txt
    bool fileChanged = false;  // "tosend.txt" holds other bytes at the end than at the start
    bool closeCutShort = false; // a stop came during the closing command, the upload done
    // Batches: the server's clock less the station's at the last tagged reply, in seconds.
    std::optional<std::int64_t> clockOffsetS;
};

// With outbox = yes: no line to send, which needs no call.
bool nothingToSend(const RunTally& tally);

// The lines that are for the next run: not delivered, and not skipped or moved for good.
int linesLeft(const RunTally& tally);

// "Delivered D of N lines; G given up; S skipped" with the lines not sent where they apply (with
// the outbox "Delivered D of N lines; K not delivered this run, kept for the next; S skipped; M
// moved to tosend-rejected.txt"); "Nothing to send"; or why nothing was delivered.
std::string runOutcome(const RunTally& tally, const Settings& settings);

// A batch file such as "uploader.exe && del tosend.txt" must never delete undelivered data:
// -1 when tosend.txt cannot be read (outbox = yes, which still sends the outbox's lines), else 7
// when lines were not delivered, else 8 when lines were moved to tosend-rejected.txt (outbox = no:
// skipped, or the file changed during the run), else 0.
int runExitCode(const RunTally& tally);

} // namespace gsm
