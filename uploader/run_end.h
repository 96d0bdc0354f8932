// Ending the run where a fatal failure occurs.
#pragma once

#include "settings.h"

#include <string_view>

namespace gsm::internal {

// Records the run, waits for a key press when pause is asked for and the settings allow it,
// then ends the process.
[[noreturn]] void endRun(const Settings& settings, std::string_view outcome, int code, bool pause);

} // namespace gsm::internal
