// The platform layer over the Win32 communications API. The port's own time-outs bound every
// read and write, so the calls below are plain blocking ones.
#include "platform/platform.h"
#include "platform/stop_request.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <io.h>
#include <string>

namespace platform {
namespace {

// "COM1" to "COM9" also open by their bare names, "COM10" and above only in the device
// namespace, so every "COMn" goes there; any other name is used as given.
std::string deviceName(const std::string& name) {
    const std::string prefix = "COM";
    const bool isComName = name.rfind(prefix, 0) == 0 && name.size() > prefix.size() &&
                           name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
    return isComName ? "\\\\.\\" + name : name;
}

// A failed set-up leaves the port free: the run may wait for a key press before it ends, and a
// next run in that time would find the port held.
PortSetup failedAt(HANDLE port, SetupStep step) {
    const DWORD error = GetLastError();
    if (port != INVALID_HANDLE_VALUE)
        CloseHandle(port);
    return PortSetup{INVALID_HANDLE_VALUE, false, step, error};
}

std::uint64_t performanceFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<std::uint64_t>(frequency.QuadPart);
}

std::uint64_t performanceCounter() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return static_cast<std::uint64_t>(counter.QuadPart);
}

// A read aborted after a line error (break, framing) leaves the device in place; any other
// failure of a handle that once worked means its device went away.
bool deviceGone(DWORD error) {
    return error != ERROR_OPERATION_ABORTED;
}

// Runs on a thread of its own. The process ends when the handler of a closing console window
// returns, so that one holds on until the run's own end ends the process (the system allows
// about 5 s). FALSE passes the event on to the default handler, which ends the process at once.
BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    if (stop_flag::noteSignal())
        return FALSE;
    if (event == CTRL_CLOSE_EVENT)
        Sleep(INFINITE);
    return TRUE;
}

VOID CALLBACK onTimeLimit(PVOID, BOOLEAN) {
    stop_flag::noteTimeLimit();
}

constexpr std::uint64_t stopLookMs = 50; // a sleep looks for a stop request this often

// The system's text of an error number, on one line, without its closing full stop.
std::string systemText(unsigned long error) {
    char text[256] = "";
    const DWORD size =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string line(text, size);
    while (!line.empty() &&
           (line.back() == '\n' || line.back() == '\r' || line.back() == ' ' || line.back() == '.'))
        line.pop_back();
    return line.empty() ? "error " + std::to_string(error) : line;
}

} // namespace

PortSetup setupPort(const char* name) {
    const HANDLE port = CreateFileA(deviceName(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        return failedAt(port, SetupStep::Open);
    }
    DCB line{};
    line.DCBlength = sizeof(line);
    if (!GetCommState(port, &line)) {
        return failedAt(port, SetupStep::GetState);
    }
    line.BaudRate = CBR_9600;
    line.ByteSize = 8;
    line.Parity = NOPARITY;
    line.StopBits = ONESTOPBIT;
    if (!SetCommState(port, &line)) {
        return failedAt(port, SetupStep::SetState);
    }
    COMMTIMEOUTS timeouts{};
    if (!GetCommTimeouts(port, &timeouts)) {
        return failedAt(port, SetupStep::GetTimeouts);
    }
    // A one-byte read ends after 10 * 1 + 50 ms of silence (readAttemptMs); a write of n bytes
    // after 10 * n + 50 ms.
    static_assert(10 * 1 + 50 == readAttemptMs);
    timeouts.ReadIntervalTimeout = 50;
    timeouts.ReadTotalTimeoutMultiplier = 10;
    timeouts.ReadTotalTimeoutConstant = 50;
    timeouts.WriteTotalTimeoutMultiplier = 10;
    timeouts.WriteTotalTimeoutConstant = 50;
    if (!SetCommTimeouts(port, &timeouts)) {
        return failedAt(port, SetupStep::SetTimeouts);
    }
    return PortSetup{port, true, SetupStep::Open, 0};
}

// The port's name, the system's text of the error and, for the errors an operator meets, what
// they mean, as the POSIX build gives them.
std::string setupFailureDetail(const char* name, const PortSetup& setup) {
    std::string detail = std::string(name) + ": " + systemText(setup.error);
    if (setup.failedStep != SetupStep::Open)
        return detail + ": is it a serial port?";
    switch (setup.error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return detail + ": no such port; check port in uploader.ini and the module's cable";
    case ERROR_ACCESS_DENIED:
        return detail + ": access denied; is another program using the port?";
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return detail + ": in use by another program";
    default:
        return detail;
    }
}

// The port's time-outs bound a read of n bytes by 10 * n + 50 ms: only one byte is waited for,
// and more only as far as they are there already. The read time-out reports success with zero
// bytes: that is silence, not a failure.
ReadResult readBytes(PortHandle port, unsigned char* bytes, std::size_t capacity,
                     std::size_t& taken) {
    taken = 0;
    DWORD errors = 0;
    COMSTAT status{};
    DWORD wanted = 1;
    if (ClearCommError(port, &errors, &status) && status.cbInQue > 1) {
        wanted = static_cast<DWORD>(std::min<std::size_t>(status.cbInQue, capacity));
    }
    DWORD count = 0;
    if (!ReadFile(port, bytes, wanted, &count, nullptr)) {
        return deviceGone(GetLastError()) ? ReadResult::Gone : ReadResult::Failed;
    }
    taken = count;
    return count > 0 ? ReadResult::Byte : ReadResult::Timeout;
}

ReadResult readByte(PortHandle port, unsigned char& byte) {
    std::size_t count = 0;
    return readBytes(port, &byte, 1, count);
}

// The communications state of a removed device can no longer be read.
bool portGone(PortHandle port) {
    DWORD errors = 0;
    return !ClearCommError(port, &errors, nullptr) && deviceGone(GetLastError());
}

bool byteWaiting(PortHandle port) {
    DWORD errors = 0;
    COMSTAT status{};
    return ClearCommError(port, &errors, &status) && status.cbInQue > 0;
}

bool writeBytes(PortHandle port, const char* data, std::size_t size) {
    DWORD written = 0;
    return WriteFile(port, data, static_cast<DWORD>(size), &written, nullptr) != 0;
}

void closePort(PortHandle port) {
    CloseHandle(port);
}

bool truncateFile(std::FILE* file, std::uint64_t size) {
    return _chsize_s(_fileno(file), static_cast<__int64>(size)) == 0;
}

bool syncFile(std::FILE* file) {
    return std::fflush(file) == 0 && _commit(_fileno(file)) == 0; // FlushFileBuffers
}

void syncFolder(const char*) {}

MoveResult moveFile(const char* from, const char* to, bool replace, std::string& reason) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (MoveFileExA(from, to, flags))
        return MoveResult::Moved;
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND)
        return MoveResult::Missing;
    reason = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED
                 ? "held by another program"
                 : "error " + std::to_string(code);
    return MoveResult::Failed;
}

namespace {

constexpr double fileTimeUnitsPerSecond = 1e7; // FILETIME counts 100 ns

double secondsOf(LARGE_INTEGER time) {
    return static_cast<double>(time.QuadPart) / fileTimeUnitsPerSecond;
}

} // namespace

// ChangeTime moves with a rename, LastWriteTime with a write.
bool secondsSinceChange(const char* path, double& seconds) {
    const HANDLE file = CreateFileA(path, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    FILE_BASIC_INFO info{};
    const bool known = GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info) != 0;
    CloseHandle(file);
    if (!known)
        return false;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    LARGE_INTEGER current{};
    current.LowPart = now.dwLowDateTime;
    current.HighPart = static_cast<LONG>(now.dwHighDateTime);
    seconds =
        secondsOf(current) - std::max(secondsOf(info.LastWriteTime), secondsOf(info.ChangeTime));
    return true;
}

// The handle stays open, unused, to the process's end, which drops the lock.
FolderLock lockFolder(const char* folder, std::string& reason) {
    const std::string path = std::string(folder) + "\\" + folderLockFileName;
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED whole{};
    if (file != INVALID_HANDLE_VALUE &&
        LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole))
        return FolderLock::Held;
    const DWORD code = GetLastError();
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    reason = "error " + std::to_string(code);
    return code == ERROR_LOCK_VIOLATION ? FolderLock::Busy : FolderLock::Failed;
}

// A folder's read-only attribute does not keep files out of it; its rights do, which only a
// file made there tells.
bool folderWritable(const char* folder, std::string& reason) {
    const std::string path = std::string(folder) + "\\" + folderLockFileName;
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return true;
    }
    reason = "error " + std::to_string(GetLastError());
    return false;
}

std::uint64_t monotonicMs() {
    const std::uint64_t frequency = performanceFrequency();
    const std::uint64_t counter = performanceCounter();
    return counter / frequency * 1000 + counter % frequency * 1000 / frequency;
}

void sleepMs(std::uint32_t ms) {
    const std::uint64_t frequency = performanceFrequency();
    const std::uint64_t target = performanceCounter() + (ms * frequency + 999) / 1000;
    // Sleep may wake a little early on a coarse timer; go round until the counter says so.
    for (std::uint64_t now = performanceCounter(); now < target && !stopRequested();
         now = performanceCounter()) {
        const std::uint64_t leftMs = ((target - now) * 1000 + frequency - 1) / frequency;
        Sleep(static_cast<DWORD>(std::min(leftMs, stopLookMs)));
    }
}

void waitForKeyPress() {
    std::fflush(stdout);
    // The command interpreter's own key-press prompt, by its fixed name and with no input.
    std::system("pause"); // NOLINT(cert-env33-c)
}

void ignoreClosedConsole() {}

void armStop(unsigned timeLimitS) {
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    HANDLE timer = nullptr; // lives as long as the process
    if (timeLimitS > 0)
        CreateTimerQueueTimer(&timer, nullptr, onTimeLimit, nullptr, timeLimitS * 1000, 0,
                              WT_EXECUTEONLYONCE);
}

} // namespace platform
