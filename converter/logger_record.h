#pragma once
// The logger record: a BCD clock time stamp and a measurement block of eight words.

#include <cstddef>
#include <cstdint>

namespace logger {

constexpr std::size_t stampSize = 6;
constexpr std::size_t wordCount = 8;
constexpr std::size_t recordSize = stampSize + 2 * wordCount; // the words are little-endian

void decodeTime(const unsigned char* stamp, unsigned char& clockYear, unsigned char& month,
                unsigned char& day, unsigned char& hour, unsigned char& minute,
                unsigned char& second, unsigned char& hundredths);

// Reads the measurement block of a record into its wordCount words.
void decodeWords(const unsigned char* record, std::uint16_t* words);

} // namespace logger
