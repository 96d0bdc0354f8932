// The diagnostic logs "gprs.log" and "save.log" (error and save), and "runs.log", the operator's
// history of runs.
#pragma once

#include "channel/run_end.h"

#include <optional>
#include <string>
#include <string_view>

namespace gsm {

// One log entry as stored: "Error: " and the masked text, each LF written as CR LF.
std::string logEntry(std::string_view text);

// The work of error and save: the text printed and its entry appended to the log. A log that
// takes no entry (it cannot be opened, or the disk took part of it) must not lose it unnoticed:
// the failure is printed, and the run is to end as the result says.
std::optional<RunEnd> logError(std::string_view text);
std::optional<RunEnd> logSave(std::string_view text);

// Appends the run's line to "runs.log": date and time, port, outcome, exit code and the
// uploader's version. A history for the operator, not a log the run depends on: when it cannot
// be written, one warning is printed and the run goes on.
void recordRun(std::string_view port, std::string_view outcome, int code);

// The exit code of the last run that "runs.log" records; none when it records none.
std::optional<int> previousExitCode();

} // namespace gsm
