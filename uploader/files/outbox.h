// The outbox: the lines taken over from "tosend.txt" that the server has not confirmed yet, kept
// by the uploader in files of its own so that a writer may append to tosend.txt, or replace it by
// rename, at any moment, and a run killed at any moment loses no line.
//
// The files, in the folder of tosend.txt:
//   outbox.taken  tosend.txt, renamed away at the start of a run (an atomic step: a writer's line
//                 is in it or in the next tosend.txt), until its lines are in outbox.txt;
//   outbox.txt    the lines not yet confirmed, in file order, after a header line with an id;
//   outbox.done   the journal: the id of the outbox.txt it belongs to, then the number of every
//                 line of it that was confirmed or moved away, appended and synced one by one;
//   outbox.tmp    a new outbox.txt being written, renamed over it once it is on the disk.
// Every change of outbox.txt is a rename of a whole new file with a new id, so a journal of an
// older one is ignored by its id. A line leaves the outbox's files only after the journal holds
// it; a kill between two steps may send a line twice, never lose it.
#pragma once

#include "files/upload_file.h"

#include <string>
#include <string_view>
#include <vector>

namespace gsm {

inline constexpr const char* outboxFileName = "outbox.txt";
inline constexpr const char* takenFileName = "outbox.taken";
inline constexpr const char* journalFileName = "outbox.done";
inline constexpr const char* newOutboxFileName = "outbox.tmp";
inline constexpr const char* rejectedFileName = "tosend-rejected.txt";

struct Outbox {
    std::string folder;            // holds tosend.txt and the outbox's files
    bool usable = false;           // else cause tells why not
    std::string cause;             // one line naming the file's full path and the reason
    std::string held;              // why tosend.txt stayed where it was; empty when taken or none
    std::string id;                // of outbox.txt; empty when there is none
    std::vector<UploadLine> lines; // of outbox.txt, numbered as in it (its header is line 1)
    std::vector<int> done;         // numbers of lines confirmed or moved away, as journalled
};

// Takes tosend.txt over into the outbox: the lines of a run killed earlier first, then those of
// tosend.txt. A tosend.txt that cannot be moved stays untouched (held says why); one that cannot
// be read as text stays as outbox.taken, and the outbox is not usable.
Outbox takeOver(const std::string& folder);

// The lines still to send, in file order.
std::vector<UploadLine> pendingLines(const Outbox& outbox);

// Journals that the server confirmed the line of that number; false, with the cause, when the
// journal cannot be written, so that the line stays for the next run.
bool confirmLine(Outbox& outbox, int number);

// Appends the line to tosend-rejected.txt with the time and the reason, then journals it like a
// confirmed one; false, with the cause, when either cannot be written, so that the line stays.
bool rejectLine(Outbox& outbox, const UploadLine& line, std::string_view time,
                std::string_view reason);

// Leaves outbox.txt holding only the lines not journalled (or removes it when none is left) and
// removes the journal; false when that cannot be written, which the next run takes over again.
bool finishOutbox(Outbox& outbox);

} // namespace gsm
