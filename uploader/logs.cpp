#include "logs.h"
#include "channel/console.h"
#include "channel/masking.h"
#include "platform/time_stamp.h"
#include "platform/whole_file.h"
#include "serial_fuggv.h"

#include "texts/text_scan.h"

#include <fstream>
#include <iterator>
#include <string>

namespace gsm {

int SAVE_SIGNAL = 0;

namespace {

std::optional<RunEnd> appendLog(const char* fileName, std::string_view text,
                                std::string_view failure) {
    if (appendWhole(fileName, logEntry(text)))
        return std::nullopt;
    print(failure);
    return RunEnd::failedAwaitingKey(-1, std::string(failure.substr(0, failure.find('\n'))));
}

} // namespace

// CR LF for every LF on every platform, so the logs are the same bytes on Windows and Linux.
std::string logEntry(std::string_view text) {
    const std::string masked = maskSecrets("Error: " + std::string(text));
    std::string entry;
    entry.reserve(masked.size() + 8);
    for (const char c : masked) {
        // Text must arrive with bare LFs: "a\nb" is stored as "Error: a\r\nb", but a CR LF would
        // become CR CR LF.
        if (c == '\n')
            entry.push_back('\r');
        entry.push_back(c);
    }
    return entry;
}

std::optional<RunEnd> logError(std::string_view text) {
    print("Error: " + std::string(text));
    return appendLog("gprs.log", text, "Nemtudok logolni!\n");
}

std::optional<RunEnd> logSave(std::string_view text) {
    print("Mentett: " + std::string(text));
    // SAVE_SIGNAL rises only once the entry is stored, and nothing here lowers it again.
    std::optional<RunEnd> end = appendLog("save.log", text, "Nemtudok menteni!\n");
    if (!end)
        SAVE_SIGNAL = 1;
    return end;
}

constexpr const char* runsLogName = "runs.log";
constexpr std::string_view exitCodeMark = " (exit code ";

void recordRun(std::string_view port, std::string_view outcome, int code) {
    const std::string line = timeStamp(Zone::Local) + " " + std::string(port) + ": " +
                             std::string(outcome) + std::string(exitCodeMark) +
                             std::to_string(code) + ", uploader " + STATION_VERSION + ")\r\n";
    if (!appendWhole(runsLogName, maskSecrets(line)))
        print("Warning: runs.log cannot be written; the run goes on\n");
}

std::optional<int> previousExitCode() {
    if (blocksAnOpen(runsLogName))
        return std::nullopt;
    std::ifstream file(runsLogName, std::ios::binary);
    // Its last line is what counts: the end of a log of years is enough.
    constexpr std::streamoff tail = 4096;
    const std::streamoff size = file.seekg(0, std::ios::end).tellg();
    if (!file.seekg(size > tail ? size - tail : 0))
        return std::nullopt;
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    const std::size_t mark = text.rfind(exitCodeMark);
    if (mark == std::string::npos)
        return std::nullopt;
    const internal::Decimal code = internal::parseDecimal(text, mark + exitCodeMark.size());
    return code.found ? std::optional<int>(code.value) : std::nullopt;
}

int error(std::string_view text) {
    return logError(text) ? 0 : 1;
}

int error(std::string_view text, Channel& channel) {
    if (ended(channel))
        return 0;
    std::optional<RunEnd> end = logError(text);
    if (!end)
        return 1;
    noteEnd(channel, std::move(*end));
    return 0;
}

int save(std::string_view text) {
    return logSave(text) ? 0 : 1;
}

} // namespace gsm
