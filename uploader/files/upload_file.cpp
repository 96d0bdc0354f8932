#include "files/upload_file.h"
#include "platform/whole_file.h"
#include "texts/text_scan.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace gsm {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;
constexpr std::string_view fieldSeparators = " \t\r";

void appendUtf8(char32_t code, std::string& text) {
    const auto byte = [&text](char32_t bits) { text.push_back(static_cast<char>(bits)); };
    if (code < 0x80) {
        byte(code);
    } else if (code < 0x800) {
        byte(0xC0 | (code >> 6));
        byte(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        byte(0xE0 | (code >> 12));
        byte(0x80 | ((code >> 6) & 0x3F));
        byte(0x80 | (code & 0x3F));
    } else {
        byte(0xF0 | (code >> 18));
        byte(0x80 | ((code >> 12) & 0x3F));
        byte(0x80 | ((code >> 6) & 0x3F));
        byte(0x80 | (code & 0x3F));
    }
}

bool isHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit < 0xDC00;
}

bool isLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit < 0xE000;
}

// UTF-16 after its byte order mark. A broken pair or an odd last byte becomes U+FFFD, which no
// field can take for a digit.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    const auto unitAt = [bytes, bigEndian](std::size_t pos) -> char32_t {
        const auto first = static_cast<unsigned char>(bytes[pos]);
        const auto second = static_cast<unsigned char>(bytes[pos + 1]);
        return bigEndian ? (char32_t{first} << 8) | second : (char32_t{second} << 8) | first;
    };
    std::string text;
    std::size_t pos = 0;
    for (; pos + 1 < bytes.size(); pos += 2) {
        const char32_t unit = unitAt(pos);
        if (isHighSurrogate(unit) && pos + 3 < bytes.size() && isLowSurrogate(unitAt(pos + 2))) {
            appendUtf8(0x10000 + ((unit - 0xD800) << 10) + (unitAt(pos + 2) - 0xDC00), text);
            pos += 2;
        } else {
            appendUtf8(isHighSurrogate(unit) || isLowSurrogate(unit) ? replacementCharacter : unit,
                       text);
        }
    }
    if (pos < bytes.size())
        appendUtf8(replacementCharacter, text);
    return text;
}

// An optional sign and one or more digits; inRange tells whether it fits an int.
bool isIntField(std::string_view field, int& value, bool& inRange) {
    const bool signed_ = !field.empty() && (field[0] == '+' || field[0] == '-');
    if (field.size() == (signed_ ? 1u : 0u))
        return false;
    for (std::size_t pos = signed_ ? 1 : 0; pos < field.size(); ++pos)
        if (!internal::isDigit(field[pos]))
            return false;
    // from_chars takes a minus sign but no plus sign.
    const std::string_view number = field[0] == '+' ? field.substr(1) : field;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    inRange = result.ec == std::errc{};
    return true;
}

bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

} // namespace

bool decodeUploadText(std::string_view bytes, std::string& text, std::string& cause) {
    const std::string_view byteOrderMark = bytes.substr(0, 2);
    if (byteOrderMark == "\xFF\xFE" || byteOrderMark == "\xFE\xFF") {
        text = utf16ToUtf8(bytes.substr(2), byteOrderMark == "\xFE\xFF");
        return true;
    }
    if (bytes.find('\0') != std::string_view::npos) {
        cause = "holds NUL bytes and no byte order mark; save it as UTF-8, or as UTF-16 with its "
                "byte order mark";
        return false;
    }
    text = internal::withoutByteOrderMark(bytes);
    return true;
}

std::string decodeTakenText(std::string_view bytes, int& droppedNuls) {
    const std::string_view byteOrderMark = bytes.substr(0, 2);
    std::string text = byteOrderMark == "\xFF\xFE" || byteOrderMark == "\xFE\xFF"
                           ? utf16ToUtf8(bytes.substr(2), byteOrderMark == "\xFE\xFF")
                           : std::string(internal::withoutByteOrderMark(bytes));
    const std::size_t end = text.find_last_not_of('\0') + 1; // npos + 1: all NUL
    droppedNuls = static_cast<int>(text.size() - end);
    text.resize(end);
    return text;
}

int lineEnds(std::string_view text) {
    int count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] == '\n' || (text[pos] == '\r' && text.substr(pos + 1, 1) != "\n"))
            ++count;
    }
    return count;
}

std::vector<UploadLine> uploadLines(std::string_view text) {
    std::vector<UploadLine> lines;
    int number = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find_first_of("\r\n"), text.size());
        const std::string_view line = text.substr(0, end);
        std::size_t next = end + 1;
        if (end < text.size() && text[end] == '\r' && next < text.size() && text[next] == '\n')
            ++next;
        text.remove_prefix(std::min(next, text.size()));
        ++number;
        if (isBlank(line))
            continue;
        lines.push_back({number, std::string(line), line.size() > maxUploadLine});
    }
    return lines;
}

UploadFile readUploadFile(const char* path) {
    UploadFile upload{false, {}, {}, {}};
    WholeFile file = readWholeFile(path, maxUploadFileSize);
    const std::string name = fullPath(path) + ": ";
    switch (file.status) {
    case FileRead::Read:
        break;
    case FileRead::CannotOpen:
        upload.cause = name + "cannot be opened (" + file.reason + ")";
        return upload;
    case FileRead::NotRegular:
        upload.cause = name + "is not a regular file";
        return upload;
    case FileRead::CannotRead:
        upload.cause = name + "cannot be read (" + file.reason + ")";
        return upload;
    case FileRead::TooLarge:
        upload.cause = name + "larger than 16 MiB";
        return upload;
    }
    std::string text;
    std::string cause;
    if (!decodeUploadText(file.bytes, text, cause)) {
        upload.cause = name + cause;
        return upload;
    }
    upload.readable = true;
    upload.bytes = std::move(file.bytes);
    upload.lines = uploadLines(text);
    return upload;
}

std::string parseUploadLine(std::string_view text, int& hour, int& block, int& data) {
    int* const fields[] = {&hour, &block, &data};
    std::size_t pos = 0;
    for (int number = 1; number <= 3; ++number) {
        pos = text.find_first_not_of(fieldSeparators, pos);
        if (pos == std::string_view::npos)
            return "fewer than three fields";
        const std::size_t end = std::min(text.find_first_of(fieldSeparators, pos), text.size());
        bool inRange = false;
        if (!isIntField(text.substr(pos, end - pos), *fields[number - 1], inRange))
            return "field " + std::to_string(number) + " is not a whole number";
        if (!inRange)
            return "field " + std::to_string(number) + " is out of range";
        pos = end;
    }
    // Two readings on one line (a lost line end) would send only the first: none is sent.
    if (text.find_first_not_of(fieldSeparators, pos) != std::string_view::npos)
        return "more than three fields";
    return {};
}

std::string lineFault(const UploadLine& line) {
    if (line.tooLong)
        return "longer than " + std::to_string(maxUploadLine) + " characters";
    if (line.text.find('\0') != std::string::npos)
        return "holds a NUL byte";
    int hour = 0;
    int block = 0;
    int data = 0;
    return parseUploadLine(line.text, hour, block, data);
}

bool uploadFileChanged(const char* path, std::string_view bytes) {
    const WholeFile now = readWholeFile(path, maxUploadFileSize);
    return now.status != FileRead::Read || now.bytes != bytes;
}

} // namespace gsm
