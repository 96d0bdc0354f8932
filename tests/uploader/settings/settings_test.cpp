// The settings file: accepted forms, defaults, and one message per fault that names the file,
// the line and the key but never a secret.
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

using gsm::loadSettings;
using gsm::parseSettings;
using gsm::ReadMode;
using gsm::Settings;

namespace {

// Holds an '=' of its own, so the tests that read it back also show that a line is split at its
// first '=' only.
const std::string password = "s3cr&t=PW";
const std::string pin = "98765";
const std::string required = "server_address = 10.0.0.1\n"
                             "server_host = example.org\n"
                             "password = " +
                             password + "\npin = " + pin + "\n";

// Pins the default of each optional key checked here. A changed default must be changed here too,
// and the tables below that leave a key out rely on the same values.
TEST(Settings, RequiredKeysAloneGetTheDefaults) {
    Settings settings;
    std::string error;
    ASSERT_TRUE(parseSettings(required, settings, error)) << error;
    EXPECT_EQ(settings.serverAddress, "10.0.0.1");
    EXPECT_EQ(settings.serverHost, "example.org");
    EXPECT_EQ(settings.password, password);
    EXPECT_EQ(settings.pin, pin);
    EXPECT_EQ(settings.port, "COM6");
    EXPECT_EQ(settings.apn, "net");
    EXPECT_EQ(settings.stationId, 1);
    EXPECT_EQ(settings.readMode, ReadMode::Windows);
    EXPECT_EQ(settings.connectTimeoutS, 30u);
    EXPECT_EQ(settings.replyTimeoutS, 15u);
    EXPECT_EQ(settings.pinTimeoutS, 10u);
    EXPECT_EQ(settings.ackText, "OK");
    EXPECT_EQ(settings.simTimeoutS, 30u);
    EXPECT_TRUE(settings.pauseOnError);
    EXPECT_EQ(settings.reconnectLimit, 0);
    EXPECT_EQ(settings.runTimeLimitS, 0u);
    EXPECT_EQ(settings.traceFile, "");
    // 10 MiB, that is 10485760 bytes.
    EXPECT_EQ(settings.traceLimit, 10u * 1024 * 1024);
    EXPECT_EQ(settings.serverPort, 80u);
    EXPECT_FALSE(settings.outbox);
    EXPECT_EQ(settings.protocol, gsm::Protocol::Form);
    EXPECT_EQ(settings.batchBytes, 1400u);
}

TEST(Settings, ProtocolAndBatchBytes) {
    using gsm::Protocol;
    // The batch protocols carry outbox = yes because they are refused without it. The third row
    // puts outbox before protocol and the second after it, so the order of the two keys does not
    // matter. 600 and 4096 are the ends of the range for batch_bytes, with 599 and 4097 refused
    // further down, and the last row shows that the key is accepted with the form protocol as
    // well.
    const struct {
        const char* lines;
        Protocol protocol;
        unsigned batchBytes;
    } cases[] = {
        {"protocol = form\n", Protocol::Form, 1400},
        {"protocol = batch\noutbox = yes\n", Protocol::Batch, 1400},
        {"outbox = yes\nprotocol = batch-or-form\nbatch_bytes = 600\n", Protocol::BatchOrForm, 600},
        {"batch_bytes = 4096\n", Protocol::Form, 4096},
    };
    // Fresh settings and a fresh error for each row, so that a value left by one row cannot make
    // the next one pass.
    for (const auto& c : cases) {
        Settings settings;
        std::string error;
        ASSERT_TRUE(parseSettings(required + c.lines, settings, error)) << error;
        EXPECT_EQ(settings.protocol, c.protocol) << c.lines;
        EXPECT_EQ(settings.batchBytes, c.batchBytes) << c.lines;
    }
}

// Batches keep their lines in the outbox until the server confirms them.
TEST(Settings, BatchesWithoutTheOutboxNameBothSettings) {
    for (const char* lines : {"protocol = batch\n", "protocol = batch-or-form\noutbox = no\n"}) {
        Settings settings;
        std::string error;
        ASSERT_FALSE(parseSettings(required + lines, settings, error)) << lines;
        // Searching backwards from position 0 can match only at the start, so this is a test for a
        // prefix.
        EXPECT_EQ(error.rfind("uploader.ini, line 5: key 'protocol' ", 0), 0u) << error;
        EXPECT_NE(error.find("'outbox' = yes"), std::string::npos) << error;
    }
}

TEST(Settings, ServerPortAndOutbox) {
    // 1 and 65535 are the ends of the port range; 0 and 65536 are among the refused files below.
    // The last row leaves outbox out and gets the default, off.
    const struct {
        const char* lines;
        unsigned port;
        bool outbox;
    } cases[] = {
        {"server_port = 1\noutbox = yes\n", 1, true},
        {"server_port = 8080\noutbox = no\n", 8080, false},
        {"server_port = 65535\n", 65535, false},
    };
    for (const auto& c : cases) {
        Settings settings;
        std::string error;
        ASSERT_TRUE(parseSettings(required + c.lines, settings, error)) << error;
        EXPECT_EQ(settings.serverPort, c.port) << c.lines;
        EXPECT_EQ(settings.outbox, c.outbox) << c.lines;
    }
}

TEST(Settings, TraceFileAndLimitAndTheKeysGivenWithSecretsMasked) {
    // A limit is a number of bytes or takes a unit: 4K is 4 * 1024 = 4096, the smallest allowed,
    // and 1024M is 1073741824, the largest. The second path shows that a blank inside a value and
    // its backslashes are kept as they are. Rows without a trace_file expect the empty default.
    const struct {
        const char* lines;
        const char* file;
        std::uint64_t limit;
    } cases[] = {
        {"trace_file = trace.jsonl\n", "trace.jsonl", 10u * 1024 * 1024},
        {"trace_file = C:\\Station Data\\trace.jsonl\ntrace_limit = 4K\n",
         "C:\\Station Data\\trace.jsonl", 4096},
        {"trace_limit = 65536\n", "", 65536},
        {"trace_limit = 1024M\n", "", 1024u * 1024 * 1024},
    };
    for (const auto& c : cases) {
        Settings settings;
        std::string error;
        ASSERT_TRUE(parseSettings(required + c.lines, settings, error)) << error;
        EXPECT_EQ(settings.traceFile, c.file) << c.lines;
        EXPECT_EQ(settings.traceLimit, c.limit) << c.lines;
    }
    Settings settings;
    std::string error;
    ASSERT_TRUE(parseSettings(required + "apn = internet\n", settings, error)) << error;
    // Lists the keys in the order of the file and only those it gives, so no default appears. The
    // password and the PIN become as many asterisks as they have characters, here 9 and 5. The
    // comparison is of the whole list, so an extra or reordered entry fails too.
    const std::vector<std::pair<std::string, std::string>> given = {
        {"server_address", "10.0.0.1"},
        {"server_host", "example.org"},
        {"password", std::string(password.size(), '*')},
        {"pin", std::string(pin.size(), '*')},
        {"apn", "internet"}};
    EXPECT_EQ(settings.given, given);
}

TEST(Settings, PauseOnErrorAndReconnectLimitForUnattendedRuns) {
    // The last two rows leave pause_on_error out and expect its default, on, so a reconnect limit
    // does not switch the pause off. 1000 is the largest limit; 1001 is refused below.
    const struct {
        const char* lines;
        bool pause;
        int limit;
    } cases[] = {
        {"pause_on_error = yes\n", true, 0},
        {"pause_on_error = no\nreconnect_limit = 0\n", false, 0},
        {"reconnect_limit = 1\n", true, 1},
        {"reconnect_limit = 1000\n", true, 1000},
    };
    for (const auto& c : cases) {
        Settings settings;
        std::string error;
        ASSERT_TRUE(parseSettings(required + c.lines, settings, error)) << error;
        EXPECT_EQ(settings.pauseOnError, c.pause) << c.lines;
        EXPECT_EQ(settings.reconnectLimit, c.limit) << c.lines;
    }
}

TEST(Settings, RunTimeLimitInWholeSecondsUpToADay) {
    // The first entry fixes the element type as a pair of const char* and unsigned, and the bare
    // braces after it depend on that. 86400 is 24 * 3600, the longest limit accepted; 0, the
    // default, may also be written out.
    for (const auto& [text, seconds] :
         {std::pair{"0", 0u}, {"1", 1u}, {"3300", 3300u}, {"86400", 86400u}}) {
        Settings settings;
        std::string error;
        ASSERT_TRUE(parseSettings(required + "run_time_limit = " + text + "\n", settings, error))
            << error;
        EXPECT_EQ(settings.runTimeLimitS, seconds) << text;
    }
}

TEST(Settings, ReadModeIsWindowsOrFast) {
    // The words are matched in lower case: FAST is among the refused files below.
    for (const auto& [text, mode] :
         {std::pair{"windows", ReadMode::Windows}, std::pair{"fast", ReadMode::Fast}}) {
        Settings settings;
        std::string error;
        ASSERT_TRUE(parseSettings(required + "read_mode = " + text + "\n", settings, error))
            << error;
        EXPECT_EQ(settings.readMode, mode) << text;
    }
}

TEST(Settings, AcceptsCommentsBlankLinesCrLfAndTheLimitsOfEachValue) {
    // Packs many accepted forms into one file: a UTF-8 byte order mark before the first comment,
    // CR LF line ends, an indented comment, and no blanks, or tabs, around the '='. Several values
    // sit at a limit: the password has 20 characters, the PIN 8, the apn 63, and the station is
    // the largest 32-bit signed number. The password also holds ';', '#' and '=' without being cut
    // there.
    const std::string text = "\xEF\xBB\xBF# station 7\r\n"
                             "\r\n"
                             "  ; spaced comment\r\n"
                             "server_address=255.255.255.0\r\n"
                             "server_host\t=\tdata-1.Example.org\r\n"
                             "password = !\"#$%&'()*+,-./:;<=>\r\n"
                             "pin = 12345678\r\n"
                             "port = /dev/ttyUSB0\r\n"
                             "station_id = 2147483647\r\n"
                             "connect_timeout = 600\r\n"
                             "reply_timeout = 1\r\n"
                             "pin_timeout = 60\r\n"
                             "ack_text = <p>OK stored</p>\r\n"
                             "sim_timeout = 600\r\n"
                             "apn = " +
                             std::string(63, 'a') + "\r\n   \r\n";
    Settings settings;
    std::string error;
    ASSERT_TRUE(parseSettings(text, settings, error)) << error;
    EXPECT_EQ(settings.serverAddress, "255.255.255.0");
    EXPECT_EQ(settings.serverHost, "data-1.Example.org");
    EXPECT_EQ(settings.password, "!\"#$%&'()*+,-./:;<=>");
    EXPECT_EQ(settings.pin, "12345678");
    EXPECT_EQ(settings.port, "/dev/ttyUSB0");
    EXPECT_EQ(settings.stationId, 2147483647);
    EXPECT_EQ(settings.apn, std::string(63, 'a'));
    EXPECT_EQ(settings.connectTimeoutS, 600u);
    EXPECT_EQ(settings.replyTimeoutS, 1u);
    EXPECT_EQ(settings.pinTimeoutS, 60u);
    EXPECT_EQ(settings.ackText, "<p>OK stored</p>");
    EXPECT_EQ(settings.simTimeoutS, 600u);
    // An empty ack_text is valid, unlike an empty port or apn. The settings still hold the text
    // from the parse above and the default is "OK", so only a value really taken from this line
    // gives "".
    const std::string noAck = required + "ack_text =\n";
    ASSERT_TRUE(parseSettings(noAck, settings, error)) << error;
    EXPECT_EQ(settings.ackText, "");
}

// One refused file and what its message must name. The fault also becomes part of the test's name,
// so it may hold only letters, digits and underscores and must be unique in the table.
struct BadFile {
    const char* fault;
    std::string text;
    int line;        // 0: the fault has no line
    const char* key; // "": the fault has no key
};

std::string withLine(const std::string& line) {
    return required + line + "\n";
}

// The required lines with the one for key replaced.
std::string replacing(const std::string& key, const std::string& line) {
    // The key must be one of the required four: for another, find() gives npos and replace()
    // throws. The line break is left in place, so the lines below keep their numbers. An empty
    // replacement leaves a blank line, which is how the table drops a key.
    std::string text = required;
    const std::size_t start = text.find(key + " = ");
    text.replace(start, text.find('\n', start) - start, line);
    return text;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of BadFile.
// It prints the short name in place of the struct's raw bytes.
void PrintTo(const BadFile& bad, std::ostream* out) {
    *out << bad.fault;
}

class BadSettings : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadSettings, NameFileLineAndKeyButNoSecret) {
    const BadFile& bad = GetParam();
    Settings settings;
    // A mark no default would produce: it shows that a failed parse leaves the caller's settings
    // as they were, even when the fault comes after valid lines.
    settings.port = "untouched";
    std::string error;
    ASSERT_FALSE(parseSettings(bad.text, settings, error));
    EXPECT_EQ(settings.port, "untouched");
    // The message stays on one line whatever the file holds, such as the key with a carriage
    // return and an escape character.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(error.rfind("uploader.ini", 0), 0u) << error;
    // A missing key belongs to no line, so those entries carry 0 and skip this check.
    if (bad.line != 0) {
        EXPECT_NE(error.find("line " + std::to_string(bad.line) + ":"), std::string::npos) << error;
    }
    if (*bad.key != '\0') {
        EXPECT_NE(error.find("'" + std::string(bad.key) + "'"), std::string::npos) << error;
    }
    // Nothing of a line's text is quoted, neither a secret nor what might be a piece of one.
    for (const std::string& secret :
         {password, pin, std::string("12a45"), std::string("pw x"), std::string("s3cr"),
          std::string("baud"), std::string("my modem")}) {
        // Besides the two shared secrets, the list holds pieces of the table's own lines. For
        // example, "password: s3cr=tpw" splits at the '=' into an unknown key that contains part
        // of a password, so an unknown key must not be quoted either.
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
}

const BadFile badFiles[] = {
    {"no_equals_sign", replacing("pin", "pin " + pin), 4, ""},
    {"no_key", withLine("= 5"), 5, ""},
    {"unknown_key", withLine("baud = 9600"), 5, ""},
    {"key_in_other_case", withLine("APN = net"), 5, ""},
    {"unknown_key_with_control_characters", withLine("p\ri\x1bn = 1"), 5, ""},
    {"password_with_colon", replacing("password", "password: s3cr=tpw"), 3, ""},
    {"duplicate_key", withLine("pin = " + pin), 5, "pin"},
    {"missing_address", replacing("server_address", "# none"), 0, "server_address"},
    {"missing_host", replacing("server_host", ""), 0, "server_host"},
    {"missing_password", replacing("password", ""), 0, "password"},
    {"missing_pin", replacing("pin", ""), 0, "pin"},
    {"empty_file", "", 0, "server_address"},
    {"octet_above_255", replacing("server_address", "server_address = 10.0.0.256"), 1,
     "server_address"},
    {"three_octets", replacing("server_address", "server_address = 10.0.1"), 1, "server_address"},
    {"five_octets", replacing("server_address", "server_address = 10.0.0.1.2"), 1,
     "server_address"},
    {"leading_zero", replacing("server_address", "server_address = 10.0.0.01"), 1,
     "server_address"},
    {"signed_octet", replacing("server_address", "server_address = +10.0.0.1"), 1,
     "server_address"},
    {"trailing_junk", replacing("server_address", "server_address = 10.0.0.1x"), 1,
     "server_address"},
    {"host_with_quote", replacing("server_host", "server_host = a\"b"), 2, "server_host"},
    {"host_with_space", replacing("server_host", "server_host = a b"), 2, "server_host"},
    {"host_too_long", replacing("server_host", "server_host = " + std::string(254, 'h')), 2,
     "server_host"},
    {"password_with_space", replacing("password", "password = pw x"), 3, "password"},
    {"password_too_long", replacing("password", "password = " + std::string(21, 'p')), 3,
     "password"},
    {"password_with_control", replacing("password", "password = pw\x7f"), 3, "password"},
    {"empty_password", replacing("password", "password ="), 3, "password"},
    {"pin_with_letter", replacing("pin", "pin = 12a45"), 4, "pin"},
    {"pin_too_short", replacing("pin", "pin = 123"), 4, "pin"},
    {"pin_too_long", replacing("pin", "pin = 123456789"), 4, "pin"},
    {"port_with_quote", withLine("port = COM6\""), 5, "port"},
    {"port_with_control", withLine("port = COM6\x1b"), 5, "port"},
    {"port_with_comment", withLine("port = /dev/ttyS0 ; my modem"), 5, "port"},
    {"empty_port", withLine("port ="), 5, "port"},
    {"negative_station", withLine("station_id = -1"), 5, "station_id"},
    {"station_too_big", withLine("station_id = 2147483648"), 5, "station_id"},
    {"fractional_station", withLine("station_id = 1.5"), 5, "station_id"},
    {"apn_with_quote", withLine("apn = net\",\"x"), 5, "apn"},
    {"apn_too_long", withLine("apn = " + std::string(64, 'a')), 5, "apn"},
    {"empty_apn", withLine("apn = "), 5, "apn"},
    {"read_mode_in_capitals", withLine("read_mode = FAST"), 5, "read_mode"},
    {"read_mode_unknown", withLine("read_mode = quick"), 5, "read_mode"},
    {"empty_read_mode", withLine("read_mode ="), 5, "read_mode"},
    {"connect_timeout_zero", withLine("connect_timeout = 0"), 5, "connect_timeout"},
    {"connect_timeout_too_long", withLine("connect_timeout = 601"), 5, "connect_timeout"},
    {"connect_timeout_fractional", withLine("connect_timeout = 1.5"), 5, "connect_timeout"},
    {"reply_timeout_leading_zero", withLine("reply_timeout = 015"), 5, "reply_timeout"},
    {"reply_timeout_negative", withLine("reply_timeout = -5"), 5, "reply_timeout"},
    {"empty_reply_timeout", withLine("reply_timeout ="), 5, "reply_timeout"},
    {"pin_timeout_zero", withLine("pin_timeout = 0"), 5, "pin_timeout"},
    {"pin_timeout_too_long", withLine("pin_timeout = 61"), 5, "pin_timeout"},
    {"ack_text_too_long", withLine("ack_text = " + std::string(65, 'K')), 5, "ack_text"},
    {"ack_text_not_ascii", withLine("ack_text = \xC3\x89rkezett"), 5, "ack_text"},
    {"sim_timeout_zero", withLine("sim_timeout = 0"), 5, "sim_timeout"},
    {"sim_timeout_too_long", withLine("sim_timeout = 601"), 5, "sim_timeout"},
    {"pause_in_capitals", withLine("pause_on_error = Yes"), 5, "pause_on_error"},
    {"pause_as_number", withLine("pause_on_error = 0"), 5, "pause_on_error"},
    {"empty_pause", withLine("pause_on_error ="), 5, "pause_on_error"},
    {"limit_above_1000", withLine("reconnect_limit = 1001"), 5, "reconnect_limit"},
    {"negative_limit", withLine("reconnect_limit = -1"), 5, "reconnect_limit"},
    {"limit_with_leading_zero", withLine("reconnect_limit = 05"), 5, "reconnect_limit"},
    {"limit_as_word", withLine("reconnect_limit = none"), 5, "reconnect_limit"},
    {"run_time_limit_above_a_day", withLine("run_time_limit = 86401"), 5, "run_time_limit"},
    {"run_time_limit_leading_zero", withLine("run_time_limit = 060"), 5, "run_time_limit"},
    {"run_time_limit_negative", withLine("run_time_limit = -1"), 5, "run_time_limit"},
    {"run_time_limit_in_minutes", withLine("run_time_limit = 55m"), 5, "run_time_limit"},
    {"empty_run_time_limit", withLine("run_time_limit ="), 5, "run_time_limit"},
    {"trace_file_with_quote", withLine("trace_file = \"trace.jsonl\""), 5, "trace_file"},
    {"trace_file_with_comment", withLine("trace_file = trace.jsonl ; mine"), 5, "trace_file"},
    {"empty_trace_file", withLine("trace_file ="), 5, "trace_file"},
    {"trace_limit_too_small", withLine("trace_limit = 4095"), 5, "trace_limit"},
    {"trace_limit_too_large", withLine("trace_limit = 1025M"), 5, "trace_limit"},
    {"trace_limit_in_lower_case", withLine("trace_limit = 10m"), 5, "trace_limit"},
    {"trace_limit_with_leading_zero", withLine("trace_limit = 010M"), 5, "trace_limit"},
    {"trace_limit_unit_alone", withLine("trace_limit = M"), 5, "trace_limit"},
    {"server_port_zero", withLine("server_port = 0"), 5, "server_port"},
    {"server_port_too_big", withLine("server_port = 65536"), 5, "server_port"},
    {"server_port_leading_zero", withLine("server_port = 080"), 5, "server_port"},
    {"outbox_in_capitals", withLine("outbox = Yes"), 5, "outbox"},
    {"protocol_in_capitals", withLine("protocol = Batch"), 5, "protocol"},
    {"protocol_unknown", withLine("protocol = batches"), 5, "protocol"},
    {"empty_protocol", withLine("protocol ="), 5, "protocol"},
    {"batch_bytes_too_few", withLine("batch_bytes = 599"), 5, "batch_bytes"},
    {"batch_bytes_too_many", withLine("batch_bytes = 4097"), 5, "batch_bytes"},
    {"batch_bytes_in_kib", withLine("batch_bytes = 1K"), 5, "batch_bytes"},
    {"batch_bytes_leading_zero", withLine("batch_bytes = 01400"), 5, "batch_bytes"},
    {"value_with_cr", "server_address = 10.0.0.1\rpin = 1\n", 1, "server_address"},
};

// Names the tests after their faults in place of an index, so one entry can be picked with a
// filter and keeps its name when the table grows.
INSTANTIATE_TEST_SUITE_P(Settings, BadSettings, ::testing::ValuesIn(badFiles),
                         [](const auto& info) { return std::string(info.param.fault); });

// The faults an editor or a typo makes, each with the message that says what to do.
TEST(Settings, MessagesForWhatEditorsAndTyposDo) {
    // The byte order mark of little-endian UTF-16.
    std::string utf16 = "\xFF\xFE";
    // An ASCII character in little-endian UTF-16 is its own byte followed by a zero byte. The zero
    // is added as a char, since a C string would end before it.
    for (const char c : required)
        utf16 += std::string(1, c) + '\0';
    // These messages are compared whole, so a change of wording must be made here too. The second
    // text drops the two bytes of the mark and must still be recognised, which leaves the zero
    // bytes as the sign. In the comment rows a blank or a tab stands before the ';' or '#'. The
    // misspelt password also leaves a required key missing, yet the unknown key is what gets
    // reported, with its line.
    const struct {
        const char* fault;
        std::string text;
        std::string error;
    } cases[] = {
        {"UTF-16", utf16, "uploader.ini: saved as UTF-16 (Unicode); save it as UTF-8 or ANSI text"},
        {"UTF-16 without its byte order mark", utf16.substr(2),
         "uploader.ini: saved as UTF-16 (Unicode); save it as UTF-8 or ANSI text"},
        {"comment after a value", replacing("pin", "pin = " + pin + " ; SIM"),
         "uploader.ini, line 4: key 'pin' is followed by a comment; comments stand on lines of "
         "their own"},
        {"comment after a value, tab and hash", withLine("reconnect_limit = 5\t# five"),
         "uploader.ini, line 5: key 'reconnect_limit' is followed by a comment; comments stand "
         "on lines of their own"},
        {"misspelt key", replacing("password", "pasword = x"),
         "uploader.ini, line 3: unknown key; the closest known key is 'password'"},
        {"key in capitals", withLine("APN = net"),
         "uploader.ini, line 5: unknown key; the closest known key is 'apn'"},
        {"key with a letter too many", withLine("reply_timeouts = 5"),
         "uploader.ini, line 5: unknown key; the closest known key is 'reply_timeout'"},
    };
    for (const auto& c : cases) {
        Settings settings;
        std::string error;
        // Expects rather than asserts, so one wrong message does not hide the rows after it.
        EXPECT_FALSE(parseSettings(c.text, settings, error)) << c.fault;
        EXPECT_EQ(error, c.error) << c.fault;
    }
    // A value that is valid with its ';' stays valid: passwords may hold one.
    Settings settings;
    std::string error;
    EXPECT_TRUE(parseSettings(replacing("password", "password = a;b#c"), settings, error)) << error;
    EXPECT_EQ(settings.password, "a;b#c");
}

TEST(Settings, MissingFileIsNamed) {
    Settings settings;
    std::string error;
    // Only the start is compared here; the system's reason that follows is checked with the
    // relative name below.
    EXPECT_FALSE(loadSettings("/nonexistent-station-dir/uploader.ini", settings, error));
    EXPECT_EQ(error.rfind("/nonexistent-station-dir/uploader.ini: cannot be opened", 0), 0u)
        << error;
    // A relative name is given in full: a scheduled run may start in an unexpected folder.
    EXPECT_FALSE(loadSettings("nonexistent-station-dir/uploader.ini", settings, error));
    EXPECT_EQ(error, std::filesystem::current_path().string() +
                         "/nonexistent-station-dir/uploader.ini: cannot be opened (No such file "
                         "or directory)");
}

// Read whole into memory, so only a regular file of at most 64 KiB: a device or a FIFO would
// never end.
TEST(Settings, OnlyARegularFileOfAtMost64KiB) {
    // A writable array, because mkdtemp() puts the real name in place of the X's.
    char folder[] = "/tmp/settings-size-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/fifo.ini";
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // rather than fail it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string limit = std::string(folder) + "/limit.ini";
    const std::string above = std::string(folder) + "/above.ini";
    // Fills the text to 65535 bytes. One line break makes 65536, exactly the limit, and two make
    // 65537. The filler is a comment line, so both files have valid contents and size alone
    // decides.
    const std::string padded = required + std::string(64 * 1024 - required.size() - 1, '#');
    for (const auto& [path, text] : {std::pair{limit, padded + "\n"}, {above, padded + "\n\n"}}) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    // /dev/zero has no size to go by and never ends, so a check of the size alone would let it
    // through. The last row is the folder itself, which is no regular file either.
    const struct {
        std::string path;
        const char* error; // nullptr: loads
    } cases[] = {
        {limit, nullptr},
        {above, ": larger than 65536 bytes"},
        {"/dev/zero", ": is not a regular file"},
        {fifo, ": is not a regular file"},
        {folder, ": is not a regular file"},
    };
    for (const auto& c : cases) {
        Settings settings;
        std::string error;
        // A row loads exactly when it names no error; otherwise the message is the path followed
        // by the row's text.
        EXPECT_EQ(loadSettings(c.path.c_str(), settings, error), c.error == nullptr) << c.path;
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.path + c.error);
        }
    }
    // The files go first, as rmdir() removes only an empty folder.
    for (const std::string& path : {fifo, limit, above})
        unlink(path.c_str());
    rmdir(folder);
}

// Takes the example through both loading and parsing, so it must keep up with the rules for keys
// and values. It turns the outbox on, although the default is off; the other values checked, apart
// from the address, equal the defaults.
TEST(Settings, ExampleFileLoads) {
    Settings settings;
    std::string error;
    ASSERT_TRUE(loadSettings(EXAMPLE_SETTINGS, settings, error)) << error;
    EXPECT_EQ(settings.serverAddress, "127.0.0.1");
    EXPECT_EQ(settings.port, "COM6");
    EXPECT_EQ(settings.stationId, 1);
    EXPECT_EQ(settings.apn, "net");
    EXPECT_EQ(settings.readMode, ReadMode::Windows);
    EXPECT_TRUE(settings.outbox);
}

} // namespace
