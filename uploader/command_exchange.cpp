// The AT command primitives: on a bare port they work on the port's line, through a channel of
// the line alone.
#include "serial_fuggv.h"

namespace gsm {

int writeCommand(std::string_view command, PortHandle port) {
    platform::PortLine line(port);
    return writeCommand(command, line);
}

int writeCommand(std::string_view command, platform::Line& line) {
    Channel channel = portChannel(line);
    return writeEchoed(channel, command);
}

std::string readResponse(PortHandle port) {
    return _readResponse(port);
}

std::string _readResponse(PortHandle port) {
    platform::PortLine line(port);
    return _readResponse(line);
}

std::string readResponse(platform::Line& line) {
    return _readResponse(line);
}

std::string _readResponse(platform::Line& line) {
    return trimResponse(receiveWindow(line));
}

int isOK(std::string_view text) {
    return text.find(vocabulary::ok) != std::string_view::npos ? 1 : 0;
}

void sleep(std::uint32_t ms) {
    platform::sleepMs(ms);
}

} // namespace gsm
