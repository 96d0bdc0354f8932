/*
 * Reads, appends and replaces files through C streams, and refuses an existing path that is not a
 * regular file before opening it. Success is reported only after the close, since buffered bytes
 * may reach the system only then. The synced writers share one write, sync and close sequence; a
 * synced replacement sends it to a temporary file first, so the target changes only by the final
 * move.
 */
#include "platform/whole_file.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace gsm {

namespace {

// A FIFO or a device would block its open or never end: such a file is neither read nor
// written.
bool elseThanARegularFile(const char* path) {
    std::error_code status;
    // A missing file, or one whose status cannot be read, gives false here, so the open that
    // follows creates it or reports the error.
    return std::filesystem::exists(path, status) && !std::filesystem::is_regular_file(path, status);
}

} // namespace

bool blocksAnOpen(const char* path) {
    std::error_code status;
    // A directory is no regular file either, but it is left out here.
    return elseThanARegularFile(path) && !std::filesystem::is_directory(path, status);
}

WholeFile readWholeFile(const char* path, std::size_t maxSize) {
    if (elseThanARegularFile(path))
        return {FileRead::NotRegular, {}, {}};
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return {FileRead::CannotOpen, {}, std::strerror(errno)};
    // Read in blocks, so that a large maxSize (a trace's limit) costs no memory a small file
    // does not fill.
    constexpr std::size_t block = std::size_t{64} * 1024;
    std::string bytes;
    // A short block means the end or an error; a full one is followed by another read unless the
    // limit is passed. With maxSize 100000, a file of 200000 bytes stops at 131072, more than the
    // limit, and is refused below without being read to its end.
    for (std::size_t got = block; got == block && bytes.size() <= maxSize;) {
        const std::size_t before = bytes.size();
        bytes.resize(before + block);
        got = std::fread(bytes.data() + before, 1, block, file);
        bytes.resize(before + got);
    }
    // Taken before fclose, which may change errno; EIO stands in when the stream failed but errno
    // is 0, so that zero means no error.
    const int readError = std::ferror(file) == 0 ? 0 : errno != 0 ? errno : EIO;
    std::fclose(file);
    if (readError != 0)
        return {FileRead::CannotRead, {}, std::strerror(readError)};
    if (bytes.size() > maxSize)
        return {FileRead::TooLarge, {}, {}};
    return {FileRead::Read, std::move(bytes), {}};
}

std::string fullPath(const char* path) {
    std::error_code status;
    const std::filesystem::path absolute = std::filesystem::absolute(path, status);
    return status ? std::string(path) : absolute.u8string();
}

bool appendWhole(const char* path, std::string_view bytes) {
    if (elseThanARegularFile(path))
        return false;
    std::FILE* file = std::fopen(path, "ab");
    if (file == nullptr)
        return false;
    // Must precede any other operation on the stream. Unbuffered, a failed write shows at fwrite,
    // and no leftover bytes are flushed by fclose after the cut.
    std::setvbuf(file, nullptr, _IONBF, 0);
    // The starting position in append mode is up to the C library, so the seek makes ftell give
    // the old size.
    const bool sized = std::fseek(file, 0, SEEK_END) == 0;
    const long before = std::ftell(file);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Should the cut fail too, the caller still learns of the failure; nothing more can be done.
    if (!written && sized && before >= 0)
        platform::truncateFile(file, static_cast<std::uint64_t>(before));
    return std::fclose(file) == 0 && written;
}

bool replaceWhole(const char* path, std::string_view bytes) {
    if (elseThanARegularFile(path))
        return false;
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

namespace {

bool writeSynced(const char* path, const char* mode, std::string_view bytes) {
    if (elseThanARegularFile(path))
        return false;
    std::FILE* file = std::fopen(path, mode);
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                         platform::syncFile(file);
    return std::fclose(file) == 0 && written;
}

} // namespace

bool replaceSynced(const char* path, const char* temporary, std::string_view bytes) {
    std::string reason;
    if (elseThanARegularFile(path) || !writeSynced(temporary, "wb", bytes) ||
        platform::moveFile(temporary, path, true, reason) != platform::MoveResult::Moved) {
        std::error_code ignored;
        // Reached from a failure at any of the three steps; a failed removal changes nothing in
        // the result.
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // A bare file name has an empty parent path, which stands for the working folder.
    platform::syncFolder(folder.empty() ? "." : folder.string().c_str());
    return true;
}

bool appendSynced(const char* path, std::string_view bytes) {
    return writeSynced(path, "ab", bytes);
}

} // namespace gsm
