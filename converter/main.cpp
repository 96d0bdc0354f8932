// Converts every logger file of the current directory into a text table beside it.

#include "logger_table.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <dirent.h>
#endif

namespace {

// Collects the names of all entries of the current directory; returns 0 or the error of a
// listing that cannot be started or read.
int listCurrentDirectory(std::vector<std::string>& names) {
#ifdef _WIN32
    _finddata_t entry;
    const intptr_t listing = _findfirst("*.*", &entry);
    if (listing == -1)
        return errno == ENOENT ? 0 : errno; // the root of an empty drive has no entry at all
    int found = 0;
    for (; found == 0; found = _findnext(listing, &entry))
        names.emplace_back(entry.name);
    const int error = errno;
    _findclose(listing);
    return error == ENOENT ? 0 : error;
#else
    DIR* listing = opendir(".");
    if (listing == nullptr)
        return errno;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr)
            break;
        names.emplace_back(entry->d_name);
    }
    const int error = errno;
    closedir(listing);
    return error;
#endif
}

// The logger files in the order in which the year carries over from one to the next.
std::vector<std::string> loggerNamesInOrder(const std::vector<std::string>& names) {
    std::vector<std::string> loggerNames;
    std::copy_if(names.begin(), names.end(), std::back_inserter(loggerNames), logger::isLoggerName);
    std::sort(loggerNames.begin(), loggerNames.end(), logger::precedesInNameOrder);
    return loggerNames;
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
    if (const int error = listCurrentDirectory(names)) {
        std::fprintf(stderr, "Cannot list this folder: %s\n", std::strerror(error));
        return 1;
    }
    std::fputs("Year: ", stdout);
    std::fflush(stdout);
    char yearText[logger::yearSize];
    if (!readYear(yearText))
        return 2;
    const std::vector<std::string> loggerNames = loggerNamesInOrder(names);
    if (loggerNames.empty())
        std::fputs(
            "No logger files (names of 11 characters with a dot at index 8) in this folder\n",
            stderr);
    bool allConverted = true;
    for (const std::string& name : loggerNames)
        if (!logger::conv(name.c_str(), (name + ".txt").c_str(), yearText))
            allConverted = false;
    return allConverted ? 0 : 1;
}
