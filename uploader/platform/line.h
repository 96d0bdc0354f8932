// The line to the module: what the channel needs of the port, the clock and the stop request,
// and nothing else. The platform's line over a serial port (PortLine) is the one the program
// runs on; a test plays the module on a line of its own, on a virtual clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// Gone: the port's device went away (unplugged); every later read and write fails at once,
// and no reconnection can help, so a reader stops on it.
enum class ReadResult { Byte, Timeout, Failed, Gone };

enum class StopCause { None, Signal, TimeLimit };

// The longest read attempt: a read ends after this long without a byte (10 ms per byte + 50 ms,
// for one byte).
inline constexpr std::uint32_t readAttemptMs = 60;

class Line {
  public:
    virtual ~Line() = default;

    // One read attempt, at most readAttemptMs long: it waits for a first byte and takes it with the
    // bytes that are already there behind it, up to capacity (at least 1); count tells how many
    // came. Byte when any came.
    virtual ReadResult read(unsigned char* bytes, std::size_t capacity, std::size_t& count) = 0;

    // Writes all bytes in one bounded call; false when the write failed.
    virtual bool write(std::string_view bytes) = 0;

    // Whether a received byte is waiting to be read, by a look that neither waits nor takes it.
    virtual bool byteWaiting() = 0;

    // Whether the device went away, by a look that neither waits nor takes a byte.
    virtual bool gone() = 0;

    // Milliseconds on a monotonic clock since an arbitrary start.
    virtual std::uint64_t nowMs() = 0;

    // Blocks until at least ms milliseconds have passed, or until a stop is requested.
    virtual void sleepMs(std::uint32_t ms) = 0;

    // A stop was requested and not yet taken in hand.
    virtual bool stopRequested() = 0;

    // Takes the request in hand and tells its cause; from then on stopRequested() is false.
    virtual StopCause takeStopRequest() = 0;

  protected:
    Line() = default;
    Line(const Line&) = default;
    Line& operator=(const Line&) = default;
};

} // namespace platform
