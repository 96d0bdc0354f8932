#include "arguments.h"
#include "channel/console.h"
#include "files/run_files.h"
#include "logs.h"
#include "serial_fuggv.h"
#include "settings/settings.h"

#include <optional>
#include <string>

namespace {

// Bad settings, or a file the run may not write, stop the run before the port is touched.
int refused(const std::string& port, const std::string& message, int code) {
    gsm::print(message + "\n");
    gsm::recordRun(port, message, code);
    return code;
}

} // namespace

int main(int argc, char** argv) {
    platform::ignoreClosedConsole();
    if (argc > 1)
        return gsm::answerArguments(argc, argv);
    gsm::Settings settings;
    std::string message;
    if (!gsm::loadSettings(gsm::settingsFileName, settings, message))
        return refused("(no settings)", message, 6);
    if (const std::optional<gsm::RunEnd> refusal = gsm::refusedRunFile(settings))
        return refused(settings.port, refusal->outcome, refusal->code);
    platform::armStop(settings.runTimeLimitS);
    return gsm::teszt(settings);
}
