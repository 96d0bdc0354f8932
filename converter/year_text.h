#pragma once
// The year text: typed once at the prompt, printed in every table line, advanced at each fall
// in month and carried over from one file to the next.

#include <cstddef>

namespace logger {

constexpr std::size_t maxYearDigits = 27;
// The typed digits, one more digit that an advance may add (999 becomes 1000), and the NUL.
constexpr std::size_t yearSize = maxYearDigits + 2;

// Reads one whitespace-delimited word from standard input into yearText (yearSize bytes); it
// must be 1 to maxYearDigits decimal digits. A failure is reported on stderr.
bool readYear(char* yearText);

// Increments the decimal year text held in a buffer of yearSize bytes.
void advanceYear(char* yearText);

// Follows the month of a record: a fall in month advances the year text. A month outside 1 to 12
// (an erased, zero-filled stretch of a card, say) is no date and changes nothing.
void followMonth(unsigned month, unsigned char& previousMonth, char* yearText);

} // namespace logger
