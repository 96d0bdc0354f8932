// The settings file. Every value ends up inside an AT command or the upload request, so each key
// admits only characters that cannot end a command (CR, LF) or close a quoted argument.
#include "settings/settings.h"
#include "platform/whole_file.h"
#include "texts/text_scan.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <vector>

namespace gsm {

namespace {

constexpr std::size_t maxSettingsSize = std::size_t{64} * 1024;

using internal::isDigit;
using internal::isLetterOrDigit;

bool isHostChar(char c) {
    return isLetterOrDigit(c) || c == '-' || c == '.';
}

bool isVisibleAscii(char c) {
    return c > ' ' && c < 0x7f;
}

// No space either: "port = /dev/ttyS0 ; my modem" is a comment gone wrong, not a device name.
bool isPathChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > ' ' && byte != 0x7f && c != '"' && c != '\'';
}

template <typename Predicate>
bool allOf(std::string_view text, std::size_t minSize, std::size_t maxSize, Predicate valid) {
    if (text.size() < minSize || text.size() > maxSize) {
        return false;
    }
    for (const char c : text) {
        if (!valid(c)) {
            return false;
        }
    }
    return true;
}

// 0 to 255 in decimal without leading zeros, which some parsers would read as octal.
bool isOctet(std::string_view text) {
    if (!allOf(text, 1, 3, isDigit) || (text.size() > 1 && text[0] == '0')) {
        return false;
    }
    return std::stoi(std::string(text)) <= 255;
}

bool isIpv4Address(std::string_view text) {
    for (int octet = 0; octet < 3; ++octet) {
        const std::size_t dot = text.find('.');
        if (dot == std::string_view::npos || !isOctet(text.substr(0, dot))) {
            return false;
        }
        text.remove_prefix(dot + 1);
    }
    return isOctet(text);
}

bool isHostName(std::string_view text) {
    return allOf(text, 1, 253, isHostChar);
}
bool isPassword(std::string_view text) {
    return allOf(text, 1, 20, isVisibleAscii);
}
bool isPin(std::string_view text) {
    return allOf(text, 4, 8, isDigit);
}
bool isPortName(std::string_view text) {
    return allOf(text, 1, 255, isPathChar);
}
bool endsWithComment(std::string_view value);

// Spaces are common in Windows paths; a comment behind the path is not.
bool isFilePath(std::string_view text) {
    return allOf(text, 1, 255, [](char c) { return c == ' ' || isPathChar(c); }) &&
           !endsWithComment(text);
}
bool isApn(std::string_view text) {
    return allOf(text, 1, 63, isHostChar);
}

bool isStationId(std::string_view text) {
    constexpr std::size_t intDigits = 10;
    return allOf(text, 1, intDigits, isDigit) && std::stoll(std::string(text)) <= INT_MAX;
}

bool isReadMode(std::string_view text) {
    return text == "windows" || text == "fast";
}

// Whole seconds from 1 to 60, without leading zeros.
bool isPinTimeout(std::string_view text) {
    return allOf(text, 1, 2, isDigit) && text[0] != '0' && std::stoi(std::string(text)) <= 60;
}

// Whole seconds from 1 to 600, without leading zeros.
bool isTimeout(std::string_view text) {
    return allOf(text, 1, 3, isDigit) && text[0] != '0' && std::stoi(std::string(text)) <= 600;
}

unsigned wholeNumber(std::string_view text) {
    return static_cast<unsigned>(std::stoi(std::string(text)));
}

// Printable ASCII, spaces inside it too; empty as well.
bool isAckText(std::string_view text) {
    return allOf(text, 0, 64, [](char c) { return c >= ' ' && c < 0x7f; });
}

bool isYesOrNo(std::string_view text) {
    return text == "yes" || text == "no";
}

// 0 to max in decimal without leading zeros.
bool isCountUpTo(std::string_view text, int max) {
    return allOf(text, 1, std::to_string(max).size(), isDigit) &&
           (text.size() == 1 || text[0] != '0') && std::stoi(std::string(text)) <= max;
}

bool isProtocol(std::string_view text) {
    return text == "form" || text == "batch" || text == "batch-or-form";
}

Protocol protocolNamed(std::string_view text) {
    return text == "batch"           ? Protocol::Batch
           : text == "batch-or-form" ? Protocol::BatchOrForm
                                     : Protocol::Form;
}

// At least the longest request of one line: the longest host name, every field at its widest.
constexpr int fewestBatchBytes = 600;
// The server reads no body over 4,096 bytes.
constexpr int mostBatchBytes = 4096;

bool isBatchBytes(std::string_view text) {
    return isCountUpTo(text, mostBatchBytes) && std::stoi(std::string(text)) >= fewestBatchBytes;
}

bool isTcpPort(std::string_view text) {
    return isCountUpTo(text, 65535) && text != "0";
}

bool isReconnectLimit(std::string_view text) {
    return isCountUpTo(text, 1000);
}

bool isRunTimeLimit(std::string_view text) {
    constexpr int day = 86400;
    return isCountUpTo(text, day);
}

// A size in bytes, or in KiB or MiB with K or M, from 4K to 1024M, without leading zeros.
constexpr std::uint64_t kib = 1024;

std::uint64_t sizeMultiplier(char unit) {
    return unit == 'K' ? kib : unit == 'M' ? kib * kib : 1;
}

std::uint64_t sizeValue(std::string_view text) {
    const std::uint64_t multiplier = sizeMultiplier(text.back());
    if (multiplier > 1)
        text.remove_suffix(1);
    return std::stoull(std::string(text)) * multiplier;
}

bool isTraceLimit(std::string_view text) {
    if (text.empty() || text.size() > 11)
        return false;
    const std::string_view digits =
        sizeMultiplier(text.back()) > 1 ? text.substr(0, text.size() - 1) : text;
    if (!allOf(digits, 1, 10, isDigit) || digits[0] == '0')
        return false;
    const std::uint64_t size = sizeValue(text);
    return size >= 4 * kib && size <= kib * kib * kib;
}

struct Key {
    const char* name;
    bool required;
    bool (*valid)(std::string_view value);
    const char* expected; // what a valid value looks like, for the message
    void (*store)(Settings& settings, std::string_view value);
    bool secret = false; // masked in the trace's header
};

constexpr Key keys[] = {
    {"server_address", true, isIpv4Address, "a dotted-decimal IPv4 address such as 192.0.2.10",
     [](Settings& s, std::string_view v) { s.serverAddress = v; }},
    {"server_host", true, isHostName, "1 to 253 letters, digits, '-' or '.'",
     [](Settings& s, std::string_view v) { s.serverHost = v; }},
    {"server_port", false, isTcpPort, "a whole number from 1 to 65535",
     [](Settings& s, std::string_view v) {
         s.serverPort = static_cast<unsigned>(std::stoi(std::string(v)));
     }},
    {"password", true, isPassword, "1 to 20 printable ASCII characters without spaces",
     [](Settings& s, std::string_view v) { s.password = v; }, true},
    {"pin", true, isPin, "4 to 8 decimal digits",
     [](Settings& s, std::string_view v) { s.pin = v; }, true},
    {"port", false, isPortName,
     "a port name such as COM6 or a device path, without quotes or spaces",
     [](Settings& s, std::string_view v) { s.port = v; }},
    {"station_id", false, isStationId, "a non-negative whole number",
     [](Settings& s, std::string_view v) { s.stationId = std::stoi(std::string(v)); }},
    {"apn", false, isApn, "1 to 63 letters, digits, '-' or '.'",
     [](Settings& s, std::string_view v) { s.apn = v; }},
    {"read_mode", false, isReadMode, "windows or fast, in lower case",
     [](Settings& s, std::string_view v) {
         s.readMode = v == "fast" ? ReadMode::Fast : ReadMode::Windows;
     }},
    {"connect_timeout", false, isTimeout, "whole seconds from 1 to 600",
     [](Settings& s, std::string_view v) { s.connectTimeoutS = wholeNumber(v); }},
    {"reply_timeout", false, isTimeout, "whole seconds from 1 to 600",
     [](Settings& s, std::string_view v) { s.replyTimeoutS = wholeNumber(v); }},
    {"ack_text", false, isAckText, "up to 64 printable ASCII characters, or nothing",
     [](Settings& s, std::string_view v) { s.ackText = v; }},
    {"pause_on_error", false, isYesOrNo, "yes or no, in lower case",
     [](Settings& s, std::string_view v) { s.pauseOnError = v == "yes"; }},
    {"pin_timeout", false, isPinTimeout, "whole seconds from 1 to 60",
     [](Settings& s, std::string_view v) { s.pinTimeoutS = wholeNumber(v); }},
    {"sim_timeout", false, isTimeout, "whole seconds from 1 to 600",
     [](Settings& s, std::string_view v) { s.simTimeoutS = wholeNumber(v); }},
    {"reconnect_limit", false, isReconnectLimit, "a whole number from 0 to 1000",
     [](Settings& s, std::string_view v) { s.reconnectLimit = std::stoi(std::string(v)); }},
    {"run_time_limit", false, isRunTimeLimit, "whole seconds from 0 to 86400",
     [](Settings& s, std::string_view v) { s.runTimeLimitS = wholeNumber(v); }},
    {"outbox", false, isYesOrNo, "yes or no, in lower case",
     [](Settings& s, std::string_view v) { s.outbox = v == "yes"; }},
    {"protocol", false, isProtocol, "form, batch or batch-or-form, in lower case",
     [](Settings& s, std::string_view v) { s.protocol = protocolNamed(v); }},
    {"batch_bytes", false, isBatchBytes, "a whole number of bytes from 600 to 4096",
     [](Settings& s, std::string_view v) { s.batchBytes = wholeNumber(v); }},
    {"trace_file", false, isFilePath, "a file path without quotes",
     [](Settings& s, std::string_view v) { s.traceFile = v; }},
    {"trace_limit", false, isTraceLimit,
     "a size in bytes, or with K or M (KiB, MiB), from 4K to 1024M, such as 10M",
     [](Settings& s, std::string_view v) { s.traceLimit = sizeValue(v); }},
};
constexpr std::size_t keyCount = std::size(keys);

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::size_t keyIndex(std::string_view name) {
    std::size_t index = 0;
    while (index < keyCount && name != keys[index].name) {
        ++index;
    }
    return index;
}

char lowerCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Edits (insertions, deletions, substitutions) from one name to the other, letter case aside.
std::size_t editDistance(std::string_view from, std::string_view to) {
    std::vector<std::size_t> distances(to.size() + 1, 0);
    for (std::size_t j = 0; j <= to.size(); ++j)
        distances[j] = j;
    for (std::size_t i = 1; i <= from.size(); ++i) {
        std::size_t diagonal = distances[0];
        distances[0] = i;
        for (std::size_t j = 1; j <= to.size(); ++j) {
            const std::size_t above = distances[j];
            const bool same = lowerCase(from[i - 1]) == lowerCase(to[j - 1]);
            distances[j] = std::min({above + 1, distances[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return distances[to.size()];
}

const Key& closestKey(std::string_view name) {
    const Key* closest = &keys[0];
    for (const Key& key : keys)
        if (editDistance(name, key.name) < editDistance(name, closest->name))
            closest = &key;
    return *closest;
}

// "pin = 4321 ; SIM": a comment behind a value, which the file does not allow.
bool endsWithComment(std::string_view value) {
    for (std::size_t pos = value.find_first_of("#;"); pos != std::string_view::npos;
         pos = value.find_first_of("#;", pos + 1))
        if (pos > 0 && (value[pos - 1] == ' ' || value[pos - 1] == '\t'))
            return true;
    return false;
}

// Notepad's "Unicode": a byte order mark of UTF-16, or NUL bytes where it has none.
bool looksLikeUtf16(std::string_view text) {
    return text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF" ||
           text.find('\0') != std::string_view::npos;
}

// Messages name the file, the line and a known key, but never quote the line's text: a line
// such as "password: s3cr=tpw" would otherwise show a piece of a secret as its key.
std::string lineError(const std::string& file, int line, const std::string& problem) {
    return file + ", line " + std::to_string(line) + ": " + problem;
}

std::string keyError(const std::string& file, int line, const Key& key,
                     const std::string& problem) {
    return lineError(file, line, "key '" + std::string(key.name) + "' " + problem);
}

bool parseNamed(const std::string& file, std::string_view text, Settings& settings,
                std::string& error) {
    if (looksLikeUtf16(text)) {
        error = file + ": saved as UTF-16 (Unicode); save it as UTF-8 or ANSI text";
        return false;
    }
    text = internal::withoutByteOrderMark(text);
    Settings parsed;
    int seenOnLine[keyCount] = {};
    for (int line = 1; !text.empty(); ++line) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view content = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        if (!content.empty() && content.back() == '\r') {
            content.remove_suffix(1);
        }
        content = trimmed(content);
        if (content.empty() || content[0] == '#' || content[0] == ';') {
            continue;
        }
        const std::size_t equals = content.find('=');
        const std::string_view name = equals == std::string_view::npos
                                          ? std::string_view{}
                                          : trimmed(content.substr(0, equals));
        if (name.empty()) {
            error = lineError(file, line, "expected 'key = value'");
            return false;
        }
        const std::size_t index = keyIndex(name);
        if (index == keyCount) {
            error = lineError(file, line,
                              "unknown key; the closest known key is '" +
                                  std::string(closestKey(name).name) + "'");
            return false;
        }
        const Key& key = keys[index];
        if (seenOnLine[index] != 0) {
            error =
                keyError(file, line, key,
                         "is set twice (first on line " + std::to_string(seenOnLine[index]) + ")");
            return false;
        }
        seenOnLine[index] = line;
        const std::string_view value = trimmed(content.substr(equals + 1));
        if (!key.valid(value) && endsWithComment(value)) {
            error = keyError(file, line, key,
                             "is followed by a comment; comments stand on lines of their own");
            return false;
        }
        if (!key.valid(value)) {
            error = keyError(file, line, key, "needs " + std::string(key.expected));
            return false;
        }
        key.store(parsed, value);
        parsed.given.emplace_back(key.name,
                                  key.secret ? std::string(value.size(), '*') : std::string(value));
    }
    for (std::size_t index = 0; index < keyCount; ++index) {
        if (keys[index].required && seenOnLine[index] == 0) {
            error = file + ": key '" + keys[index].name + "' is missing";
            return false;
        }
    }
    const std::size_t protocolKey = keyIndex("protocol");
    if (parsed.protocol != Protocol::Form && !parsed.outbox) {
        error = keyError(file, seenOnLine[protocolKey], keys[protocolKey],
                         "needs key 'outbox' = yes: a batch's lines stay in the outbox until the "
                         "server confirms them");
        return false;
    }
    settings = parsed;
    return true;
}

} // namespace

bool parseSettings(std::string_view text, Settings& settings, std::string& error) {
    return parseNamed(settingsFileName, text, settings, error);
}

bool loadSettings(const char* path, Settings& settings, std::string& error) {
    const WholeFile file = readWholeFile(path, maxSettingsSize);
    switch (file.status) {
    case FileRead::Read:
        return parseNamed(path, file.bytes, settings, error);
    case FileRead::CannotOpen:
        // Named in full: a scheduled run may start in another folder than the operator expects.
        error = fullPath(path) + ": cannot be opened (" + file.reason + ")";
        return false;
    case FileRead::NotRegular:
        error = std::string(path) + ": is not a regular file";
        return false;
    case FileRead::CannotRead:
        error = std::string(path) + ": cannot be read";
        return false;
    case FileRead::TooLarge:
        break;
    }
    error = std::string(path) + ": larger than " + std::to_string(maxSettingsSize) + " bytes";
    return false;
}

} // namespace gsm
