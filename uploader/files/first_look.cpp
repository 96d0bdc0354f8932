#include "files/first_look.h"
#include "channel/console.h"
#include "platform/time_stamp.h"

namespace gsm {

namespace {

// A line that is no three integers never becomes one: it leaves the outbox before any call.
bool moveUnreadable(const Settings& settings, FirstLook& look) {
    std::vector<UploadLine> sendable;
    for (const UploadLine& line : pendingLines(look.outbox)) {
        const std::string fault = lineFault(line);
        if (fault.empty()) {
            sendable.push_back(line);
            continue;
        }
        reportSkipped(settings, line, fault);
        if (!moveToRejected(look.outbox, line, fault))
            return false;
        ++look.moved;
    }
    look.lines = std::move(sendable);
    return true;
}

FirstLook takenOver(const Settings& settings) {
    FirstLook look;
    look.outbox = takeOver(".");
    if (!look.outbox.held.empty())
        print(std::string(uploadFileName) + " cannot be taken over (" + look.outbox.held +
              "); its lines wait for the next run\n");
    look.usable = look.outbox.usable && moveUnreadable(settings, look);
    look.cause = look.outbox.cause;
    look.moved += look.outbox.rejected;
    return look;
}

} // namespace

FirstLook firstLook(const Settings& settings) {
    if (settings.outbox)
        return takenOver(settings);
    UploadFile file = readUploadFile(uploadFileName);
    FirstLook look;
    look.usable = file.readable;
    look.cause = file.cause;
    look.lines = std::move(file.lines);
    look.bytes = std::move(file.bytes);
    return look;
}

const char* numberedFileName(const Settings& settings) {
    return settings.outbox ? outboxFileName : uploadFileName;
}

int keeperLineNumber(const UploadLine& line) {
    return line.source > 0 ? line.source : line.number;
}

void reportSkipped(const Settings& settings, const UploadLine& line, std::string_view reason) {
    const char* file = line.source > 0 ? uploadFileName : numberedFileName(settings);
    print("\nLine " + std::to_string(keeperLineNumber(line)) + " of " + file +
          " skipped: " + std::string(reason) + "\n");
}

bool moveToRejected(Outbox& outbox, const UploadLine& line, std::string_view reason) {
    return rejectLine(outbox, line, timeStamp(Zone::Local), reason);
}

} // namespace gsm
