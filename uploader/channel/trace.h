// The trace file (setting `trace_file`): every byte written to the module and every byte read
// from it, with the milliseconds since the run's start, in the JSON-lines form of the module
// simulator's transcripts (tools/modemsim/transcript.py), so that the simulator can play the
// module's side of a run back (modem-sim --replay). Each run appends, headed by a line with the
// time, the version and the settings. The PIN and the password are masked, each byte by '*', so
// that the byte counts stay right: the channel hands the bytes read over masked (masking.h), a
// write is masked here and its masked stretches are listed in its record. The
// file is bounded by `trace_limit`: the oldest runs are dropped whole, and a run that alone
// passes the limit stops tracing with one line saying so. A trace that cannot be written gives
// one warning, and the run goes on without it.
#pragma once

#include "channel/masking.h"
#include "settings/settings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gsm {

// Every run's header line starts so (its time is the run's start), which is how runs are found,
// and how a trace file of the uploader is told from any other.
inline constexpr std::string_view traceRunStart = R"({"t": 0.000, "dir": "run")";

// One record of the trace as a line: "t" in seconds with three decimals, "dir", "data" (one
// code point per byte, non-ASCII and control bytes escaped), and "of" and "masked" when given.
std::string traceRecord(std::uint64_t ms, std::string_view dir, std::string_view data,
                        std::string_view of, const Stretches& masked = {});

struct Trace {
    std::string path; // empty: off (also after a failure or past the limit)
    std::uint64_t limit = 0;
    std::uint64_t startMs = 0;       // the run's start on the monotonic clock
    std::uint64_t size = 0;          // of the file
    std::vector<std::uint64_t> runs; // where each run's header line starts; the last is this run
    std::string of;                  // the first line of the last write, masked
    std::string pending;             // bytes read and masked, not yet written
    std::uint64_t pendingMs = 0;     // when the first of them was read
    std::uint64_t lastReadMs = 0;
    std::uint64_t nowMs = 0; // the time of the hook at hand
};

// Starts the run's part of the trace with its header line; off when the settings have no
// `trace_file`. Times are the line's clock, in milliseconds, as the channel gives them.
Trace startTrace(const Settings& settings, std::string_view version, std::uint64_t nowMs);

// The hooks of the channel: bytes as written to the port, bytes as read from it (masked), and a
// read attempt that stayed quiet, which writes the bytes read before it: the run may end on what
// they said.
void traceWritten(Trace& trace, std::string_view bytes, std::uint64_t nowMs);
void traceRead(Trace& trace, std::string_view bytes, std::uint64_t nowMs);
void traceQuiet(Trace& trace, std::uint64_t nowMs);

// Writes what is still pending and an "end" event with the run's outcome and exit code; the
// run's part of the trace is complete.
void endTrace(Trace& trace, std::string_view outcome, int code, std::uint64_t nowMs);

} // namespace gsm
