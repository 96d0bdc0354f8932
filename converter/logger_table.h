#pragma once
// The text table written for each logger file.

#include "year_text.h"

#include <cstdint>

namespace logger {

// Writes one table line with its CR LF; returns the end.
char* formatLine(char* out, const char* yearText, unsigned month, unsigned day, unsigned hour,
                 unsigned minute, unsigned second, const std::uint16_t* words);

// Converts one regular logger file into its table, which replaces the old table only once it
// is whole and on disk, and advances the year text (yearSize bytes) at its falls in month. A
// failure is reported on stderr, leaves the old table and the year text as they were, and
// returns false.
bool conv(const char* inputName, const char* outputName, char* yearText);

} // namespace logger
