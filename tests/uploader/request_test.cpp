// The upload request: the form of one line and the POST request that carries it.
#include "request.h"
#include "serial_fuggv.h"
#include "texts/percent_encoding.h"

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

// Compares the encoded form and the whole POST request with literal texts, byte for byte. The
// cases call makeForm directly or pass these settings to make_message, which returns the request
// and also prints it. Standard output is therefore captured around each make_message call, either
// to check the print or to keep it out of the test's output.
Settings requestSettings(const char* password) {
    Settings settings;
    settings.serverHost = "station.example";
    settings.password = password;
    return settings; // station id 1 by default
}

TEST(MakeForm, FieldsAndLength) {
    // The first length adds up as 12 + 17 + 7 + 10 + 8 for the five fields plus 4 for the '&'
    // between them, 58. A minus sign makes it 59. INT_MIN takes 11 characters, so three of them
    // replace 6 characters by 33, giving 85. In the last case the password grows to 24 characters
    // once encoded, and the length counts the encoded text: 71.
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
    // Content-Length covers the form alone: the line end after data=417 is sent but not counted in
    // the 58.
    const std::string expected = "POST /gsm/process.php HTTP/1.1\r\n"
                                 "Host:station.example\r\n"
                                 "Accept:text/html\r\n"
                                 "Content-Type:application/x-www-form-urlencoded\r\n"
                                 "Content-Length:58\r\n"
                                 "\r\n"
                                 "station_id=1&password=abcdefgh&hour=13&block_id=2&data=417\r\n";
    CaptureStdout();
    EXPECT_EQ(gsm::make_message(13, 2, 417, requestSettings("abcdefgh")), expected);
    // Only the printed copy hides the password; the returned request compared above still carries
    // abcdefgh.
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
    // Ends the capture and drops the text. A capture must be closed before the next one starts,
    // which matters to the loop in the test below as well.
    GetCapturedStdout();
    // The blank line in the searched text ties the match to the start of the body, right after the
    // headers.
    EXPECT_NE(request.find("\r\n\r\nstation_id=42&password="), std::string::npos);
}

TEST(MakeMessage, HostLineNamesAPortOtherThan80) {
    Settings settings = requestSettings("abcdefgh");
    // Each expected line includes its line ends, so for port 80 a Host line ending in ":80" would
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

} // namespace
