#pragma once
// The names of logger files: which entries are converted, in which order, and how a name is
// shown on the console.

#include <string>
#include <vector>

namespace logger {

// A name of 11 characters with a dot at index 8.
bool isLoggerName(const std::string& name);

// The order in which the files are converted, the same on every platform: ASCII letters folded
// to upper case, every other byte compared as unsigned; names equal so compare by their bytes.
bool precedesInNameOrder(const std::string& a, const std::string& b);

// The logger names among a folder's entries, in the order in which the year carries over from
// one to the next.
std::vector<std::string> loggerNamesInOrder(const std::vector<std::string>& names);

// The name with its control bytes (0x00 to 0x1F, 0x7F) shown as \xHH, so that it cannot drive
// the terminal it is printed on.
std::string printableName(const char* name);

} // namespace logger
