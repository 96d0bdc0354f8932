#include "serial_fuggv.h"

#include <string>

namespace gsm {

namespace {

// Masks each character from pos up to (not including) the terminator or the end of the text.
std::size_t maskUntil(std::string& text, std::size_t pos, char terminator) {
    for (; pos < text.size() && text[pos] != terminator; ++pos)
        text[pos] = '*';
    return pos;
}

void maskAfter(std::string& text, std::string_view marker, char terminator) {
    std::size_t pos = text.find(marker);
    while (pos != std::string::npos) {
        pos = maskUntil(text, pos + marker.size(), terminator);
        pos = text.find(marker, pos);
    }
}

} // namespace

std::string maskSecrets(std::string_view text) {
    std::string masked(text);
    maskAfter(masked, "AT+CPIN=", '\r');
    maskAfter(masked, "password=", '&');
    return masked;
}

} // namespace gsm
