// Converts every logger file of the current directory into a text table beside it.

#include "logger_table.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <dirent.h>
#endif

namespace {

// Collects the names of all entries of the current directory in the platform's order; false
// when the listing cannot be started.
bool listCurrentDirectory(std::vector<std::string>& names) {
#ifdef _WIN32
    _finddata_t entry;
    const intptr_t listing = _findfirst("*.*", &entry);
    if (listing == -1)
        return false;
    do
        names.emplace_back(entry.name);
    while (_findnext(listing, &entry) == 0);
    _findclose(listing);
#else
    DIR* listing = opendir(".");
    if (listing == nullptr)
        return false;
    while (const dirent* entry = readdir(listing))
        names.emplace_back(entry->d_name);
    closedir(listing);
#endif
    return true;
}

bool isLoggerName(const std::string& name) {
    return name.size() == 11 && name[8] == '.';
}

// Reads one whitespace-delimited word from standard input into yearText (yearSize bytes); it
// must be 1 to maxYearDigits decimal digits.
bool readYear(char* yearText) {
    int c;
    do
        c = std::getchar();
    while (std::isspace(c));
    if (c == EOF) {
        std::fputs("No year given: the input ended\n", stderr);
        return false;
    }
    std::size_t length = 0;
    bool digits = true;
    for (; c != EOF && !std::isspace(c); c = std::getchar()) {
        digits = digits && std::isdigit(c);
        if (length <= logger::maxYearDigits)
            yearText[length] = static_cast<char>(c);
        ++length;
    }
    if (!digits || length > logger::maxYearDigits) {
        std::fputs("The year must be 1 to 27 decimal digits\n", stderr);
        return false;
    }
    yearText[length] = '\0';
    return true;
}

} // namespace

int main() {
    std::vector<std::string> names;
    if (listCurrentDirectory(names)) {
        std::fputs("Year: ", stdout);
        std::fflush(stdout);
    }
    char yearText[logger::yearSize];
    if (!readYear(yearText))
        return 2;
    bool allConverted = true;
    for (const std::string& name : names)
        if (isLoggerName(name) && !logger::conv(name.c_str(), (name + ".txt").c_str(), yearText))
            allConverted = false;
    return allConverted ? 0 : 1;
}
