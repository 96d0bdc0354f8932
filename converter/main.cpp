// Converts every logger file of the current directory into a text table beside it.

#include "logger_names.h"
#include "logger_table.h"
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Differs from the 0, 1 and 2 that convertFolder returns, so a caller can tell a mistyped command
// from a failed conversion.
constexpr int badArgument = 64;

constexpr char usage[] =
    "Usage: converter [--help | --version]\n"
    "\n"
    "Converts every logger file in the current folder (a name of 11 characters\n"
    "with a dot as the ninth, such as ABCDEFGH.IJ) into the tab-separated table\n"
    "NAME.txt beside it, in name order. It asks for the year of the first record\n"
    "(\"Year: \") and reads it from standard input; the year goes up by one where\n"
    "the month falls within a file, and carries over to the files after it. A\n"
    "table replaces the old one only once it is whole and on disk.\n"
    "\n"
    "Exit codes:\n"
    "  0   all files converted (also when there were none)\n"
    "  1   a file not read or its table not written, or the folder not listed\n"
    "  2   no year given, or not a number of 1 to 27 digits; nothing converted\n"
    "  64  an unexpected argument; nothing done\n"
    "\n"
    "  --help     shows this text\n"
    "  --version  shows the version\n"
    "\n"
    "Notes for station operators: README.txt in the package\n"
    "(docs/OPERATORS.md in the sources).\n";

// Control bytes and bytes from 0x7F on as \xHH, so that the answer shows what was typed and no
// byte of it can act on the terminal.
std::string shownArgument(const char* text) {
    std::string shown;
    for (; *text != '\0'; ++text) {
        // Where plain char is signed, a byte such as 0xC3 would be negative and %02X would print
        // it sign-extended; the cast keeps it at two digits.
        const auto byte = static_cast<unsigned char>(*text);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += *text;
            continue;
        }
        // Backslash, x, two hex digits and the NUL: ESC (0x1B) becomes \x1B.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        shown += escaped;
    }
    return shown;
}

// Answers --help or --version alone; names any other argument. Returns the exit code.
int answerArguments(int argc, char** argv) {
    const bool help = std::strcmp(argv[1], "--help") == 0;
    const bool version = std::strcmp(argv[1], "--version") == 0;
    if (argc == 2 && (help || version)) {
        std::fputs(help ? usage : "converter " STATION_VERSION "\n", stdout);
        return 0;
    }
    // With help or version set, argc is at least 3 here, so argv[2] exists: "--help foo" and "foo
    // --help" both name foo.
    const char* unexpected = help || version ? argv[2] : argv[1];
    std::fprintf(stderr,
                 "converter: unexpected argument \"%s\"; converter --help shows the usage\n",
                 shownArgument(unexpected).c_str());
    return badArgument;
}

// Lists the folder before it prompts, so a listing error ends the run before anything is typed,
// and the tables created later are not among the names.
int convertFolder() {
    std::vector<std::string> names;
    if (const int error = platform::listCurrentFolder(names)) {
        std::fprintf(stderr, "Cannot list this folder: %s\n", std::strerror(error));
        return 1;
    }
    std::fputs("Year: ", stdout);
    // The prompt ends without a newline, so a buffered stdout could hold it back while readYear
    // waits.
    std::fflush(stdout);
    // Shared by all conv calls: a file running from month 12 into 1 turns 2006 into 2007 for the
    // next file. Each file starts again from month 1, so a fall between two files does not count.
    char yearText[logger::yearSize];
    if (!logger::readYear(yearText))
        return 2;
    const std::vector<std::string> loggerNames = logger::loggerNamesInOrder(names);
    if (loggerNames.empty())
        std::fputs(
            "No logger files (names of 11 characters with a dot at index 8) in this folder\n",
            stderr);
    bool allConverted = true;
    // A failed file does not stop the loop; conv has already reported it, and only the exit code
    // remembers it.
    for (const std::string& name : loggerNames)
        if (!logger::conv(name.c_str(), (name + ".txt").c_str(), yearText))
            allConverted = false;
    return allConverted ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    return argc > 1 ? answerArguments(argc, argv) : convertFolder();
}
