// The start-up's reading of the module's activity status.
#include "scripted_line/scripted_line.h"
#include "serial_fuggv.h"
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

// The module answers once the command has come: what waits before a command is no answer to it.
TEST(GetPhoneStatus, ReadsTheStatusBehindAnEcho) {
    ScriptedLine line;
    gsm::Channel channel = gsm::openChannel(line, Settings{}); // in windows mode
    line.answer("AT+CPAS\r", "AT+CPAS\r\r\n+CPAS: 1\r\n\r\nOK\r\n");
    CaptureStdout();
    EXPECT_EQ(gsm::getPhoneStatus(channel), 1);
    EXPECT_EQ(GetCapturedStdout(), "\nGetting modul's activity status!AT+CPAS\r\n"
                                   "\nModul's activity status: 1\n");
    EXPECT_EQ(line.written(), "AT+CPAS\r");
}

} // namespace
