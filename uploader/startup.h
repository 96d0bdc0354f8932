// The module start-up (initModul): battery, maker, the PIN state and, where the SIM waits for it,
// the PIN.
#pragma once

#include <string_view>

namespace gsm {

// The activity status in an answer to "AT+CPAS\r": the integer after the first word (at most
// 23 characters) when there is one, else the integer after "+CPAS:" (optionally followed by a
// space) anywhere in the text, else -1.
int scanActivityStatus(std::string_view text);

} // namespace gsm
