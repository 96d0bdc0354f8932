// Any bytes as "tosend.txt": the lines read cover the file exactly, none is ever split, and
// every line is either three integers (each an optional sign and digits within the int range)
// or skipped with a reason.
#include "fuzz_check.h"
#include "serial_fuggv.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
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
    bool accepted = fields.size() >= 3;
    int expected[3] = {};
    for (std::size_t field = 0; accepted && field < 3; ++field)
        accepted = referenceValue(fields[field], expected[field]);
    FUZZ_CHECK(fault.empty() == accepted);
    if (accepted)
        for (int field = 0; field < 3; ++field)
            FUZZ_CHECK(values[field] == expected[field]);
}

std::string withLineFeedsFolded(std::string_view text) {
    std::string folded;
    for (std::size_t pos = 0; pos < text.size(); ++pos)
        if (!(text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n'))
            folded.push_back(text[pos]);
    return folded;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0; // fmemopen wants a buffer
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string buffer(bytes);
    std::FILE* file = fmemopen(buffer.data(), buffer.size(), "rb");
    FUZZ_CHECK(file != nullptr);
    // The file again, line by line: each line as read, or its length when it was too long.
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> expected;
        std::size_t start = 0;
        const std::string folded = withLineFeedsFolded(bytes);
        while (start < folded.size()) {
            const std::size_t end = std::min(folded.find('\n', start), folded.size());
            expected.push_back(folded.substr(start, end - start));
            start = end + 1;
        }
        return expected;
    }();
    std::string line;
    std::size_t count = 0;
    for (gsm::LineRead read; (read = gsm::readUploadLine(file, line)) != gsm::LineRead::End;
         ++count) {
        FUZZ_CHECK(read != gsm::LineRead::Failed);
        FUZZ_CHECK(count < lines.size());
        FUZZ_CHECK((read == gsm::LineRead::TooLong) == (lines[count].size() > maxLine));
        if (read == gsm::LineRead::Line) {
            FUZZ_CHECK(line == lines[count]);
            checkLine(line);
        }
    }
    std::fclose(file);
    FUZZ_CHECK(count == lines.size());
    return 0;
}
