// A SIM locks itself after three wrong PINs, and a scheduled uploader with a wrong `pin` would
// get there within three runs. So a PIN the SIM refused is recorded in a state file beside
// runs.log (as a salted, iterated hash with the time, never the PIN itself), and that same PIN
// is not offered again until `pin` is corrected or the file is deleted.
//
// The hooks, both in the module start-up: before the PIN command,
//     if (pinRefusedBefore(settings.pin)) the run ends as refusedPinEnd() says;
// and where the module's answer is a refusal of the PIN,
//     recordPinRefusal(settings.pin);
#pragma once

#include "run_end.h"

#include <string_view>

namespace gsm {

inline constexpr const char* pinStateFileName = "pin_refused.txt";

// True when the state file records this PIN as refused; false also when there is no file.
bool pinRefusedBefore(std::string_view pin, const char* stateFile = pinStateFileName);

// Prints why the PIN is not sent; the run is to end so, with exit code 100.
RunEnd refusedPinEnd(const char* stateFile = pinStateFileName);

// Appends the refusal to the state file; prints one warning when it cannot be written.
void recordPinRefusal(std::string_view pin, const char* stateFile = pinStateFileName);

} // namespace gsm
