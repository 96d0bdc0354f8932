// The run's end, where every run ends, a fatal end too.
#pragma once

#include "run_end.h"
#include "settings.h"

namespace gsm {

// The end of a run that holds no open channel: the run recorded, the key press where it is due;
// the exit code.
int endRun(const Settings& settings, const RunEnd& end);

} // namespace gsm
