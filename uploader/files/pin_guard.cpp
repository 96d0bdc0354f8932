#include "files/pin_guard.h"
#include "channel/console.h"
#include "platform/platform.h"
#include "platform/time_stamp.h"
#include "platform/whole_file.h"
#include "texts/sha256.h"
#include "texts/text_scan.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace gsm {

namespace {

constexpr std::string_view scheme = "pbkdf2-sha256";
constexpr std::string_view offered = "offered"; // before the scheme: an offer's record
// Each record costs at most this many rounds, and a file at most maxRecords records: the check
// before the PIN stays short whatever the file holds.
constexpr std::uint32_t iterations = 50000;
constexpr std::size_t maxRecords = 8;
constexpr std::size_t saltSize = 16;
constexpr std::size_t maxStateFileSize = std::size_t{64} * 1024;
constexpr std::string_view header =
    "# PINs offered to the SIM, as salted hashes: one it refused, or "
    "one offered twice without an answer, is not offered again. "
    "Delete this file to let the uploader try.\r\n";

std::string hex(const Digest& digest) {
    return internal::hexText(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string randomSalt() {
    std::random_device source;
    std::string salt;
    while (salt.size() < saltSize)
        salt.push_back(static_cast<char>(source() & 0xFF));
    return salt;
}

// The next space-separated word of a record, taken off its front.
std::string_view nextWord(std::string_view& record) {
    const std::size_t start = std::min(record.find_first_not_of(' '), record.size());
    const std::size_t end = std::min(record.find(' ', start), record.size());
    const std::string_view word = record.substr(start, end - start);
    record.remove_prefix(end);
    return word;
}

// A record: time, "offered" for an offer (none for a refusal), scheme, rounds, salt and hash,
// the last two in hex.
struct Record {
    std::string line;
    bool offer = false;
    bool matches = false; // it is of the PIN at hand
};

std::string recordOf(std::string_view pin, bool offer) {
    const std::string salt = randomSalt();
    return timeStamp(Zone::Utc) + (offer ? " " + std::string(offered) : std::string()) + " " +
           std::string(scheme) + " " + std::to_string(iterations) + " " + internal::hexText(salt) +
           " " + hex(pbkdf2Sha256(pin, salt, iterations));
}

// False for a damaged record (a hash cut short too, which no PIN would match), or one that would
// cost more than a record may.
bool readRecord(std::string_view text, std::string_view pin, Record& record) {
    record.line = text;
    nextWord(text); // the time, for the operator
    std::string_view word = nextWord(text);
    record.offer = word == offered;
    if (record.offer)
        word = nextWord(text);
    const internal::Decimal rounds = internal::parseDecimal(nextWord(text), 0);
    std::string salt;
    std::string hash;
    if (word != scheme || !rounds.found || rounds.value < 1 ||
        static_cast<std::uint32_t>(rounds.value) > iterations ||
        !internal::fromHex(nextWord(text), salt) || !internal::fromHex(nextWord(text), hash) ||
        hash.size() != Digest().size() || !nextWord(text).empty())
        return false;
    record.matches = internal::hexText(hash) ==
                     hex(pbkdf2Sha256(pin, salt, static_cast<std::uint32_t>(rounds.value)));
    return true;
}

enum class Read { Whole, Unreadable, Stopped };

// The file's records, judged for this PIN; a missing file holds none. A stop is looked for
// before each record's hash, when a line is given.
Read readRecords(std::string_view pin, const char* stateFile, platform::Line* stopLine,
                 std::vector<Record>& records) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(stateFile, error);
    if (!std::filesystem::exists(status))
        return Read::Whole;
    const WholeFile file = std::filesystem::is_regular_file(status)
                               ? readWholeFile(stateFile, maxStateFileSize)
                               : WholeFile{FileRead::NotRegular, {}, {}};
    if (file.status != FileRead::Read)
        return Read::Unreadable;
    std::string_view text = file.bytes;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
        const std::string_view entry = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (entry.empty() || entry[0] == '#')
            continue;
        if (records.size() == maxRecords)
            return Read::Unreadable;
        if (stopLine != nullptr && stopLine->stopRequested())
            return Read::Stopped;
        records.emplace_back();
        if (!readRecord(entry, pin, records.back()))
            return Read::Unreadable;
    }
    return Read::Whole;
}

std::string folderOf(const char* stateFile) {
    const std::filesystem::path folder = std::filesystem::path(stateFile).parent_path();
    return folder.empty() ? "." : folder.string();
}

// The file with these records, or none when there are none left; replaced whole and synced, so
// that a power cut leaves the records before or after, never none.
bool writeRecords(const char* stateFile, const std::vector<std::string>& lines) {
    if (lines.empty()) {
        std::error_code error;
        std::filesystem::remove(stateFile, error);
        platform::syncFolder(folderOf(stateFile).c_str());
        return !error;
    }
    std::string text(header);
    for (const std::string& line : lines)
        text += line + "\r\n";
    return replaceSynced(stateFile, (std::string(stateFile) + ".new").c_str(), text);
}

// This PIN's records dropped, and the line added when there is one.
bool rewriteFor(std::string_view pin, const char* stateFile, const std::string& added) {
    std::vector<Record> records;
    if (readRecords(pin, stateFile, nullptr, records) != Read::Whole)
        return false;
    std::vector<std::string> kept;
    for (const Record& record : records)
        if (!record.matches)
            kept.push_back(record.line);
    if (!added.empty())
        kept.push_back(added);
    return writeRecords(stateFile, kept);
}

std::string cannotBeWritten(const char* stateFile, std::string_view consequence) {
    return "Warning: " + std::string(stateFile) + " cannot be written; " +
           std::string(consequence) + "\n";
}

} // namespace

PinGuard guardPinOffer(std::string_view pin, platform::Line& line, const char* stateFile) {
    std::vector<Record> records;
    const Read read = readRecords(pin, stateFile, &line, records);
    if (read == Read::Unreadable)
        return PinGuard::Unreadable;
    if (read == Read::Stopped)
        return PinGuard::Stopped;
    const auto mine = [](bool offer) {
        return [offer](const Record& record) { return record.matches && record.offer == offer; };
    };
    if (std::any_of(records.begin(), records.end(), mine(false)))
        return PinGuard::Refused;
    if (std::count_if(records.begin(), records.end(), mine(true)) >= 2)
        return PinGuard::Unanswered;
    std::vector<std::string> lines;
    lines.reserve(records.size() + 1);
    for (const Record& record : records)
        lines.push_back(record.line);
    lines.push_back(recordOf(pin, true));
    return writeRecords(stateFile, lines) ? PinGuard::Offer : PinGuard::Unwritable;
}

std::string pinGuardMessage(PinGuard guard, const char* stateFile) {
    const std::string path = fullPath(stateFile);
    switch (guard) {
    case PinGuard::Refused:
        return "The SIM refused this PIN before, as " + path +
               " records: it is not offered again, so that the SIM does not lock itself. "
               "Correct pin in uploader.ini, or delete that file (a new SIM with the same "
               "PIN), to try again";
    case PinGuard::Unanswered:
        return "This PIN was offered twice without a clear answer from the SIM, as " + path +
               " records: it is not offered again, so that the SIM does not lock itself. "
               "Check pin in uploader.ini, then delete that file to try again";
    case PinGuard::Unreadable:
        return path + " cannot be read whole (not a regular file, damaged, or more than " +
               std::to_string(maxRecords) +
               " records): no PIN is offered, so that the SIM does not lock itself. Check pin "
               "in uploader.ini, then delete that file to try again";
    case PinGuard::Unwritable:
    case PinGuard::Offer:   // ends no run
    case PinGuard::Stopped: // the channel's stop ends it
        break;
    }
    return path + " cannot be written: no PIN is offered before its offer is recorded, "
                  "so that the SIM does not lock itself. Make the folder writable (or "
                  "free disk space) to try again";
}

RunEnd pinGuardEnd(PinGuard guard, const char* stateFile) {
    const std::string message = pinGuardMessage(guard, stateFile);
    print(message + "\n");
    return {100, message, false, false};
}

void pinTaken(std::string_view pin, const char* stateFile) {
    if (!rewriteFor(pin, stateFile, {}))
        print(cannotBeWritten(stateFile, "the PIN's offer stays recorded as unanswered"));
}

void pinRefusedBySim(std::string_view pin, const char* stateFile) {
    if (!rewriteFor(pin, stateFile, recordOf(pin, false)))
        print(cannotBeWritten(stateFile, "the refusal is recorded as an unanswered offer only"));
}

} // namespace gsm
