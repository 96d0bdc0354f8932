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

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date: the arithmetic of the calendar, so that
// no time conversion of the C library beyond localtime and gmtime is needed.
long daysOf(const std::tm& fields) {
    const long year = fields.tm_year + 1900L - (fields.tm_mon < 2 ? 1 : 0);
    const long era = (year >= 0 ? year : year - 399) / 400;
    const long yearOfEra = year - era * 400;
    const long month = fields.tm_mon + 1;
    const long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + fields.tm_mday - 1;
    const long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

long minutesOf(const std::tm& fields) {
    constexpr long minutesPerDay = 24L * 60;
    return daysOf(fields) * minutesPerDay + fields.tm_hour * 60L + fields.tm_min;
}

} // namespace

int utcOffsetMinutes() {
    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    if (local == nullptr)
        return 0;
    const std::tm localFields = *local; // gmtime may reuse localtime's buffer
    const std::tm* utc = std::gmtime(&now);
    if (utc == nullptr)
        return 0;
    return static_cast<int>(minutesOf(localFields) - minutesOf(*utc));
}

} // namespace gsm
