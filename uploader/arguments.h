// The command line: --help and --version, which touch no file and no port, and --setting outbox,
// which only reads uploader.ini; any other argument is named and refused, with nothing touched.
#pragma once

namespace gsm {

inline constexpr int badArgumentCode = 64;

// Answers the arguments of a command line that has any; returns the exit code.
int answerArguments(int argc, const char* const* argv);

} // namespace gsm
