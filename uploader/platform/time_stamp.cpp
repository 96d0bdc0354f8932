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

} // namespace gsm
