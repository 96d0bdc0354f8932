// Converts every logger file of the current directory into a text table beside it.

#include "logger_names.h"
#include "logger_table.h"
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main() {
    std::vector<std::string> names;
    if (const int error = platform::listCurrentFolder(names)) {
        std::fprintf(stderr, "Cannot list this folder: %s\n", std::strerror(error));
        return 1;
    }
    std::fputs("Year: ", stdout);
    std::fflush(stdout);
    char yearText[logger::yearSize];
    if (!logger::readYear(yearText))
        return 2;
    const std::vector<std::string> loggerNames = logger::loggerNamesInOrder(names);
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
