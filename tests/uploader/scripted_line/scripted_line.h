// A line that plays the module's side on a virtual clock, for the dialogue's tests: no port, no
// thread, no wall-clock wait. The module's bytes are due at times on that clock, given by the
// test (sendAt), by a table of answers to the commands written (answer), or by a recorded trace
// (tests/traces), whose answers are due as long after the write before them as they were
// recorded. A read attempt takes the bytes due; with none due it waits for the next, as a port
// does, and with none due within its 60 ms it advances the clock by the attempt's length.
#pragma once

#include "platform/line.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

struct TraceRun;

class ScriptedLine final : public platform::Line {
  public:
    static constexpr std::uint64_t attemptMs = platform::readAttemptMs;
    // A run still going after a day on the line's clock (a module that fell silent while the
    // uploader reconnects without a limit) is stopped as a signal stops it, so that no test
    // spins until its time-out.
    static constexpr std::uint64_t longestRunMs = std::uint64_t{24} * 3600 * 1000;

    ScriptedLine() = default;
    // Plays the module's side of a recorded run; the uploader's writes are held against the
    // recorded ones, a masked stretch matching any bytes of its length.
    explicit ScriptedLine(const TraceRun& run);

    // The module sends these bytes at ms on the line's clock.
    void sendAt(std::uint64_t ms, std::string bytes);

    // Each write that begins with command is answered, afterMs later; the first entry that fits
    // answers, the first `times` such writes only when times is given.
    void answer(std::string command, std::string reply, std::uint64_t afterMs = 0, int times = -1);

    // A stop is requested (as a signal does) at ms (at the latest after longestRunMs), or once a
    // write begins with prefix.
    void requestStopAt(std::uint64_t ms);
    void requestStopOnWrite(std::string prefix);

    // The device goes away: every read and write fails from now on.
    void unplug() { gone_ = true; }

    // Every write as it came, and all of them in one.
    const std::vector<std::string>& writes() const { return writes_; }
    std::string written() const;

    // Against a trace: where the writes first differed from it (empty while they did not), and
    // whether all of its writes have come.
    const std::string& difference() const { return difference_; }
    bool allWritten() const { return position_ == expected_.size(); }

    platform::ReadResult read(unsigned char* bytes, std::size_t capacity,
                              std::size_t& count) override;
    bool write(std::string_view bytes) override;
    bool byteWaiting() override;
    bool gone() override { return gone_; }
    std::uint64_t nowMs() override { return now_; }
    void sleepMs(std::uint32_t ms) override;
    bool stopRequested() override;
    platform::StopCause takeStopRequest() override;

  private:
    struct Piece {
        std::uint64_t dueMs;
        std::string bytes;
    };
    struct Reply {
        std::string command;
        std::string bytes;
        std::uint64_t afterMs;
        int left; // writes it still answers; -1: every one
    };
    struct RecordedAnswer {
        std::size_t position; // in the recorded writes: due once they have come so far
        std::uint64_t delayMs;
        std::string bytes;
    };

    void due(std::uint64_t dueMs, std::string bytes);
    void holdAgainstTrace(std::string_view bytes);
    void advanceTo(std::uint64_t ms);

    std::uint64_t now_ = 0;
    std::deque<Piece> pending_; // in the order they go out
    std::vector<Reply> replies_;
    std::vector<std::string> writes_;
    bool gone_ = false;
    std::uint64_t stopAtMs_ = longestRunMs;
    std::vector<std::string> stopPrefixes_;
    bool stopped_ = false; // requested
    bool taken_ = false;

    std::string expected_; // a trace's writes, all of them in one
    std::string free_;     // '\1' where a masked byte matches any
    std::vector<RecordedAnswer> recorded_;
    std::size_t answered_ = 0; // recorded answers due so far
    std::size_t position_ = 0; // of the writes that came as recorded
    std::string difference_;
};
