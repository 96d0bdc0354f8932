// Masking of the SIM PIN and the station password in everything shown or logged.
#pragma once

#include "settings.h"

#include <string>
#include <string_view>

namespace gsm {

struct Secrets {
    std::string pin;
    std::string password;
};

Secrets secretsOf(const Settings& settings);

// Shows each character after "AT+CPIN=" up to the next CR, and after "password=" up to the
// next '&', as '*'. Used on every text that is printed or logged.
std::string maskSecrets(std::string_view text);

// A response text as it may be shown: the PIN and password (plain and percent-encoded) masked
// wherever they occur when they have 4 or more characters, and the pieces of 3 or more
// characters that a read window cut off at the text's edges: the start of a value at its end,
// the end of a marker or of a value at its start, or the whole text when it lies inside a
// value. Module echoes split requests across windows, so every response is masked so before it
// is shown.
std::string maskResponse(std::string_view text, const Secrets& secrets);

} // namespace gsm
