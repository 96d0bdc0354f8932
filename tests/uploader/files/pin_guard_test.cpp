// The PIN guard: the hash functions against their published test vectors, each offer recorded
// and kept by the SIM's answer, records that match only their own PIN, and a guard that fails
// closed.
#include "files/pin_guard.h"
#include "scripted_line/scripted_line.h"
#include "scripted_line/working_folder.h"
#include "texts/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

std::string hex(const gsm::Digest& digest) {
    std::string text;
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
    EXPECT_EQ(hex(gsm::sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex(gsm::sha256(std::string(1000, 'a'))),
              "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
    // A key longer than the block is hashed first.
    EXPECT_EQ(hex(gsm::hmacSha256(std::string(100, 'k'), "message")),
              "1c28735416d320163f56f81bdbb83d651eed508d184e6b8b03662740a533293e");
    EXPECT_EQ(hex(gsm::pbkdf2Sha256("passwd", "salt", 1)),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    EXPECT_EQ(hex(gsm::pbkdf2Sha256("Password", "NaCl", 80000)),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
    EXPECT_EQ(hex(gsm::pbkdf2Sha256(std::string(100, 'k'), "salt", 3)),
              "219c68bb88f1010f4a763b7c8fd58639c2280baf6820814c6d404891fcd85c3d");
}

class PinGuard : public testing::Test {
  protected:
    std::string state() const { return "pin_refused.txt"; } // in the working folder
    gsm::PinGuard guard(const char* pin) { return gsm::guardPinOffer(pin, line_, state().c_str()); }
    std::string bytes() const {
        std::ifstream in(state(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void write(const std::string& text) const { std::ofstream(state(), std::ios::binary) << text; }

    WorkingFolder folder_;
    ScriptedLine line_;
};

using Guard = gsm::PinGuard;

// Runs as a schedule makes them: each offer recorded first, then kept by the SIM's answer.
TEST_F(PinGuard, EachOfferIsKeptByTheSimsAnswer) {
    EXPECT_EQ(guard("1111"), Guard::Offer) << "no file yet";
    gsm::pinRefusedBySim("1111", state().c_str());
    EXPECT_EQ(guard("1111"), Guard::Refused);
    EXPECT_EQ(guard("22222"), Guard::Offer) << "another PIN";
    gsm::pinTaken("22222", state().c_str());
    EXPECT_EQ(guard("1111"), Guard::Refused) << "the refusal stays";
    EXPECT_EQ(guard("22222"), Guard::Offer) << "taken before";
    // Two offers of unknown outcome (no answer, a stop, a doubtful ERROR): held back.
    EXPECT_EQ(guard("22222"), Guard::Offer);
    EXPECT_EQ(guard("22222"), Guard::Unanswered);
    const std::string text = bytes();
    for (const char* pin : {"1111", "22222"})
        EXPECT_EQ(text.find(pin), std::string::npos) << text;
    gsm::pinTaken("1111", state().c_str());
    gsm::pinTaken("22222", state().c_str());
    EXPECT_FALSE(std::filesystem::exists(state())) << "no record left: no file";
}

TEST_F(PinGuard, SaltedRecords) {
    guard("1111");
    guard("1111");
    std::istringstream lines(bytes());
    std::string header, first, second;
    std::getline(lines, header);
    std::getline(lines, first);
    std::getline(lines, second);
    EXPECT_NE(first.substr(first.find(' ')), second.substr(second.find(' ')));
}

// A file that cannot be read whole, or the offer not recorded, keeps every PIN back.
TEST_F(PinGuard, FailsClosed) {
    const std::string good = "x pbkdf2-sha256 1 73616c74 "
                             "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc\n";
    std::string many;
    for (int record = 0; record < 9; ++record)
        many += "t offered pbkdf2-sha256 1 00 " + std::string(64, '0') + "\r\n";
    const struct {
        const char* name;
        std::string text; // the file's, or "dir" / "fifo"
        Guard guard;
    } cases[] = {
        {"refused, older form", good, Guard::Refused},
        {"garbage", "garbage\r\n", Guard::Unreadable},
        {"too many rounds", "t pbkdf2-sha256 99999999 00 00\r\n", Guard::Unreadable},
        {"bad hex", "t pbkdf2-sha256 1 0g 55ac\r\n", Guard::Unreadable},
        {"other scheme", "t md5 1 73616c74 55ac\r\n", Guard::Unreadable},
        {"a hash cut short", "t pbkdf2-sha256 1 73616c74 55ac\r\n", Guard::Unreadable},
        {"more records than are checked", many, Guard::Unreadable},
        {"larger than 64 KiB", "#" + std::string(65 * 1024, 'x') + "\n", Guard::Unreadable},
        {"a folder", "dir", Guard::Unreadable},
        {"a FIFO", "fifo", Guard::Unreadable},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(state());
        if (c.text == "dir")
            std::filesystem::create_directory(state());
        else if (c.text == "fifo")
            ASSERT_EQ(mkfifo(state().c_str(), 0600), 0);
        else
            write(c.text);
        EXPECT_EQ(gsm::guardPinOffer("passwd", line_, state().c_str()), c.guard) << c.name;
    }
    std::filesystem::remove_all(state());
    EXPECT_EQ(gsm::guardPinOffer("1111", line_, "missing/pin_refused.txt"), Guard::Unwritable);
}

TEST_F(PinGuard, AStopEndsTheCheck) {
    guard("1111");
    line_.requestStopAt(0);
    line_.sleepMs(1); // the line's clock comes to the request
    EXPECT_EQ(guard("1111"), Guard::Stopped);
}

} // namespace
