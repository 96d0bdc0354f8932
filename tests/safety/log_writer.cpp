// Appends entries to "gprs.log" in the working directory through gsm::error, as fast as it can,
// until it is killed or has written the given count (the first argument). Entry n has the text
// "\nSetting PDP context:" followed by n % 300 letters x, " #", n and a line feed.
#include "serial_fuggv.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const unsigned long count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    const Settings settings;
    for (unsigned long n = 0; n < count; ++n)
        gsm::error("\nSetting PDP context:" + std::string(n % 300, 'x') + " #" + std::to_string(n) +
                       "\n",
                   settings);
    return 0;
}
