#pragma once
// The logger record: a BCD clock time stamp and a measurement block of eight words. Decoded
// here, in the header, so that the conversion's loop over the records inlines it.

#include <cstddef>
#include <cstdint>

namespace logger {

constexpr std::size_t stampSize = 6;
constexpr std::size_t wordCount = 8;
constexpr std::size_t recordSize = stampSize + 2 * wordCount; // the words are little-endian

namespace detail {

constexpr unsigned bcd(unsigned char byte) {
    return (byte >> 4) * 10u + (byte & 0x0Fu);
}

} // namespace detail

inline void decodeTime(const unsigned char* stamp, unsigned char& clockYear, unsigned char& month,
                       unsigned char& day, unsigned char& hour, unsigned char& minute,
                       unsigned char& second, unsigned char& hundredths) {
    hundredths = static_cast<unsigned char>(detail::bcd(stamp[0]));
    second = static_cast<unsigned char>(detail::bcd(stamp[1]));
    minute = static_cast<unsigned char>(detail::bcd(stamp[2]));
    hour = static_cast<unsigned char>(detail::bcd(stamp[3] & 0x3F));
    day = static_cast<unsigned char>(detail::bcd(stamp[4] & 0x3F));
    clockYear = static_cast<unsigned char>(stamp[4] >> 6);
    month = static_cast<unsigned char>(detail::bcd(stamp[5] & 0x1F));
}

// Reads the measurement block of a record into its wordCount words.
inline void decodeWords(const unsigned char* record, std::uint16_t* words) {
    const unsigned char* block = record + stampSize;
    for (std::size_t k = 0; k < wordCount; ++k)
        words[k] = static_cast<std::uint16_t>(block[2 * k] | block[2 * k + 1] << 8);
}

} // namespace logger
