// The module start-up (initModul): battery, maker, the PIN state and, where the SIM waits for it,
// the PIN.
#pragma once

#include "channel/channel.h"
#include "settings/settings.h"

#include <string_view>

namespace gsm {

// The start-up once more after the module restarted during the run (initModul); counted against
// the run's few restarts.
void startAgain(const Settings& settings, Channel& channel);

// After a sign that the module restarted without a word (an echo come back, network commands
// refused after they were taken), asks its SIM state and error report mode: a module found
// started anew is due to be started up again (restartDue).
void askIfRestarted(Channel& channel);

// The activity status in an answer to "AT+CPAS\r": the integer after the first word (at most
// 23 characters) when there is one, else the integer after "+CPAS:" (optionally followed by a
// space) anywhere in the text, else -1.
int scanActivityStatus(std::string_view text);

} // namespace gsm
