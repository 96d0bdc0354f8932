// The outbox: the lines taken over from "tosend.txt" that the server has not confirmed yet, kept
// by the uploader in files of its own so that a writer may append to tosend.txt, or replace it by
// rename, at any moment, and a run killed at any moment loses no line.
//
// The files, in the folder of tosend.txt:
//   outbox.taken  tosend.txt, renamed away at the start of a run (an atomic step: a writer's line
//                 is in it or in the next tosend.txt); a writer that opened it before may still
//                 write to it, so its whole lines are moved into outbox.txt as they come, and it
//                 goes only once no writer can be at it (writerWindowS after its last change);
//   outbox.txt    the lines not yet confirmed, in file order, each after its serial, take-over
//                 time and line number in tosend.txt; after a header line with an id, the
//                 stream, the last serial given and the last sequence number journalled,
//                 while outbox.taken is there the count of its lines moved in, and the count of
//                 runs that stopped on a line as the server failing while it took others;
//   outbox.done   the journal: the id of the outbox.txt it belongs to, then the number of every
//                 line of it that was confirmed or moved away, and every sequence number taken
//                 for a request ("s" and the number), appended and synced one by one;
//   outbox.tmp    a new outbox.txt being written, renamed over it once it is on the disk.
// Every change of outbox.txt is a rename of a whole new file with a new id, so a journal of an
// older one is ignored by its id. A line leaves the outbox's files only after the journal holds
// it; a kill between two steps may send a line twice, never lose it. One run at a time: the
// caller holds the folder's lock.
#pragma once

#include "files/upload_file.h"
#include "texts/batch_form.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gsm {

inline constexpr const char* outboxFileName = "outbox.txt";
inline constexpr const char* takenFileName = "outbox.taken";
inline constexpr const char* journalFileName = "outbox.done";
inline constexpr const char* newOutboxFileName = "outbox.tmp";
inline constexpr const char* rejectedFileName = "tosend-rejected.txt";

// The writer's contract: tosend.txt open no longer than this from its open to its close.
inline constexpr unsigned writerWindowS = 5;

// Runs that stop on one line as the server failing while it takes other lines: at this many the
// server fails on that line alone, which then leaves for tosend-rejected.txt.
inline constexpr int failingRunsAtMost = 3;

// A line of outbox.txt and the runs that stopped on it while the server took others.
struct FailingLine {
    int number;
    int runs;
};

struct Outbox {
    std::string folder;            // holds tosend.txt and the outbox's files
    bool usable = false;           // else cause tells why not
    std::string cause;             // one line naming the file's full path and the reason
    std::string held;              // why tosend.txt stayed where it was; empty when taken or none
    std::string id;                // of outbox.txt; empty when there is none
    std::vector<UploadLine> lines; // of outbox.txt, numbered as in it (its header is line 1)
    std::vector<int> done;         // numbers of lines confirmed or moved away, as journalled
    std::string unusable;          // why tosend.txt cannot be taken over at all, or empty
    int takenLines = -1;           // of outbox.taken, moved into outbox.txt; -1: none there
    std::uint32_t writerWindowMs = writerWindowS * 1000;
    std::vector<int> deferred;        // numbers of lines to be offered after all others next time
    std::vector<FailingLine> failing; // as outbox.txt's header counts them, and this run
    int rejected = 0;    // lines of outbox.taken moved to tosend-rejected.txt (a NUL in them)
    int droppedNuls = 0; // NUL bytes dropped at the end of outbox.taken (a power cut's)
    // The stream of the outbox's serials: made with the outbox, kept across its rewrites.
    StreamId stream{};
    std::int64_t lastSerial = 0; // the last serial given in the stream
    std::int64_t sequence = 0;   // the last sequence number taken in the stream
    bool journalStarted = false; // the journal holds its header
};

// Takes tosend.txt over into the outbox: the lines of a run killed earlier first, then those of
// tosend.txt. A tosend.txt that cannot be moved stays untouched (held says why), and so does one
// that is no regular file or too large (unusable says why); the outbox's lines are sent all the
// same. The whole lines of outbox.taken are moved in at once; a last line without its line end
// waits until the file has settled (writerWindowMs after its last change).
Outbox takeOver(const std::string& folder, std::uint32_t writerWindowMs = writerWindowS * 1000);

// The lines still to send, in file order.
std::vector<UploadLine> pendingLines(const Outbox& outbox);

// Journals that the server confirmed the line of that number; false, with the cause, when the
// journal cannot be written, so that the line stays for the next run.
bool confirmLine(Outbox& outbox, int number);

// A new sequence number of the stream for a request, journalled before the request is made, so
// that no restart takes it again; none, with the cause, when the journal cannot be written.
std::optional<std::int64_t> nextSequence(Outbox& outbox);

// A new stream for the lines still to send (the server holds the old one's serials with other
// content): a new id, serials from 1 in outbox order, sequence numbers from 1; false, with the
// cause, when the outbox cannot be written.
bool startNewStream(Outbox& outbox);

// The line made the run stop as the server failing: the next run offers it after the lines
// behind it, which show whether the server fails or only that line does. A run in which the
// server took other lines counts against it; true when that makes failingRunsAtMost runs, so
// that the caller moves it to tosend-rejected.txt instead. Kept by finishOutbox.
bool deferLine(Outbox& outbox, int number, bool othersTaken);

// Appends the line to tosend-rejected.txt with the time and the reason, then journals it like a
// confirmed one; false, with the cause, when either cannot be written, so that the line stays.
bool rejectLine(Outbox& outbox, const UploadLine& line, std::string_view time,
                std::string_view reason);

// Moves in what writers added to outbox.taken since the take-over, once it has settled (waiting
// for that up to the writer's window, less when a stop is requested: then it stays for the next
// run); leaves outbox.txt holding only the lines not journalled (or removes it when none is left)
// and removes the journal; false when that cannot be written, which the next run takes over
// again.
bool finishOutbox(Outbox& outbox);

} // namespace gsm
