// The two waits: the millisecond sleep and the key press.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Checks that sleepMs lasts long enough without spinning, and that waitForKeyPress returns on a
// key or at end of input. Sleeps are timed in the test process itself. Key waits run in a forked
// child with its standard input replaced, and endsWithin polls that child against a deadline, so a
// wait that never returns fails its test instead of hanging the run.
class SleepMs : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SleepMs, LastsAtLeastTheRequestedTime) {
    const std::uint32_t ms = GetParam();
    const std::uint64_t start = platform::monotonicMs();
    platform::sleepMs(ms);
    EXPECT_GE(platform::monotonicMs() - start, ms);
}

INSTANTIATE_TEST_SUITE_P(Waits, SleepMs, ::testing::Values(1u, 30u, 100u));

// Counts processor time, not elapsed time, so a sleeping process adds next to nothing: 1 s and
// 250000000 ns give 1250.0.
double processCpuMs() {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) * 1000.0 + static_cast<double>(used.tv_nsec) / 1e6;
}

TEST(Waits, SleepDoesNotBurnTheProcessor) {
    const double cpuBefore = processCpuMs();
    const std::uint64_t start = platform::monotonicMs();
    platform::sleepMs(300);
    EXPECT_GE(platform::monotonicMs() - start, 300u);
    // A loop polling the clock for 300 ms would use up to that much processor time; 50 ms leaves
    // room for the calls themselves.
    EXPECT_LT(processCpuMs() - cpuBefore, 50.0);
}

// Runs waitForKeyPress in a child process reading stdin from the given descriptor.
pid_t startKeyPressWait(int input) {
    const pid_t child = fork();
    if (child == 0) {
        dup2(input, STDIN_FILENO);
        // Anything the wait prints goes to the null device and stays out of the test's output.
        const int sink = open("/dev/null", O_WRONLY);
        dup2(sink, STDOUT_FILENO);
        platform::waitForKeyPress();
        _exit(0);
    }
    return child;
}

// True when the child ends within boundMs; otherwise kills it.
bool endsWithin(pid_t child, std::uint64_t boundMs) {
    const std::uint64_t deadline = platform::monotonicMs() + boundMs;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (platform::monotonicMs() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        platform::sleepMs(5);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Waits, KeyPressReturnsAtOnceAtEndOfInput) {
    const int empty = open("/dev/null", O_RDONLY);
    ASSERT_GE(empty, 0);
    const pid_t child = startKeyPressWait(empty);
    // The child got its own copy of the descriptor at the fork, so closing this one does not
    // affect it.
    close(empty);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(endsWithin(child, 5000));
}

bool lineEditing(int terminal) {
    termios mode{};
    tcgetattr(terminal, &mode);
    return (mode.c_lflag & ICANON) != 0;
}

// From a terminal one key without Enter is enough, and the terminal's mode comes back after it.
TEST(Waits, KeyPressTakesOneKeyFromATerminalAndRestoresItsMode) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(lineEditing(slave));
    const pid_t child = startKeyPressWait(slave);
    ASSERT_GT(child, 0);

    const std::uint64_t deadline = platform::monotonicMs() + 5000;
    // The mode belongs to the terminal, not to a process, so the parent can see the child switch
    // line editing off and knows that its wait has begun.
    while (lineEditing(slave) && platform::monotonicMs() < deadline) {
        platform::sleepMs(5);
    }
    EXPECT_FALSE(lineEditing(slave)) << "the terminal never left line editing";
    // Gives a wait that wrongly returns without a key time to end; the waitpid below must still
    // find the child running.
    platform::sleepMs(100);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "returned without a key";

    ASSERT_EQ(write(master, "x", 1), 1);
    EXPECT_TRUE(endsWithin(child, 5000));
    // Read only after the child has ended, so the mode must have been put back by then.
    EXPECT_TRUE(lineEditing(slave));
    close(master);
    close(slave);
}

} // namespace
