// The files a run writes besides the port, checked at start, before the port is touched: none a
// FIFO or a device (whose open would block the run beyond any stop), and the trace in the place
// of none of the uploader's own files, nor of a file some other program left.
#pragma once

#include "channel/run_end.h"
#include "settings/settings.h"

#include <optional>

namespace gsm {

// How the run ends before it begins, or nothing when it may begin: a log (exit code 6) or the
// PIN guard (100) that is a FIFO or a device; a trace file (6) that names the settings,
// tosend.txt, a log or the PIN guard, is not a regular file, or is an existing file that is no
// trace of the uploader (never cut or overwritten).
std::optional<RunEnd> refusedRunFile(const Settings& settings);

} // namespace gsm
