// Appends entries to "gprs.log" in the working directory through the work of gsm::error, as fast
// as it can, until it is killed or has written the given count (the first argument); a log that
// takes no entry ends it as it ends the uploader's run. Entry n has the text
// "\nSetting PDP context:" followed by n % 300 letters x, " #", n and a line feed.
#include "logs.h"
#include "run.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const unsigned long count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    const gsm::Settings settings;
    for (unsigned long n = 0; n < count; ++n) {
        const auto end = gsm::logError("\nSetting PDP context:" + std::string(n % 300, 'x') + " #" +
                                       std::to_string(n) + "\n");
        if (end)
            return gsm::endRun(settings, *end);
    }
    return 0;
}
