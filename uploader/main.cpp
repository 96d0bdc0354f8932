#include "console.h"
#include "logs.h"
#include "serial_fuggv.h"
#include "settings.h"

#include <string>

int main() {
    gsm::Settings settings;
    std::string message;
    // A bad settings file stops the run before the port is touched.
    if (!gsm::loadSettings(gsm::settingsFileName, settings, message)) {
        gsm::print(message + "\n");
        gsm::recordRun("(no settings)", message, 6);
        return 6;
    }
    platform::armStop(settings.runTimeLimitS);
    return gsm::teszt(settings);
}
