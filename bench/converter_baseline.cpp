// The plain conversion the converter is measured against: one fread per record and one
// fprintf per line through 1 MiB stdio buffers. Its tables equal the converter's wherever no
// divisor is zero (printf's own forms of infinity and not-a-number differ).
//
// Usage: converter_baseline INPUT OUTPUT YEAR

#include "logger_record.h"
#include "year_text.h"

#include <cstdio>
#include <cstring>

namespace {

char inputBuffer[1 << 20];
char outputBuffer[1 << 20];

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || std::strlen(argv[3]) > logger::maxYearDigits) {
        std::fputs("usage: converter_baseline INPUT OUTPUT YEAR\n", stderr);
        return 2;
    }
    std::FILE* input = std::fopen(argv[1], "rb");
    std::FILE* output = std::fopen(argv[2], "wb");
    if (input == nullptr || output == nullptr) {
        std::perror("converter_baseline");
        return 1;
    }
    std::setvbuf(input, inputBuffer, _IOFBF, sizeof inputBuffer);
    std::setvbuf(output, outputBuffer, _IOFBF, sizeof outputBuffer);
    char yearText[logger::yearSize];
    std::strcpy(yearText, argv[3]);

    std::fputs("Datum\tIdo\tAtlag\tSzoras\tMin\tMax\tSebesseg(m/s)\r\n", output);
    unsigned char record[logger::recordSize];
    unsigned char previousMonth = 1;
    while (std::fread(record, 1, sizeof record, input) == sizeof record) {
        unsigned char clockYear, month, day, hour, minute, second, hundredths;
        logger::decodeTime(record, clockYear, month, day, hour, minute, second, hundredths);
        unsigned w[8];
        for (int k = 0; k < 8; ++k)
            w[k] = record[6 + 2 * k] | record[7 + 2 * k] << 8;
        logger::followMonth(month, previousMonth, yearText);
        const double divisor = w[5];
        std::fprintf(output, "%s-%d-%d\t%d:%d:%d\t%f\t%f\t%f\t%f\t%f\r\n", yearText, month, day,
                     hour, minute, second, w[3] / divisor, double(w[4]) / w[1] / divisor,
                     w[6] / divisor, w[7] / divisor, w[3] * static_cast<double>(0.787f) / divisor);
    }
    const bool failed = std::ferror(input) || std::fclose(output) != 0;
    std::fclose(input);
    return failed ? 1 : 0;
}
