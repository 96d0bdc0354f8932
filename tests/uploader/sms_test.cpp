// Sending a text message, on a scripted line in virtual time.
#include "scripted_line/scripted_line.h"
#include "serial_fuggv.h"

#include <gtest/gtest.h>
#include <string>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// With no reply scripted, the send still runs to its end and both status headings stay empty. The
// number ends in a carriage return and the text in 0x1A, the Ctrl+Z that closes a message in AT
// commands.
TEST(SendSMS, SilentModuleGivesASpaceAsPrompt) {
    ScriptedLine line;
    CaptureStdout();
    gsm::sendSMS("123", "hello", line);
    const std::string console = GetCapturedStdout();
    EXPECT_NE(console.find("Szam:AT+CMGS=123\r\n"), std::string::npos) << console;
    EXPECT_NE(console.find("Kapott prompt: \nUzenet:hello\x1a\n"), std::string::npos) << console;
    EXPECT_NE(console.find("SMS status:\nSMS status2:\n"), std::string::npos) << console;
    EXPECT_EQ(line.written(), "AT+CMGS=123\rhello\x1a");
}

} // namespace
