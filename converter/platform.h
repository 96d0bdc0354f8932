// The converter's platform layer: opening and creating files, writing them to the disk,
// replacing one by another and listing the current folder.
// One implementation per platform (platform_posix.cpp, platform_win32.cpp), chosen at build time.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The error of an entry that is no regular file, beside the errno values.
constexpr int notRegularFile = -1;

// Opens a file for binary reading; opening a FIFO or a device neither waits for a writer or a
// carrier nor makes a terminal the controlling one. Returns 0 or the error: an errno value, or
// notRegularFile where the platform refuses to open a folder at all (Windows).
int openForReading(const char* name, int& descriptor);

// Creates a new file for binary writing, never replacing an existing one (EEXIST); returns the
// descriptor, or -1 with errno set.
int createNewFile(const char* name);

void closeDescriptor(int descriptor);

// Writes what the system holds of the file to the disk itself; false with errno set.
bool syncToDisk(int descriptor);

// Puts the file from in the place of to in one step; a link named to is replaced, never
// followed. False with errno set.
bool replaceFile(const char* from, const char* to);

// Collects the names of all entries of the current folder; returns 0 or the error of a listing
// that cannot be started or read.
int listCurrentFolder(std::vector<std::string>& names);

} // namespace platform
