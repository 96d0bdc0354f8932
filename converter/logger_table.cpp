#include "logger_table.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace logger {
namespace {

std::uint16_t cs[8]; // measurement block of the record being converted

// The single-precision value nearest 0.787 (bit pattern 0x3F4978D5), written out exactly.
constexpr double speedFactor = 0.787000000476837158203125;
static_assert(speedFactor == static_cast<double>(0.787f), "speed factor is the float 0.787");

constexpr char header[] = "Datum\tIdo\tAtlag\tSzoras\tMin\tMax\tSebesseg(m/s)\r\n";
// The year, five time fields of up to three digits after their separators, five values after
// their tabs, and the CR LF.
constexpr std::size_t maxLineLength = yearSize + 5 * std::size_t(4) + 5 * (maxFixedLength + 1) + 2;
constexpr std::size_t blockSize = recordSize * 32768; // whole records per read
constexpr std::size_t textSize = std::size_t(1) << 20;

// Rounding to nearest is monotonic and below 2^52 every half n + 0.5 is a double, so the
// rounded product value * 1e6 lies on the same side of each half as the exact product. Only a
// product that is exactly a half leaves the rounding undecided.
constexpr double fastLimit = 4503599627370496.0;

unsigned bcd(unsigned char byte) {
    return (byte >> 4) * 10u + (byte & 0x0Fu);
}

struct DigitPairs {
    char text[200];
};

constexpr DigitPairs makeDigitPairs() {
    DigitPairs pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs.text[2 * i] = static_cast<char>('0' + i / 10);
        pairs.text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}

// "00" to "99": two digits per division keep the number formatting cheap.
constexpr DigitPairs digitPairs = makeDigitPairs();

void writePair(char* out, std::size_t value) {
    std::memcpy(out, digitPairs.text + 2 * value, 2);
}

char* writeUnsigned(char* out, std::uint64_t value) {
    if (value < 10) {
        *out = static_cast<char>('0' + value);
        return out + 1;
    }
    if (value < 100) {
        writePair(out, static_cast<unsigned>(value));
        return out + 2;
    }
    out = writeUnsigned(out, value / 100);
    writePair(out, static_cast<unsigned>(value % 100));
    return out + 2;
}

char* writeText(char* out, const char* text) {
    while (*text != '\0')
        *out++ = *text++;
    return out;
}

} // namespace

void decodeTime(const unsigned char* stamp, unsigned char& clockYear, unsigned char& month,
                unsigned char& day, unsigned char& hour, unsigned char& minute,
                unsigned char& second, unsigned char& hundredths) {
    hundredths = static_cast<unsigned char>(bcd(stamp[0]));
    second = static_cast<unsigned char>(bcd(stamp[1]));
    minute = static_cast<unsigned char>(bcd(stamp[2]));
    hour = static_cast<unsigned char>(bcd(stamp[3] & 0x3F));
    day = static_cast<unsigned char>(bcd(stamp[4] & 0x3F));
    clockYear = static_cast<unsigned char>(stamp[4] >> 6);
    month = static_cast<unsigned char>(bcd(stamp[5] & 0x1F));
}

void advanceYear(char* yearText) {
    const std::size_t length = std::strlen(yearText);
    std::size_t digit = length;
    while (digit > 0 && yearText[digit - 1] == '9')
        yearText[--digit] = '0';
    if (digit > 0) {
        ++yearText[digit - 1];
    } else if (length + 1 < yearSize) {
        std::memmove(yearText + 1, yearText, length + 1);
        yearText[0] = '1';
    }
}

char* formatFixed(char* out, double value) {
    const double scaled = value * 1e6;
    if (scaled < fastLimit && !std::signbit(value)) { // not NaN, infinite or negative
        const auto whole = static_cast<std::int64_t>(scaled);
        const double fraction = scaled - static_cast<double>(whole);
        if (fraction != 0.5) {
            const auto millionths = static_cast<std::uint64_t>(whole + (fraction > 0.5 ? 1 : 0));
            out = writeUnsigned(out, millionths / 1000000);
            const auto decimals = static_cast<unsigned>(millionths % 1000000);
            *out = '.';
            writePair(out + 1, decimals / 10000);
            writePair(out + 3, decimals / 100 % 100);
            writePair(out + 5, decimals % 100);
            return out + 7;
        }
    }
    if (std::isnan(value))
        return writeText(out, "nan");
    if (std::isinf(value))
        return writeText(out, "inf");
    return std::to_chars(out, out + maxFixedLength, value, std::chars_format::fixed, 6).ptr;
}

char* formatLine(char* out, const char* yearText, unsigned month, unsigned day, unsigned hour,
                 unsigned minute, unsigned second, const std::uint16_t* words) {
    out = writeText(out, yearText);
    *out++ = '-';
    out = writeUnsigned(out, month);
    *out++ = '-';
    out = writeUnsigned(out, day);
    *out++ = '\t';
    out = writeUnsigned(out, hour);
    *out++ = ':';
    out = writeUnsigned(out, minute);
    *out++ = ':';
    out = writeUnsigned(out, second);
    const double divisor = words[5];
    const double values[] = {words[3] / divisor, double(words[4]) / words[1] / divisor,
                             words[6] / divisor, words[7] / divisor,
                             words[3] * speedFactor / divisor};
    for (double value : values) {
        *out++ = '\t';
        out = formatFixed(out, value);
    }
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

namespace {

// Decodes one record into cs and its time, advances the year at a fall in month, and writes
// the record's line.
char* appendRecord(char* out, const unsigned char* record, unsigned char& previousMonth,
                   char* yearText) {
    unsigned char clockYear, month, day, hour, minute, second, hundredths;
    decodeTime(record, clockYear, month, day, hour, minute, second, hundredths);
    for (int k = 0; k < 8; ++k)
        cs[k] = static_cast<std::uint16_t>(record[6 + 2 * k] | record[7 + 2 * k] << 8);
    if (month < previousMonth)
        advanceYear(yearText);
    previousMonth = month;
    return formatLine(out, yearText, month, day, hour, minute, second, cs);
}

bool fail(const char* inputName, int error) {
    std::fprintf(stderr, "%s: cannot convert: %s\n", inputName, std::strerror(error));
    return false;
}

bool failWriting(const char* inputName, const char* outputName, int error) {
    std::fprintf(stderr, "%s: cannot convert: %s: %s\n", inputName, outputName,
                 std::strerror(error));
    return false;
}

bool writeAll(std::FILE* output, const std::vector<char>& text, const char* end) {
    const auto length = static_cast<std::size_t>(end - text.data());
    return std::fwrite(text.data(), 1, length, output) == length;
}

// Streams the table of the records, starting with the block already read (and sized to what
// was read); reports a failure.
bool writeTable(std::FILE* input, std::FILE* output, std::vector<unsigned char>& block,
                char* yearText, const char* inputName, const char* outputName) {
    std::vector<char> text(textSize);
    char* end = writeText(text.data(), header);
    unsigned char previousMonth = 1;
    for (;;) {
        for (std::size_t offset = 0; offset + recordSize <= block.size(); offset += recordSize) {
            end = appendRecord(end, &block[offset], previousMonth, yearText);
            if (text.data() + text.size() - end < std::ptrdiff_t(maxLineLength)) {
                if (!writeAll(output, text, end))
                    return failWriting(inputName, outputName, errno);
                end = text.data();
            }
        }
        if (block.size() < blockSize)
            break;
        block.resize(std::fread(block.data(), 1, blockSize, input));
        if (std::ferror(input))
            return fail(inputName, errno);
    }
    return writeAll(output, text, end) || failWriting(inputName, outputName, errno);
}

} // namespace

bool conv(const char* inputName, const char* outputName, char* yearText) {
    std::FILE* input = std::fopen(inputName, "rb");
    if (input == nullptr)
        return fail(inputName, errno);
    // The first block is read before the table is created, so that an input that cannot be
    // read (a directory, on some platforms) leaves no table behind.
    std::vector<unsigned char> block(blockSize);
    block.resize(std::fread(block.data(), 1, blockSize, input));
    if (std::ferror(input)) {
        const int error = errno;
        std::fclose(input);
        return fail(inputName, error);
    }
    std::FILE* output = std::fopen(outputName, "wb");
    if (output == nullptr) {
        const int error = errno;
        std::fclose(input);
        return failWriting(inputName, outputName, error);
    }
    std::printf("%s --> %s\n", inputName, outputName);
    bool written = writeTable(input, output, block, yearText, inputName, outputName);
    std::fclose(input);
    if (std::fclose(output) != 0 && written)
        written = failWriting(inputName, outputName, errno);
    if (!written)
        std::remove(outputName);
    return written;
}

} // namespace logger
