#pragma once
// The files of one conversion: a logger file read only when it is a regular one, and a new table
// that takes the old one's place only once it is whole and on disk.

#include <cstdio>
#include <string>

namespace logger {

// Opens a logger file for reading: a regular file, or a link to one, and nothing else (a FIFO
// would block the run, a device would never end). Returns 0 or the error.
int openInput(const char* name, std::FILE*& input);

// The text of an error that these functions return or leave in errno.
const char* errorText(int error);

// Creates a new file beside the table, under a name that never fits the logger pattern and
// never replaces an existing file; returns null with errno set on failure.
std::FILE* createTemporary(const std::string& outputName, std::string& temporaryName);

// Flushes the table written into the temporary file to disk, closes it and puts it in the place
// of the old table. Returns 0, or the error after removing the temporary file.
int putInPlace(std::FILE* output, const std::string& temporaryName, const char* outputName);

// Closes and removes a temporary file whose table is not to be used.
void discardTemporary(std::FILE* output, const std::string& temporaryName);

} // namespace logger
