/*
 * Picks the logger files out of a folder's entries, sorts them and makes names fit to print.
 * loggerNamesInOrder filters with isLoggerName and sorts with precedesInNameOrder; no function
 * here keeps state between calls.
 */
#include "logger_names.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace logger {
namespace {

unsigned char foldedByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - 'a' + 'A') : byte;
}

} // namespace

bool isLoggerName(const std::string& name) {
    return name.size() == 11 && name[8] == '.';
}

bool precedesInNameOrder(const std::string& a, const std::string& b) {
    const auto folded = [](char x, char y) { return foldedByte(x) < foldedByte(y); };
    // Tried in both directions, so only names that fold alike reach the byte comparison:
    // "abcdefgh.ij" and "ABCDEFGH.IJ" tie here, then 'A' (0x41) sorts before 'a' (0x61). Without
    // that tie-break their order after std::sort would be unspecified.
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), folded))
        return true;
    if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), folded))
        return false;
    return a < b; // std::string compares its bytes as unsigned
}

std::vector<std::string> loggerNamesInOrder(const std::vector<std::string>& names) {
    std::vector<std::string> loggerNames;
    std::copy_if(names.begin(), names.end(), std::back_inserter(loggerNames), isLoggerName);
    std::sort(loggerNames.begin(), loggerNames.end(), precedesInNameOrder);
    return loggerNames;
}

std::string printableName(const char* name) {
    std::string shown;
    for (; *name != '\0'; ++name) {
        const auto byte = static_cast<unsigned char>(*name);
        if (byte < 0x20 || byte == 0x7F) {
            // Room for four characters and the NUL: byte 0x1B becomes \x1B.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += *name;
        }
    }
    return shown;
}

} // namespace logger
