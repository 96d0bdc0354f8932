// The CPU time of collecting an answer that stays undecided for 1,000, 4,000 and 16,000 bytes,
// over a real pseudo-terminal, against the cost of only reading those bytes in the same run.
#include "pty_port.h"
#include "serial_fuggv.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

using gsm::ReadMode;
using gsm::Settings;

namespace {

// Of the reading thread alone: the module's thread writes the bytes.
double cpuMs() {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) * 1000.0 + static_cast<double>(used.tv_nsec) / 1e6;
}

// Bytes that decide nothing (noise of one line that never ends, as a module in a bad state may
// send), then the send status that decides.
std::string undecided(std::size_t size) {
    std::string text;
    while (text.size() < size)
        text += "+CBC: 0,85,4100 noise that never ends its line ";
    text.resize(size);
    return text + "\r\nSEND OK\r\n";
}

// The baseline: the same bytes only read, in read attempts of up to 50 bytes, as a window reads
// them.
double readOnlyMs(std::size_t size) {
    PtyPort line;
    const std::string bytes = undecided(size);
    std::thread module([&line, &bytes] { line.moduleSends(bytes); });
    const double before = cpuMs();
    std::size_t taken = 0;
    for (unsigned char block[50]; taken < bytes.size();) {
        std::size_t count = 0;
        if (platform::readBytes(line.port(), block, sizeof block, count) !=
            platform::ReadResult::Byte)
            break;
        taken += count;
    }
    const double used = cpuMs() - before;
    module.join();
    if (taken != bytes.size())
        std::fprintf(stderr, "reading %zu bytes went wrong\n", size);
    return used;
}

double collectMs(std::size_t size, ReadMode mode) {
    PtyPort line;
    const std::string bytes = undecided(size);
    std::thread module([&line, &bytes] { line.moduleSends(bytes); });
    const double before = cpuMs();
    Settings settings;
    settings.readMode = mode;
    platform::PortLine portLine(line.port());
    gsm::Channel channel = gsm::openChannel(portLine, settings);
    const gsm::Answer answer =
        gsm::collect(channel, gsm::vocabulary::sendStatus, "", gsm::deadlineIn(channel, 600));
    const double used = cpuMs() - before;
    module.join();
    if (answer.decision.verdict != gsm::Verdict::Success || answer.text != bytes)
        std::fprintf(stderr, "collection of %zu bytes went wrong\n", size);
    return used;
}

} // namespace

int main() {
    // The uploader's console goes to /dev/null; the figures to the standard output.
    std::FILE* figures = fdopen(dup(STDOUT_FILENO), "w");
    const int null = open("/dev/null", O_WRONLY);
    if (figures == nullptr || null < 0 || dup2(null, STDOUT_FILENO) < 0)
        return 1;
    std::fprintf(figures, "CPU time of collecting an undecided answer (best of 3), ms\n");
    std::fprintf(figures, "%8s %10s %10s %10s %14s\n", "bytes", "read only", "windows", "fast",
                 "fast/read");
    for (const std::size_t size : {1000u, 4000u, 16000u}) {
        const auto best = [](const auto& measure) {
            double least = 1e9;
            for (int run = 0; run < 3; ++run)
                least = std::min(least, measure());
            return least;
        };
        const double read = best([size] { return readOnlyMs(size); });
        const double windows = best([size] { return collectMs(size, ReadMode::Windows); });
        const double fast = best([size] { return collectMs(size, ReadMode::Fast); });
        std::fprintf(figures, "%8zu %10.2f %10.2f %10.2f %14.2f", size, read, windows, fast,
                     fast / read);
        std::fprintf(figures, "\n");
        std::fflush(figures);
    }
}
