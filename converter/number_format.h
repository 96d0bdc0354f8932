#pragma once
// Texts and numbers written into a buffer, independent of the locale; each writer returns the
// end of what it wrote. The writers of every table line are defined here, so that the line's
// formatting inlines them.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace logger {

// Longest "%f" text of a double: sign, 309 integer digits, point, six decimals.
constexpr std::size_t maxFixedLength = 1 + 309 + 1 + 6;

namespace detail {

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
inline constexpr DigitPairs digitPairs = makeDigitPairs();

inline void writePair(char* out, std::size_t value) {
    std::memcpy(out, digitPairs.text + 2 * value, 2);
}

// Rounding to nearest is monotonic and below 2^52 every half n + 0.5 is a double, so the
// rounded product value * 1e6 lies on the same side of each half as the exact product. Only a
// product that is exactly a half leaves the rounding undecided.
constexpr double fastLimit = 4503599627370496.0;

// "%f" of the values that the fast path leaves: exact halves, large, negative and non-finite.
char* formatFixedRest(char* out, double value);

} // namespace detail

// The text without its NUL.
inline char* writeText(char* out, const char* text) {
    while (*text != '\0')
        *out++ = *text++;
    return out;
}

// Decimal digits without leading zeros.
inline char* writeUnsigned(char* out, std::uint64_t value) {
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (value < 100) {
        detail::writePair(out, static_cast<unsigned>(value));
        return out + 2;
    }
    out = writeUnsigned(out, value / 100);
    detail::writePair(out, static_cast<unsigned>(value % 100));
    return out + 2;
}

// Writes value like printf's "%f", but "inf" and "nan" whatever the sign.
inline char* formatFixed(char* out, double value) {
    const double scaled = value * 1e6;
    if (!(scaled < detail::fastLimit) || std::signbit(value)) // NaN, infinite or negative
        return detail::formatFixedRest(out, value);
    const auto whole = static_cast<std::int64_t>(scaled);
    const double fraction = scaled - static_cast<double>(whole);
    if (fraction == 0.5)
        return detail::formatFixedRest(out, value);
    const auto millionths = static_cast<std::uint64_t>(whole + (fraction > 0.5 ? 1 : 0));
    out = writeUnsigned(out, millionths / 1000000);
    const auto decimals = static_cast<unsigned>(millionths % 1000000);
    *out = '.';
    detail::writePair(out + 1, decimals / 10000);
    detail::writePair(out + 3, decimals / 100 % 100);
    detail::writePair(out + 5, decimals % 100);
    return out + 7;
}

} // namespace logger
