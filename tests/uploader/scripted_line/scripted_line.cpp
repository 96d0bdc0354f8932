/*
 * Simulates a serial line in memory: a write queues the answers that fit it, and a read takes them
 * from the front of one queue once the clock reaches them. Only reads and sleeps move the clock; a
 * write takes no time. Scripted answers and those of a recorded trace share that queue, and the
 * trace's are released by how many written bytes have matched so far. Stops are noted by the clock
 * or by a write and stay pending until takeStopRequest() is called.
 */
#include "scripted_line/scripted_line.h"
#include "scripted_line/trace_script.h"

#include <algorithm>

namespace {

// A byte as the traces quote it.
std::string shown(std::string_view bytes) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (byte < 0x20 || byte >= 0x7f)
            text += std::string("\\x") + hex[byte >> 4] + hex[byte & 0xf];
        else
            text += c;
    }
    return "\"" + text + "\"";
}

} // namespace

ScriptedLine::ScriptedLine(const TraceRun& run) {
    std::uint64_t lastWriteMs = 0;
    for (const TraceRecord& record : run.records) {
        if (record.dir == "in") {
            const std::size_t start = expected_.size();
            expected_ += record.data;
            free_.append(record.data.size(), '\0');
            for (const auto& [offset, length] : record.masked)
                std::fill_n(free_.begin() + static_cast<std::ptrdiff_t>(start + offset), length,
                            '\1');
            lastWriteMs = record.ms;
        } else if (record.dir == "out" && !record.data.empty()) {
            // The delay counts from the last write, not from the answer before: a write at 1000
            // and answers at 1200 and 1250 give 200 and 250.
            recorded_.push_back({expected_.size(),
                                 record.ms > lastWriteMs ? record.ms - lastWriteMs : 0,
                                 record.data});
        }
    }
    // Nothing is compared here; the call queues what the module sent before the first write, which
    // no write would release.
    holdAgainstTrace({});
}

void ScriptedLine::sendAt(std::uint64_t ms, std::string bytes) {
    // Pieces due at the same time keep the order of their calls, since only a strictly later one
    // is passed over.
    const auto later = std::find_if(pending_.begin(), pending_.end(),
                                    [ms](const Piece& piece) { return piece.dueMs > ms; });
    pending_.insert(later, {ms, std::move(bytes)});
}

void ScriptedLine::answer(std::string command, std::string reply, std::uint64_t afterMs,
                          int times) {
    replies_.push_back({std::move(command), std::move(reply), afterMs, times});
}

void ScriptedLine::requestStopAt(std::uint64_t ms) {
    stopAtMs_ = std::min(ms, longestRunMs);
}

void ScriptedLine::requestStopOnWrite(std::string prefix) {
    stopPrefixes_.push_back(std::move(prefix));
}

std::string ScriptedLine::written() const {
    std::string all;
    for (const std::string& write : writes_)
        all += write;
    return all;
}

// Recorded answers keep their order: one due earlier waits for those before it.
void ScriptedLine::due(std::uint64_t dueMs, std::string bytes) {
    pending_.push_back({dueMs, std::move(bytes)});
}

void ScriptedLine::holdAgainstTrace(std::string_view bytes) {
    // The first difference is final: position_ stays there, and no further recorded answers are
    // released.
    if (!difference_.empty())
        return;
    for (std::size_t at = 0; at < bytes.size(); ++at, ++position_) {
        // A masked byte matches any value but must still be there, and a byte beyond the recorded
        // writes is a difference too.
        if (position_ >= expected_.size() ||
            (free_[position_] == '\0' && bytes[at] != expected_[position_])) {
            const std::string_view rest = std::string_view(expected_).substr(position_);
            difference_ = "at byte " + std::to_string(position_) + ": expected " +
                          (rest.empty() ? "the end of the writes" : shown(rest.substr(0, 60))) +
                          ", got " + shown(bytes.substr(at, 60));
            return;
        }
    }
    // Answers are released by bytes, not by calls, so a command written in two parts gets its
    // answer after the second.
    for (; answered_ < recorded_.size() && recorded_[answered_].position <= position_; ++answered_)
        due(now_ + recorded_[answered_].delayMs, recorded_[answered_].bytes);
}

void ScriptedLine::advanceTo(std::uint64_t ms) {
    now_ = std::max(now_, ms);
    stopped_ = stopped_ || now_ >= stopAtMs_;
}

platform::ReadResult ScriptedLine::read(unsigned char* bytes, std::size_t capacity,
                                        std::size_t& count) {
    count = 0;
    if (gone_)
        return platform::ReadResult::Gone;
    // A piece due exactly 60 ms from now still belongs to this attempt.
    if (pending_.empty() || pending_.front().dueMs > now_ + attemptMs) {
        advanceTo(now_ + attemptMs);
        return platform::ReadResult::Timeout;
    }
    advanceTo(pending_.front().dueMs);
    while (count < capacity && !pending_.empty() && pending_.front().dueMs <= now_) {
        std::string& piece = pending_.front().bytes;
        // What does not fit stays at the front for the next read: "OK" read with capacity 1 takes
        // two reads.
        const std::size_t taken = std::min(capacity - count, piece.size());
        std::copy_n(piece.begin(), taken, bytes + count);
        count += taken;
        piece.erase(0, taken);
        if (piece.empty())
            pending_.pop_front();
    }
    return platform::ReadResult::Byte;
}

bool ScriptedLine::write(std::string_view bytes) {
    if (gone_)
        return false;
    writes_.emplace_back(bytes);
    holdAgainstTrace(bytes);
    for (Reply& reply : replies_) {
        // An entry used up (left is 0) is passed over, so a later one with the same command takes
        // its turn; -1 is never counted down.
        if (reply.left != 0 && bytes.substr(0, reply.command.size()) == reply.command) {
            sendAt(now_ + reply.afterMs, reply.bytes);
            reply.left -= reply.left > 0 ? 1 : 0;
            break;
        }
    }
    // Comes after the answer is queued, so a write that brings a stop still gets its reply.
    for (const std::string& prefix : stopPrefixes_)
        stopped_ = stopped_ || bytes.substr(0, prefix.size()) == prefix;
    return true;
}

bool ScriptedLine::byteWaiting() {
    return !gone_ && !pending_.empty() && pending_.front().dueMs <= now_;
}

void ScriptedLine::sleepMs(std::uint32_t ms) {
    if (stopRequested())
        return;
    // A sleep ends early at the stop time: 1000 ms from 100 with a stop at 500 ends at 500.
    advanceTo(std::min(now_ + ms, std::max(now_, stopAtMs_)));
}

bool ScriptedLine::stopRequested() {
    return stopped_ && !taken_;
}

platform::StopCause ScriptedLine::takeStopRequest() {
    const bool requested = stopped_ && !taken_;
    // stopped_ stays set; taken_ is what makes stopRequested() false again, so that reads and
    // sleeps can go on while the run closes.
    taken_ = true;
    return requested ? platform::StopCause::Signal : platform::StopCause::None;
}
