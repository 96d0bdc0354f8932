// The pure text functions of the modem unit: masking, the request, the activity status scan and
// the upload lines.
#include "channel.h"
#include "logs.h"
#include "percent_encoding.h"
#include "request.h"
#include "run_tally.h"
#include "scripted_line.h"
#include "serial_fuggv.h"
#include "startup.h"
#include "upload_file.h"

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

// The test is a plain substring search: the OK inside BOOK counts, while lower case or a line
// break between the letters does not.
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

// Each character of a value becomes one star, so the length still shows: a%26b%3D gives 8 stars,
// percent signs included. A PIN ends at the carriage return, a password at the next & or the end
// of the text. The query AT+CPIN? has no value and stays as it is, and so do printf-style
// conversions in the text.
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
    // The line has nothing scripted and only serves to build the channel; the pieces are handed
    // over directly below.
    ScriptedLine line;
    gsm::Channel channel = gsm::portChannel(line);
    channel.secrets = secrets;
    channel.mask = gsm::streamMaskOf(secrets);
    std::vector<std::string> shown;
    for (const std::string& piece : pieces) {
        // Each piece is noted before it is shown, and the channel lives through the whole loop,
        // which lets a marker or value begun in one piece be masked in the next.
        gsm::noteRead(channel, piece);
        shown.push_back(gsm::maskedRead(channel, piece));
    }
    return shown;
}

// One case: shown[i] is what read[i] must look like, so both lists have the same length.
struct ShownCase {
    std::vector<std::string> read;
    std::vector<std::string> shown;
};

// The pieces a read window may cut out of an echoed PIN command or request, or of a reply that
// echoes the form, framed or spoilt by noise.
TEST(Shown, ValuesAnywhereAndAfterTheirMarkersHoweverTheWindowsCut) {
    // The password has 10 characters as written and 14 when encoded, and the rows expect that many
    // stars for each form. The & and = in it make the two forms differ.
    const gsm::Secrets secrets{"7391", "Zq8&vN=p3x"}; // encoded Zq8%26vN%3Dp3x
    // A password cut by the window is masked from 3 leading characters on: Zq8 at the end is
    // hidden, Zq is shown. After a marker any value is masked, even abc, which is not the
    // password, and the marker itself may be split between windows. A noise byte inside a value
    // gets a star too, so 739, the noise byte and 1 give 5 stars. Literals are split after \xB3
    // and \x01 because a hex escape would otherwise swallow the digits that follow.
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
    // front() needs at least one piece, so the empty input is a list holding one empty string.
    for (const ShownCase& c : cases)
        EXPECT_EQ(shownInPieces(secrets, c.read), c.shown) << c.read.front();
}

// A password under 4 characters is masked after its marker only, however the windows cut.
TEST(Shown, ShortPasswordAfterItsMarker) {
    // Three characters are too few to hide wherever they occur, so a lone q7z stays visible. After
    // the marker even the incomplete q7 is masked, and the masking lasts over window ends and
    // module framing until the &.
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

// Carriage returns are not trimmed and shield the line feeds before them: B\r\n\n ends as B\r.
TEST(TrimResponse, LineFeedsOnlyAtTheEnds) {
    EXPECT_EQ(gsm::trimResponse("\n\nA\r\n\nB\r\n\n"), "A\r\n\nB\r");
    EXPECT_EQ(gsm::trimResponse("\r\n"), "\r");
    EXPECT_EQ(gsm::trimResponse(""), "");
}

Settings requestSettings(const char* password) {
    Settings settings;
    settings.serverHost = "station.example";
    settings.password = password;
    return settings; // station id 1 by default
}

// The length is checked beside the text because it becomes the Content-Length. The minus of -13
// makes 58 into 59. In the last row four of the 16 password characters are encoded, each growing
// by two, so the password takes 24 and the form 71.
TEST(MakeForm, FieldsAndLength) {
    const struct {
        int hour, block, data;
        const char* password;
        const char* form;
        std::size_t length;
    } cases[] = {
        {13, 2, 417, "abcdefgh", "station_id=1&password=abcdefgh&hour=13&block_id=2&data=417", 58},
        {-13, 2, 417, "abcdefgh", "station_id=1&password=abcdefgh&hour=-13&block_id=2&data=417",
         59},
        {INT_MIN, INT_MIN, INT_MIN, "abcdefgh",
         "station_id=1&password=abcdefgh&hour=-2147483648&block_id=-2147483648"
         "&data=-2147483648",
         85},
        // '&' and '=' could forge a field: everything outside letters, digits and -._~ is encoded.
        {1, 2, 3, "p&hour=9 %~._-Z0",
         "station_id=1&password=p%26hour%3D9%20%25~._-Z0&hour=1&block_id=2&data=3", 71},
    };
    for (const auto& c : cases) {
        const std::string form = gsm::makeForm(1, c.password, c.hour, c.block, c.data);
        EXPECT_EQ(form, c.form);
        EXPECT_EQ(form.size(), c.length) << c.form;
    }
}

// The returned request carries the real password and only the printed copy is masked.
// Content-Length is 58, the form alone: the line end after it is not counted.
TEST(MakeMessage, ExactRequestAndMaskedPrint) {
    const std::string expected = "POST /gsm/process.php HTTP/1.1\r\n"
                                 "Host:station.example\r\n"
                                 "Accept:text/html\r\n"
                                 "Content-Type:application/x-www-form-urlencoded\r\n"
                                 "Content-Length:58\r\n"
                                 "\r\n"
                                 "station_id=1&password=abcdefgh&hour=13&block_id=2&data=417\r\n";
    // make_message prints as it builds, so the capture has to start before the call.
    CaptureStdout();
    EXPECT_EQ(gsm::make_message(13, 2, 417, requestSettings("abcdefgh")), expected);
    EXPECT_EQ(GetCapturedStdout(),
              "\nMAKE_MESSAGE: Content-lengh: 58\n"
              "\nMAKE_MESSAGE:Kiirando adatok: POST /gsm/process.php HTTP/1.1\r\n"
              "Host:station.example\r\n"
              "Accept:text/html\r\n"
              "Content-Type:application/x-www-form-urlencoded\r\n"
              "Content-Length:58\r\n"
              "\r\n"
              "station_id=1&password=********&hour=13&block_id=2&data=417\r\n");
}

TEST(MakeMessage, StationIdFromSettings) {
    Settings settings = requestSettings("abcdefgh");
    settings.stationId = 42;
    CaptureStdout();
    const std::string request = gsm::make_message(1, 2, 3, settings);
    // The printed text is dropped, but the call is still needed: the test library allows one
    // stdout capture at a time, and the next one would fail.
    GetCapturedStdout();
    EXPECT_NE(request.find("\r\n\r\nstation_id=42&password="), std::string::npos);
}

TEST(MakeMessage, HostLineNamesAPortOtherThan80) {
    Settings settings = requestSettings("abcdefgh");
    // Each expected line includes its line ends, so for port 80 a Host line with :80 added would
    // not match.
    for (const auto& [port, line] : {std::pair{80u, "\r\nHost:station.example\r\n"},
                                     std::pair{8080u, "\r\nHost:station.example:8080\r\n"}}) {
        settings.serverPort = port;
        CaptureStdout();
        const std::string request = gsm::make_message(1, 2, 3, settings);
        GetCapturedStdout();
        EXPECT_NE(request.find(line), std::string::npos) << port;
    }
}

// The first word, cut at 23 characters, is skipped and an integer is looked for right after it;
// failing that, the number after the +CPAS: tag is taken, and -1 stands for neither. In the row
// ending in W7 the cut falls after W, so the 7 left over wins over the tagged 1. With XYZ left
// over there is no integer, and the tag gives 1.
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

// Blanks, tabs and a carriage return at the end are ignored, but any fourth field rejects the
// line, so two lines run together are not sent as one. The lowest faulty field is named: x 2
// 417abc reports field 1. Limits are those of int: 2147483647 passes and 2147483648 is out of
// range.
TEST(ParseUploadLine, ThreeIntegersOrTheReasonForTheSkip) {
    const struct {
        const char* line;
        const char* fault; // "": accepted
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
        int hour = 0, block = 0, data = 0;
        EXPECT_EQ(gsm::parseUploadLine(c.line, hour, block, data), c.fault) << c.line;
        // The zeros in the rejected rows are fillers; what the outputs hold after a fault is not
        // tested.
        if (*c.fault == '\0') {
            EXPECT_EQ(hour, c.hour) << c.line;
            EXPECT_EQ(block, c.block) << c.line;
            EXPECT_EQ(data, c.data) << c.line;
        }
    }
}

} // namespace
