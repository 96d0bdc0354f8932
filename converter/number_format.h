#pragma once
// Texts and numbers written into a buffer, independent of the locale; each writer returns the
// end of what it wrote.

#include <cstddef>
#include <cstdint>

namespace logger {

// Longest "%f" text of a double: sign, 309 integer digits, point, six decimals.
constexpr std::size_t maxFixedLength = 1 + 309 + 1 + 6;

// The text without its NUL.
char* writeText(char* out, const char* text);

// Decimal digits without leading zeros.
char* writeUnsigned(char* out, std::uint64_t value);

// Writes value like printf's "%f", but "inf" and "nan" whatever the sign.
char* formatFixed(char* out, double value);

} // namespace logger
