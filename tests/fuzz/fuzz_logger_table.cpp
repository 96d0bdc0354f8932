// Any bytes as a logger file: the table has the header, one line per complete 22-byte record,
// CR LF line ends and seven well-formed columns.
#include "fuzz_check.h"
#include "logger_record.h"
#include "logger_table.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// Set once in LLVMFuzzerInitialize and shared by all runs, each of which writes its input over the
// last one.
std::string folder;
std::string inputName;
std::string outputName;

// The files go first, as rmdir removes only an empty directory. The handler is registered after
// the three strings are constructed, so it runs before they are destroyed.
void removeScratch() {
    std::remove(inputName.c_str());
    std::remove(outputName.c_str());
    rmdir(folder.c_str());
}

bool writeFile(const std::string& name, const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(data, 1, size, file) == size;
    // fclose stands first so that it runs even after a short write; it also reports buffered bytes
    // that could not be written.
    return std::fclose(file) == 0 && written;
}

std::string readFile(const std::string& name) {
    std::string text;
    std::FILE* file = std::fopen(name.c_str(), "rb");
    FUZZ_CHECK(file != nullptr);
    char block[65536];
    for (std::size_t count; (count = std::fread(block, 1, sizeof block, file)) > 0;)
        text.append(block, count);
    std::fclose(file);
    return text;
}

bool isNumber(std::string_view text) {
    if (text.empty())
        return false;
    // The cast matters: isdigit is undefined for a negative char.
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Numbers joined by one separator, e.g. 2006-3-5 or 9:5:0.
bool isNumberTriple(std::string_view text, char separator) {
    // Cuts two numbers off the front and leaves the third: 2006-3-5 becomes 3-5, then 5. A further
    // separator stays in the rest and fails isNumber, as an empty part does.
    for (int part = 0; part < 2; ++part) {
        const std::size_t end = text.find(separator);
        if (end == std::string_view::npos || !isNumber(text.substr(0, end)))
            return false;
        text.remove_prefix(end + 1);
    }
    return isNumber(text);
}

// "%f" of a value that cannot be negative, or inf or nan.
bool isValue(std::string_view text) {
    if (text == "inf" || text == "nan")
        return true;
    const std::size_t point = text.find('.');
    // The point and six decimals make 7 characters: 12.000000 has size 9 and its point at 2.
    return point != std::string_view::npos && isNumber(text.substr(0, point)) &&
           text.size() - point == 7 && isNumber(text.substr(point + 1));
}

bool isRecordLine(std::string_view line) {
    std::vector<std::string_view> columns;
    for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos;) {
        columns.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    // What follows the last tab is a column too, so six tabs give seven columns, and an empty line
    // gives one.
    columns.push_back(line);
    if (columns.size() != 7 || !isNumberTriple(columns[0], '-') || !isNumberTriple(columns[1], ':'))
        return false;
    for (std::size_t column = 2; column < 7; ++column)
        if (!isValue(columns[column]))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // conv names every file it converts on stdout; the fuzzer reports on stderr.
    FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/fuzz_table.XXXXXX";
    // mkdtemp replaces the six X characters in place, so the pattern holds the real folder name
    // afterwards.
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    folder = pattern;
    inputName = folder + "/LOGGER01.DT";
    outputName = inputName + ".txt";
    std::atexit(removeScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FUZZ_CHECK(writeFile(inputName, data, size));
    // A fresh buffer for each input, so that no result depends on the year left by an earlier run.
    char yearText[logger::yearSize] = "2006";
    FUZZ_CHECK(logger::conv(inputName.c_str(), outputName.c_str(), yearText));

    const std::string table = readFile(outputName);
    constexpr std::string_view header = "Datum\tIdo\tAtlag\tSzoras\tMin\tMax\tSebesseg(m/s)\r\n";
    // substr shortens to what is there, so a truncated table compares unequal here, and the cut
    // after the header cannot go out of range.
    FUZZ_CHECK(std::string_view(table).substr(0, header.size()) == header);
    std::string_view rest = std::string_view(table).substr(header.size());
    std::size_t lines = 0;
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        FUZZ_CHECK(end != std::string_view::npos);
        const std::string_view line = rest.substr(0, end);
        // The search above stops at the first CR LF pair; this refuses a lone CR or LF before it.
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos);
        FUZZ_CHECK(isRecordLine(line));
        rest.remove_prefix(end + 2);
        ++lines;
    }
    // The division drops an incomplete last record: 50 bytes hold two records of 22, and the 6
    // left over must add no line. An empty input must give the header alone.
    FUZZ_CHECK(lines == size / logger::recordSize);
    return 0;
}
