// The platform layer over termios. The port descriptor stays non-blocking: every read waits in
// poll for at most 60 ms and every write is bounded by a deadline, so a silent or stalled line
// can never hold the program longer than the time-outs promise.
#include "platform/platform.h"
#include "platform/stop_request.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr std::uint64_t nsPerMs = 1000000;
constexpr std::uint64_t readTimeoutMs = readAttemptMs;
constexpr std::uint64_t writeMsPerByte = 10;
constexpr std::uint64_t writeConstantMs = 50;

std::uint64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 * nsPerMs +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// "COMn" names the n-th serial port, /dev/ttyS(n-1); any other name is a device path.
std::string devicePath(const std::string& name) {
    const std::string prefix = "COM";
    const std::string digits = name.substr(std::min(name.size(), prefix.size()));
    const bool isComName = name.rfind(prefix, 0) == 0 && !digits.empty() && digits.size() < 6 &&
                           digits.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long number = isComName ? std::stoul(digits) : 0;
    return number == 0 ? name : "/dev/ttyS" + std::to_string(number - 1);
}

// Both locks: TIOCEXCL refuses later opens by ordinary users but not by root, the flock refuses
// any second opener that also locks.
bool lockExclusive(int fd) {
    return ioctl(fd, TIOCEXCL) == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
}

int openExclusive(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for carrier and the later writes bounded.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || lockExclusive(fd)) {
        return fd;
    }
    const int lockError = errno;
    close(fd);
    errno = lockError;
    return -1;
}

// Raw 9600 8N1 as the Win32 port has it: no line editing, echo, translation or software flow
// control, since an XOFF byte in an answer would stop every later write. Hardware flow control
// stays as the device had it. CLOCAL: a carrier drop on the modem line is no hang-up.
void makeRaw9600(termios& tio) {
    const tcflag_t hardwareFlow = tio.c_cflag & CRTSCTS;
    cfmakeraw(&tio);
    tio.c_iflag &= ~(IXOFF | IXANY | INPCK);
    tio.c_cflag &= ~(CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD | hardwareFlow;
    // Reads return what is there at once; the attempt's wait is poll's.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
}

// A failed set-up leaves the port free: the run may wait for a key press before it ends, and a
// next run in that time would find the port held.
PortSetup failedAt(int fd, SetupStep step) {
    const auto error = static_cast<unsigned long>(errno);
    if (fd >= 0)
        closePort(fd);
    return PortSetup{-1, false, step, error};
}

// Waits until the descriptor reports one of the events or the deadline passes; a signal only
// shortens the wait that remains. Returns the reported events, 0 on time-out, -1 on failure.
int pollUntil(int fd, short events, std::uint64_t deadlineNs) {
    for (;;) {
        const std::uint64_t now = monotonicNs();
        const int timeoutMs =
            now >= deadlineNs ? 0 : static_cast<int>((deadlineNs - now + nsPerMs - 1) / nsPerMs);
        pollfd watched{fd, events, 0};
        const int ready = poll(&watched, 1, timeoutMs);
        if (ready >= 0) {
            return ready == 0 ? 0 : watched.revents;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

std::uint64_t deadlineAfterMs(std::uint64_t ms) {
    return monotonicNs() + ms * nsPerMs;
}

// The device behind the descriptor went away (an unplugged USB modem): every later call fails
// at once. With CLOCAL set a serial line never hangs up, so a hang-up (a pty whose master
// closed) and the end of input mean the same.
bool deviceGone(int events, ssize_t count, int error) {
    return (events & (POLLNVAL | POLLHUP)) != 0 || count == 0 ||
           (count < 0 && (error == EIO || error == ENXIO || error == ENODEV));
}

// Ends at a byte, at the end of input or within one read time-out of a stop request.
void readOneByteFromStdin() {
    while (!stopRequested()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, static_cast<int>(readTimeoutMs));
        if (ready < 0 && errno != EINTR) {
            return;
        }
        char key = 0;
        if (ready > 0 && (read(STDIN_FILENO, &key, 1) >= 0 || errno != EINTR)) {
            return;
        }
    }
}

} // namespace

// The handler only touches the lock-free flag, and the default action for a signal that comes
// while a stop is under way: raised again once this handler returns, it ends the process.
extern "C" {
static void onStopSignal(int number) {
    if (number == SIGALRM) {
        stop_flag::noteTimeLimit();
    } else if (stop_flag::noteSignal()) {
        std::signal(number, SIG_DFL);
        std::raise(number);
    }
}
}

PortSetup setupPort(const char* name) {
    const int fd = openExclusive(devicePath(name));
    if (fd < 0) {
        return failedAt(fd, SetupStep::Open);
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return failedAt(fd, SetupStep::GetState);
    }
    makeRaw9600(tio);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return failedAt(fd, SetupStep::SetState);
    }
    // The time-outs need no device call here: they live in readByte and writeBytes, so the
    // GetTimeouts and SetTimeouts steps cannot fail.
    return PortSetup{fd, true, SetupStep::Open, 0};
}

// Any other failure is a Failed read, not a Timeout, so that the caller stops this read's
// attempts instead of spinning through them.
ReadResult readBytes(PortHandle port, unsigned char* bytes, std::size_t capacity,
                     std::size_t& taken) {
    taken = 0;
    const int events = pollUntil(port, POLLIN, deadlineAfterMs(readTimeoutMs));
    if (events == 0) {
        return ReadResult::Timeout;
    }
    if (events < 0 || (events & POLLNVAL) != 0) {
        return events < 0 && errno != EBADF ? ReadResult::Failed : ReadResult::Gone;
    }
    const ssize_t count = read(port, bytes, capacity);
    if (count > 0) {
        taken = static_cast<std::size_t>(count);
        return ReadResult::Byte;
    }
    const int error = errno;
    if (deviceGone(events, count, error)) {
        return ReadResult::Gone;
    }
    const bool nothingYet = count < 0 && (error == EAGAIN || error == EINTR);
    return nothingYet && (events & POLLERR) == 0 ? ReadResult::Timeout : ReadResult::Failed;
}

ReadResult readByte(PortHandle port, unsigned char& byte) {
    std::size_t count = 0;
    return readBytes(port, &byte, 1, count);
}

// A look that takes no byte: the line of a device that went away reports a hang-up at once.
bool portGone(PortHandle port) {
    pollfd watched{port, POLLIN, 0};
    const int ready = poll(&watched, 1, 0);
    return (ready < 0 && errno == EBADF) || (watched.revents & (POLLNVAL | POLLHUP)) != 0;
}

bool byteWaiting(PortHandle port) {
    pollfd watched{port, POLLIN, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

std::string setupFailureDetail(const char* name, const PortSetup& setup) {
    const int number = static_cast<int>(setup.error);
    std::string detail = devicePath(name) + ": " + std::strerror(number);
    if (number == EACCES || number == EPERM) {
        detail += ": is the user in the dialout group?";
    } else if (setup.failedStep == SetupStep::Open && (number == EWOULDBLOCK || number == EBUSY)) {
        detail += ": held by another program";
    }
    return detail;
}

bool writeBytes(PortHandle port, const char* data, std::size_t size) {
    const std::uint64_t deadline = deadlineAfterMs(writeMsPerByte * size + writeConstantMs);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = write(port, data + written, size - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        const int events = pollUntil(port, POLLOUT, deadline);
        if (events <= 0 || (events & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return false;
        }
    }
    return true;
}

void closePort(PortHandle port) {
    // A pty slave keeps its exclusive flag while the master lives; release it for the next run.
    ioctl(port, TIOCNXCL);
    close(port);
}

bool truncateFile(std::FILE* file, std::uint64_t size) {
    return ftruncate(fileno(file), static_cast<off_t>(size)) == 0;
}

bool syncFile(std::FILE* file) {
    return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

void syncFolder(const char* folder) {
    const int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return;
    fsync(descriptor);
    close(descriptor);
}

namespace {

// renameat2 needs Linux 3.15 and a file system that knows the flag; before that (the package
// runs from Linux 3.2) a look first is enough, since the folder lock keeps every other uploader
// out and no writer makes the files moved to. A link and an unlink would not do: an editor's
// save between the two would be unlinked.
int renameWithoutReplace(const char* from, const char* to) {
#ifdef SYS_renameat2
    constexpr unsigned renameNoReplace = 1; // RENAME_NOREPLACE
    if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, renameNoReplace) == 0)
        return 0;
    if (errno != ENOSYS && errno != EINVAL)
        return -1;
#endif
    if (access(to, F_OK) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(from, to);
}

} // namespace

MoveResult moveFile(const char* from, const char* to, bool replace, std::string& reason) {
    if ((replace ? rename(from, to) : renameWithoutReplace(from, to)) == 0)
        return MoveResult::Moved;
    reason = std::strerror(errno);
    return errno == ENOENT ? MoveResult::Missing : MoveResult::Failed;
}

bool secondsSinceChange(const char* path, double& seconds) {
    struct stat status {};
    timespec now{};
    if (stat(path, &status) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    const auto inSeconds = [](const timespec& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
    };
    seconds = inSeconds(now) - std::max(inSeconds(status.st_mtim), inSeconds(status.st_ctim));
    return true;
}

// The descriptor stays open, unused, to the process's end, which drops the lock.
FolderLock lockFolder(const char* folder, std::string& reason) {
    const int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0 && flock(descriptor, LOCK_EX | LOCK_NB) == 0)
        return FolderLock::Held;
    const int error = errno;
    if (descriptor >= 0)
        close(descriptor);
    reason = std::strerror(error);
    return error == EWOULDBLOCK ? FolderLock::Busy : FolderLock::Failed;
}

// access() answers for the user's rights and a file system mounted read-only alike.
bool folderWritable(const char* folder, std::string& reason) {
    if (access(folder, W_OK | X_OK) == 0)
        return true;
    reason = std::strerror(errno);
    return false;
}

std::uint64_t monotonicMs() {
    return monotonicNs() / nsPerMs;
}

void sleepMs(std::uint32_t ms) {
    const std::uint64_t target = monotonicNs() + ms * nsPerMs;
    for (std::uint64_t now = monotonicNs(); now < target && !stopRequested(); now = monotonicNs()) {
        // A signal cuts nanosleep short; unless it requested a stop, the wait goes on. One that
        // lands between the look at the request and nanosleep is seen a read window later at
        // most (a slow or emulated processor widens that gap), as in the other waits.
        const std::uint64_t left = std::min<std::uint64_t>(target - now, readTimeoutMs * nsPerMs);
        const timespec pause{static_cast<time_t>(left / (1000 * nsPerMs)),
                             static_cast<long>(left % (1000 * nsPerMs))};
        nanosleep(&pause, nullptr);
    }
}

void waitForKeyPress() {
    std::fputs("Press any key to continue . . . ", stdout);
    std::fflush(stdout);
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios oneKey = saved;
        oneKey.c_lflag &= ~(ICANON | ECHO);
        oneKey.c_cc[VMIN] = 1;
        oneKey.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &oneKey);
    }
    readOneByteFromStdin();
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
    std::fputs("\n", stdout);
    std::fflush(stdout);
}

// SA_RESTART: a console write that a signal interrupts goes on; poll and nanosleep, on which
// every wait rests, return at the signal all the same.
void ignoreClosedConsole() {
    signal(SIGPIPE, SIG_IGN);
}

void armStop(unsigned timeLimitS) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};
    for (const int number : stopSignals) {
        sigaddset(&action.sa_mask, number);
    }
    for (const int number : stopSignals) {
        sigaction(number, &action, nullptr);
    }
    if (timeLimitS > 0) {
        alarm(timeLimitS);
    }
}

} // namespace platform
