// A fatal end of the run as a value: noted where the failure or the stop request occurs, carried
// up to the run's top, which ends the run in one place (the connection closed, the trace
// completed, the run recorded, the key press where it is due) and returns the exit code.
#pragma once

#include <string>
#include <utility>

namespace gsm {

struct RunEnd {
    int code = 0;
    std::string outcome;   // for runs.log and the trace
    bool pause = false;    // wait for a key press first, when the settings allow it
    bool announce = false; // the outcome is shown on the console too (a stop)

    // A failure that the console told where it occurred.
    static RunEnd failed(int code, std::string outcome) {
        return {code, std::move(outcome), false, false};
    }
    // The same, and a key press is waited for before the program exits.
    static RunEnd failedAwaitingKey(int code, std::string outcome) {
        return {code, std::move(outcome), true, false};
    }
    // A stop, its outcome shown on the console as the run ends.
    static RunEnd stopped(int code, std::string outcome) {
        return {code, std::move(outcome), false, true};
    }
};

} // namespace gsm
