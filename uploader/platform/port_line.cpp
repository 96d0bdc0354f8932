/*
 * Forwards a line's operations to the platform's free functions, passing port_ where they concern
 * the port; the clock, the sleep and the stop request take no port.
 */
#include "platform/platform.h"

namespace platform {

ReadResult PortLine::read(unsigned char* bytes, std::size_t capacity, std::size_t& count) {
    return readBytes(port_, bytes, capacity, count);
}

bool PortLine::write(std::string_view bytes) {
    return writeBytes(port_, bytes.data(), bytes.size());
}

bool PortLine::byteWaiting() {
    return platform::byteWaiting(port_);
}

bool PortLine::gone() {
    return portGone(port_);
}

std::uint64_t PortLine::nowMs() {
    return monotonicMs();
}

void PortLine::sleepMs(std::uint32_t ms) {
    platform::sleepMs(ms);
}

bool PortLine::stopRequested() {
    // Unqualified, the name would find this member, which would call itself without end.
    return platform::stopRequested();
}

StopCause PortLine::takeStopRequest() {
    return platform::takeStopRequest();
}

} // namespace platform
