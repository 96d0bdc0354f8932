/*
 * Formats the doubles that formatFixed does not settle with integer arithmetic.
 */
#include "number_format.h"

#include <charconv>

namespace logger::detail {

char* formatFixedRest(char* out, double value) {
    if (std::isnan(value))
        return writeText(out, "nan");
    if (std::isinf(value))
        return writeText(out, "inf");
    // maxFixedLength fits any finite double, so the error code goes unchecked.
    return std::to_chars(out, out + maxFixedLength, value, std::chars_format::fixed, 6).ptr;
}

} // namespace logger::detail
