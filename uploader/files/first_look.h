// The first look at the upload file, before the port is opened: a file that cannot be used, or
// nothing to send, costs no call. With outbox = yes the look takes tosend.txt over into the
// outbox and moves the lines that no server could take to tosend-rejected.txt.
#pragma once

#include "files/outbox.h"
#include "files/upload_file.h"
#include "settings/settings.h"

#include <string>
#include <vector>

namespace gsm {

struct FirstLook {
    bool usable = false; // else cause names the file and why it cannot be used
    std::string cause;
    std::vector<UploadLine> lines; // to send, in file order
    std::string bytes; // outbox = no: tosend.txt as read, for the comparison at the run's end
    Outbox outbox;     // outbox = yes
    int moved = 0;     // outbox = yes: lines moved to tosend-rejected.txt by the look
};

FirstLook firstLook(const Settings& settings);

// The file whose line numbers the messages give: tosend.txt, or with outbox = yes outbox.txt.
const char* numberedFileName(const Settings& settings);

// Prints that the line is skipped, and why.
// A line's number as the keeper counts it: in tosend.txt, where the outbox kept it.
int keeperLineNumber(const UploadLine& line);

void reportSkipped(const Settings& settings, const UploadLine& line, std::string_view reason);

// Moves the line to tosend-rejected.txt with the time and the reason, now; false, with the cause
// in the outbox, when that cannot be written.
bool moveToRejected(Outbox& outbox, const UploadLine& line, std::string_view reason);

} // namespace gsm
