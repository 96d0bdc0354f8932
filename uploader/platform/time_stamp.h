// The wall clock's time as the files show it: local time for the operator's runs.log, UTC in
// ISO 8601 where a record travels (the trace's header, the PIN's state file).
#pragma once

#include <cstdint>
#include <string>

namespace gsm {

enum class Zone { Local, Utc };

// "2026-12-21 13:05:09" in local time, "2026-12-21T12:05:09Z" in UTC; empty when the system
// cannot tell the time.
std::string timeStamp(Zone zone);

// The wall clock now, Unix seconds (UTC).
std::int64_t unixSeconds();

// The local time's offset from UTC now, minutes east; 0 when the system cannot tell.
int utcOffsetMinutes();

} // namespace gsm
