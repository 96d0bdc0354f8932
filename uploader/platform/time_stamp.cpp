#include "platform/time_stamp.h"

#include <ctime>

namespace gsm {

std::string timeStamp(Zone zone) {
    const std::time_t now = std::time(nullptr);
    const std::tm* time = zone == Zone::Utc ? std::gmtime(&now) : std::localtime(&now);
    char text[32] = "";
    if (time != nullptr)
        std::strftime(text, sizeof text,
                      zone == Zone::Utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S", time);
    return text;
}

std::int64_t unixSeconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

int utcOffsetMinutes() {
    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    if (local == nullptr)
        return 0;
    std::tm asUtc = *local; // the local fields read as if they were UTC's
    const std::tm* utc = std::gmtime(&now);
    if (utc == nullptr)
        return 0;
    std::tm utcFields = *utc;
    asUtc.tm_isdst = utcFields.tm_isdst = 0;
    constexpr int secondsPerMinute = 60;
    return static_cast<int>(std::difftime(std::mktime(&asUtc), std::mktime(&utcFields))) /
           secondsPerMinute;
}

} // namespace gsm
