// The uploader's platform layer: the serial port, file truncation, a monotonic clock, the waits
// and the stop request, and the line to the module over a port (PortLine).
// One implementation per platform (platform_posix.cpp, platform_win32.cpp), chosen at build time;
// the modem dialogue above it reaches the port, the clock and the stop request only through a
// Line, and sees no platform type other than PortHandle.
#pragma once

#include "platform/line.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

#ifdef _WIN32
using PortHandle = void*; // HANDLE
#else
using PortHandle = int; // file descriptor
#endif

// The steps of a port set-up in calling order; a failure names the step that failed.
enum class SetupStep { Open, GetState, SetState, GetTimeouts, SetTimeouts };

struct PortSetup {
    PortHandle port; // valid when ok; a failed set-up leaves nothing open
    bool ok;
    SetupStep failedStep; // meaningful when !ok
    unsigned long error;  // the platform's error number of the failed step
};

// Opens the named port exclusively for reading and writing and sets 9600 baud 8N1 and the
// time-outs: a one-byte read ends after readAttemptMs (line.h) of silence, a write of n bytes is
// given at most 10 * n + 50 ms. On POSIX the line is raw, without software flow control; hardware
// flow control stays as the device had it. On Windows all other line settings stay as they were.
PortSetup setupPort(const char* name);

// What the platform can add to a failed set-up for the operator: the device, the system's text
// of the error and a hint where one applies, as one line without its line end; empty when
// there is nothing to add.
std::string setupFailureDetail(const char* name, const PortSetup& setup);

// One read attempt, at most readAttemptMs long: it waits for a first byte and takes it with the
// bytes that are already there behind it, up to capacity (at least 1); count tells how many came.
// Byte when any came.
ReadResult readBytes(PortHandle port, unsigned char* bytes, std::size_t capacity,
                     std::size_t& count);

// One read attempt of one byte, at most readAttemptMs long.
ReadResult readByte(PortHandle port, unsigned char& byte);

// Whether the port's device went away, by a look that neither waits nor takes a byte.
bool portGone(PortHandle port);

// Whether a received byte is waiting to be read, by a look that neither waits nor takes it.
bool byteWaiting(PortHandle port);

// Writes all bytes in one bounded call; false when the platform reports failure.
bool writeBytes(PortHandle port, const char* data, std::size_t size);

void closePort(PortHandle port);

// Cuts an open file back to size bytes, such as a log entry that the disk took only in part;
// false when that failed too.
bool truncateFile(std::FILE* file, std::uint64_t size);

// Hands a file's written bytes to the disk itself, so that a power cut after it finds them.
bool syncFile(std::FILE* file);

// Hands a folder's entries to the disk, so that a rename in it outlives a power cut; nothing to
// do on Windows, whose renames below are written through.
void syncFolder(const char* folder);

enum class MoveResult { Moved, Missing, Failed };

// Renames a file within its folder, replacing a file of the new name when replace is set (at
// once: a reader finds the old file or the new one, never none), else failing on one in the same
// step, so that no file made meanwhile is replaced. A file that another program holds without
// delete sharing (Windows) cannot be moved; reason then names the system's cause.
MoveResult moveFile(const char* from, const char* to, bool replace, std::string& reason);

// Seconds by the system's clock since the file's bytes or its name last changed (a write, or the
// rename that took it over); false when the file cannot be looked at. Negative when the clock
// was set back since.
bool secondsSinceChange(const char* path, double& seconds);

enum class FolderLock { Held, Busy, Failed };

inline constexpr const char* folderLockFileName = "uploader.lock"; // Windows only

// Takes the station's folder for this process until it ends (also when it is killed), so that
// two runs never share its files. Busy when another process holds it; Failed, with the system's
// cause in reason, when the lock cannot be taken at all. POSIX locks the folder itself, Windows
// a file in it (uploader.lock), since a folder takes no lock there.
FolderLock lockFolder(const char* folder, std::string& reason);

// Whether a file can be made in the folder; reason names the system's cause when not.
bool folderWritable(const char* folder, std::string& reason);

// Milliseconds on a monotonic clock since an arbitrary start.
std::uint64_t monotonicMs();

// Blocks (does not spin) until at least ms milliseconds have passed on the monotonic clock, or
// until a stop is requested, whichever comes first.
void sleepMs(std::uint32_t ms);

// Waits for one key press on the console; returns at once when there is no console input, and
// within 60 ms of a stop request (on Windows, whose command interpreter waits, at Ctrl-C).
void waitForKeyPress();

// A console that went away (a pipe whose reader ended) takes no more writes, and ends nothing:
// on POSIX SIGPIPE is ignored, so that such a write just fails; Windows raises no signal.
void ignoreClosedConsole();

// ---- The stop request ----
// A signal only sets a flag: the run notices it at its next read attempt or wait and ends as it
// chooses (it finishes a write under way and closes the connection).

// From now on SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and the closing of the
// console window) request a stop, and so does the passing of timeLimitS seconds unless it is 0.
// A signal that comes while a stop is under way (requested by a signal, or taken in hand) ends the
// process at once.
void armStop(unsigned timeLimitS);

// A stop was requested and not yet taken in hand.
bool stopRequested();

// Takes the request in hand and tells its cause (a signal wins over the time limit). From then on
// stopRequested() is false, so that the waits of the run's closing last as usual. On Windows the
// closing of the console window leaves the process about 5 s for that.
StopCause takeStopRequest();

// ---- The line over a port ----

class PortLine final : public Line {
  public:
    explicit PortLine(PortHandle port) : port_(port) {}

    ReadResult read(unsigned char* bytes, std::size_t capacity, std::size_t& count) override;
    bool write(std::string_view bytes) override;
    bool byteWaiting() override;
    bool gone() override;
    std::uint64_t nowMs() override;
    void sleepMs(std::uint32_t ms) override;
    bool stopRequested() override;
    StopCause takeStopRequest() override;

  private:
    PortHandle port_;
};

} // namespace platform
