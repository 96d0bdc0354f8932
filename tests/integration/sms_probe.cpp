// Sends one text message through the module on a port: sms_probe PORT DESTINATION MESSAGE.
// The integration tests run it against the module simulator; the uploader itself never sends
// a message.
#include "serial_fuggv.h"

#include <cstdio>
#include <optional>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: sms_probe PORT DESTINATION MESSAGE\n", stderr);
        return 2;
    }
    gsm::Settings settings;
    settings.port = argv[1];
    std::optional<gsm::RunEnd> failed;
    const gsm::PortHandle port = gsm::initComPort(settings, failed);
    if (failed)
        return failed->code;
    gsm::sendSMS(argv[2], argv[3], port);
    platform::closePort(port);
    return 0;
}
