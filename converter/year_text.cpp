/*
 * Reads the starting year as text and counts it up in place, so it may have more digits than an
 * integer type holds. followMonth calls advanceYear when a month is lower than the last valid one.
 */
#include "year_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace logger {

bool readYear(char* yearText) {
    int c;
    do
        c = std::getchar();
    while (std::isspace(c));
    if (c == EOF) {
        std::fputs("No year given: the input ended\n", stderr);
        return false;
    }
    std::size_t length = 0;
    bool digits = true;
    for (; c != EOF && !std::isspace(c); c = std::getchar()) {
        digits = digits && std::isdigit(c);
        // The length counts on when nothing more is stored, so an overlong word is consumed whole
        // and then refused.
        if (length <= maxYearDigits)
            yearText[length] = static_cast<char>(c);
        ++length;
    }
    if (!digits || length > maxYearDigits) {
        std::fputs("The year must be 1 to 27 decimal digits\n", stderr);
        return false;
    }
    yearText[length] = '\0';
    return true;
}

void advanceYear(char* yearText) {
    const std::size_t length = std::strlen(yearText);
    std::size_t digit = length;
    // Trailing nines become zeros and the digit before them takes the carry: 2099 gives 2100.
    while (digit > 0 && yearText[digit - 1] == '9')
        yearText[--digit] = '0';
    if (digit > 0) {
        ++yearText[digit - 1];
    } else if (length + 1 < yearSize) {
        // 999 is 000 by now; moving it with its NUL makes room for the leading 1.
        std::memmove(yearText + 1, yearText, length + 1);
        yearText[0] = '1';
    }
}

void followMonth(unsigned month, unsigned char& previousMonth, char* yearText) {
    if (month < 1 || month > 12)
        return;
    if (month < previousMonth)
        advanceYear(yearText);
    previousMonth = static_cast<unsigned char>(month);
}

} // namespace logger
