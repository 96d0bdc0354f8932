#include "arguments.h"
#include "channel/console.h"
#include "files/run_files.h"
#include "logs.h"
#include "platform/whole_file.h"
#include "serial_fuggv.h"
#include "settings/settings.h"

#include <optional>
#include <string>

namespace {

// The folder is another run's: its files are not this run's to touch, runs.log neither.
constexpr int folderInUseCode = 75;

// Bad settings, or a file the run may not write, stop the run before the port is touched.
int refused(const std::string& port, const std::string& message, int code) {
    gsm::print(message + "\n");
    gsm::recordRun(port, message, code);
    return code;
}

// A folder that takes no file would have every run call and send its first line again.
std::optional<std::string> unwritableFolder() {
    std::string reason;
    if (platform::folderWritable(".", reason))
        return std::nullopt;
    return gsm::fullPath(".") + ": the station's folder cannot be written (" + reason +
           "): no run can keep its files";
}

} // namespace

int main(int argc, char** argv) {
    platform::ignoreClosedConsole();
    if (argc > 1)
        return gsm::answerArguments(argc, argv);
    std::string reason;
    switch (platform::lockFolder(".", reason)) {
    case platform::FolderLock::Held:
        break;
    case platform::FolderLock::Busy:
        gsm::print("Another run of the uploader is using this folder (" + gsm::fullPath(".") +
                   "): this run touches nothing and ends\n");
        return folderInUseCode;
    case platform::FolderLock::Failed:
        return refused("(no settings)",
                       gsm::fullPath(".") +
                           ": the station's folder cannot be locked for this run (" + reason + ")",
                       -1);
    }
    gsm::Settings settings;
    std::string message;
    if (!gsm::loadSettings(gsm::settingsFileName, settings, message))
        return refused("(no settings)", message, 6);
    if (const std::optional<std::string> unwritable = unwritableFolder())
        return refused(settings.port, *unwritable, -1);
    if (const std::optional<gsm::RunEnd> refusal = gsm::refusedRunFile(settings))
        return refused(settings.port, refusal->outcome, refusal->code);
    platform::armStop(settings.runTimeLimitS);
    return gsm::teszt(settings);
}
