#include "pin_guard.h"
#include "console.h"
#include "sha256.h"
#include "text_scan.h"
#include "time_stamp.h"
#include "whole_file.h"

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace gsm {

namespace {

constexpr std::string_view scheme = "pbkdf2-sha256";
constexpr std::uint32_t iterations = 50000;
constexpr std::uint32_t mostIterations = 1000000; // bounds the time a damaged file can cost
constexpr std::size_t saltSize = 16;
constexpr std::size_t maxStateFileSize = std::size_t{64} * 1024;

std::string hex(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += internal::hexDigits[byte >> 4];
        text += internal::hexDigits[byte & 0x0F];
    }
    return text;
}

std::string hex(const Digest& digest) {
    return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

bool fromHex(std::string_view text, std::string& bytes) {
    if (text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t pos = 0; pos < text.size(); pos += 2) {
        if (!internal::isHexDigit(text[pos]) || !internal::isHexDigit(text[pos + 1]))
            return false;
        bytes.push_back(static_cast<char>(internal::hexValue(text[pos]) << 4 |
                                          internal::hexValue(text[pos + 1])));
    }
    return true;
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

// A record: time, scheme, iterations, salt and hash, the last two in hex.
bool recordsPin(std::string_view record, std::string_view pin) {
    nextWord(record); // the time, for the operator
    const std::string_view recordScheme = nextWord(record);
    const internal::Decimal rounds = internal::parseDecimal(nextWord(record), 0);
    std::string salt;
    std::string hash;
    if (recordScheme != scheme || !rounds.found || rounds.value < 1 ||
        static_cast<std::uint32_t>(rounds.value) > mostIterations ||
        !fromHex(nextWord(record), salt) || !fromHex(nextWord(record), hash))
        return false;
    return hex(hash) == hex(pbkdf2Sha256(pin, salt, static_cast<std::uint32_t>(rounds.value)));
}

} // namespace

bool pinRefusedBefore(std::string_view pin, const char* stateFile) {
    const WholeFile file = readWholeFile(stateFile, maxStateFileSize);
    if (file.status != FileRead::Read)
        return false;
    std::string_view text = file.bytes;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
        const std::string_view record = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!record.empty() && record[0] != '#' && recordsPin(record, pin))
            return true;
    }
    return false;
}

RunEnd refusedPinEnd(const char* stateFile) {
    const std::string message =
        "The SIM refused this PIN before, as " + fullPath(stateFile) +
        " records: it is not offered again, so that the SIM does not lock itself. Correct pin "
        "in uploader.ini, or delete that file (a new SIM with the same PIN), to try again";
    print(message + "\n");
    return {100, message, false, false};
}

void recordPinRefusal(std::string_view pin, const char* stateFile) {
    const std::string salt = randomSalt();
    std::string entry = timeStamp(Zone::Utc) + " " + std::string(scheme) + " " +
                        std::to_string(iterations) + " " + hex(salt) + " " +
                        hex(pbkdf2Sha256(pin, salt, iterations)) + "\r\n";
    std::error_code missing;
    if (std::filesystem::file_size(stateFile, missing) == 0 || missing)
        entry = "# PINs the SIM refused, as salted hashes: the uploader does not offer them "
                "again. Delete this file to let it try.\r\n" +
                entry;
    if (!appendWhole(stateFile, entry))
        print("Warning: " + std::string(stateFile) +
              " cannot be written; the next run may offer the same PIN again\n");
}

} // namespace gsm
