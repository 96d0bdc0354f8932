#pragma once
// Logger records and the text table written for each logger file.

#include <cstddef>
#include <cstdint>

namespace logger {

constexpr std::size_t recordSize = 22; // 6 bytes of BCD time stamp, 8 little-endian words
constexpr std::size_t maxYearDigits = 27;
// The typed digits, one more digit that an advance may add (999 becomes 1000), and the NUL.
constexpr std::size_t yearSize = maxYearDigits + 2;
// Longest "%f" text of a double: sign, 309 integer digits, point, six decimals.
constexpr std::size_t maxFixedLength = 1 + 309 + 1 + 6;

void decodeTime(const unsigned char* stamp, unsigned char& clockYear, unsigned char& month,
                unsigned char& day, unsigned char& hour, unsigned char& minute,
                unsigned char& second, unsigned char& hundredths);

// Increments the decimal year text held in a buffer of yearSize bytes.
void advanceYear(char* yearText);

// Writes value like printf's "%f", but "inf" and "nan" whatever the sign; returns the end.
char* formatFixed(char* out, double value);

// Writes one table line with its CR LF; returns the end.
char* formatLine(char* out, const char* yearText, unsigned month, unsigned day, unsigned hour,
                 unsigned minute, unsigned second, const std::uint16_t* words);

// Converts one logger file into its table; reports a failure on stderr and returns false.
bool conv(const char* inputName, const char* outputName, char* yearText);

} // namespace logger
