// Reading a small file whole into memory, bounded, for the settings and the upload file: a
// device such as /dev/zero or a FIFO is refused before it is opened, and a file that grows
// while it is read is cut off at the limit and refused.
#pragma once

#include <cstddef>
#include <string>

enum class FileRead { Read, CannotOpen, NotRegular, CannotRead, TooLarge };

struct WholeFile {
    FileRead status;
    std::string bytes;  // when read
    std::string reason; // the system's text of the error, for CannotOpen and CannotRead
};

WholeFile readWholeFile(const char* path, std::size_t maxSize);

// The path made absolute against the working folder, so that a message names where a file was
// looked for; the path itself when that fails.
std::string fullPath(const char* path);
