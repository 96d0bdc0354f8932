/*
 * Sets up the serial port and turns a failed step into console messages and a RunEnd for the
 * caller. Failure shows in end being set, not in the handle, which is returned either way.
 */
#include "channel/console.h"
#include "serial_fuggv.h"

#include <string>

namespace gsm {

PortHandle initComPort(const Settings& settings, std::optional<RunEnd>& end) {
    struct Failure {
        const char* step;
        bool pause;
    };
    // Indexed by the value of failedStep, so the entries must keep the order of its enumerators.
    static const Failure failures[] = {
        {"CreateFile", true},       {"GetCommState", true},     {"SetCommState", false},
        {"GetCommTimeouts", false}, {"SetCommTimeouts", false},
    };

    print("Serial port configuration is started!\n");
    const platform::PortSetup setup = platform::setupPort(settings.port.c_str());
    if (!setup.ok) {
        const int step = static_cast<int>(setup.failedStep);
        const std::string message = std::string(failures[step].step) + " failed with error " +
                                    std::to_string(setup.error) + ".";
        print(message + "\n");
        const std::string detail = platform::setupFailureDetail(settings.port.c_str(), setup);
        if (!detail.empty())
            print(detail + "\n");
        // The table counts from 0, the reported number from 1: index 1, GetCommState, gives 2 and
        // asks for a key press.
        end = failures[step].pause ? RunEnd::failedAwaitingKey(step + 1, message)
                                   : RunEnd::failed(step + 1, message);
        return setup.port;
    }
    print("Serial port " + settings.port + " successfully reconfigured.\n");
    return setup.port;
}

} // namespace gsm
