// The run's end, where every run ends, a fatal end too.
#pragma once

#include "channel/run_end.h"
#include "files/first_look.h"
#include "platform/line.h"
#include "settings/settings.h"

namespace gsm {

// The run over a line to the module, from the module's start-up to the run's end, as teszt runs
// it once the first look found lines to send and the port is open: the outcome on the console
// and in "runs.log". Returns the exit code.
int runOn(platform::Line& line, const Settings& settings, FirstLook& look);

// The end of a run that holds no open channel: the run recorded, the key press where it is due;
// the exit code.
int endRun(const Settings& settings, const RunEnd& end);

} // namespace gsm
