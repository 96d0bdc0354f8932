#include "channel/masking.h"
#include "texts/percent_encoding.h"
#include "texts/text_scan.h"
#include "texts/vocabulary.h"

#include <algorithm>

namespace gsm {

namespace {

using internal::startsWith;

// Shorter values would mask common bytes of every answer.
constexpr std::size_t valueMinimum = 4;
// A start of a value that a read window leaves at its end is shown masked from this length on.
constexpr std::size_t pieceMinimum = 3;
// The module's framing between two bytes of a secret is shorter than this; so is what is held.
constexpr std::size_t longestFraming = 80;
constexpr std::size_t longestHeld = 160;

struct Marker {
    std::string_view text;
    char terminator;
    bool framed;         // a server's reply may echo it, cut by the module's framing
    std::size_t stretch; // its place in StreamMask::open
};

constexpr Marker pinMarker{vocabulary::pinEntry.text, '\r', false, 0};
constexpr Marker passwordMarker{vocabulary::http::passwordField, '&', true, 1};
constexpr Marker markers[] = {pinMarker, passwordMarker};
constexpr std::size_t longestMarker = passwordMarker.text.size();

bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

bool isNoiseByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return !isLineEnd(c) && (byte < 0x20 || byte >= 0x7f);
}

enum class Fit { None, Partial, Whole };

struct Found {
    Fit fit;
    std::size_t end; // after the bytes that fit
};

// "+IPD,<digits>:" from pos on.
Found frameHeaderAt(std::string_view text, std::size_t pos) {
    constexpr std::string_view head = vocabulary::receivedData;
    const std::string_view rest = text.substr(pos);
    if (rest.size() <= head.size())
        return {startsWith(head, rest) ? Fit::Partial : Fit::None, text.size()};
    if (!startsWith(rest, head))
        return {Fit::None, pos};
    std::size_t end = pos + head.size();
    while (end < text.size() && internal::isDigit(text[end]))
        ++end;
    if (end == text.size())
        return {Fit::Partial, end};
    return end > pos + head.size() && text[end] == ':' ? Found{Fit::Whole, end + 1}
                                                       : Found{Fit::None, end};
}

// What a framing line names: the sender's address and port. A line holding anything else,
// such as a command's echo, is no framing to pass over.
bool isAddress(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return internal::isDigit(c) || c == '.' || c == ':' || c == '[' || c == ']' ||
               (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The framing of received data from a line end at pos on: line ends, then "+IPD,<n>:", or a
// "RECV FROM:" line and the "+IPD,<n>:" that may follow it.
Found framingAt(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isLineEnd(text[pos]))
        ++pos;
    if (pos == text.size())
        return {Fit::Partial, pos};
    const Found frame = frameHeaderAt(text, pos);
    if (frame.fit != Fit::None)
        return frame;
    const std::string_view rest = text.substr(pos);
    for (const std::string_view line : vocabulary::framingLines) {
        if (rest.size() < line.size() && startsWith(line, rest))
            return {Fit::Partial, text.size()};
        if (!startsWith(rest, line))
            continue;
        std::size_t end = text.find_first_of("\r\n", pos);
        if (!isAddress(text.substr(pos + line.size(), end - std::min(end, pos + line.size()))))
            return {Fit::None, pos};
        while (end < text.size() && isLineEnd(text[end]))
            ++end;
        if (end >= text.size())
            return {Fit::Partial, text.size()};
        const Found after = frameHeaderAt(text, end);
        return after.fit == Fit::None ? Found{Fit::Whole, end} : after;
    }
    return {Fit::None, pos};
}

// How the held bytes from their start fit the pattern, passing over noise and framing inside it.
// masked gets, for each byte that fits, whether it is one the pattern would mask: its own bytes
// and noise, not framing.
Found fitAt(std::string_view held, std::string_view pattern, std::vector<bool>& masked) {
    masked.assign(held.size(), false);
    std::size_t pos = 0;
    for (std::size_t matched = 0; matched < pattern.size();) {
        if (pos == held.size())
            return {Fit::Partial, pos};
        const char c = held[pos];
        if (matched > 0 && isNoiseByte(c)) {
            masked[pos++] = true;
            continue;
        }
        if (matched > 0 && isLineEnd(c)) {
            const Found framing = framingAt(held, pos);
            if (framing.fit != Fit::Whole)
                return {framing.fit, framing.fit == Fit::Partial ? held.size() : pos};
            pos = framing.end;
            continue;
        }
        if (c != pattern[matched])
            return {Fit::None, pos};
        masked[pos++] = true;
        ++matched;
    }
    return {Fit::Whole, pos};
}

bool masking(const StreamMask& mask) {
    return mask.open[0] || mask.open[1];
}

void openStretch(StreamMask& mask, const Marker& marker) {
    mask.open[marker.stretch] = true;
    mask.left[marker.stretch] =
        marker.stretch == pinMarker.stretch ? mask.pinSize : mask.passwordSize;
}

void give(StreamMask& mask, std::string& out, char c, bool masked) {
    if (masked && c != '\0') {
        Stretches& stretches = mask.stretches;
        if (mask.listStretches) {
            if (!stretches.empty() &&
                stretches.back().first + stretches.back().second == mask.given)
                ++stretches.back().second;
            else
                stretches.emplace_back(mask.given, 1);
        }
    }
    std::string& end = mask.stretchEnd;
    end += c;
    if (end.size() > longestMarker)
        end.erase(0, 1);
    out += masked && c != '\0' ? '*' : c;
    ++mask.given;
}

// The bytes given out last end with a marker: its stretch opens, also inside another one or
// right where another one ended.
void openAtMarkerEnd(StreamMask& mask) {
    const std::string& end = mask.stretchEnd;
    for (const Marker& marker : markers)
        if (end.size() >= marker.text.size() &&
            end.compare(end.size() - marker.text.size(), marker.text.size(), marker.text) == 0)
            openStretch(mask, marker);
}

void feed(StreamMask& mask, char c, std::string& out);

void refeed(StreamMask& mask, const std::string& bytes, std::string& out) {
    for (const char c : bytes)
        feed(mask, c, out);
}

// Gives out the held bytes up to end, masked where masked says, and feeds on what follows them.
void giveHeld(StreamMask& mask, std::size_t end, const std::vector<bool>& masked,
              std::string& out) {
    const std::string rest = mask.held.substr(end);
    for (std::size_t pos = 0; pos < end; ++pos)
        give(mask, out, mask.held[pos], masked[pos]);
    mask.held.clear();
    refeed(mask, rest, out);
}

// One byte inside the stretch of a marker; true when it is masked.
bool maskedInStretch(StreamMask& mask, const Marker& marker, char c) {
    const std::size_t stretch = marker.stretch;
    if (!mask.open[stretch])
        return false;
    if (c == marker.terminator || (marker.framed && isLineEnd(c))) {
        mask.open[stretch] = false;
        return false;
    }
    if (!isNoiseByte(c) && mask.left[stretch] > 0 && --mask.left[stretch] == 0)
        mask.open[stretch] = false;
    return true;
}

// Gives out the held bytes that can no longer begin a secret, and masks a secret they complete.
void settle(StreamMask& mask, std::string& out) {
    std::vector<bool> masked;
    while (!mask.held.empty()) {
        bool partial = false;
        for (const Marker& marker : markers) {
            const Found found = fitAt(mask.held, marker.text, masked);
            if (found.fit == Fit::Whole) {
                const std::string rest = mask.held.substr(found.end);
                for (std::size_t pos = 0; pos < found.end; ++pos)
                    give(mask, out, mask.held[pos], false);
                mask.held.clear();
                openStretch(mask, marker);
                return refeed(mask, rest, out);
            }
            partial = partial || found.fit == Fit::Partial;
        }
        for (const std::string& value : mask.values) {
            const Found found = fitAt(mask.held, value, masked);
            if (found.fit == Fit::Whole)
                return giveHeld(mask, found.end, masked, out);
            partial = partial || found.fit == Fit::Partial;
        }
        if (partial && mask.held.size() <= longestHeld)
            return;
        give(mask, out, mask.held.front(), false);
        mask.held.erase(0, 1);
    }
}

// Framing held within the password: it goes on after it; anything else ended it.
void settleFraming(StreamMask& mask, std::string& out) {
    const Found framing = framingAt(mask.held, 0);
    if (framing.fit == Fit::Partial && mask.held.size() <= longestFraming)
        return;
    if (framing.fit == Fit::Whole)
        return giveHeld(mask, framing.end, std::vector<bool>(framing.end, false), out);
    const std::string rest = std::move(mask.held);
    mask.held.clear();
    mask.open[passwordMarker.stretch] = false;
    refeed(mask, rest, out);
}

void maskSecretByte(StreamMask& mask, char c, std::string& out) {
    if (!mask.held.empty()) {
        mask.held += c;
        return settleFraming(mask, out);
    }
    if (isLineEnd(c) && mask.open[passwordMarker.stretch] && !mask.open[pinMarker.stretch]) {
        mask.held = c; // framing, or the password's end
        return;
    }
    const bool pin = maskedInStretch(mask, pinMarker, c);
    const bool password = maskedInStretch(mask, passwordMarker, c);
    give(mask, out, c, pin || password);
    openAtMarkerEnd(mask);
}

void feed(StreamMask& mask, char c, std::string& out) {
    if (masking(mask))
        return maskSecretByte(mask, c, out);
    mask.held += c;
    settle(mask, out);
    if (!masking(mask) && mask.held.empty())
        openAtMarkerEnd(mask);
}

} // namespace

Secrets secretsOf(const Settings& settings) {
    return {settings.pin, settings.password};
}

StreamMask streamMaskOf(const Secrets& secrets) {
    StreamMask mask;
    const std::string encoded = percentEncode(secrets.password);
    for (const std::string& value : {secrets.pin, secrets.password, encoded})
        if (value.size() >= valueMinimum &&
            std::find(mask.values.begin(), mask.values.end(), value) == mask.values.end())
            mask.values.push_back(value);
    mask.pinSize = secrets.pin.size();
    mask.passwordSize = std::max(secrets.password.size(), encoded.size());
    return mask;
}

std::string maskPiece(StreamMask& mask, std::string_view piece) {
    std::string out;
    for (const char c : piece)
        feed(mask, c, out);
    return out;
}

namespace {

// A stream of the same rule that has seen nothing yet.
StreamMask freshLike(const StreamMask& mask) {
    StreamMask fresh;
    fresh.values = mask.values;
    fresh.pinSize = mask.pinSize;
    fresh.passwordSize = mask.passwordSize;
    return fresh;
}

std::string withoutNul(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}

// The masked text shows each byte of the text or a '*'.
bool masks(std::string_view masked, std::string_view text) {
    return masked.size() == text.size() &&
           std::equal(masked.begin(), masked.end(), text.begin(),
                      [](char shown, char read) { return shown == read || shown == '*'; });
}

// The held bytes may hold a whole marker and its secret, taken for framing within a value or a
// secret: from the second byte on, masked as a stream of their own, they show none of it. What
// that stream still holds at their end is shown masked.
std::string withSecretsInsideMasked(const StreamMask& mask, std::string shown) {
    if (mask.held.size() < 2)
        return shown;
    StreamMask inside = freshLike(mask);
    const std::string given = maskPiece(inside, std::string_view(mask.held).substr(1));
    for (std::size_t pos = 0; pos < given.size(); ++pos)
        if (given[pos] == '*')
            shown[pos + 1] = '*';
    for (std::size_t pos = 1 + given.size(); pos < shown.size(); ++pos)
        if (shown[pos] != '\0')
            shown[pos] = '*';
    return shown;
}

std::string heldValueStartMasked(const StreamMask& mask) {
    if (masking(mask))
        return mask.held; // framing within a secret
    std::vector<bool> masked;
    for (const std::string& value : mask.values) {
        const Found found = fitAt(mask.held, value, masked);
        const auto bytes = static_cast<std::size_t>(std::count(masked.begin(), masked.end(), true));
        if (found.fit != Fit::Partial || bytes < pieceMinimum)
            continue;
        std::string shown = mask.held;
        for (std::size_t pos = 0; pos < shown.size(); ++pos)
            if (masked[pos] && shown[pos] != '\0')
                shown[pos] = '*';
        return shown;
    }
    return mask.held;
}

} // namespace

std::string heldAsShown(const StreamMask& mask) {
    return withSecretsInsideMasked(mask, heldValueStartMasked(mask));
}

std::string maskRest(StreamMask& mask) {
    std::string rest = heldAsShown(mask);
    mask.given += rest.size();
    mask.held.clear();
    mask.open[0] = mask.open[1] = false;
    return rest;
}

namespace {

std::string maskedWhole(StreamMask mask, std::string_view text) {
    std::string masked = maskPiece(mask, text);
    return masked + maskRest(mask);
}

} // namespace

std::string maskedAsRead(const StreamMask& mask, std::string_view given, std::string_view text) {
    const std::string held = withoutNul(heldAsShown(mask));
    const std::size_t fromHeld = std::min(text.size(), held.size());
    const std::size_t fromGiven = text.size() - fromHeld;
    if (fromGiven <= given.size()) {
        std::string masked = std::string(given.substr(given.size() - fromGiven)) +
                             held.substr(held.size() - fromHeld);
        if (masks(masked, text))
            return masked;
    }
    return maskedWhole(freshLike(mask), text);
}

std::string maskWhole(std::string_view text, const Secrets& secrets) {
    return maskedWhole(streamMaskOf(secrets), text);
}

std::string maskSecrets(std::string_view text) {
    return maskWhole(text, {});
}

MaskedWrite maskWrite(std::string_view bytes) {
    StreamMask mask = streamMaskOf({});
    mask.listStretches = true;
    std::string masked = maskPiece(mask, bytes);
    masked += maskRest(mask);
    return {std::move(masked), std::move(mask.stretches)};
}

} // namespace gsm
