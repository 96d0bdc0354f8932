// Any bytes as "tosend.txt": the lines read are the file's lines that are not blank, in order and
// with their numbers, none is ever split, and every line is either three integers (each an
// optional sign and digits within the int range) or skipped with a reason.
#include "files/upload_file.h"
#include "fuzz_check.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t maxLine = 4096;

std::vector<std::string> fieldsOf(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while ((pos = line.find_first_not_of(" \t\r", pos)) != std::string_view::npos) {
        const std::size_t end = std::min(line.find_first_of(" \t\r", pos), line.size());
        fields.emplace_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

// strtol is the reference: it must take the whole field, and fit an int.
bool referenceValue(const std::string& field, int& value) {
    if (field.empty() || field.find_first_of(" \t\n\v\f\r") != std::string::npos ||
        field.find_first_of("+-", 1) != std::string::npos)
        return false;
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(field.c_str(), &end, 10);
    if (end != field.c_str() + field.size() || end == field.c_str())
        return false;
    if (errno == ERANGE || parsed > INT_MAX || parsed < INT_MIN)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

void checkLine(std::string_view line) {
    int values[3] = {-7, -7, -7};
    const std::string fault = gsm::parseUploadLine(line, values[0], values[1], values[2]);
    const std::vector<std::string> fields = fieldsOf(line);
    bool accepted = fields.size() == 3;
    int expected[3] = {};
    for (std::size_t field = 0; accepted && field < 3; ++field)
        accepted = referenceValue(fields[field], expected[field]);
    FUZZ_CHECK(fault.empty() == accepted);
    if (accepted)
        for (int field = 0; field < 3; ++field)
            FUZZ_CHECK(values[field] == expected[field]);
}

// The reference split: every CR LF, CR and LF ends a line; blank lines are counted, not kept.
std::vector<std::pair<int, std::string>> referenceLines(std::string_view text) {
    std::vector<std::pair<int, std::string>> lines;
    std::string line;
    int number = 0;
    const auto endLine = [&] {
        ++number;
        if (line.find_first_not_of(" \t") != std::string::npos)
            lines.emplace_back(number, line);
        line.clear();
    };
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (text[pos] == '\r' || text[pos] == '\n') {
            if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n')
                ++pos;
            endLine();
        } else {
            line.push_back(text[pos]);
        }
    }
    if (!line.empty())
        endLine();
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string text;
    std::string cause;
    const bool decoded = gsm::decodeUploadText(bytes, text, cause);
    const bool utf16 = bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF";
    FUZZ_CHECK(decoded == (utf16 || bytes.find('\0') == std::string_view::npos));
    if (!decoded)
        return 0;
    const std::vector<std::pair<int, std::string>> expected = referenceLines(text);
    const std::vector<gsm::UploadLine> lines = gsm::uploadLines(text);
    FUZZ_CHECK(lines.size() == expected.size());
    for (std::size_t index = 0; index < lines.size(); ++index) {
        FUZZ_CHECK(lines[index].number == expected[index].first);
        FUZZ_CHECK(lines[index].tooLong == (expected[index].second.size() > maxLine));
        if (!lines[index].tooLong) {
            FUZZ_CHECK(lines[index].text == expected[index].second);
            checkLine(lines[index].text);
        }
    }
    return 0;
}
