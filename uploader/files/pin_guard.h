// A SIM locks itself after three wrong PINs, and a scheduled uploader with a wrong `pin` would
// get there within three runs. So every offer of the PIN is recorded in a state file beside
// runs.log before the PIN is sent (as a salted hash with the time, never the PIN itself), and its
// record kept by what the SIM answered: dropped when the SIM took the PIN, turned into a refusal
// when it refused it, left as an offer of unknown outcome when the answer was doubtful or never
// came (a stop, a power cut). A refused PIN is not offered again, nor one with two offers of
// unknown outcome, until `pin` is corrected or the file is deleted: at most two of the SIM's three
// attempts are ever spent on one PIN. The guard fails closed: no PIN is offered while the file
// cannot be read whole or cannot be written.
//
// The hooks, all in the module start-up: before the PIN command,
//     const PinGuard guard = guardPinOffer(settings.pin, line);
//     if (guard != PinGuard::Offer) the run ends as pinGuardEnd(guard) says;
// and once the SIM's answer is known, pinTaken(settings.pin) or pinRefusedBySim(settings.pin).
#pragma once

#include "channel/run_end.h"
#include "platform/line.h"

#include <string>
#include <string_view>

namespace gsm {

inline constexpr const char* pinStateFileName = "pin_refused.txt";

enum class PinGuard {
    Offer,      // the PIN may be sent: its offer is recorded
    Refused,    // the SIM refused it before
    Unanswered, // offered twice without a known outcome
    Unreadable, // the file is not a regular file, too large, damaged or holds too many records
    Unwritable, // the offer could not be recorded
    Stopped,    // a stop was requested while the records were checked
};

// Checks the state file for this PIN at a bounded cost (a few records, each at a fixed cost,
// a stop looked for between them) and, when the PIN may be offered, records the offer.
PinGuard guardPinOffer(std::string_view pin, platform::Line& line,
                       const char* stateFile = pinStateFileName);

// Why the PIN is not sent.
std::string pinGuardMessage(PinGuard guard, const char* stateFile = pinStateFileName);

// Prints pinGuardMessage; the run is to end so, with exit code 100 (not for Stopped, which the
// channel's stop ends).
RunEnd pinGuardEnd(PinGuard guard, const char* stateFile = pinStateFileName);

// The SIM took the PIN: this PIN's records go.
void pinTaken(std::string_view pin, const char* stateFile = pinStateFileName);

// The SIM refused the PIN in its own words: its offer becomes a refusal. One warning when the
// file cannot be written; the offer recorded before still holds the PIN back after one more.
void pinRefusedBySim(std::string_view pin, const char* stateFile = pinStateFileName);

} // namespace gsm
