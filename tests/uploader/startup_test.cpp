// The start-up's reading of the module's activity status.
#include "startup.h"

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

TEST(ScanActivityStatus, WordThenIntegerElseTagElseUnknown) {
    const struct {
        const char* text;
        int status;
    } cases[] = {
        {"\r\n+CPAS: 1\r\n\r\nOK\r", 1},
        {"+CPAS: 0\r\n\r\nOK", 0},
        {"AT+CPAS\r\r\n+CPAS: 1\r\n\r\nOK\r", 1}, // echo: first word is the command
        {"+CPAS:1\r\n\r\nOK\r", 1},               // number joined to the tag
        {"AT+CPAS\r\r\n+CPAS:4\r", 4},
        {"ABCDEFGHIJKLMNOPQRSTUVW7 +CPAS: 1", 7}, // word cut at 23, integer from its rest
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ +CPAS: 1", 1},
        {"", -1},
        {"\r\n", -1},
        {"ERROR", -1},
        {"\x01\x02 zz +CPAS: x", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gsm::scanActivityStatus(c.text), c.status) << c.text;
}

} // namespace
