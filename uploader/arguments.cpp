/*
 * Answers a command line that has arguments and returns the exit code for it. Only exact forms are
 * taken: the question for the outbox setting is tried first, then help or version standing alone,
 * and whatever is left is refused by name. Answers go to stdout and faults to stderr, so a script
 * that captures the output gets nothing but the answer.
 */
#include "arguments.h"
#include "settings/settings.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace gsm {

namespace {

// Codes 6 and 64 are returned in this file, so this table must change along with them.
constexpr char usage[] =
    "Usage: uploader [--help | --version | --setting outbox]\n"
    "\n"
    "Starts the GSM/GPRS module on the serial port, opens a GPRS connection to the\n"
    "upload server and posts every line of tosend.txt (hour, block id, data value),\n"
    "then closes the connection. The settings are read from uploader.ini, and\n"
    "tosend.txt, gprs.log and runs.log are in the folder it is started in; with\n"
    "outbox = yes also outbox.txt (the lines not yet confirmed) and\n"
    "tosend-rejected.txt (the lines the server will never take).\n"
    "\n"
    "Exit codes:\n"
    "  0    every line delivered, or nothing to send\n"
    "  8    lines moved to tosend-rejected.txt, or skipped as unreadable\n"
    "  7    lines not delivered (no connection, the server failing or refusing,\n"
    "       stopped ...): they are for the next run\n"
    "  1-5  the serial port cannot be opened or configured\n"
    "  75   another run is using the folder; nothing done\n"
    "  6    uploader.ini missing or wrong\n"
    "  64   an unexpected argument; nothing done\n"
    "  100  the SIM refused the PIN\n"
    "  -1   tosend.txt or a log cannot be read or written (255 on Linux)\n"
    "\n"
    "  --help     shows this text\n"
    "  --version  shows the version\n"
    "  --setting outbox\n"
    "             shows the outbox setting in effect, yes or no, as a run reads\n"
    "             uploader.ini (exit code 6 and the fault when it is wrong)\n"
    "\n"
    "Notes for station operators: README.txt in the package\n"
    "(docs/OPERATORS.md in the sources).\n";

// Control bytes and bytes above ASCII as \xHH, so that the message shows what was typed.
std::string printable(const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string shown;
    // Unsigned, because a byte above 0x7f in a signed char would be negative and give a negative
    // index into hex.
    for (const unsigned char c : std::string(text)) {
        if (c >= ' ' && c < 0x7f) {
            shown.push_back(static_cast<char>(c));
            continue;
        }
        shown += "\\x";
        // High half first: byte 0xC3 gives hex[12] and hex[3], shown as \xC3.
        shown.push_back(hex[c >> 4]);
        shown.push_back(hex[c & 0x0F]);
    }
    return shown;
}

// The schedule files ask this instead of reading uploader.ini themselves, which an editor's byte
// order mark or tabs would have them read otherwise than the run does.
int answerSetting() {
    Settings settings;
    std::string message;
    if (!loadSettings(settingsFileName, settings, message)) {
        std::fprintf(stderr, "%s\n", message.c_str());
        return 6;
    }
    std::puts(settings.outbox ? "yes" : "no");
    return 0;
}

} // namespace

// Needs argc of at least 2, since argv[1] is compared without a check.
int answerArguments(int argc, const char* const* argv) {
    // argc is tested first, so argv[2] is read only when it exists.
    if (argc == 3 && std::strcmp(argv[1], "--setting") == 0 && std::strcmp(argv[2], "outbox") == 0)
        return answerSetting();
    const bool help = std::strcmp(argv[1], "--help") == 0;
    const bool version = std::strcmp(argv[1], "--version") == 0;
    if (argc == 2 && (help || version)) {
        // fputs adds no line end, so both texts bring their own.
        std::fputs(help ? usage : "uploader " STATION_VERSION "\n", stdout);
        return 0;
    }
    // After a valid help or version the extra word is at fault: "--help now" names "now", while
    // "--setting inbox" names "--setting". argv[2] exists here because either option alone has
    // already returned.
    const char* unexpected = help || version ? argv[2] : argv[1];
    std::fprintf(stderr, "uploader: unexpected argument \"%s\"; uploader --help shows the usage\n",
                 printable(unexpected).c_str());
    return badArgumentCode;
}

} // namespace gsm
