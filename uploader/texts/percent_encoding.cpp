/*
 * Encodes byte by byte, so a space becomes %20 and a two-byte UTF-8 character becomes two escapes.
 */
#include "texts/percent_encoding.h"
#include "texts/text_scan.h"

namespace gsm {

std::string percentEncode(std::string_view text) {
    std::string encoded;
    for (const char c : text) {
        if (internal::isLetterOrDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded.push_back(c);
            continue;
        }
        // A plain char may be negative and would index out of range; byte 0xE9 gives %E9.
        const auto byte = static_cast<unsigned char>(c);
        encoded.push_back('%');
        encoded.push_back(internal::upperCase(internal::hexDigits[byte >> 4]));
        encoded.push_back(internal::upperCase(internal::hexDigits[byte & 0x0F]));
    }
    return encoded;
}

} // namespace gsm
