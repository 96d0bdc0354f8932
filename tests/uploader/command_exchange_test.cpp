// The exchange's pure texts: the success test and the trimmed response.
#include "serial_fuggv.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using namespace std::string_literals;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

using gsm::Settings;

namespace {

TEST(IsOK, AnyOccurrenceCountsCaseSensitively) {
    const struct {
        const char* text;
        int ok;
    } cases[] = {
        {"\r\nOK\r", 1}, {"SEND OK", 1}, {"CONNECT OK", 1},   {"HTTP/1.1 200 OK", 1},
        {"BOOK", 1},     {"ERROR", 0},   {"+CPIN: READY", 0}, {"ok", 0},
        {"O\r\nK", 0},   {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gsm::isOK(c.text), c.ok) << c.text;
}

TEST(TrimResponse, LineFeedsOnlyAtTheEnds) {
    EXPECT_EQ(gsm::trimResponse("\n\nA\r\n\nB\r\n\n"), "A\r\n\nB\r");
    EXPECT_EQ(gsm::trimResponse("\r\n"), "\r");
    EXPECT_EQ(gsm::trimResponse(""), "");
}

} // namespace
