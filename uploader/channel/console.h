// The console: everything the uploader tells the operator, the PIN and the password masked.
#pragma once

#include <string_view>

namespace gsm {

// Writes a text to the console with the PIN and the password masked after their markers
// (maskSecrets), and flushes it; what the module sent comes here masked by the channel, values
// included. The text is never a format.
void print(std::string_view text);

} // namespace gsm
