// Any bytes as what the module sends: the read windows' trimming, isOK, the activity-status scan
// and the masking. Then the same bytes around a PIN command and a request: no secret survives,
// neither whole nor cut into read windows of any sizes. Last, the same bytes as a server's reply:
// read whole or in pieces of any sizes, it reads the same.
#include "channel/channel.h"
#include "channel/masking.h"
#include "fuzz_check.h"
#include "platform/platform.h"
#include "request.h"
#include "serial_fuggv.h"
#include "startup.h"
#include "texts/http_reply.h"
#include "texts/percent_encoding.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

using gsm::Settings;

namespace {

constexpr std::size_t windowSize = 50;

// scanf's "%23s %d" is the reference for the scan; only numbers that fit an int are compared,
// as scanf leaves an overflow undefined.
void checkActivityStatus(const std::string& text) {
    char word[24];
    int status = 0;
    const int found = gsm::scanActivityStatus(text);
    if (text.find_first_of("0123456789") == std::string::npos)
        FUZZ_CHECK(found == -1);
    // No digit run of 10 or more anywhere keeps scanf's %d defined.
    bool shortNumbers = true;
    std::size_t run = 0;
    for (const char c : text) {
        run = c >= '0' && c <= '9' ? run + 1 : 0;
        shortNumbers = shortNumbers && run < 10;
    }
    if (shortNumbers && std::sscanf(text.c_str(), "%23s %d", word, &status) == 2)
        FUZZ_CHECK(found == status);
}

// One window of raw bytes, NUL bytes already dropped, as readResponse returns it.
void checkWindow(const std::string& raw) {
    const std::string text = gsm::trimResponse(raw);
    FUZZ_CHECK(text.empty() || (text.front() != '\n' && text.back() != '\n'));
    const std::size_t leading = raw.find(text);
    FUZZ_CHECK(leading != std::string::npos);
    FUZZ_CHECK(raw.find_first_not_of('\n') == (text.empty() ? std::string::npos : leading));
    FUZZ_CHECK(raw.find_last_not_of('\n') ==
               (text.empty() ? std::string::npos : leading + text.size() - 1));
    FUZZ_CHECK(gsm::isOK(text) == (text.find("OK") != std::string::npos ? 1 : 0));
    checkActivityStatus(text);

    // Masking only ever turns characters into '*'.
    const std::string masked = gsm::maskSecrets(text);
    FUZZ_CHECK(masked.size() == text.size());
    for (std::size_t pos = 0; pos < text.size(); ++pos)
        FUZZ_CHECK(masked[pos] == text[pos] || masked[pos] == '*');
}

void checkAllMasked(const std::string& masked, std::size_t start, std::size_t length) {
    for (std::size_t pos = start; pos < start + length; ++pos)
        FUZZ_CHECK(masked[pos] == '*');
}

// A PIN command and a real request inside arbitrary text, as an echo or a logged message
// carries them: each secret byte is masked, whatever comes before, between and after.
void checkSecretsMasked(FuzzedDataProvider& input) {
    // A PIN as the settings take it: 4 to 8 digits.
    const std::string pin =
        std::to_string(input.ConsumeIntegralInRange<std::uint32_t>(1000, 99999999));
    const std::string password = input.ConsumeRandomLengthString(24);
    const std::string before = input.ConsumeRandomLengthString(128);
    const std::string between = input.ConsumeRandomLengthString(128);
    const std::string after = input.ConsumeRemainingBytesAsString();

    const std::string form = gsm::makeForm(1, password, 13, 2, 417);
    const std::string request = gsm::makeRequest("upload.example", form);
    const std::string text = before + "AT+CPIN=" + pin + "\r" + between + request + after;
    const std::string masked = gsm::maskSecrets(text);
    FUZZ_CHECK(masked.size() == text.size());

    checkAllMasked(masked, before.size() + 8, pin.size());
    const std::string encoded = gsm::percentEncode(password);
    const std::size_t passwordAt =
        before.size() + 8 + pin.size() + 1 + between.size() + request.find("password=") + 9;
    FUZZ_CHECK(text.compare(passwordAt, encoded.size(), encoded) == 0);
    checkAllMasked(masked, passwordAt, encoded.size());
}

// Unmasked characters of a value in one window's text, counted as runs.
std::size_t longestUnmaskedRun(const std::string& masked, std::size_t windowStart,
                               std::size_t valueStart, std::size_t valueSize) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (std::size_t pos = 0; pos < masked.size(); ++pos) {
        const std::size_t at = windowStart + pos;
        const bool inValue = at >= valueStart && at < valueStart + valueSize;
        run = inValue && masked[pos] != '*' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// A PIN command and a request echoed and cut into windows of any sizes: no window shows a
// character of either secret, whatever the boundaries.
void checkEchoMasked(FuzzedDataProvider& input) {
    Settings settings;
    settings.pin = std::to_string(input.ConsumeIntegralInRange<std::uint32_t>(1000, 99999999));
    settings.password = input.ConsumeRandomLengthString(20);
    for (char& c : settings.password)
        c = static_cast<char>('!' + static_cast<unsigned char>(c) % ('~' - '!' + 1));
    if (settings.password.empty())
        settings.password = "x";
    const std::string before = input.ConsumeRandomLengthString(64);
    const std::string command = "AT+CPIN=" + settings.pin + "\r";
    const std::string form = gsm::makeForm(1, settings.password, 13, 2, 417);
    const std::string stream = before + command + gsm::makeRequest("upload.example", form);
    const std::size_t pinAt = before.size() + 8;
    const std::string encoded = gsm::percentEncode(settings.password);
    const std::size_t passwordAt = before.size() + command.size() +
                                   stream.substr(before.size() + command.size()).find("password=") +
                                   9;

    platform::PortLine line({}); // never read: the windows are handed to the channel
    gsm::Channel channel = gsm::portChannel(line);
    channel.mask = gsm::streamMaskOf(gsm::secretsOf(settings));
    for (std::size_t start = 0; start < stream.size();) {
        const std::size_t size = input.ConsumeIntegralInRange<std::size_t>(1, 50);
        const std::string window = stream.substr(start, size);
        gsm::noteRead(channel, window);
        const std::string masked = gsm::maskedRead(channel, window);
        FUZZ_CHECK(masked.size() == window.size());
        for (std::size_t pos = 0; pos < window.size(); ++pos)
            FUZZ_CHECK(masked[pos] == window[pos] || masked[pos] == '*');
        FUZZ_CHECK(longestUnmaskedRun(masked, start, pinAt, settings.pin.size()) == 0);
        FUZZ_CHECK(longestUnmaskedRun(masked, start, passwordAt, encoded.size()) == 0);
        start += window.size();
    }
}

// However the reads cut the reply, the reader comes to the same verdict, status and end.
void checkReplyInPieces(FuzzedDataProvider& input) {
    const std::string ackText = input.ConsumeRandomLengthString(8);
    const gsm::Acknowledgement ack{ackText,
                                   input.ConsumeBool() ? gsm::AckRule::Line : gsm::AckRule::Word};
    const std::string text = input.ConsumeRemainingBytesAsString();
    gsm::ReplyReader whole = gsm::replyReaderFor(ack);
    gsm::readReply(whole, text);
    gsm::ReplyReader pieces = gsm::replyReaderFor(ack);
    for (std::size_t size = 1; size <= text.size(); size += 1 + size % 13)
        gsm::readReply(pieces, std::string_view(text).substr(0, size));
    gsm::readReply(pieces, text);
    FUZZ_CHECK(gsm::replyVerdict(whole) == gsm::replyVerdict(pieces));
    FUZZ_CHECK(whole.status == pieces.status && whole.over == pieces.over);
    gsm::replyQuiet(whole);
    gsm::replyQuiet(pieces);
    FUZZ_CHECK(gsm::replyVerdict(whole) == gsm::replyVerdict(pieces));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string window;
    std::string whole; // one longer text too
    for (std::size_t pos = 0; pos < size; ++pos) {
        // Each byte costs a read attempt; a NUL is dropped.
        if (data[pos] != 0) {
            window.push_back(static_cast<char>(data[pos]));
            whole.push_back(static_cast<char>(data[pos]));
        }
        if ((pos + 1) % windowSize == 0 || pos + 1 == size) {
            checkWindow(window);
            window.clear();
        }
    }
    checkWindow(whole);

    FuzzedDataProvider input(data, size);
    checkSecretsMasked(input);
    FuzzedDataProvider echo(data, size);
    checkEchoMasked(echo);
    FuzzedDataProvider reply(data, size);
    checkReplyInPieces(reply);
    return 0;
}
