// Masking of the SIM PIN and the station password: one rule for the console, the logs and the
// trace, applied to bytes as they come, so that no piece of a secret survives however the module's
// output is cut by read windows, framed or spoilt by noise.
#pragma once

#include "settings/settings.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gsm {

struct Secrets {
    std::string pin;
    std::string password;
};

Secrets secretsOf(const Settings& settings);

// Masked stretches of a text as (offset, length).
using Stretches = std::vector<std::pair<std::size_t, std::size_t>>;

// The rule on a stream of bytes that arrive in pieces of any size. After the PIN's command head
// ("AT+CPIN=") the bytes up to a CR, and after the form's "password=" those up to a '&' or a line
// end, each become '*' (at most as many as the secret has; all of them when it is not known); the
// PIN and the password (also percent-encoded) become '*' wherever they occur when they have 4 or
// more characters. Within a marker or a secret, noise bytes (outside printable ASCII) are passed
// over, and so is the module's framing of received data (a line end and "+IPD,<n>:" or a "RECV
// FROM:" line), which cuts a password that a server's reply echoes. Noise within a secret is masked
// too, the framing is not, and a NUL byte, which no secret holds, always passes unchanged, so that
// every byte keeps its place. Bytes that may begin a secret are held back until the next bytes
// decide.
struct StreamMask {
    std::vector<std::string> values; // masked wherever they occur
    std::size_t pinSize = 0;         // the most bytes masked after "AT+CPIN="; 0: up to its CR
    std::size_t passwordSize = 0;    // the most bytes masked after "password="; 0: up to '&'
    std::string held;                // bytes that may begin a secret, or framing within one
    // The stretches after the markers still open (the PIN's, the password's), each with the
    // bytes it still masks (0: up to its terminator); a marker inside a stretch opens its own.
    bool open[2] = {false, false};
    std::size_t left[2] = {0, 0};
    std::string stretchEnd; // the last bytes given out, where a marker may end
    std::size_t given = 0;  // bytes given out so far
    bool listStretches = false;
    Stretches stretches; // of the bytes given out, when listed
};

// The rule with the PIN and the password; with no secrets, the markers alone.
StreamMask streamMaskOf(const Secrets& secrets);

// The piece masked; what it holds back comes out with a later piece, or with the rest.
std::string maskPiece(StreamMask& mask, std::string_view piece);

// The bytes held back as they may be shown now, before later bytes decide them: a start of a
// secret's value of 3 or more bytes masked, anything else as it is.
std::string heldAsShown(const StreamMask& mask);

// What the bytes read last, text (NUL bytes dropped), show as the stream has masked them: the end
// of what it gave out so far (given, NUL bytes dropped), then its held bytes as shown now; when
// those are not the text's bytes, the text masked whole by the stream's rule.
std::string maskedAsRead(const StreamMask& mask, std::string_view given, std::string_view text);

// The held bytes given out as heldAsShown shows them: the stream has ended.
std::string maskRest(StreamMask& mask);

// A whole text masked by the rule with these secrets, as a stream that ends with it.
std::string maskWhole(std::string_view text, const Secrets& secrets);

// A whole text the program made (a command, a request, a log line) masked by the markers.
std::string maskSecrets(std::string_view text);

// A write masked by the markers, with its masked stretches.
struct MaskedWrite {
    std::string bytes;
    Stretches stretches;
};

MaskedWrite maskWrite(std::string_view bytes);

} // namespace gsm
