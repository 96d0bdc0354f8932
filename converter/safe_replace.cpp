/*
 * Opens the input and prepares the output in a scratch file that takes the table's name as the
 * last step. The caller writes to the stream from createTemporary, then passes stream and name to
 * either putInPlace or discardTemporary, not both, since each closes the stream. Failures mostly
 * travel through errno, so it is saved before any cleanup call.
 */
#include "safe_replace.h"

#include "platform.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace logger {
namespace {

// Asks about the open descriptor, not the name, so the answer holds for the very file that is then
// read.
bool isRegularFile(int descriptor) {
    struct stat status {};
    return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

// A stream on an open descriptor, which is closed when that fails; null with errno set.
std::FILE* openStream(int descriptor, const char* mode) {
    std::FILE* stream = fdopen(descriptor, mode);
    if (stream == nullptr) {
        const int error = errno;
        platform::closeDescriptor(descriptor);
        errno = error;
    }
    return stream;
}

// Flushes the table to the disk itself, so that a loss of power after the rename finds it whole.
bool flushToDisk(std::FILE* output) {
    // The stream's buffer must reach the system first; a sync before fflush would miss those
    // bytes.
    return std::fflush(output) == 0 && platform::syncToDisk(fileno(output));
}

} // namespace

int openInput(const char* name, std::FILE*& input) {
    int descriptor = -1;
    if (const int error = platform::openForReading(name, descriptor))
        return error;
    if (!isRegularFile(descriptor)) {
        platform::closeDescriptor(descriptor);
        return platform::notRegularFile;
    }
    input = openStream(descriptor, "rb");
    return input != nullptr ? 0 : errno;
}

const char* errorText(int error) {
    return error == platform::notRegularFile ? "not a regular file" : std::strerror(error);
}

std::FILE* createTemporary(const std::string& outputName, std::string& temporaryName) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        temporaryName = outputName + ".tmp" + std::to_string(attempt);
        const int descriptor = platform::createNewFile(temporaryName.c_str());
        if (descriptor >= 0) {
            std::FILE* output = openStream(descriptor, "wb");
            if (output == nullptr) {
                // openStream has already closed the descriptor, so only the empty file remains to
                // be removed.
                const int error = errno;
                std::remove(temporaryName.c_str());
                errno = error;
            }
            return output;
        }
        // Only a taken name is worth another try: after t.txt.tmp0 comes t.txt.tmp1.
        if (errno != EEXIST)
            return nullptr;
    }
    return nullptr;
}

int putInPlace(std::FILE* output, const std::string& temporaryName, const char* outputName) {
    int error = flushToDisk(output) ? 0 : errno;
    // Closes even after a failed flush, but the first error is the one kept.
    if (std::fclose(output) != 0 && error == 0)
        error = errno;
    if (error == 0 && !platform::replaceFile(temporaryName.c_str(), outputName))
        error = errno;
    if (error != 0)
        std::remove(temporaryName.c_str());
    return error;
}

void discardTemporary(std::FILE* output, const std::string& temporaryName) {
    std::fclose(output);
    std::remove(temporaryName.c_str());
}

} // namespace logger
