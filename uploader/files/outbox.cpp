#include "files/outbox.h"
#include "platform/platform.h"
#include "platform/whole_file.h"
#include "texts/text_scan.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

namespace gsm {

namespace {

constexpr std::string_view headerStart = "# outbox ";
constexpr std::string_view headerEnd = ": lines not yet confirmed by the server";

std::string pathOf(const Outbox& outbox, const char* name) {
    return (std::filesystem::path(outbox.folder) / name).lexically_normal().string();
}

bool exists(const std::string& path) {
    std::error_code status;
    return std::filesystem::exists(path, status);
}

void removeFile(const std::string& path) {
    std::error_code status;
    std::filesystem::remove(path, status);
}

std::string newId() {
    std::random_device source;
    return std::to_string((std::uint64_t{source()} << 32) | source());
}

bool fail(Outbox& outbox, std::string cause) {
    outbox.usable = false;
    outbox.cause = std::move(cause);
    return false;
}

// Writes the bytes whole and on the disk, or not at all.
bool writeSynced(const std::string& path, const char* mode, std::string_view bytes) {
    std::FILE* file = std::fopen(path.c_str(), mode);
    if (file == nullptr)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                         platform::syncFile(file);
    return std::fclose(file) == 0 && written;
}

// The journal's numbers when it belongs to this outbox.txt; a last entry cut short by a kill
// does not count.
std::vector<int> journalled(const std::string& path, const std::string& id) {
    const WholeFile file = readWholeFile(path.c_str(), maxUploadFileSize);
    std::string_view text = file.bytes;
    const std::string header = std::string(headerStart) + id + "\n";
    if (id.empty() || file.status != FileRead::Read || !internal::startsWith(text, header))
        return {};
    text.remove_prefix(header.size());
    std::vector<int> numbers;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        const internal::Decimal number = internal::parseDecimal(text, 0);
        if (number.found)
            numbers.push_back(number.value);
        text.remove_prefix(end + 1);
    }
    return numbers;
}

bool loadOutbox(Outbox& outbox) {
    const std::string path = pathOf(outbox, outboxFileName);
    outbox.id.clear();
    outbox.lines.clear();
    outbox.done.clear();
    if (exists(path)) {
        UploadFile file = readUploadFile(path.c_str());
        if (!file.readable)
            return fail(outbox, file.cause);
        outbox.lines = std::move(file.lines);
    }
    const UploadLine* header = outbox.lines.empty() ? nullptr : &outbox.lines.front();
    if (header != nullptr && header->number == 1 &&
        internal::startsWith(header->text, headerStart)) {
        const std::string_view rest = std::string_view(header->text).substr(headerStart.size());
        outbox.id = std::string(rest.substr(0, rest.find(':')));
        outbox.lines.erase(outbox.lines.begin());
    }
    const std::string journal = pathOf(outbox, journalFileName);
    outbox.done = journalled(journal, outbox.id);
    if (outbox.done.empty())
        removeFile(journal); // one of an older outbox.txt, or of none
    return true;
}

// Replaces outbox.txt by one of these lines under a new id (none left: removes it), then drops
// the journal, which the new id has made void.
bool writeOutbox(Outbox& outbox, const std::vector<std::string>& lines) {
    const std::string path = pathOf(outbox, outboxFileName);
    if (lines.empty()) {
        removeFile(path);
    } else {
        std::string text = std::string(headerStart) + newId() + std::string(headerEnd) + "\n";
        for (const std::string& line : lines)
            text += line + "\n";
        if (text.size() > maxUploadFileSize)
            return fail(outbox, path + ": would grow larger than 16 MiB");
        const std::string written = pathOf(outbox, newOutboxFileName);
        std::string reason;
        if (!writeSynced(written, "wb", text) ||
            platform::moveFile(written.c_str(), path.c_str(), true, reason) !=
                platform::MoveResult::Moved) {
            removeFile(written);
            return fail(outbox, fullPath(path.c_str()) + ": cannot be written");
        }
    }
    platform::syncFolder(outbox.folder.c_str());
    removeFile(pathOf(outbox, journalFileName));
    return loadOutbox(outbox);
}

std::vector<std::string> textsOf(const std::vector<UploadLine>& lines) {
    std::vector<std::string> texts;
    texts.reserve(lines.size());
    for (const UploadLine& line : lines)
        texts.push_back(line.text);
    return texts;
}

// Moves the taken file's lines behind those still pending, then removes it.
bool absorbTaken(Outbox& outbox) {
    const std::string taken = pathOf(outbox, takenFileName);
    const UploadFile file = readUploadFile(taken.c_str());
    if (!file.readable)
        return fail(outbox, file.cause);
    std::vector<std::string> lines = textsOf(pendingLines(outbox));
    for (const UploadLine& line : file.lines)
        lines.push_back(line.text);
    if (!writeOutbox(outbox, lines))
        return false;
    removeFile(taken);
    platform::syncFolder(outbox.folder.c_str());
    return true;
}

} // namespace

Outbox takeOver(const std::string& folder) {
    Outbox outbox;
    outbox.folder = folder;
    outbox.usable = true;
    removeFile(pathOf(outbox, newOutboxFileName)); // a run killed while writing it
    if (!loadOutbox(outbox))
        return outbox;
    // Lines put in by hand get an id, so that their confirmations count.
    if (outbox.id.empty() && !outbox.lines.empty() && !writeOutbox(outbox, textsOf(outbox.lines)))
        return outbox;
    const std::string taken = pathOf(outbox, takenFileName);
    if (exists(taken) && !absorbTaken(outbox)) // a run killed before it was absorbed
        return outbox;
    // A file that cannot be used stays where the operator put it.
    const std::string upload = pathOf(outbox, uploadFileName);
    const UploadFile file = readUploadFile(upload.c_str());
    if (!file.readable) {
        if (exists(upload))
            fail(outbox, file.cause);
        return outbox;
    }
    std::string reason;
    switch (platform::moveFile(upload.c_str(), taken.c_str(), false, reason)) {
    case platform::MoveResult::Moved:
        absorbTaken(outbox);
        break;
    case platform::MoveResult::Missing:
        break;
    case platform::MoveResult::Failed:
        outbox.held = reason;
        break;
    }
    return outbox;
}

std::vector<UploadLine> pendingLines(const Outbox& outbox) {
    std::vector<int> done = outbox.done;
    std::sort(done.begin(), done.end());
    std::vector<UploadLine> lines;
    for (const UploadLine& line : outbox.lines)
        if (!std::binary_search(done.begin(), done.end(), line.number))
            lines.push_back(line);
    return lines;
}

bool confirmLine(Outbox& outbox, int number) {
    const std::string entry = std::to_string(number) + "\n";
    const bool started = !outbox.done.empty();
    const std::string header = started ? "" : std::string(headerStart) + outbox.id + "\n";
    const std::string journal = pathOf(outbox, journalFileName);
    if (!writeSynced(journal, started ? "ab" : "wb", header + entry)) {
        outbox.cause = fullPath(journal.c_str()) + ": cannot be written";
        return false;
    }
    outbox.done.push_back(number);
    return true;
}

bool rejectLine(Outbox& outbox, const UploadLine& line, std::string_view time,
                std::string_view reason) {
    const std::string entry =
        std::string(time) + "\t" + std::string(reason) + "\t" + line.text + "\n";
    const std::string rejected = pathOf(outbox, rejectedFileName);
    if (!writeSynced(rejected, "ab", entry)) {
        outbox.cause = fullPath(rejected.c_str()) + ": cannot be written";
        return false;
    }
    return confirmLine(outbox, line.number);
}

bool finishOutbox(Outbox& outbox) {
    return outbox.done.empty() || writeOutbox(outbox, textsOf(pendingLines(outbox)));
}

} // namespace gsm
