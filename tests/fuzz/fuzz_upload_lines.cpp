// Any bytes as "tosend.txt": the pieces read cover the file exactly, and every piece is either
// three integers, each converted like strtol clamped to int, or rejected for lack of fields.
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

std::vector<std::string> fieldsOf(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    while ((pos = line.find_first_not_of(" \t", pos)) != std::string_view::npos) {
        const std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        fields.emplace_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

int referenceValue(const std::string& field) {
    const long long value = std::strtoll(field.c_str(), nullptr, 10);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

void checkLine(std::string_view line) {
    int values[3] = {-7, -7, -7};
    const bool accepted = gsm::parseUploadLine(line, values[0], values[1], values[2]);
    const std::vector<std::string> fields = fieldsOf(line);
    FUZZ_CHECK(accepted == (fields.size() >= 3));
    if (accepted)
        for (int field = 0; field < 3; ++field)
            FUZZ_CHECK(values[field] == referenceValue(fields[field]));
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
    std::string piece;
    std::string joined;
    while (gsm::readLinePiece(file, piece)) {
        FUZZ_CHECK(piece.size() <= 255);
        const std::size_t lineFeed = piece.find('\n');
        FUZZ_CHECK(lineFeed == std::string::npos || lineFeed + 1 == piece.size());
        joined += piece;
        checkLine(std::string_view(piece).substr(0, std::min(lineFeed, piece.size())));
    }
    std::fclose(file);
    FUZZ_CHECK(joined == withLineFeedsFolded(bytes));
    return 0;
}
