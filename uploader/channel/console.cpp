/*
 * Masks the text, then writes it by length, so NUL bytes and percent signs pass through.
 */
#include "channel/console.h"
#include "channel/masking.h"

#include <cstdio>
#include <string>

namespace gsm {

void print(std::string_view text) {
    const std::string shown = maskSecrets(text);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
}

} // namespace gsm
