// The upload file as editors and scripts save it: encodings, line ends, blank lines, files that
// are no text, and the comparison at the end of the run.
#include "files/upload_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

using Lines = std::vector<std::pair<int, std::string>>; // number, text ("" for a long line)

// UTF-16 of an ASCII text, with its byte order mark.
std::string utf16(const std::string& text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    // Each ASCII character becomes one two-byte unit: '1' gives 00 31 big-endian and 31 00
    // little-endian. The s suffix matters, since "\0" + c without it would be pointer arithmetic
    // on the literal.
    for (const char c : text)
        bytes += bigEndian ? "\0"s + c : std::string(1, c) + '\0';
    return bytes;
}

// Reduces the lines to plain pairs that EXPECT_EQ can compare whole. A line flagged tooLong shows
// as "(too long)" whatever its text holds, so the tests check its flag and number but not its
// text.
Lines linesOf(const gsm::UploadFile& file) {
    Lines lines;
    for (const gsm::UploadLine& line : file.lines)
        lines.emplace_back(line.number, line.tooLong ? "(too long)" : line.text);
    return lines;
}

// Gives each test a folder of its own, named after the test. SetUp only sets the path of
// tosend.txt; the file does not exist until a test calls write().
class UploadFile : public testing::Test {
  protected:
    void SetUp() override {
        folder =
            std::filesystem::temp_directory_path() /
            ("upload-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
        path = (folder / "tosend.txt").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    void write(const std::string& bytes) const {
        // Binary mode keeps CR, LF and NUL as given, and "w" cuts the file to zero first, so a
        // shorter case leaves no tail of a longer one.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }

    std::filesystem::path folder;
    std::string path;
};

TEST_F(UploadFile, EncodingsLineEndsAndBlankLines) {
    const std::string three = "13 2 417\r\n14 2 421\r\n15 2 398\r\n";
    const Lines threeLines = {{1, "13 2 417"}, {2, "14 2 421"}, {3, "15 2 398"}};
    const struct {
        const char* name;
        std::string bytes;
        Lines lines;
    } cases[] = {
        {"CR LF", three, threeLines},
        {"LF, no end on the last line", "13 2 417\n14 2 421\n15 2 398", threeLines},
        {"CR alone", "13 2 417\r14 2 421\r15 2 398\r", threeLines},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF" + three, threeLines},
        {"UTF-16 LE", utf16(three, false), threeLines},
        {"UTF-16 BE", utf16(three, true), threeLines},
        {"blank lines keep the numbers of the others",
         "\n13 2 417\n \t\n\r\n14 2 421\n\n\n",
         {{2, "13 2 417"}, {5, "14 2 421"}}},
        {"line ends mixed",
         "13 2 417\r\n14 2 421\n15 2 398\r\r\n16 2 1",
         {{1, "13 2 417"}, {2, "14 2 421"}, {3, "15 2 398"}, {5, "16 2 1"}}},
        {"a long line is skipped whole",
         "13 2 417\n" + std::string(4097, '1') + "\n" + std::string(4096, '2') + "\n",
         {{1, "13 2 417"}, {2, "(too long)"}, {3, std::string(4096, '2')}}},
        {"UTF-16 surrogates and an odd last byte",
         utf16("1 2 3\n", false) + "\x3D\xD8\x00\xDE"s + "x",
         {{1, "1 2 3"}, {2, "\xF0\x9F\x98\x80\xEF\xBF\xBD"}}},
        {"empty", "", {}},
        {"only a byte order mark", "\xFF\xFE", {}},
    };
    for (const auto& c : cases) {
        write(c.bytes);
        const gsm::UploadFile file = gsm::readUploadFile(path.c_str());
        EXPECT_TRUE(file.readable) << c.name << ": " << file.cause;
        EXPECT_EQ(linesOf(file), c.lines) << c.name;
        // The bytes are kept as they are on disk, byte order mark included and nothing decoded, so
        // that uploadFileChanged() can later compare them with the file.
        EXPECT_EQ(file.bytes, c.bytes) << c.name;
    }
}

// A file that is no text, or too large, or none at all: one line names the full path and why.
TEST_F(UploadFile, UnreadableFilesNameTheirPathAndTheCause) {
    const std::string full = std::filesystem::absolute(path).string();
    // The first literal is split after \0 because "\03" would be read as one octal escape.
    // substr(2) cuts off the two bytes of the mark, which leaves the digits with their NUL bytes
    // and nothing that tells the encoding.
    const struct {
        const char* name;
        std::string bytes; // nothing written when empty
        std::string cause;
    } cases[] = {
        {"NUL bytes and no byte order mark",
         "1\0"s
         "3 2 417\n",
         full + ": holds NUL bytes and no byte order mark; save it as UTF-8, or as UTF-16 with "
                "its byte order mark"},
        {"UTF-16 without its byte order mark", utf16("13 2 417\n", false).substr(2),
         full + ": holds NUL bytes and no byte order mark; save it as UTF-8, or as UTF-16 with "
                "its byte order mark"},
        {"over 16 MiB", std::string(16 * 1024 * 1024 + 1, '\n'), full + ": larger than 16 MiB"},
        {"missing", "", full + ": cannot be opened (No such file or directory)"},
    };
    for (const auto& c : cases) {
        // Clears the file of the case before; without this the "missing" case would find the
        // oversized one still there.
        std::filesystem::remove(path);
        if (!c.bytes.empty())
            write(c.bytes);
        const gsm::UploadFile file = gsm::readUploadFile(path.c_str());
        EXPECT_FALSE(file.readable) << c.name;
        EXPECT_EQ(file.cause, c.cause) << c.name;
    }
    // The limit itself is accepted: 16777216 bytes can be read, while the 16777217 of the case
    // above cannot.
    write(std::string(16 * 1024 * 1024, '\n'));
    EXPECT_TRUE(gsm::readUploadFile(path.c_str()).readable) << "16 MiB exactly";
    // create_directory() fails while a regular file holds the name, so the file goes first.
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    EXPECT_EQ(gsm::readUploadFile(path.c_str()).cause, full + ": is not a regular file");
}

TEST_F(UploadFile, ChangedMeansOtherBytesOrNoFile) {
    write("13 2 417\n");
    const gsm::UploadFile file = gsm::readUploadFile(path.c_str());
    EXPECT_FALSE(gsm::uploadFileChanged(path.c_str(), file.bytes));
    write("13 2 417\n14 2 421\n");
    EXPECT_TRUE(gsm::uploadFileChanged(path.c_str(), file.bytes));
    // As long as the first text, 9 bytes, with one digit changed: a comparison of sizes alone
    // would miss it.
    write("13 2 418\n");
    EXPECT_TRUE(gsm::uploadFileChanged(path.c_str(), file.bytes));
    std::filesystem::remove(path);
    EXPECT_TRUE(gsm::uploadFileChanged(path.c_str(), file.bytes));
}

// With two bad fields the first is named: "x 2 417abc" reports field 1. A fourth field is refused
// whatever it holds. Blanks and a CR at the end are ignored, but a byte order mark is not:
// readUploadFile() takes it off the file, so here it spoils field 1.
TEST(ParseUploadLine, ThreeIntegersOrTheReasonForTheSkip) {
    const struct {
        const char* line;
        const char* fault; // "": accepted
        // Compared only where fault is ""; the zeros in the other rows are fillers.
        int hour, block, data;
    } cases[] = {
        {"13 2 417", "", 13, 2, 417},
        {"13  2   417", "", 13, 2, 417},
        {"\t13\t2 \t417", "", 13, 2, 417},
        {"13 2 417 9", "more than three fields", 0, 0, 0},
        {"13 2 417 x 1e3", "more than three fields", 0, 0, 0},
        {"13 2 417 14 2 421", "more than three fields", 0, 0, 0}, // a lost line end
        {"13 2 417 \t\r", "", 13, 2, 417},
        {"13 2 417\r", "", 13, 2, 417},
        {"-1 +2 -3", "", -1, 2, -3},
        {"2147483647 -2147483648 +0", "", INT_MAX, INT_MIN, 0},
        {"13 2 x", "field 3 is not a whole number", 0, 0, 0},
        {"23 5 1e3", "field 3 is not a whole number", 0, 0, 0},
        {"x 2 417abc", "field 1 is not a whole number", 0, 0, 0},
        {"13 - 417", "field 2 is not a whole number", 0, 0, 0},
        {"13 +-2 417", "field 2 is not a whole number", 0, 0, 0},
        {"\xEF\xBB\xBF"
         "13 2 417",
         "field 1 is not a whole number", 0, 0, 0},
        {"13 2 99999999999", "field 3 is out of range", 0, 0, 0},
        {"2147483648 2 417", "field 1 is out of range", 0, 0, 0},
        {"13 -2147483649 417", "field 2 is out of range", 0, 0, 0},
        {"13 2", "fewer than three fields", 0, 0, 0},
        {"13 2 ", "fewer than three fields", 0, 0, 0},
        {"", "fewer than three fields", 0, 0, 0},
        {" \t ", "fewer than three fields", 0, 0, 0},
    };
    for (const auto& c : cases) {
        // Set afresh for each row, so that numbers left by an earlier row cannot pass for this
        // one's.
        int hour = 0, block = 0, data = 0;
        EXPECT_EQ(gsm::parseUploadLine(c.line, hour, block, data), c.fault) << c.line;
        if (*c.fault == '\0') {
            EXPECT_EQ(hour, c.hour) << c.line;
            EXPECT_EQ(block, c.block) << c.line;
            EXPECT_EQ(data, c.data) << c.line;
        }
    }
}

} // namespace
