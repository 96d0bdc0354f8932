// The trace file: no secret in it however the module's bytes are cut, records in the
// transcripts' form, and a file bounded by whole runs.
#include "channel/channel.h"
#include "channel/trace.h"
#include "scripted_line/scripted_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

using gsm::Settings;

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path, std::ios::binary);
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

Settings secrets(const std::string& pin, const std::string& password) {
    Settings settings;
    settings.pin = pin;
    settings.password = password;
    return settings;
}

// The stream cut into pieces of `size` bytes, masked piece by piece.
std::string maskedInPieces(const Settings& settings, const std::string& stream, std::size_t size) {
    gsm::StreamMask mask = gsm::streamMaskOf(gsm::secretsOf(settings));
    std::string out;
    for (std::size_t pos = 0; pos < stream.size(); pos += size)
        out += gsm::maskPiece(mask, std::string_view(stream).substr(pos, size));
    return out + gsm::maskRest(mask);
}

// The bytes without the module's framing of received data: "\r\n+IPD,N:" and
// "\r\nRECV FROM:...\r\n".
std::string withoutFraming(const std::string& bytes) {
    static const std::string ipd = "\r\n+IPD,", recvFrom = "\r\nRECV FROM:";
    std::string out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t end = std::string::npos;
        if (bytes.compare(pos, ipd.size(), ipd) == 0) {
            std::size_t digits = pos + ipd.size();
            while (digits < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[digits])))
                ++digits;
            if (digits > pos + ipd.size() && digits < bytes.size() && bytes[digits] == ':')
                end = digits + 1;
        } else if (bytes.compare(pos, recvFrom.size(), recvFrom) == 0) {
            const std::size_t lineEnd = bytes.find_first_of("\r\n", pos + recvFrom.size());
            if (lineEnd != std::string::npos && bytes.compare(lineEnd, 2, "\r\n") == 0)
                end = lineEnd + 2;
        }
        if (end == std::string::npos)
            out += bytes[pos++];
        else
            pos = end;
    }
    return out;
}

// What a reader of the trace could put together: the bytes without the module's framing and
// without noise bytes.
std::string withoutFramingAndNoise(const std::string& bytes) {
    std::string readable = withoutFraming(bytes);
    readable.erase(std::remove_if(readable.begin(), readable.end(),
                                  [](char c) {
                                      const auto byte = static_cast<unsigned char>(c);
                                      return byte < 0x20 || byte >= 0x7f;
                                  }),
                   readable.end());
    return readable;
}

// A secret's pieces that would tell something: all of it when short, else its 3-byte pieces.
std::vector<std::string> piecesOf(const std::string& secret) {
    if (secret.size() <= 3)
        return {secret};
    std::vector<std::string> pieces;
    for (std::size_t pos = 0; pos + 3 <= secret.size(); ++pos)
        pieces.push_back(secret.substr(pos, 3));
    return pieces;
}

TEST(Trace, NoSecretSurvivesTheModulesBytesHoweverTheyAreCut) {
    const struct {
        const char* pin;
        const char* password;
        std::string stream; // what a module sends back: echoes, answers, noise
    } cases[] = {
        {"1234", "secretpw", "AT+CPIN=1234\r\r\nOK\r\n"},
        {"98765432", "qzxwvjkp",
         "POST /gsm/process.php HTTP/1.1\r\n\r\nstation_id=1&password=qzxwvjkp&hour=13\r\n"},
        // A password that percent-encoding changes, echoed both ways.
        {"0000", "a&b=c;d", "password=a%26b%3Dc%3Bd&x ... a&b=c;d ... a%26b%3Dc%3Bd"},
        // Echoes torn by noise: the marker is lost, the value alone is still masked.
        {"4321", "hunter22", "AT+CP\x13IN=4321\r noise 4321 hun\x01ter22 hunter22\r\n"},
        // A value that begins like the marker, and a PIN repeated back to back.
        {"5555", "AT+CPIN", "AT+CPIN=55555555\r AT+CPIN AT+CPINX"},
        {"2468", "pw1234567", "pw1234567pw1234567&password=pw1234567"},
        // The server's reply echoes the form, the module's framing inside the password.
        {"2468", "qzxwvjkp", "\r\n+IPD,17:&password=qzx\r\n+IPD,12:wvjkp&hour=1"},
        {"2468", "qzxwvjkp", "password=qz\r\nRECV FROM:10.0.0.1:80\r\nxwvjkp&"},
        // A short password, framed; noise in the echo of the PIN and of the request.
        {"2468", "q7z", "password=\r\n+IPD,7:q7z&hour=1 password=q7z&"},
        {"4321", "hunter22",
         "AT+CPIN=432\xB3"
         "1\r\r\nOK\r\npass\xFFword=hun\x13ter22&"},
    };
    for (const auto& c : cases) {
        const Settings settings = secrets(c.pin, c.password);
        for (std::size_t size = 1; size <= c.stream.size(); ++size) {
            const std::string masked = maskedInPieces(settings, c.stream, size);
            EXPECT_EQ(masked.size(), c.stream.size()) << c.stream << " in pieces of " << size;
            const std::string readable = withoutFramingAndNoise(masked);
            for (const std::string& secret :
                 {std::string(c.pin), std::string(c.password), std::string("a%26b%3Dc%3Bd")})
                for (const std::string& piece : piecesOf(secret))
                    EXPECT_EQ(readable.find(piece), std::string::npos)
                        << piece << " in " << masked << " (pieces of " << size << ")";
            // Where the echo is whole, only its value is masked.
            if (c.stream.rfind("AT+CPIN=1234\r", 0) == 0) {
                EXPECT_EQ(masked, "AT+CPIN=****\r\r\nOK\r\n");
            }
        }
    }
}

TEST(Trace, AWriteMasksWhatFollowsTheMarkersAndListsTheStretches) {
    const struct {
        std::string write;
        std::string masked;
        std::vector<std::pair<std::size_t, std::size_t>> stretches;
    } cases[] = {
        {"AT+CPIN=1234\r", "AT+CPIN=****\r", {{8, 4}}},
        {"AT+CIPSTATUS\r", "AT+CIPSTATUS\r", {}},
        {"id=1&password=pw&hour=1\r\n", "id=1&password=**&hour=1\r\n", {{14, 2}}},
        {"password=&x", "password=&x", {}},
    };
    for (const auto& c : cases) {
        const gsm::MaskedWrite write = gsm::maskWrite(c.write);
        EXPECT_EQ(write.bytes, c.masked);
        EXPECT_EQ(write.stretches, c.stretches) << c.write;
    }
}

TEST(Trace, RecordsInTheTranscriptsForm) {
    EXPECT_EQ(gsm::traceRecord(1234, "in", "AT+CPIN=****\r", "AT+CPIN=****", {{8, 4}}),
              R"({"t": 1.234, "dir": "in", "data": "AT+CPIN=****\r", "of": "AT+CPIN=****", )"
              R"("masked": [[8, 4]]})"
              "\n");
    EXPECT_EQ(gsm::traceRecord(5, "out", std::string("\"\\\0\x1b\x7f\xe9\t\n", 8), ""),
              R"({"t": 0.005, "dir": "out", "data": "\"\\\u0000\u001b\u007f\u00e9\t\n"})"
              "\n");
}

class TraceFile : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/uploader-trace-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        settings_ = secrets("1234", "secretpw");
        settings_.traceFile = folder_ + "/trace.jsonl";
        settings_.traceLimit = 4096;
        settings_.given = {{"pin", "****"}, {"password", "********"}};
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // One run: a header, for each command its write and its answer (through the channel, which
    // masks what it reads), and its end, all at once.
    void run(int commands) {
        ScriptedLine line;
        gsm::Channel channel = gsm::portChannel(line);
        channel.trace = gsm::startTrace(settings_, "9.9.9", 0);
        channel.mask = gsm::streamMaskOf(gsm::secretsOf(settings_));
        for (int command = 0; command < commands; ++command) {
            gsm::traceWritten(channel.trace, "AT+CPIN=1234\r", 0);
            gsm::noteRead(channel, "AT+CPIN=1234\r\r\nOK\r\n");
        }
        gsm::closeChannel(channel, "Delivered 1 of 1 lines; 0 given up; 0 skipped", 0);
    }

    std::string folder_;
    Settings settings_;
};

TEST_F(TraceFile, EachRunAppendsAfterItsHeaderAndNoSecretIsStored) {
    run(1);
    run(2);
    const std::vector<std::string> lines = fileLines(settings_.traceFile);
    ASSERT_EQ(lines.size(), 10u);
    for (const std::size_t header : {0u, 4u}) {
        EXPECT_EQ(lines[header].rfind(R"({"t": 0.000, "dir": "run", "program": "uploader", )", 0),
                  0u);
        EXPECT_NE(lines[header].find(R"("version": "9.9.9", "settings": {"pin": "****", )"
                                     R"("password": "********"}})"),
                  std::string::npos)
            << lines[header];
    }
    EXPECT_NE(lines[1].find(R"("dir": "in", "data": "AT+CPIN=****\r", "of": "AT+CPIN=****", )"
                            R"("masked": [[8, 4]]})"),
              std::string::npos);
    EXPECT_NE(lines[2].find(R"("dir": "out", "data": "AT+CPIN=****\r\r\nOK\r\n", )"
                            R"("of": "AT+CPIN=****"})"),
              std::string::npos);
    EXPECT_NE(lines[3].find(R"("dir": "event", "what": "end", "outcome": "Delivered 1 of 1 )"
                            R"(lines; 0 given up; 0 skipped", "exit": 0})"),
              std::string::npos)
        << lines[3];
    const std::string bytes = fileBytes(settings_.traceFile);
    EXPECT_EQ(bytes.find("1234"), std::string::npos);
    EXPECT_EQ(bytes.find("secretpw"), std::string::npos);
}

TEST_F(TraceFile, TheOldestRunsGoWholeAndARunAlonePastTheLimitStopsWithOneLine) {
    std::vector<std::size_t> runLines;
    for (int runs = 0; runs < 12; ++runs) {
        run(4);
        const std::vector<std::string> lines = fileLines(settings_.traceFile);
        ASSERT_LE(fileBytes(settings_.traceFile).size(), settings_.traceLimit);
        // Whole runs only: the file starts with a header, and every run has its 10 lines.
        ASSERT_EQ(lines.front().rfind(R"({"t": 0.000, "dir": "run")", 0), 0u);
        ASSERT_EQ(lines.size() % 10, 0u) << runs;
        runLines.push_back(lines.size());
    }
    EXPECT_LT(runLines.back(), 12u * 10) << "old runs were dropped";
    EXPECT_GT(runLines.back(), 10u);

    run(200); // about 30 KB alone
    const std::vector<std::string> lines = fileLines(settings_.traceFile);
    EXPECT_LE(fileBytes(settings_.traceFile).size(), settings_.traceLimit);
    EXPECT_EQ(lines.front().rfind(R"({"t": 0.000, "dir": "run")", 0), 0u) << "only this run";
    EXPECT_NE(lines.back().find(R"("dir": "event", "what": "trace-stopped", "why": "this run )"
                                R"(alone passed trace_limit, 4096 bytes"})"),
              std::string::npos)
        << lines.back();
}

TEST_F(TraceFile, AFileThatCannotBeWrittenGivesOneWarningAndTheRunGoesOn) {
    settings_.traceFile = folder_ + "/missing-folder/trace.jsonl";
    CaptureStdout();
    run(3);
    EXPECT_EQ(GetCapturedStdout(), "Warning: the trace file " + settings_.traceFile +
                                       " cannot be written; the run goes on without it\n");
}

TEST_F(TraceFile, OffWithoutTheSetting) {
    settings_.traceFile.clear();
    CaptureStdout();
    run(1);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(std::filesystem::is_empty(folder_));
}

} // namespace
