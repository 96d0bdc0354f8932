#include "logger_table.h"

#include "logger_names.h"
#include "logger_record.h"
#include "number_format.h"
#include "safe_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace logger {
namespace {

std::uint16_t cs[wordCount]; // measurement block of the record being converted

// The single-precision value nearest 0.787 (bit pattern 0x3F4978D5), written out exactly.
constexpr double speedFactor = 0.787000000476837158203125;
static_assert(speedFactor == static_cast<double>(0.787f), "speed factor is the float 0.787");

constexpr char header[] = "Datum\tIdo\tAtlag\tSzoras\tMin\tMax\tSebesseg(m/s)\r\n";
// The year, five time fields of up to three digits after their separators, five values after
// their tabs, and the CR LF.
constexpr std::size_t maxLineLength = yearSize + 5 * std::size_t(4) + 5 * (maxFixedLength + 1) + 2;
constexpr std::size_t blockSize = recordSize * 32768; // whole records per read
constexpr std::size_t textSize = std::size_t(1) << 20;

} // namespace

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

// Decodes one record into cs and its time, follows its month, and writes the record's line.
char* appendRecord(char* out, const unsigned char* record, unsigned char& previousMonth,
                   char* yearText) {
    unsigned char clockYear, month, day, hour, minute, second, hundredths;
    decodeTime(record, clockYear, month, day, hour, minute, second, hundredths);
    decodeWords(record, cs);
    followMonth(month, previousMonth, yearText);
    return formatLine(out, yearText, month, day, hour, minute, second, cs);
}

bool fail(const char* inputName, int error) {
    std::fprintf(stderr, "%s: cannot convert: %s\n", printableName(inputName).c_str(),
                 errorText(error));
    return false;
}

bool failWriting(const char* inputName, const char* outputName, int error) {
    std::fprintf(stderr, "%s: cannot convert: %s: %s\n", printableName(inputName).c_str(),
                 printableName(outputName).c_str(), errorText(error));
    return false;
}

// Reads the next block of whole records and what follows them; false with errno set.
bool readBlock(std::FILE* input, std::vector<unsigned char>& block) {
    block.resize(blockSize);
    block.resize(std::fread(block.data(), 1, blockSize, input));
    return !std::ferror(input);
}

bool writeAll(std::FILE* output, const std::vector<char>& text, const char* end) {
    const auto length = static_cast<std::size_t>(end - text.data());
    return std::fwrite(text.data(), 1, length, output) == length;
}

// Streams the table of the records, starting with the block already read (and sized to what
// was read); reports a failure. Counts the bytes after the last whole record.
bool writeTable(std::FILE* input, std::FILE* output, std::vector<unsigned char>& block,
                char* yearText, const char* inputName, const char* outputName,
                std::size_t& trailingBytes) {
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
        trailingBytes = block.size() % recordSize;
        if (block.size() < blockSize)
            break;
        if (!readBlock(input, block))
            return fail(inputName, errno);
    }
    return writeAll(output, text, end) || failWriting(inputName, outputName, errno);
}

// Reads the first block, and only then creates the temporary file, so that an input that
// cannot be read leaves nothing behind; reports a failure and returns null.
std::FILE* startTable(std::FILE* input, std::vector<unsigned char>& block, const char* inputName,
                      const char* outputName, std::string& temporaryName) {
    if (!readBlock(input, block)) {
        fail(inputName, errno);
        return nullptr;
    }
    std::FILE* output = createTemporary(outputName, temporaryName);
    if (output == nullptr)
        failWriting(inputName, outputName, errno);
    return output;
}

// Puts a table that was written whole in the place of the old one, or discards it; reports a
// failure.
bool finishTable(std::FILE* output, bool written, const std::string& temporaryName,
                 const char* inputName, const char* outputName) {
    if (!written) {
        discardTemporary(output, temporaryName);
        return false;
    }
    const int error = putInPlace(output, temporaryName, outputName);
    return error == 0 || failWriting(inputName, outputName, error);
}

} // namespace

bool conv(const char* inputName, const char* outputName, char* yearText) {
    std::FILE* input = nullptr;
    if (const int error = openInput(inputName, input))
        return fail(inputName, error);
    std::vector<unsigned char> block;
    std::string temporaryName;
    std::FILE* output = startTable(input, block, inputName, outputName, temporaryName);
    if (output == nullptr) {
        std::fclose(input);
        return false;
    }
    std::printf("%s --> %s\n", printableName(inputName).c_str(), printableName(outputName).c_str());
    std::fflush(stdout); // the file's messages on stderr follow its line, in a pipe too
    // A table that fails, wherever the disk filled up, leaves the year as it was.
    char fileYear[yearSize];
    std::memcpy(fileYear, yearText, yearSize);
    std::size_t trailingBytes = 0;
    const bool written =
        writeTable(input, output, block, fileYear, inputName, outputName, trailingBytes);
    std::fclose(input); // Windows replaces no file that is open, a table linked to its input
    if (!finishTable(output, written, temporaryName, inputName, outputName))
        return false;
    if (trailingBytes > 0)
        std::fprintf(stderr, "%s: %zu trailing bytes ignored\n", printableName(inputName).c_str(),
                     trailingBytes);
    std::memcpy(yearText, fileYear, yearSize);
    return true;
}

} // namespace logger
