// Character and number scanning shared by the uploader's implementation files.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

namespace gsm::internal {

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

inline bool isLetterOrDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline char lowerCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char upperCase(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The hex digits by value, in lower case.
inline constexpr std::string_view hexDigits = "0123456789abcdef";

inline bool isHexDigit(char c) {
    const char lower = lowerCase(c);
    return isDigit(c) || (lower >= 'a' && lower <= 'f');
}

inline unsigned hexValue(char c) {
    return static_cast<unsigned>(isDigit(c) ? c - '0' : lowerCase(c) - 'a' + 10);
}

// The bytes as hex digits in lower case, two a byte.
inline std::string hexText(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += hexDigits[byte >> 4];
        text += hexDigits[byte & 0x0F];
    }
    return text;
}

// The bytes that an even count of hex digits spells; false for any other text.
inline bool fromHex(std::string_view text, std::string& bytes) {
    if (text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (std::size_t pos = 0; pos < text.size(); pos += 2) {
        if (!isHexDigit(text[pos]) || !isHexDigit(text[pos + 1]))
            return false;
        bytes.push_back(static_cast<char>(hexValue(text[pos]) << 4 | hexValue(text[pos + 1])));
    }
    return true;
}

inline bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

inline std::size_t skipSpace(std::string_view text, std::size_t pos) {
    while (pos < text.size() && isSpace(text[pos]))
        ++pos;
    return pos;
}

struct Decimal {
    int value;
    bool found; // at least one digit
};

// An optional sign and decimal digits starting exactly at pos; saturates at the int limits so
// that no digit string is undefined.
inline Decimal parseDecimal(std::string_view text, std::size_t pos) {
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    long long magnitude = 0;
    bool found = false;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
        found = true;
        if (magnitude <= static_cast<long long>(INT_MAX) + 1)
            magnitude = magnitude * 10 + (text[pos] - '0');
    }
    const long long value = negative ? -magnitude : magnitude;
    if (value > INT_MAX)
        return {INT_MAX, found};
    if (value < INT_MIN)
        return {INT_MIN, found};
    return {static_cast<int>(value), found};
}

// Notepad begins a UTF-8 file with a byte order mark; it is no part of the text.
inline std::string_view withoutByteOrderMark(std::string_view text) {
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    return startsWith(text, byteOrderMark) ? text.substr(byteOrderMark.size()) : text;
}

} // namespace gsm::internal
