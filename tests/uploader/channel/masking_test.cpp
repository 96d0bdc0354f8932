// Masking of the PIN and the password: in a whole text, and as the channel shows the module's
// bytes however the read windows cut them.
#include "channel/channel.h"
#include "channel/masking.h"
#include "scripted_line/scripted_line.h"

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

TEST(MaskSecrets, HidesPinAndPasswordCharacterByCharacter) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"AT+CPIN=1234\r", "AT+CPIN=****\r"},
        {"AT+CPIN=1234", "AT+CPIN=****"},
        {"AT+CPIN=12\r\nAT+CPIN=345678\r", "AT+CPIN=**\r\nAT+CPIN=******\r"},
        {"AT+CPIN?\r", "AT+CPIN?\r"},
        {"AT+CPIN=\r", "AT+CPIN=\r"},
        {"station_id=1&password=abcdefgh&hour=13", "station_id=1&password=********&hour=13"},
        {"password=a%26b%3D&hour=1", "password=********&hour=1"},
        {"password=abc", "password=***"},
        {"100% %s %d\n", "100% %s %d\n"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gsm::maskSecrets(c.text), c.shown) << c.text;
}

// What the channel shows of the module's bytes, read in the pieces given: each piece as it is
// shown once read, masked by what came before it too.
std::vector<std::string> shownInPieces(const gsm::Secrets& secrets,
                                       const std::vector<std::string>& pieces) {
    ScriptedLine line;
    gsm::Channel channel = gsm::portChannel(line);
    channel.mask = gsm::streamMaskOf(secrets);
    std::vector<std::string> shown;
    for (const std::string& piece : pieces) {
        gsm::noteRead(channel, piece);
        shown.push_back(gsm::maskedRead(channel, piece));
    }
    return shown;
}

struct ShownCase {
    std::vector<std::string> read;
    std::vector<std::string> shown;
};

// The pieces a read window may cut out of an echoed PIN command or request, or of a reply that
// echoes the form, framed or spoilt by noise.
TEST(Shown, ValuesAnywhereAndAfterTheirMarkersHoweverTheWindowsCut) {
    const gsm::Secrets secrets{"7391", "Zq8&vN=p3x"}; // encoded Zq8%26vN%3Dp3x
    const ShownCase cases[] = {
        {{"AT+CPIN=7391\r\r\nOK"}, {"AT+CPIN=****\r\r\nOK"}},
        {{"data=7391&x"}, {"data=****&x"}}, // over-masking: a value equal to the PIN
        {{"\r\n+CPIN: READY\r\n"}, {"\r\n+CPIN: READY\r\n"}},
        {{"word=Zq8%26vN%3Dp3x&hour=1"}, {"word=**************&hour=1"}},
        {{"xx Zq8&vN=p3x yy"}, {"xx ********** yy"}},
        {{"&password=Zq8%2", "6vN%3Dp3x&hour=13"}, {"&password=*****", "*********&hour=13"}},
        {{"d=Zq8%26vN%3Dp3x&hour"}, {"d=**************&hour"}},
        {{"...&pass"}, {"...&pass"}},
        {{"...Zq8"}, {"...***"}},
        {{"...Zq"}, {"...Zq"}},
        {{"d=Zq8%26vN", "%3Dp3x&hour=13"}, {"d=********", "******&hour=13"}},
        {{"&pa", "ssword=abc&hour"}, {"&pa", "ssword=***&hour"}},
        {{"&passwo", "rd=abc&hour"}, {"&passwo", "rd=***&hour"}},
        {{"AT+C", "PIN=1234\r\n"}, {"AT+C", "PIN=****\r\n"}},
        {{"AT+CP", "IN=1234\r\n"}, {"AT+CP", "IN=****\r\n"}},
        {{"N=12\r\n"}, {"N=12\r\n"}},
        {{"HTTP/1.1 200 OK\r\n"}, {"HTTP/1.1 200 OK\r\n"}},
        {{""}, {""}},
        // The module's framing cuts the echoed form inside the password: the framing shows.
        {{"&password=Zq8%2", "\r\n+IPD,17:6vN%3Dp3x&hour=13"},
         {"&password=*****", "\r\n+IPD,17:*********&hour=13"}},
        {{"&password=Zq8%2\r\nRECV FROM:10.0.0.1:80\r\n6vN%3Dp3x&h"},
         {"&password=*****\r\nRECV FROM:10.0.0.1:80\r\n*********&h"}},
        // A PIN command inside what may still be framing within the password.
        {{"Z\r\nRECV FROM:AT+CPIN=7391", "\r\n"}, {"Z\r\nRECV FROM:AT+CPIN=****", "\r\n"}},
        // A noise byte inside the echo: in the value, in the marker, in a value alone.
        {{"AT+CPIN=739\xB3"
          "1\r"},
         {"AT+CPIN=*****\r"}},
        {{"AT+C\xB3PIN=7391\r"}, {"AT+C\xB3PIN=****\r"}},
        {{"xx 73\x01"
          "91 yy"},
         {"xx ***** yy"}},
    };
    for (const ShownCase& c : cases)
        EXPECT_EQ(shownInPieces(secrets, c.read), c.shown) << c.read.front();
}

// A password under 4 characters is masked after its marker only, however the windows cut.
TEST(Shown, ShortPasswordAfterItsMarker) {
    const gsm::Secrets secrets{"7391", "q7z"};
    const ShownCase cases[] = {
        {{"xx q7z yy"}, {"xx q7z yy"}},
        {{"&password=", "q7z&hour=1"}, {"&password=", "***&hour=1"}},
        {{"&passwor", "d=q7z&hour=1"}, {"&passwor", "d=***&hour=1"}},
        {{"&password=q7"}, {"&password=**"}},
        {{"...&password=", "q7z", "&hour=1"}, {"...&password=", "***", "&hour=1"}},
        {{"password=\r\n+IPD,7:q7z&h"}, {"password=\r\n+IPD,7:***&h"}},
    };
    for (const ShownCase& c : cases)
        EXPECT_EQ(shownInPieces(secrets, c.read), c.shown) << c.read.front();
}

} // namespace
