/*
 * Implements the platform layer with the Windows C runtime and, for replacing files, the Win32
 * API, whose errors are translated to errno values.
 */
#include "platform.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace platform {

int openForReading(const char* name, int& descriptor) {
    // Without O_BINARY, text mode would alter CR LF pairs and take a 0x1A byte as the end of the
    // file.
    descriptor = open(name, O_RDONLY | O_BINARY);
    if (descriptor >= 0)
        return 0;
    // Kept before stat, which may overwrite errno.
    const int error = errno;
    struct stat status {};
    return stat(name, &status) == 0 && !S_ISREG(status.st_mode) ? notRegularFile : error;
}

int createNewFile(const char* name) {
    return open(name, O_WRONLY | O_CREAT | O_EXCL | O_BINARY, S_IREAD | S_IWRITE);
}

void closeDescriptor(int descriptor) {
    close(descriptor);
}

bool syncToDisk(int descriptor) {
    return _commit(descriptor) == 0; // FlushFileBuffers, with errno set
}

bool replaceFile(const char* from, const char* to) {
    if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    // MoveFileExA reports through GetLastError, while callers read errno.
    const DWORD error = GetLastError();
    errno = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES : EIO;
    return false;
}

int listCurrentFolder(std::vector<std::string>& names) {
    _finddata_t entry;
    const intptr_t listing = _findfirst("*.*", &entry);
    if (listing == -1)
        return errno == ENOENT ? 0 : errno; // the root of an empty drive has no entry at all
    // _findfirst has already filled entry, so its name is stored before _findnext runs. ENOENT
    // afterwards marks the normal end of the listing.
    int found = 0;
    for (; found == 0; found = _findnext(listing, &entry))
        names.emplace_back(entry.name);
    const int error = errno;
    _findclose(listing);
    return error == ENOENT ? 0 : error;
}

} // namespace platform
