// Files taken whole: a small file read whole into memory, bounded, for the settings and the upload
// file (a device such as /dev/zero or a FIFO is refused before it is opened, and a file that grows
// while it is read is cut off at the limit and refused); and an entry appended whole or not at
// all, for the logs and the trace; and files replaced or appended so that a power cut cannot
// undo them, for the outbox and the PIN's state file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gsm {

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

// A FIFO, a device or a socket of that name: its open could block beyond any stop.
bool blocksAnOpen(const char* path);

// Appends the bytes in a single unbuffered write, creating the file when missing; never to a
// file that is not a regular file, whose open could block. A short write
// (a full disk) is cut back to the size before it, so that an entry is whole or missing. False
// when it was not written.
bool appendWhole(const char* path, std::string_view bytes);

// Writes the file anew with the bytes, creating it when missing; never a file that is not a
// regular file. False when it was not written whole.
bool replaceWhole(const char* path, std::string_view bytes);

// Replaces the file by one of these bytes so that a power cut at any moment leaves the old file
// or the new one: the bytes go into the file named temporary, which is synced, renamed over the
// file, and its folder synced. False, and the file as it was, when that failed.
bool replaceSynced(const char* path, const char* temporary, std::string_view bytes);

// Appends the bytes and syncs the file; false when they are not all on the disk.
bool appendSynced(const char* path, std::string_view bytes);

} // namespace gsm
