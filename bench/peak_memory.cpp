// Runs a program and prints its peak resident memory on stderr. A child takes over the peak
// of the process it was forked from, so the measuring parent must itself be this small.
//
// Usage: peak_memory PROGRAM [ARGUMENT...]

#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: peak_memory PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child == -1 || wait4(child, &status, 0, &usage) != child) {
        std::perror("peak_memory");
        return 1;
    }
    std::fprintf(stderr, "peak resident memory: %ld KiB\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
