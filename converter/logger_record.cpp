/*
 * Turns the raw bytes of a logger record into numbers: decodeTime unpacks the BCD stamp at its
 * start, decodeWords the measurement words behind it.
 */
#include "logger_record.h"

namespace logger {
namespace {

unsigned bcd(unsigned char byte) {
    // 0x59 gives 5 * 10 + 9 = 59. Nibbles above 9 are not rejected; even 0xFF gives 165, which
    // still fits an unsigned char.
    return (byte >> 4) * 10u + (byte & 0x0Fu);
}

} // namespace

void decodeTime(const unsigned char* stamp, unsigned char& clockYear, unsigned char& month,
                unsigned char& day, unsigned char& hour, unsigned char& minute,
                unsigned char& second, unsigned char& hundredths) {
    hundredths = static_cast<unsigned char>(bcd(stamp[0]));
    second = static_cast<unsigned char>(bcd(stamp[1]));
    minute = static_cast<unsigned char>(bcd(stamp[2]));
    hour = static_cast<unsigned char>(bcd(stamp[3] & 0x3F));
    // This byte also carries clockYear in its top two bits: 0xD5 is day 15 and clockYear 3.
    day = static_cast<unsigned char>(bcd(stamp[4] & 0x3F));
    clockYear = static_cast<unsigned char>(stamp[4] >> 6);
    month = static_cast<unsigned char>(bcd(stamp[5] & 0x1F));
}

void decodeWords(const unsigned char* record, std::uint16_t* words) {
    const unsigned char* block = record + stampSize;
    for (std::size_t k = 0; k < wordCount; ++k)
        words[k] = static_cast<std::uint16_t>(block[2 * k] | block[2 * k + 1] << 8);
}

} // namespace logger
