#include "logger_table.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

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

unsigned char foldedByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'a' && byte <= 'z' ? static_cast<unsigned char>(byte - 'a' + 'A') : byte;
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

void followMonth(unsigned month, unsigned char& previousMonth, char* yearText) {
    if (month < 1 || month > 12)
        return;
    if (month < previousMonth)
        advanceYear(yearText);
    previousMonth = static_cast<unsigned char>(month);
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

bool isLoggerName(const std::string& name) {
    return name.size() == 11 && name[8] == '.';
}

bool precedesInNameOrder(const std::string& a, const std::string& b) {
    const auto folded = [](char x, char y) { return foldedByte(x) < foldedByte(y); };
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), folded))
        return true;
    if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), folded))
        return false;
    return a < b; // std::string compares its bytes as unsigned
}

std::string printableName(const char* name) {
    std::string shown;
    for (; *name != '\0'; ++name) {
        const auto byte = static_cast<unsigned char>(*name);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += *name;
        }
    }
    return shown;
}

namespace {

// Decodes one record into cs and its time, follows its month, and writes the record's line.
char* appendRecord(char* out, const unsigned char* record, unsigned char& previousMonth,
                   char* yearText) {
    unsigned char clockYear, month, day, hour, minute, second, hundredths;
    decodeTime(record, clockYear, month, day, hour, minute, second, hundredths);
    for (int k = 0; k < 8; ++k)
        cs[k] = static_cast<std::uint16_t>(record[6 + 2 * k] | record[7 + 2 * k] << 8);
    followMonth(month, previousMonth, yearText);
    return formatLine(out, yearText, month, day, hour, minute, second, cs);
}

constexpr int notRegularFile = -1; // beside the errno values

const char* reason(int error) {
    return error == notRegularFile ? "not a regular file" : std::strerror(error);
}

bool fail(const char* inputName, int error) {
    std::fprintf(stderr, "%s: cannot convert: %s\n", printableName(inputName).c_str(),
                 reason(error));
    return false;
}

bool failWriting(const char* inputName, const char* outputName, int error) {
    std::fprintf(stderr, "%s: cannot convert: %s: %s\n", printableName(inputName).c_str(),
                 printableName(outputName).c_str(), reason(error));
    return false;
}

#ifdef _WIN32
constexpr int readFlags = O_RDONLY | O_BINARY;
constexpr int createFlags = O_WRONLY | O_CREAT | O_EXCL | O_BINARY;
constexpr int createMode = S_IREAD | S_IWRITE;
#else
// Opening a FIFO or a device must neither wait for a writer or a carrier nor make a terminal
// the controlling one.
constexpr int readFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int createFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr int createMode = 0666; // less the umask, as for any new file
#endif

bool isRegularFile(int descriptor) {
    struct stat status {};
    return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

// The error of an input that cannot be opened. Windows refuses to open a folder at all.
int openError([[maybe_unused]] const char* name) {
    const int error = errno;
#ifdef _WIN32
    struct stat status {};
    if (stat(name, &status) == 0 && !S_ISREG(status.st_mode))
        return notRegularFile;
#endif
    return error;
}

// Opens a logger file for reading: a regular file, or a link to one, and nothing else (a FIFO
// would block the run, a device would never end). Returns 0 or the error.
int openInput(const char* name, std::FILE*& input) {
    const int descriptor = open(name, readFlags);
    if (descriptor < 0)
        return openError(name);
    if (!isRegularFile(descriptor)) {
        close(descriptor);
        return notRegularFile;
    }
    input = fdopen(descriptor, "rb");
    if (input != nullptr)
        return 0;
    const int error = errno;
    close(descriptor);
    return error;
}

// Creates a new file beside the table, under a name that never fits the logger pattern and
// never replaces an existing file; returns null with errno set on failure.
std::FILE* createTemporary(const std::string& outputName, std::string& temporaryName) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        temporaryName = outputName + ".tmp" + std::to_string(attempt);
        const int descriptor = open(temporaryName.c_str(), createFlags, createMode);
        if (descriptor >= 0) {
            std::FILE* output = fdopen(descriptor, "wb");
            if (output == nullptr) {
                const int error = errno;
                close(descriptor);
                std::remove(temporaryName.c_str());
                errno = error;
            }
            return output;
        }
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

// Flushes the table to the disk itself, so that a loss of power after the rename finds it whole.
bool flushToDisk(std::FILE* output) {
    if (std::fflush(output) != 0)
        return false;
#ifdef _WIN32
    return _commit(_fileno(output)) == 0; // FlushFileBuffers, with errno set
#else
    return fsync(fileno(output)) == 0;
#endif
}

// Puts the finished table in the place of the old one in one step; a link of the table's name
// is replaced, never followed.
bool replaceFile(const char* temporaryName, const char* outputName) {
#ifdef _WIN32
    if (MoveFileExA(temporaryName, outputName, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD error = GetLastError();
    errno = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES : EIO;
    return false;
#else
    return std::rename(temporaryName, outputName) == 0;
#endif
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
        block.resize(std::fread(block.data(), 1, blockSize, input));
        if (std::ferror(input))
            return fail(inputName, errno);
    }
    return writeAll(output, text, end) || failWriting(inputName, outputName, errno);
}

// Flushes the table written into the temporary file to disk and puts it in place; reports a
// failure and then removes the temporary file.
bool putInPlace(std::FILE* output, bool written, const char* inputName, const char* outputName,
                const std::string& temporaryName) {
    written = written && (flushToDisk(output) || failWriting(inputName, outputName, errno));
    if (std::fclose(output) != 0 && written)
        written = failWriting(inputName, outputName, errno);
    written = written && (replaceFile(temporaryName.c_str(), outputName) ||
                          failWriting(inputName, outputName, errno));
    if (!written)
        std::remove(temporaryName.c_str());
    return written;
}

} // namespace

bool conv(const char* inputName, const char* outputName, char* yearText) {
    std::FILE* input = nullptr;
    if (const int error = openInput(inputName, input))
        return fail(inputName, error);
    // The first block is read before the temporary file is created, so that an input that
    // cannot be read leaves nothing behind.
    std::vector<unsigned char> block(blockSize);
    block.resize(std::fread(block.data(), 1, blockSize, input));
    if (std::ferror(input)) {
        const int error = errno;
        std::fclose(input);
        return fail(inputName, error);
    }
    std::string temporaryName;
    std::FILE* output = createTemporary(outputName, temporaryName);
    if (output == nullptr) {
        const int error = errno;
        std::fclose(input);
        return failWriting(inputName, outputName, error);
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
    if (!putInPlace(output, written, inputName, outputName, temporaryName))
        return false;
    if (trailingBytes > 0)
        std::fprintf(stderr, "%s: %zu trailing bytes ignored\n", printableName(inputName).c_str(),
                     trailingBytes);
    std::memcpy(yearText, fileYear, yearSize);
    return true;
}

} // namespace logger
