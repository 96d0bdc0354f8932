#include "number_format.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace logger {
namespace {

// Rounding to nearest is monotonic and below 2^52 every half n + 0.5 is a double, so the
// rounded product value * 1e6 lies on the same side of each half as the exact product. Only a
// product that is exactly a half leaves the rounding undecided.
constexpr double fastLimit = 4503599627370496.0;

struct DigitPairs {
    char text[200];
};

constexpr DigitPairs makeDigitPairs() {
    DigitPairs pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs.text[2 * i] = static_cast<char>('0' + i / 10);
        pairs.text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}

// "00" to "99": two digits per division keep the number formatting cheap.
constexpr DigitPairs digitPairs = makeDigitPairs();

void writePair(char* out, std::size_t value) {
    std::memcpy(out, digitPairs.text + 2 * value, 2);
}

// The value rounded to millionths as "%f" writes it, from its integer part on.
char* writeMillionths(char* out, std::uint64_t millionths) {
    out = writeUnsigned(out, millionths / 1000000);
    const auto decimals = static_cast<unsigned>(millionths % 1000000);
    *out = '.';
    writePair(out + 1, decimals / 10000);
    writePair(out + 3, decimals / 100 % 100);
    writePair(out + 5, decimals % 100);
    return out + 7;
}

} // namespace

char* writeText(char* out, const char* text) {
    while (*text != '\0')
        *out++ = *text++;
    return out;
}

char* writeUnsigned(char* out, std::uint64_t value) {
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (value < 100) {
        writePair(out, static_cast<unsigned>(value));
        return out + 2;
    }
    out = writeUnsigned(out, value / 100);
    writePair(out, static_cast<unsigned>(value % 100));
    return out + 2;
}

char* formatFixed(char* out, double value) {
    const double scaled = value * 1e6;
    if (scaled < fastLimit && !std::signbit(value)) { // not NaN, infinite or negative
        const auto whole = static_cast<std::int64_t>(scaled);
        const double fraction = scaled - static_cast<double>(whole);
        if (fraction != 0.5)
            return writeMillionths(out,
                                   static_cast<std::uint64_t>(whole + (fraction > 0.5 ? 1 : 0)));
    }
    if (std::isnan(value))
        return writeText(out, "nan");
    if (std::isinf(value))
        return writeText(out, "inf");
    return std::to_chars(out, out + maxFixedLength, value, std::chars_format::fixed, 6).ptr;
}

} // namespace logger
