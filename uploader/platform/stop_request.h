// The flag behind the stop request, shared by the platform files. It is set from signal handlers
// (on Windows from the console's and the timer's threads), so it is a lock-free atomic.
#pragma once

namespace platform::stop_flag {

// Notes a stop signal; true when a stop was already under way and the process is to end at once.
bool noteSignal();

// Notes that the run's time limit has passed.
void noteTimeLimit();

} // namespace platform::stop_flag
