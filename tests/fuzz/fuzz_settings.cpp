// Any bytes as "uploader.ini": either one clear line of error, or settings whose values cannot
// break out of an AT command or a header line, and a request with exactly its seven lines.
#include "fuzz_check.h"
#include "request.h"
#include "settings/settings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using gsm::parseSettings;
using gsm::Settings;

namespace {

bool hasControl(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f)
            return true;
    return false;
}

// Fit for an AT command or a header line: nothing that ends the line or closes a quote.
bool isPlain(const std::string& value) {
    return !value.empty() && !hasControl(value) && value.find('"') == std::string::npos;
}

std::size_t countOf(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t pos = text.find(part); pos != std::string_view::npos;
         pos = text.find(part, pos + 1))
        ++count;
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Settings settings;
    std::string error;
    if (!parseSettings(text, settings, error)) {
        FUZZ_CHECK(error.rfind("uploader.ini", 0) == 0);
        FUZZ_CHECK(!hasControl(error));
        return 0;
    }
    for (const std::string* value : {&settings.serverAddress, &settings.serverHost, &settings.pin,
                                     &settings.apn, &settings.port})
        FUZZ_CHECK(isPlain(*value));
    // The password reaches only the form, percent-encoded; checked there below.
    FUZZ_CHECK(!settings.password.empty() && !hasControl(settings.password));
    FUZZ_CHECK(settings.stationId >= 0);

    const std::string form = gsm::makeForm(settings.stationId, settings.password, -1, 2, 3);
    FUZZ_CHECK(countOf(form, "&") == 4 && countOf(form, "=") == 5);
    const std::string request = gsm::makeRequest(settings.serverHost, form);
    FUZZ_CHECK(countOf(request, "\r\n") == 7 && countOf(request, "\n") == 7);
    FUZZ_CHECK(countOf(request, "\r\n\r\n") == 1);
    return 0;
}
