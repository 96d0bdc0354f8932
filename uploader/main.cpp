#include "arguments.h"
#include "channel/console.h"
#include "files/run_files.h"
#include "logs.h"
#include "serial_fuggv.h"
#include "settings/settings.h"

#include <filesystem>
#include <optional>
#include <string>

namespace {

// A folder without uploader.ini is no station's: a start from the wrong folder (a schedule's
// default, a full path typed elsewhere) leaves no file there.
bool settingsFileFound() {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(gsm::settingsFileName, ignored));
}

// Bad settings, or a file the run may not write, stop the run before the port is touched.
int refused(const std::string& port, const std::string& message, int code) {
    gsm::print(message + "\n");
    if (settingsFileFound())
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
