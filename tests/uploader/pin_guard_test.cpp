// The refused-PIN record: the hash functions against their published test vectors, and records
// that match only their own PIN.
#include "pin_guard.h"
#include "sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string hex(const gsm::Digest& digest) {
    std::string text;
    // Two digits and the closing NUL. The format keeps a leading zero, so the byte 0x0f gives "0f"
    // and not a lone "f".
    char pair[3];
    for (const auto byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

TEST(Sha256, PublishedVectors) {
    EXPECT_EQ(hex(gsm::sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(gsm::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: with the padding's 0x80 byte and the 8-byte length that makes 65, one more than a
    // block holds, so a second block is needed.
    EXPECT_EQ(hex(gsm::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex(gsm::sha256(std::string(1000, 'a'))),
              "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
    // A key longer than the block is hashed first.
    EXPECT_EQ(hex(gsm::hmacSha256(std::string(100, 'k'), "message")),
              "1c28735416d320163f56f81bdbb83d651eed508d184e6b8b03662740a533293e");
    // One round yields the first HMAC alone; the 80000 of the next vector also test the chaining
    // of the rounds.
    EXPECT_EQ(hex(gsm::pbkdf2Sha256("passwd", "salt", 1)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    EXPECT_EQ(hex(gsm::pbkdf2Sha256("Password", "NaCl", 80000)),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
}

TEST(PinGuard, ARecordMatchesItsOwnPinOnly) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("pin-guard-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(folder);
    const std::string state = (folder / "pin_refused.txt").string();
    EXPECT_FALSE(gsm::pinRefusedBefore("1111", state.c_str())) << "no file yet";
    gsm::recordPinRefusal("1111", state.c_str());
    gsm::recordPinRefusal("22222", state.c_str());
    // Both must match: the second record is added to the first, not written over it.
    for (const char* pin : {"1111", "22222"})
        EXPECT_TRUE(gsm::pinRefusedBefore(pin, state.c_str())) << pin;
    // Near misses: the last digit changed, one digit more, and no PIN at all.
    for (const char* pin : {"1112", "11111", ""})
        EXPECT_FALSE(gsm::pinRefusedBefore(pin, state.c_str())) << pin;

    std::ifstream in(state, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("1111"), std::string::npos) << text;
    EXPECT_EQ(text.find("22222"), std::string::npos) << text;
    // Salted: the same PIN recorded twice gives two different records.
    gsm::recordPinRefusal("1111", state.c_str());
    std::ifstream again(state, std::ios::binary);
    std::string line;
    // In the order written: 1111, 22222, 1111, so the first and the third belong to one PIN.
    std::string records[3];
    std::getline(again, line); // the comment
    for (std::string& record : records) {
        std::getline(again, record);
        // The times could differ by themselves and hide two records that are otherwise the same.
        record = record.substr(record.find(' ') + 1); // without the time
    }
    EXPECT_NE(records[0], records[2]);
    std::filesystem::remove_all(folder);
}

TEST(PinGuard, DamagedRecordsMatchNothing) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("pin-guard-damaged-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()));
    // The md5 line carries the digest that fits "passwd" under pbkdf2-sha256, so only the scheme's
    // name rules it out. The temporary stream is closed at the end of the statement, which puts
    // the text in the file before the check reads it.
    std::ofstream(path, std::ios::binary)
        << "garbage\r\n"
           "2026-12-21T07:00:00Z pbkdf2-sha256 99999999 00 00\r\n"
           "2026-12-21T07:00:00Z pbkdf2-sha256 1 0g 55ac\r\n"
           "2026-12-21T07:00:00Z md5 1 73616c74 "
           "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc\r\n";
    EXPECT_FALSE(gsm::pinRefusedBefore("passwd", path.string().c_str()));
    // Opening the file again empties it, so this record stands alone. It shows that the lines
    // above fail by their damage and not because nothing ever matches; "x" as the time and a bare
    // LF are accepted.
    std::ofstream(path, std::ios::binary)
        << "x pbkdf2-sha256 1 73616c74 "
           "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc\n";
    EXPECT_TRUE(gsm::pinRefusedBefore("passwd", path.string().c_str())) << "a well-formed one";
    std::filesystem::remove(path);
}

} // namespace
