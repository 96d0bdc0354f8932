#include "secrets.h"
#include "percent_encoding.h"
#include "text_scan.h"

#include <string>
#include <vector>

namespace gsm {

namespace {

using internal::startsWith;

// Texts of this length or more are masked wherever they occur; pieces of a value at a text's
// edges count from this length on.
constexpr std::size_t literalMinimum = 4;
constexpr std::size_t pieceMinimum = 3;

struct Marker {
    std::string_view text;
    char terminator;
};

constexpr Marker pinMarker{"AT+CPIN=", '\r'};
constexpr Marker passwordMarker{"password=", '&'};

void maskRange(std::string& text, std::size_t start, std::size_t end) {
    for (std::size_t pos = start; pos < end; ++pos)
        text[pos] = '*';
}

// Masks each character from pos up to (not including) the terminator or the end of the text.
std::size_t maskUntil(std::string& text, std::size_t pos, char terminator) {
    for (; pos < text.size() && text[pos] != terminator; ++pos)
        text[pos] = '*';
    return pos;
}

void maskAfter(std::string& text, const Marker& marker) {
    std::size_t pos = text.find(marker.text);
    while (pos != std::string::npos) {
        pos = maskUntil(text, pos + marker.text.size(), marker.terminator);
        pos = text.find(marker.text, pos);
    }
}

bool endsWith(std::string_view text, std::string_view part) {
    return text.size() >= part.size() && text.substr(text.size() - part.size()) == part;
}

// A text cut by a read window inside the marker: its tail at the start stands for the whole.
void maskAfterMarkerTail(std::string_view original, std::string& text, const Marker& marker) {
    for (std::size_t length = marker.text.size() - 1; length >= pieceMinimum; --length) {
        if (startsWith(original, marker.text.substr(marker.text.size() - length))) {
            maskUntil(text, length, marker.terminator);
            return;
        }
    }
}

// Every occurrence of the value, and the pieces of it that a window boundary leaves at the
// text's edges: a start of the value at the end, and an end of the marker and value (so also
// of the value alone) at the start.
void maskValue(std::string_view original, std::string& text, const Marker& marker,
               std::string_view value) {
    // A value longer than a window (a long password, percent-encoded) may fill one whole.
    if (original.size() >= pieceMinimum && value.find(original) != std::string_view::npos) {
        maskRange(text, 0, original.size());
        return;
    }
    if (value.size() >= literalMinimum) {
        for (std::size_t pos = original.find(value); pos != std::string_view::npos;
             pos = original.find(value, pos + 1))
            maskRange(text, pos, pos + value.size());
    }
    for (std::size_t length = value.size(); length >= pieceMinimum; --length) {
        if (endsWith(original, value.substr(0, length))) {
            maskRange(text, original.size() - length, original.size());
            break;
        }
    }
    const std::string markedValue = std::string(marker.text) + std::string(value);
    for (std::size_t length = markedValue.size() - 1; length >= pieceMinimum; --length) {
        if (startsWith(original,
                       std::string_view(markedValue).substr(markedValue.size() - length))) {
            maskRange(text, length > value.size() ? length - value.size() : 0, length);
            break;
        }
    }
}

} // namespace

std::string maskSecrets(std::string_view text) {
    std::string masked(text);
    maskAfter(masked, pinMarker);
    maskAfter(masked, passwordMarker);
    return masked;
}

Secrets secretsOf(const Settings& settings) {
    return {settings.pin, settings.password};
}

std::string maskResponse(std::string_view text, const Secrets& secrets) {
    std::string masked(text);
    maskAfterMarkerTail(text, masked, pinMarker);
    maskAfterMarkerTail(text, masked, passwordMarker);
    if (secrets.pin.size() >= pieceMinimum)
        maskValue(text, masked, pinMarker, secrets.pin);
    const std::string encoded = percentEncode(secrets.password);
    for (const std::string& value : {secrets.password, encoded})
        if (value.size() >= pieceMinimum)
            maskValue(text, masked, passwordMarker, value);
    return maskSecrets(masked);
}

} // namespace gsm
