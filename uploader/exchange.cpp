// The AT command primitives on a bare port: the channel of the port alone does the work.
#include "serial_fuggv.h"

namespace gsm {

int writeCommand(std::string_view command, PortHandle port) {
    Channel channel = portChannel(port);
    return writeEchoed(channel, command);
}

std::string readResponse(PortHandle port) {
    return _readResponse(port);
}

std::string _readResponse(PortHandle port) {
    return trimResponse(receiveWindow(port));
}

int isOK(std::string_view text) {
    return text.find(vocabulary::ok) != std::string_view::npos ? 1 : 0;
}

void sleep(std::uint32_t ms) {
    platform::sleepMs(ms);
}

} // namespace gsm
