#include "files/run_files.h"
#include "channel/trace.h"
#include "files/outbox.h"
#include "files/pin_guard.h"
#include "files/upload_file.h"
#include "platform/platform.h"
#include "platform/whole_file.h"
#include "texts/text_scan.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace gsm {

namespace {

namespace fs = std::filesystem;

constexpr const char* logFiles[] = {"gprs.log", "runs.log", "save.log"};
constexpr const char* ownFiles[] = {
    settingsFileName,     uploadFileName,    pinStateFileName, logFiles[0],
    logFiles[1],          logFiles[2],       outboxFileName,   takenFileName,
    journalFileName,      newOutboxFileName, rejectedFileName, platform::folderLockFileName,
    "pin_refused.txt.new"};

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), internal::lowerCase);
    return text;
}

// Where a path leads: its links followed, also one whose target is not there yet.
fs::path followed(fs::path path) {
    std::error_code error;
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, error)); ++hops) {
        const fs::path target = fs::read_symlink(path, error);
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// The file a path names, as its folder's canonical path and its name, so that two paths to one
// file compare equal whether it exists or not (through a linked folder, ".." or another letter
// case, which Windows does not tell apart).
std::string identity(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = followed(fs::absolute(path, error).lexically_normal());
    const fs::path folder = fs::weakly_canonical(absolute.parent_path(), error);
    return lowerCased((folder / absolute.filename()).string());
}

// The same file: by the system's word when both are there (a hard link too), else by identity.
bool sameFile(const fs::path& one, const fs::path& other) {
    std::error_code error;
    if (fs::exists(one, error) && fs::exists(other, error))
        return fs::equivalent(one, other, error);
    return identity(one) == identity(other);
}

// Opened only once it is known to be a regular file, so that nothing here can block.
bool beginsAsTrace(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    std::string head(traceRunStart.size(), '\0');
    const bool read = std::fread(head.data(), 1, head.size(), file) == head.size();
    std::fclose(file);
    return read && head == traceRunStart;
}

std::string refusedTraceFile(const std::string& path) {
    for (const char* own : ownFiles)
        if (sameFile(path, own))
            return std::string(settingsFileName) + ": key 'trace_file' names " + own +
                   ", which the trace would overwrite";
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status))
        return {};
    if (!fs::is_regular_file(status))
        return path + ": the trace file is not a regular file";
    if (fs::file_size(path, error) != 0 && !beginsAsTrace(path))
        return path + ": the trace file holds something other than a trace of the uploader; it "
                      "is left as it is";
    return {};
}

} // namespace

std::optional<RunEnd> refusedRunFile(const Settings& settings) {
    for (const char* log : logFiles)
        if (blocksAnOpen(log))
            return RunEnd::failed(6, fullPath(log) + ": the log is a FIFO or a device, not a file");
    if (blocksAnOpen(pinStateFileName))
        return RunEnd::failed(100, pinGuardMessage(PinGuard::Unreadable));
    const std::string trace =
        settings.traceFile.empty() ? std::string() : refusedTraceFile(settings.traceFile);
    if (!trace.empty())
        return RunEnd::failed(6, trace);
    return std::nullopt;
}

} // namespace gsm
