// The pure text functions of the modem unit: masking, the request, the activity status scan and
// the upload lines.
#include "logs.h"
#include "percent_encoding.h"
#include "request.h"
#include "run_tally.h"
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

gsm::Secrets secrets(const char* pin, const char* password) {
    return {pin, password};
}

// The texts a read window may cut out of an echoed PIN command or request.
TEST(MaskResponse, ValuesAnywhereAndTheirPiecesAtTheEdges) {
    const gsm::Secrets settings = secrets("7391", "Zq8&vN=p3x"); // encoded Zq8%26vN%3Dp3x
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"AT+CPIN=7391\r\r\nOK", "AT+CPIN=****\r\r\nOK"},
        {"data=7391&x", "data=****&x"}, // over-masking: a value equal to the PIN
        {"\r\n+CPIN: READY\r\n", "\r\n+CPIN: READY\r\n"},
        {"word=Zq8%26vN%3Dp3x&hour=1", "word=**************&hour=1"},
        {"xx Zq8&vN=p3x yy", "xx ********** yy"},
        {"&password=Zq8%2", "&password=*****"},
        {"6vN%3Dp3x&hour=13", "*********&hour=13"},
        {"d=Zq8%26vN%3Dp3x&hour", "d=**************&hour"},
        {"=Zq8%26", "=******"},
        {"...&pass", "...&pass"},
        {"...Zq8", "...***"},
        {"...Zq", "...Zq"},
        {"p3x&hour=13", "***&hour=13"},
        {"%26vN%3D", "********"}, // a window inside a value longer than itself
        {"3x&hour=13", "3x&hour=13"},
        {"ssword=abc&hour", "ssword=***&hour"},
        {"rd=abc&hour", "rd=***&hour"},
        {"PIN=1234\r\n", "PIN=****\r\n"},
        {"IN=1234\r\n", "IN=****\r\n"},
        {"N=12\r\n", "N=12\r\n"},
        {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gsm::maskResponse(c.text, settings), c.shown) << c.text;
}

// Values under 4 characters are masked only at the edges and after their markers.
TEST(MaskResponse, ShortPasswordOnlyAtEdgesAndAfterMarkers) {
    const gsm::Secrets settings = secrets("7391", "q7z");
    EXPECT_EQ(gsm::maskResponse("xx q7z yy", settings), "xx q7z yy");
    EXPECT_EQ(gsm::maskResponse("q7z&hour=1", settings), "***&hour=1");
    EXPECT_EQ(gsm::maskResponse("d=q7z&hour=1", settings), "d=***&hour=1");
    EXPECT_EQ(gsm::maskResponse("&password=q7", settings), "&password=**");
    EXPECT_EQ(gsm::maskResponse("...q7z", settings), "...***");
}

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

TEST(MakeMessage, ExactRequestAndMaskedPrint) {
    const std::string expected = "POST /gsm/process.php HTTP/1.1\r\n"
                                 "Host:station.example\r\n"
                                 "Accept:text/html\r\n"
                                 "Content-Type:application/x-www-form-urlencoded\r\n"
                                 "Content-Length:58\r\n"
                                 "\r\n"
                                 "station_id=1&password=abcdefgh&hour=13&block_id=2&data=417\r\n";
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
    GetCapturedStdout();
    EXPECT_NE(request.find("\r\n\r\nstation_id=42&password="), std::string::npos);
}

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
        if (*c.fault == '\0') {
            EXPECT_EQ(hour, c.hour) << c.line;
            EXPECT_EQ(block, c.block) << c.line;
            EXPECT_EQ(data, c.data) << c.line;
        }
    }
}

} // namespace
