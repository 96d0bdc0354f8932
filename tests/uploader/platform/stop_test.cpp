// The stop request: signals and the time limit set it, the waits end on it, and a signal while a
// stop is under way ends the process. Each case runs in a child process of its own, since the
// handlers and the flag belong to the whole process.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What a child reports by its exit code: 0 when all its checks held, else the failed check.
enum Check { Held, NotRequested, WrongCause, StillRequested, EndedEarly, Survived };

constexpr std::uint64_t childBoundMs = 20000; // guards against a wait that never ends

struct Ending {
    bool exited;
    int code;   // the exit code, when exited
    int signal; // the signal that ended it, when not
};

// Waits up to childBoundMs for the child; a child still running then is killed and reported as
// ended by SIGKILL.
Ending waitForChild(pid_t child) {
    const std::uint64_t deadline = platform::monotonicMs() + childBoundMs;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (platform::monotonicMs() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        platform::sleepMs(5);
    }
    if (WIFEXITED(status))
        return {true, WEXITSTATUS(status), 0};
    return {false, -1, WTERMSIG(status)};
}

// Runs body in a child; the child writes a byte to the pipe returned in readyFd when the body calls
// announce.
pid_t startChild(const std::function<int(const std::function<void()>& announce)>& body,
                 int& readyFd) {
    int ready[2] = {-1, -1};
    if (pipe(ready) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        const auto announce = [&ready] {
            const char byte = 'r';
            (void)!write(ready[1], &byte, 1);
        };
        _exit(body(announce));
    }
    close(ready[1]);
    readyFd = ready[0];
    return child;
}

Ending runChild(const std::function<int()>& body) {
    int ready = -1;
    const pid_t child = startChild([&body](const std::function<void()>&) { return body(); }, ready);
    if (ready >= 0)
        close(ready);
    return waitForChild(child);
}

// The child's first signal requests a stop, which the run takes in hand; the next one ends it.
int firstThenSecondSignal(int number) {
    platform::armStop(0);
    if (platform::takeStopRequest() != platform::StopCause::None || platform::stopRequested())
        return WrongCause;
    kill(getpid(), number); // delivered before kill returns
    if (!platform::stopRequested())
        return NotRequested;
    if (platform::takeStopRequest() != platform::StopCause::Signal)
        return WrongCause;
    if (platform::stopRequested())
        return StillRequested;
    kill(getpid(), number);
    return Survived;
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, FirstRequestsAStopAndTheNextEndsTheProcess) {
    const int number = GetParam();
    const Ending ending = runChild([number] { return firstThenSecondSignal(number); });
    EXPECT_FALSE(ending.exited) << "check " << ending.code << " failed";
    EXPECT_EQ(ending.signal, number);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

// Two signals before the run looked: the second ends the process, and nothing more runs.
TEST(Stop, SecondSignalBeforeTheRunLooksEndsTheProcess) {
    const Ending ending = runChild([] {
        platform::armStop(0);
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGINT);
        return Survived;
    });
    EXPECT_FALSE(ending.exited) << "check " << ending.code << " failed";
    EXPECT_EQ(ending.signal, SIGINT);
}

// The time limit ends a long sleep; once that stop is in hand, a signal ends the process.
TEST(Stop, TimeLimitEndsASleepAndIsTheCause) {
    const Ending ending = runChild([] {
        platform::armStop(1);
        platform::sleepMs(60000);
        if (!platform::stopRequested())
            return EndedEarly;
        if (platform::takeStopRequest() != platform::StopCause::TimeLimit)
            return WrongCause;
        kill(getpid(), SIGTERM);
        return Survived;
    });
    EXPECT_FALSE(ending.exited) << "check " << ending.code << " failed";
    EXPECT_EQ(ending.signal, SIGTERM);
}

// A signal from another process ends the waits: a long sleep, and the key-press wait on a
// console input that stays open without a key.
TEST(Stop, SignalFromOutsideEndsTheWaits) {
    struct Wait {
        const char* name;
        void (*wait)();
    };
    const Wait waits[] = {{"sleep", [] { platform::sleepMs(60000); }},
                          {"key press", [] { platform::waitForKeyPress(); }}};
    for (const Wait& wait : waits) {
        SCOPED_TRACE(wait.name);
        int input[2] = {-1, -1};
        ASSERT_EQ(pipe(input), 0);
        int ready = -1;
        const pid_t child = startChild(
            [&wait, &input](const std::function<void()>& announce) {
                dup2(input[0], STDIN_FILENO);
                const int sink = open("/dev/null", O_WRONLY);
                dup2(sink, STDOUT_FILENO);
                platform::armStop(0);
                announce();
                wait.wait();
                return platform::stopRequested() ? Held : EndedEarly;
            },
            ready);
        ASSERT_GT(child, 0);
        char byte = 0;
        ASSERT_EQ(read(ready, &byte, 1), 1) << "the child never armed its stop";
        close(ready);
        kill(child, SIGTERM);
        const Ending ending = waitForChild(child);
        close(input[0]);
        close(input[1]);
        EXPECT_TRUE(ending.exited) << "ended by signal " << ending.signal;
        EXPECT_EQ(ending.code, Held);
    }
}

} // namespace
