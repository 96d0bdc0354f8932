// Ending the run where a fatal failure occurs, or where a stop request is noticed.
#pragma once

#include "channel.h"
#include "settings.h"

#include <string_view>

namespace gsm::internal {

// Records the run, waits for a key press when pause is asked for and the settings allow it,
// then ends the process.
[[noreturn]] void endRun(const Settings& settings, std::string_view outcome, int code, bool pause);

// The same once the channel is open: a connection made is closed first.
[[noreturn]] void endRun(const Settings& settings, Channel& channel, std::string_view outcome,
                         int code, bool pause);

// Takes the stop request in hand, closes a connection made, and ends the process with exit code
// 7 and "Stopped: interrupted" (a signal) or "Stopped: run_time_limit reached".
[[noreturn]] void endStoppedRun(Channel& channel);

} // namespace gsm::internal
