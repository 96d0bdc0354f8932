/*
 * Keeps a trace file of JSON lines, run after run, each run opened by a header line. Bytes written
 * are recorded at once, while bytes read gather in trace.pending until a pause, their size, a
 * write, a quiet moment or the end flushes them. Lines go through append, which first drops the
 * oldest runs when the limit would be passed. An empty trace.path means that tracing is off: a
 * file failure clears it, and later calls then do nothing. startTrace comes first, since times and
 * run offsets count from what it sets.
 */
#include "channel/trace.h"
#include "channel/console.h"
#include "channel/masking.h"
#include "platform/time_stamp.h"
#include "platform/whole_file.h"
#include "texts/text_scan.h"

#include <algorithm>
#include <cstdio>

namespace gsm {

namespace {

using internal::startsWith;

// Bytes read closer together than this share a record; a pause starts a new one, so that a
// replay keeps it.
constexpr std::uint64_t readGapMs = 20;
// Checked after a whole piece is added, so a record may be longer: 4000 bytes pending and 200 more
// give one of 4200.
constexpr std::size_t pendingMaximum = 4096;

void appendEscaped(std::string& line, std::string_view bytes) {
    constexpr std::string_view hex = internal::hexDigits;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            line += "\\\"";
            break;
        case '\\':
            line += "\\\\";
            break;
        case '\n':
            line += "\\n";
            break;
        case '\r':
            line += "\\r";
            break;
        case '\t':
            line += "\\t";
            break;
        default:
            if (byte < 0x20 || byte >= 0x7f) {
                line += "\\u00";
                line += hex[byte >> 4];
                line += hex[byte & 0xf];
            } else {
                line += c;
            }
        }
    }
}

std::string quoted(std::string_view text) {
    std::string line = "\"";
    appendEscaped(line, text);
    return line + "\"";
}

std::string seconds(std::uint64_t ms) {
    // Padded to three digits: 12005 ms leaves "5", which becomes "005", so the result is 12.005.
    const std::string thousandths = std::to_string(ms % 1000);
    return std::to_string(ms / 1000) + "." + std::string(3 - thousandths.size(), '0') + thousandths;
}

std::string headerLine(const Settings& settings, std::string_view version) {
    std::string given;
    for (const auto& [key, value] : settings.given)
        given += (given.empty() ? "" : ", ") + quoted(key) + ": " + quoted(value);
    return std::string(traceRunStart) + R"(, "program": "uploader", "wall": )" +
           quoted(timeStamp(Zone::Utc)) + ", \"version\": " + quoted(version) +
           ", \"settings\": {" + given + "}}\n";
}

// The trace goes on without the file; one warning says so.
void stopTracing(Trace& trace, std::string_view why) {
    print("Warning: the trace file " + trace.path + " " + std::string(why) +
          "; the run goes on without it\n");
    trace.path.clear();
}

// Drops the runs before offset: the file keeps only what follows it.
bool dropBefore(Trace& trace, std::uint64_t offset) {
    // A size other than the one counted here means that the file changed meanwhile; the offsets in
    // trace.runs would then cut it in the wrong place, so nothing is rewritten.
    const WholeFile whole = readWholeFile(trace.path.c_str(), static_cast<std::size_t>(trace.size));
    if (whole.status != FileRead::Read || whole.bytes.size() != trace.size)
        return false;
    const std::string_view kept = std::string_view(whole.bytes).substr(offset);
    if (!replaceWhole(trace.path.c_str(), kept))
        return false;
    trace.size -= offset;
    // The remaining starts move with the bytes: runs at 0, 500 and 900 cut at 500 become 0 and
    // 400.
    trace.runs.erase(std::remove_if(trace.runs.begin(), trace.runs.end(),
                                    [offset](std::uint64_t start) { return start < offset; }),
                     trace.runs.end());
    for (std::uint64_t& start : trace.runs)
        start -= offset;
    return true;
}

bool dropOrStop(Trace& trace, std::uint64_t offset) {
    if (dropBefore(trace, offset))
        return true;
    stopTracing(trace, "cannot be rewritten");
    return false;
}

std::string stopLine(std::uint64_t ms, std::uint64_t limit) {
    return R"({"t": )" + seconds(ms) +
           R"(, "dir": "event", "what": "trace-stopped", "why": "this run alone passed )"
           R"(trace_limit, )" +
           std::to_string(limit) + " bytes\"}\n";
}

// Room for a line: the oldest runs go, as few as will do; when even this run alone would pass
// the limit, the trace of it ends with a line that says so.
bool makeRoom(Trace& trace, std::uint64_t lineSize, bool header) {
    // The reserve keeps space for the stop line after every ordinary line. It is measured with
    // time 0.000, so 20 more bytes allow for a longer time.
    constexpr std::uint64_t timeDigits = 20;
    const std::uint64_t reserve = stopLine(0, trace.limit).size() + timeDigits;
    if (trace.size + lineSize + reserve <= trace.limit)
        return true;
    // A header's run is not in trace.runs yet and will start at the present end of the file. For
    // other lines the header has already been appended, so back() exists.
    const std::uint64_t thisRun = header ? trace.size : trace.runs.back();
    std::vector<std::uint64_t> starts(trace.runs);
    if (header)
        starts.push_back(thisRun); // dropping every older run
    // Starts ascend, so the first that fits drops the least. With limit 1000, size 900, a line of
    // 100, a reserve of 130 and runs at 0, 200 and 600, cutting at 200 leaves 700 + 100 + 130 =
    // 930, which fits. Start 0 is passed over because cutting there frees nothing.
    for (const std::uint64_t start : starts) {
        if (start > 0 && start <= thisRun && trace.size - start + lineSize + reserve <= trace.limit)
            return dropOrStop(trace, start);
    }
    if (!header) {
        // Written directly, because append would come back here and find no room; the reserve held
        // back by earlier lines is what it uses.
        appendWhole(trace.path.c_str(), stopLine(trace.nowMs - trace.startMs, trace.limit));
        trace.path.clear();
    } else {
        stopTracing(trace, "is too small for trace_limit");
    }
    return false;
}

void append(Trace& trace, const std::string& line, bool header = false) {
    if (trace.path.empty() || !makeRoom(trace, line.size(), header))
        return;
    if (!appendWhole(trace.path.c_str(), line))
        return stopTracing(trace, "cannot be written");
    // The run starts where its header was written, so this must come before the size grows.
    if (header)
        trace.runs.push_back(trace.size);
    trace.size += line.size();
}

// The runs already in the file, found by their header lines; bytes before the first header
// (left by something else) go first, like a run.
void findRuns(Trace& trace, std::string_view bytes) {
    trace.size = bytes.size();
    for (std::size_t pos = 0; pos < bytes.size();) {
        // Offset 0 counts as a run whatever stands there: five foreign bytes ending in a newline,
        // then a header, give runs at 0 and 5.
        if (startsWith(bytes.substr(pos), traceRunStart) || (pos == 0 && trace.runs.empty()))
            trace.runs.push_back(pos);
        const std::size_t end = bytes.find('\n', pos);
        pos = end == std::string_view::npos ? bytes.size() : end + 1;
    }
}

void flushPending(Trace& trace) {
    if (trace.pending.empty())
        return;
    // The record carries the time of its first byte, not of the flush.
    append(trace, traceRecord(trace.pendingMs - trace.startMs, "out", trace.pending, trace.of));
    trace.pending.clear();
}

void addPending(Trace& trace, const std::string& masked, std::uint64_t now) {
    if (masked.empty())
        return;
    if (trace.pending.empty())
        trace.pendingMs = now;
    trace.pending += masked;
    if (trace.pending.size() >= pendingMaximum)
        flushPending(trace);
}

} // namespace

std::string traceRecord(std::uint64_t ms, std::string_view dir, std::string_view data,
                        std::string_view of, const Stretches& masked) {
    std::string line =
        R"({"t": )" + seconds(ms) + ", \"dir\": " + quoted(dir) + ", \"data\": " + quoted(data);
    if (!of.empty())
        line += ", \"of\": " + quoted(of);
    if (!masked.empty()) {
        line += ", \"masked\": [";
        // The offsets count bytes of data before escaping. Comparing addresses finds the first
        // pair, which works only while the loop binds by reference; (3, 4) and (10, 2) give [[3,
        // 4], [10, 2]].
        for (const auto& [offset, length] : masked)
            line += (&offset == &masked.front().first ? "[" : ", [") + std::to_string(offset) +
                    ", " + std::to_string(length) + "]";
        line += "]";
    }
    return line + "}\n";
}

Trace startTrace(const Settings& settings, std::string_view version, std::uint64_t nowMs) {
    Trace trace;
    if (settings.traceFile.empty())
        return trace;
    trace.path = settings.traceFile;
    trace.limit = settings.traceLimit;
    trace.startMs = trace.nowMs = nowMs;
    const WholeFile whole =
        readWholeFile(trace.path.c_str(), static_cast<std::size_t>(trace.limit));
    switch (whole.status) {
    case FileRead::Read:
        findRuns(trace, whole.bytes);
        break;
    case FileRead::CannotOpen:
        break; // a first run makes it
    case FileRead::TooLarge:
        // More than the limit (the limit was lowered): no run in it can be kept whole.
        if (!replaceWhole(trace.path.c_str(), {}))
            stopTracing(trace, "cannot be rewritten");
        break;
    case FileRead::NotRegular:
        stopTracing(trace, "is not a regular file");
        break;
    case FileRead::CannotRead:
        stopTracing(trace, "cannot be read");
        break;
    }
    // Does nothing if a case above stopped the trace; otherwise it may drop older runs to fit the
    // header.
    append(trace, headerLine(settings, version), true);
    return trace;
}

void traceWritten(Trace& trace, std::string_view bytes, std::uint64_t nowMs) {
    if (trace.path.empty())
        return;
    trace.nowMs = nowMs;
    // Must come before trace.of changes, so that bytes already read stay tied to the earlier
    // command. The clock is set first because a stop line written during the flush takes its time
    // from it.
    flushPending(trace);
    const MaskedWrite write = maskWrite(bytes);
    // Later reads name this command by its first line, masked: AT+CPIN=1234 and a CR give
    // AT+CPIN=****, with the stretch (8, 4).
    trace.of = write.bytes.substr(0, write.bytes.find_first_of("\r\n"));
    append(trace, traceRecord(nowMs - trace.startMs, "in", write.bytes, trace.of, write.stretches));
}

void traceRead(Trace& trace, std::string_view bytes, std::uint64_t nowMs) {
    if (trace.path.empty() || bytes.empty())
        return;
    const std::uint64_t now = trace.nowMs = nowMs;
    // The gap is measured from the previous read, not from the record's first byte, so a steady
    // flow stays together: 19 ms joins, 20 ms splits.
    if (now - trace.lastReadMs >= readGapMs)
        flushPending(trace);
    trace.lastReadMs = now;
    // Stored as they come: unlike traceWritten, nothing here masks them, so the caller passes
    // bytes already masked.
    addPending(trace, std::string(bytes), now);
}

void traceQuiet(Trace& trace, std::uint64_t nowMs) {
    if (trace.path.empty())
        return;
    trace.nowMs = nowMs;
    flushPending(trace);
}

void endTrace(Trace& trace, std::string_view outcome, int code, std::uint64_t nowMs) {
    if (trace.path.empty())
        return;
    const std::uint64_t now = trace.nowMs = nowMs;
    flushPending(trace);
    // The outcome is masked before it is quoted, since escaping would turn a CR that ends a PIN
    // into two ordinary characters.
    append(trace, R"({"t": )" + seconds(now - trace.startMs) +
                      R"(, "dir": "event", "what": "end", "outcome": )" +
                      quoted(maskSecrets(outcome)) + ", \"exit\": " + std::to_string(code) + "}\n");
}

} // namespace gsm
