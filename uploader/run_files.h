// The files a run writes besides the port, checked at start, before the port is touched: the
// trace may take the place of none of the uploader's own files, nor of a file that some other
// program left.
#pragma once

#include "settings.h"

#include <string>

namespace gsm {

// Why the run may not start with these settings, or empty when it may: the trace file names the
// settings, tosend.txt, a log or the PIN guard, is not a regular file, or is an existing file
// that is no trace of the uploader (never cut or overwritten).
std::string refusedRunFile(const Settings& settings);

} // namespace gsm
