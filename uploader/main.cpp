#include "console.h"
#include "logs.h"
#include "run_files.h"
#include "serial_fuggv.h"
#include "settings.h"

#include <string>

namespace {

// Bad settings stop the run before the port is touched.
int refused(const std::string& port, const std::string& message) {
    gsm::print(message + "\n");
    gsm::recordRun(port, message, 6);
    return 6;
}

} // namespace

int main() {
    gsm::Settings settings;
    std::string message;
    if (!gsm::loadSettings(gsm::settingsFileName, settings, message))
        return refused("(no settings)", message);
    message = gsm::refusedRunFile(settings);
    if (!message.empty())
        return refused(settings.port, message);
    platform::armStop(settings.runTimeLimitS);
    return gsm::teszt(settings);
}
