// The uploader's trace file (and the simulator's transcript) read back: one JSON object a line.
// Byte strings hold one code point per byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct TraceRecord {
    std::uint64_t ms = 0; // "t", in milliseconds
    std::string dir;
    std::string data;
    std::vector<std::pair<std::size_t, std::size_t>> masked;
    std::string what; // of an event
};

// The last run of a trace: its header's settings, its records, and how it ended.
struct TraceRun {
    std::map<std::string, std::string> settings;
    std::vector<TraceRecord> records;
    int exit = 0;
    std::string outcome;
    bool hasGprsLog = false;
    std::string gprsLog;
    std::uint64_t endMs = 0;
};

// Throws std::runtime_error for a file that is no trace.
TraceRun readTrace(const std::string& path);
