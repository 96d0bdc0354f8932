#include "platform/stop_request.h"
#include "platform/platform.h"

#include <atomic>

namespace platform {
namespace {

// Bits of the flag: what requested a stop, and whether the run has taken it in hand.
constexpr int bySignal = 1;
constexpr int byTimeLimit = 2;
constexpr int taken = 4;

std::atomic<int> flag{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from signal handlers");

} // namespace

namespace stop_flag {

bool noteSignal() {
    return (flag.fetch_or(bySignal) & (bySignal | taken)) != 0;
}

void noteTimeLimit() {
    flag.fetch_or(byTimeLimit);
}

} // namespace stop_flag

bool stopRequested() {
    const int state = flag.load();
    return state != 0 && (state & taken) == 0;
}

StopCause takeStopRequest() {
    int state = flag.load();
    while (state != 0 && !flag.compare_exchange_weak(state, state | taken)) {
    }
    if ((state & bySignal) != 0)
        return StopCause::Signal;
    return (state & byTimeLimit) != 0 ? StopCause::TimeLimit : StopCause::None;
}

} // namespace platform
