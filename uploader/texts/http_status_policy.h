// The server's answer taken at its word: what the status of a reply that did not deliver the
// line means for the line and for the run. A refusal that will come again is not paid for with
// airtime; a request that a byte damaged on the serial line may have spoilt gets one more offer.
#pragma once

#include <string>

namespace gsm {

enum class StatusVerdict {
    Retry,          // as any failed reply: the line is offered again
    GiveUpLine,     // the same request would be refused again: the line is given up
    GiveUpOnSecond, // given up once two offers of the line got it
    StopRun,        // the line is given up and the run stops
};

struct StatusMeaning {
    StatusVerdict verdict;
    std::string stopMessage; // why the run stops, for the console and the logs
    // What the keeper checks once a line was given up on it, as a line of its own, or empty.
    std::string advice;
};

// What a reply of this status that did not deliver the line means.
StatusMeaning statusMeaning(int code);

// The same for a reply that may carry Retry-After: the server asks the station to wait, as with
// 429, whatever the status.
StatusMeaning replyMeaning(int code, bool asksToWait);

} // namespace gsm
