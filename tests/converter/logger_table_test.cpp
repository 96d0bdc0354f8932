#include "logger_names.h"
#include "logger_record.h"
#include "logger_table.h"
#include "number_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct DecodeCase {
    unsigned char stamp[6];
    unsigned clockYear, month, day, hour, minute, second, hundredths;
};

TEST(DecodeTime, DecodesEveryFieldAndIgnoresUnnamedBits) {
    const DecodeCase cases[] = {
        {{0x00, 0x30, 0x15, 0x09, 0x45, 0x03}, 1, 3, 5, 9, 15, 30, 0},
        {{0x99, 0x59, 0x59, 0xE3, 0x31, 0xF2}, 0, 12, 31, 23, 59, 59, 99}, // bits 7-6, 7-5 ignored
        {{0x00, 0x00, 0x00, 0x00, 0xF1, 0x01}, 3, 1, 31, 0, 0, 0, 0},      // clock year 3
        {{0xFF, 0xAA, 0x0F, 0xFF, 0x3F, 0x1F}, 0, 25, 45, 45, 15, 110, 165}, // nibbles above 9
        {{0x00, 0x00, 0x60, 0x00, 0x00, 0x00}, 0, 0, 0, 0, 60, 0, 0},        // out of range
    };
    for (const DecodeCase& c : cases) {
        unsigned char clockYear, month, day, hour, minute, second, hundredths;
        logger::decodeTime(c.stamp, clockYear, month, day, hour, minute, second, hundredths);
        SCOPED_TRACE(testing::PrintToString(c.stamp));
        EXPECT_EQ(clockYear, c.clockYear);
        EXPECT_EQ(month, c.month);
        EXPECT_EQ(day, c.day);
        EXPECT_EQ(hour, c.hour);
        EXPECT_EQ(minute, c.minute);
        EXPECT_EQ(second, c.second);
        EXPECT_EQ(hundredths, c.hundredths);
    }
}

TEST(AdvanceYear, IncrementsTheDecimalText) {
    const std::string nines(logger::maxYearDigits, '9');
    const std::pair<std::string, std::string> cases[] = {
        {"2006", "2007"}, {"2009", "2010"},
        {"2099", "2100"}, {"999", "1000"},
        {"0", "1"},       {"9", "10"},
        {"0099", "0100"}, {nines, "1" + std::string(nines.size(), '0')},
    };
    for (const auto& [before, after] : cases) {
        char yearText[logger::yearSize];
        std::strcpy(yearText, before.c_str());
        logger::advanceYear(yearText);
        EXPECT_EQ(yearText, after) << before;
    }
}

TEST(FollowMonth, AdvancesAtAFallBetweenDatesOnly) {
    // Months of consecutive records and the year after each.
    const std::pair<std::vector<unsigned>, std::vector<std::string>> cases[] = {
        {{11, 12, 1, 2}, {"2006", "2006", "2007", "2007"}},
        {{0, 3}, {"2006", "2006"}},                                    // a zero-filled first record
        {{11, 0, 0, 12, 1}, {"2006", "2006", "2006", "2006", "2007"}}, // an erased stretch
        {{5, 13, 19, 25, 4}, {"2006", "2006", "2006", "2006", "2007"}},
        {{12, 12, 1, 1, 12, 1}, {"2006", "2006", "2007", "2007", "2007", "2008"}},
    };
    for (const auto& [months, years] : cases) {
        char yearText[logger::yearSize] = "2006";
        unsigned char previousMonth = 1;
        std::vector<std::string> actual;
        for (const unsigned month : months) {
            logger::followMonth(month, previousMonth, yearText);
            actual.emplace_back(yearText);
        }
        EXPECT_EQ(actual, years) << testing::PrintToString(months);
    }
}

TEST(NameOrder, FoldsAsciiLettersAndComparesOtherBytesUnsigned) {
    // Each name precedes the next one; the last three hold the bytes 0x7F, 0xC3 and 0xFF.
    const std::vector<std::string> ordered = {"LOG00001.DT",    "loga0002.dt",    "LOGB0003.DT",
                                              "LOGb0003.DT",    "LOG_0004.DT",    "LOG~0005.DT",
                                              "LOG\1770006.DT", "LOG\3030007.DT", "LOG\3770008.DT"};
    for (std::size_t i = 0; i < ordered.size(); ++i)
        for (std::size_t j = 0; j < ordered.size(); ++j)
            EXPECT_EQ(logger::precedesInNameOrder(ordered[i], ordered[j]), i < j)
                << testing::PrintToString(ordered[i]) << " against "
                << testing::PrintToString(ordered[j]);
}

TEST(PrintableName, ShowsControlBytesAsHex) {
    const std::pair<std::string, std::string> cases[] = {
        {"LOG00001.DT", "LOG00001.DT"},
        {"LOG\x1b[2J0.DT", "LOG\\x1B[2J0.DT"},
        {"A\nB\rC\tD\x01\x1f\x7f", "A\\x0AB\\x0DC\\x09D\\x01\\x1F\\x7F"},
        {"\xc3\x81RV\xc3\x8dZ1.DT \x80\xff",
         "\xc3\x81RV\xc3\x8dZ1.DT \x80\xff"}, // UTF-8 and high bytes
    };
    for (const auto& [name, shown] : cases)
        EXPECT_EQ(logger::printableName(name.c_str()), shown) << testing::PrintToString(name);
}

std::string line(const char* yearText, const std::uint16_t (&words)[8]) {
    char text[2048];
    return std::string(text, logger::formatLine(text, yearText, 3, 5, 9, 15, 30, words));
}

TEST(FormatLine, WritesTheSevenColumnsWithCrLf) {
    EXPECT_EQ(line("2007", {0, 2, 0, 120, 50, 10, 8, 15}),
              "2007-3-5\t9:15:30\t12.000000\t2.500000\t0.800000\t1.500000\t9.444000\r\n");
    // The single-precision factor shows in the sixth decimal.
    EXPECT_EQ(line("2007", {0, 1, 0, 65535, 0, 1, 0, 0}),
              "2007-3-5\t9:15:30\t65535.000000\t0.000000\t0.000000\t0.000000\t51576.045031\r\n");
    // Zero divisors: word 5 for all five, word 1 for the spread as well.
    EXPECT_EQ(line("2007", {0, 0, 0, 7, 3, 0, 0, 9}),
              "2007-3-5\t9:15:30\tinf\tinf\tnan\tinf\tinf\r\n");
    EXPECT_EQ(line("2007", {0, 0, 0, 0, 0, 1, 0, 0}),
              "2007-3-5\t9:15:30\t0.000000\tnan\t0.000000\t0.000000\t0.000000\r\n");
}

// Writes what printf's "%f" gives, with the platform-neutral forms of infinity and
// not-a-number, at out (room for maxFixedLength + 1 bytes); returns the end.
char* printedAt(char* out, double value) {
    const char* const special = std::isnan(value) ? "nan" : std::isinf(value) ? "inf" : nullptr;
    if (special)
        return std::copy(special, special + 3, out);
    return out + std::snprintf(out, logger::maxFixedLength + 1, "%f", value);
}

std::string printed(double value) {
    char text[logger::maxFixedLength + 1];
    return std::string(text, printedAt(text, value));
}

std::string formatted(double value) {
    char text[logger::maxFixedLength];
    return std::string(text, logger::formatFixed(text, value));
}

// Counts the values the formatter writes unlike printf, showing the first few.
struct Mismatches {
    long count = 0;
    void check(double value) {
        const std::string expected = printed(value);
        const std::string actual = formatted(value);
        if (actual != expected && ++count <= 10)
            ADD_FAILURE() << std::hexfloat << value << ": " << actual << " instead of " << expected;
    }
    // The five value columns of a record, computed as the table does.
    void checkColumns(std::uint16_t w1, std::uint16_t w3, std::uint16_t w4, std::uint16_t w5,
                      std::uint16_t w6, std::uint16_t w7) {
        const std::uint16_t words[8] = {0, w1, 0, w3, w4, w5, w6, w7};
        char text[2048];
        const std::string_view actual(text,
                                      logger::formatLine(text, "0", 1, 1, 0, 0, 0, words) - text);
        // Built in place: millions of records, so no allocation per record.
        const double divisor = w5;
        const double columns[] = {w3 / divisor, double(w4) / w1 / divisor, w6 / divisor,
                                  w7 / divisor, w3 * static_cast<double>(0.787f) / divisor};
        char line[2048];
        const std::string_view start = "0-1-1\t0:0:0";
        char* end = std::copy(start.begin(), start.end(), line);
        for (double column : columns) {
            *end++ = '\t';
            end = printedAt(end, column);
        }
        *end++ = '\r';
        *end++ = '\n';
        const std::string_view expected(line, end - line);
        if (actual != expected && ++count <= 10)
            ADD_FAILURE() << w1 << ' ' << w3 << ' ' << w4 << ' ' << w5 << ' ' << w6 << ' ' << w7
                          << ":\n"
                          << actual << "instead of\n"
                          << expected;
    }
};

TEST(FormatFixed, MatchesPrintfOnHardValues) {
    Mismatches mismatches;
    const double hard[] = {0.0,
                           -0.0,
                           0.0078125, // exact ties between two sixth decimals: to even
                           0.0234375,
                           2.5e-7,
                           5e-7,
                           4.999999e-7,
                           0.9999995,
                           0.99999949999999,
                           9.9999995,
                           65535.0,
                           65534.9999995,
                           123456.5e-6,
                           4503599627.370495, // near the end of the fast path
                           4503599627.3704955,
                           4503599627.370497,
                           1e15,
                           4503599627370495.5,
                           9007199254740993.0,
                           1e300,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::denorm_min(),
                           -1.5,
                           -0.0000005,
                           -1e300,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN()};
    for (double value : hard)
        mismatches.check(value);
    // Every quotient of 16-bit words that lies exactly halfway between two sixth decimals: its
    // reduced divisor is 128, so the divisor is a multiple of 128.
    for (unsigned divisor = 128; divisor <= 65535; divisor += 128)
        for (unsigned dividend = 0; dividend <= 65535; ++dividend)
            if (std::uint64_t(dividend) * 2000000 % (2 * divisor) == divisor)
                mismatches.check(double(dividend) / divisor);
    // Random bit patterns cover every magnitude and the fallback.
    std::mt19937_64 random(2006);
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t bits = random();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        mismatches.check(value);
    }
    EXPECT_EQ(mismatches.count, 0);
}

TEST(FormatFixed, MatchesPrintfOnRandomRecords) {
    Mismatches mismatches;
    std::mt19937 random(2007);
    // Small divisors give large values and zero divisors the non-finite forms, so a word is
    // zero, small or from the full range.
    auto word = [&random] {
        const std::uint32_t bits = random();
        const unsigned kind = bits >> 28;
        return std::uint16_t(kind == 0 ? 0 : kind < 5 ? bits & 0xFF : bits);
    };
    for (int i = 0; i < 4000000; ++i)
        mismatches.checkColumns(word(), word(), word(), word(), word(), word());
    EXPECT_EQ(mismatches.count, 0);
}

} // namespace
