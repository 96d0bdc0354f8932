/*
 * Implements the platform layer with POSIX calls, handing failures back through errno or as its
 * value.
 */
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

int openForReading(const char* name, int& descriptor) {
    descriptor = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    return descriptor < 0 ? errno : 0;
}

int createNewFile(const char* name) {
    return open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); // less the umask
}

void closeDescriptor(int descriptor) {
    close(descriptor);
}

bool syncToDisk(int descriptor) {
    return fsync(descriptor) == 0;
}

bool replaceFile(const char* from, const char* to) {
    return std::rename(from, to) == 0;
}

int listCurrentFolder(std::vector<std::string>& names) {
    DIR* listing = opendir(".");
    if (listing == nullptr)
        return errno;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared before each
        // call tells them apart.
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr)
            break;
        names.emplace_back(entry->d_name);
    }
    // Saved first, because closedir may change errno.
    const int error = errno;
    closedir(listing);
    return error;
}

} // namespace platform
