#pragma once
// Logger records and the text table written for each logger file.

#include <cstddef>
#include <cstdint>
#include <string>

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

// Follows the month of a record: a fall in month advances the year text. A month outside 1 to 12
// (an erased, zero-filled stretch of a card, say) is no date and changes nothing.
void followMonth(unsigned month, unsigned char& previousMonth, char* yearText);

// Writes value like printf's "%f", but "inf" and "nan" whatever the sign; returns the end.
char* formatFixed(char* out, double value);

// Writes one table line with its CR LF; returns the end.
char* formatLine(char* out, const char* yearText, unsigned month, unsigned day, unsigned hour,
                 unsigned minute, unsigned second, const std::uint16_t* words);

// A name of 11 characters with a dot at index 8.
bool isLoggerName(const std::string& name);

// The order in which the files are converted, the same on every platform: ASCII letters folded
// to upper case, every other byte compared as unsigned; names equal so compare by their bytes.
bool precedesInNameOrder(const std::string& a, const std::string& b);

// The name with its control bytes (0x00 to 0x1F, 0x7F) shown as \xHH, so that it cannot drive
// the terminal it is printed on.
std::string printableName(const char* name);

// Converts one regular logger file into its table, which replaces the old table only once it
// is whole and on disk, and advances the year text at its falls in month. A failure is reported
// on stderr, leaves the old table and the year text as they were, and returns false.
bool conv(const char* inputName, const char* outputName, char* yearText);

} // namespace logger
