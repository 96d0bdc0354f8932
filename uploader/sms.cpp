#include "channel/console.h"
#include "serial_fuggv.h"

#include <string>

namespace gsm {

namespace {

// Closes the text entered after AT+CMGS and tells the module to send it.
constexpr char ctrlZ = 26;

} // namespace

void sendSMS(std::string_view destination, std::string_view message, PortHandle port) {
    platform::PortLine line(port);
    sendSMS(destination, message, line);
}

void sendSMS(std::string_view destination, std::string_view message, platform::Line& line) {
    const std::string command = commandText(vocabulary::messageSend, destination);
    writeCommand(command, line);
    print("Szam:" + command + "\n");
    const std::string text = std::string(message) + ctrlZ;

    // The last of three bytes is the module's prompt; a space when none came.
    char prompt = ' ';
    Channel channel = portChannel(line);
    for (int read = 0; read < 3; ++read) {
        unsigned char byte = 0;
        std::size_t count = 0;
        if (takeBytes(channel, &byte, 1, count) == platform::ReadResult::Byte)
            prompt = static_cast<char>(byte);
    }
    print("Kapott prompt:" + std::string(1, prompt) + "\n");
    print("Uzenet:" + text + "\n");

    sleep(channel, 2000);
    writeCommand(text, line);
    sleep(channel, 2000);
    print("SMS status:" + readResponse(line) + "\n");
    print("SMS status2:" + readResponse(line) + "\n");
}

} // namespace gsm
