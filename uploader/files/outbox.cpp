#include "files/outbox.h"
#include "platform/platform.h"
#include "platform/time_stamp.h"
#include "platform/whole_file.h"
#include "texts/text_scan.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>

namespace gsm {

namespace {

constexpr std::string_view headerStart = "# outbox ";
constexpr std::string_view takenMark = " taken ";
constexpr std::string_view streamMark = " stream ";
constexpr std::string_view serialMark = " serial ";
constexpr std::string_view sequenceMark = " sequence ";
constexpr char sequenceEntry = 's'; // a journal's entry of a sequence number taken
constexpr std::string_view failingMark = " failing "; // then "<line>=<runs>" for each, spaced
constexpr std::string_view headerEnd = ": lines not yet confirmed by the server";
constexpr std::uint32_t settleStepMs = 100;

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

struct Journal {
    bool started = false; // its header is there
    std::vector<int> numbers;
    std::int64_t sequence = 0; // the last one taken
    std::size_t wholeSize = 0; // of its header and whole entries
    bool torn = false;         // bytes follow its last whole entry
};

// The journal's numbers when it belongs to this outbox.txt; an entry cut short by a kill or a
// power cut does not count.
Journal journalled(const std::string& path, const std::string& id) {
    const WholeFile file = readWholeFile(path.c_str(), maxUploadFileSize);
    std::string_view text = file.bytes;
    const std::string header = std::string(headerStart) + id + "\n";
    Journal journal;
    if (id.empty() || file.status != FileRead::Read || !internal::startsWith(text, header))
        return journal;
    text.remove_prefix(header.size());
    journal.started = true;
    journal.wholeSize = header.size();
    for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        const bool sequence = !text.empty() && text[0] == sequenceEntry;
        const internal::Decimal number = internal::parseDecimal(text, sequence ? 1 : 0);
        if (number.found && sequence)
            journal.sequence = std::max<std::int64_t>(journal.sequence, number.value);
        else if (number.found)
            journal.numbers.push_back(number.value);
        text.remove_prefix(end + 1);
        journal.wholeSize += end + 1;
    }
    journal.torn = !text.empty();
    return journal;
}

bool isZero(const StreamId& stream) {
    return std::all_of(stream.begin(), stream.end(), [](std::uint8_t byte) { return byte == 0; });
}

StreamId newStream() {
    std::random_device source;
    StreamId stream{};
    while (isZero(stream))
        for (std::uint8_t& byte : stream)
            byte = static_cast<std::uint8_t>(source() & 0xFF);
    return stream;
}

// The decimal at the start of the text, consumed with one space after it; none for no digits.
std::optional<std::int64_t> takeNumber(std::string_view& text) {
    std::size_t digits = 0;
    while (digits < text.size() && digits < 12 && internal::isDigit(text[digits]))
        ++digits;
    if (digits == 0)
        return std::nullopt;
    const std::int64_t number = std::stoll(std::string(text.substr(0, digits)));
    text.remove_prefix(std::min(digits + 1, text.size()));
    return number;
}

std::int64_t markedNumber(std::string_view header, std::string_view mark) {
    const std::size_t at = header.find(mark);
    std::string_view rest = at == std::string_view::npos ? "" : header.substr(at + mark.size());
    return takeNumber(rest).value_or(0);
}

// " stream HEX serial S sequence Q" of the header; none in an outbox of the earlier form.
void readStream(std::string_view header, Outbox& outbox) {
    const std::size_t at = header.find(streamMark);
    std::string bytes;
    outbox.stream = StreamId{};
    outbox.lastSerial = outbox.sequence = 0;
    if (at == std::string_view::npos ||
        !internal::fromHex(header.substr(at + streamMark.size(), 2 * outbox.stream.size()),
                           bytes) ||
        bytes.size() != outbox.stream.size())
        return;
    std::copy(bytes.begin(), bytes.end(), outbox.stream.begin());
    outbox.lastSerial = markedNumber(header, serialMark);
    outbox.sequence = markedNumber(header, sequenceMark);
}

// "SERIAL TAKEN SOURCE" and a tab before the line's text; a line without them (put in by hand)
// is given them at the take-over.
void readLineMarks(UploadLine& line) {
    std::string_view rest = line.text;
    const std::size_t tab = rest.find('\t');
    if (tab == std::string_view::npos)
        return;
    std::string_view marks = rest.substr(0, tab);
    const auto serial = takeNumber(marks);
    const auto taken = takeNumber(marks);
    const auto source = takeNumber(marks);
    if (!serial || !taken || !source || !marks.empty())
        return;
    line.serial = *serial;
    line.taken = *taken;
    line.source = static_cast<int>(*source);
    line.text.erase(0, tab + 1);
}

std::string lineMarks(const UploadLine& line) {
    return std::to_string(line.serial) + " " + std::to_string(line.taken) + " " +
           std::to_string(line.source) + "\t";
}

// The header's counts of failing runs, "<line>=<runs>" after its mark; a header of the form
// before them has none.
std::vector<FailingLine> failingIn(std::string_view header) {
    std::vector<FailingLine> failing;
    header = header.substr(0, header.find(':'));
    const std::size_t mark = header.find(failingMark);
    if (mark == std::string_view::npos)
        return failing;
    header.remove_prefix(mark + failingMark.size());
    for (std::size_t pos = 0; pos < header.size();) {
        const internal::Decimal line = internal::parseDecimal(header, pos);
        const std::size_t equals = header.find('=', pos);
        if (!line.found || equals == std::string_view::npos)
            break;
        const internal::Decimal runs = internal::parseDecimal(header, equals + 1);
        if (runs.found && runs.value > 0)
            failing.push_back({line.value, runs.value});
        pos = header.find(' ', equals);
        pos = pos == std::string_view::npos ? header.size() : pos + 1;
    }
    return failing;
}

bool loadOutbox(Outbox& outbox) {
    const std::string path = pathOf(outbox, outboxFileName);
    outbox.id.clear();
    outbox.lines.clear();
    outbox.done.clear();
    outbox.failing.clear();
    outbox.takenLines = -1;
    if (exists(path)) {
        UploadFile file = readUploadFile(path.c_str());
        if (!file.readable)
            return fail(outbox, file.cause);
        outbox.lines = std::move(file.lines);
    }
    const UploadLine* header = outbox.lines.empty() ? nullptr : &outbox.lines.front();
    if (header != nullptr && header->number == 1 &&
        internal::startsWith(header->text, headerStart)) {
        std::string_view rest = std::string_view(header->text).substr(headerStart.size());
        outbox.id = std::string(rest.substr(0, rest.find_first_of(" :")));
        rest.remove_prefix(outbox.id.size());
        const internal::Decimal taken = internal::startsWith(rest, takenMark)
                                            ? internal::parseDecimal(rest, takenMark.size())
                                            : internal::Decimal{};
        outbox.takenLines = taken.found ? taken.value : -1;
        readStream(rest, outbox);
        outbox.failing = failingIn(rest);
        outbox.lines.erase(outbox.lines.begin());
    }
    if (!isZero(outbox.stream))
        for (UploadLine& line : outbox.lines)
            readLineMarks(line);
    outbox.takenLines = exists(pathOf(outbox, takenFileName)) ? outbox.takenLines : -1;
    const std::string journalPath = pathOf(outbox, journalFileName);
    const Journal journal = journalled(journalPath, outbox.id);
    outbox.done = journal.numbers;
    outbox.sequence = std::max(outbox.sequence, journal.sequence);
    outbox.journalStarted = journal.started;
    if (!journal.started) {
        removeFile(journalPath); // one of an older outbox.txt, or of none
        return true;
    }
    // Cut back to its last whole entry, so that an entry appended now cannot join a torn one.
    if (journal.torn) {
        const WholeFile file = readWholeFile(journalPath.c_str(), maxUploadFileSize);
        if (!replaceSynced(journalPath.c_str(), pathOf(outbox, newOutboxFileName).c_str(),
                           std::string_view(file.bytes).substr(0, journal.wholeSize)))
            return fail(outbox, fullPath(journalPath.c_str()) + ": cannot be written");
    }
    return true;
}

// A line for the next outbox.txt, with the runs that stopped on it while the server took
// others.
struct KeptLine {
    UploadLine line;
    int failedRuns = 0;
};

auto numbered(int number) {
    return [number](const FailingLine& line) { return line.number == number; };
}

int failedRuns(const Outbox& outbox, int number) {
    const auto found = std::find_if(outbox.failing.begin(), outbox.failing.end(), numbered(number));
    return found == outbox.failing.end() ? 0 : found->runs;
}

std::vector<KeptLine> kept(const Outbox& outbox, const std::vector<UploadLine>& lines) {
    std::vector<KeptLine> keptLines;
    keptLines.reserve(lines.size());
    for (const UploadLine& line : lines)
        keptLines.push_back({line, failedRuns(outbox, line.number)});
    return keptLines;
}

// The header's counts for the lines as they will be numbered (the header is line 1).
std::string failingMarkOf(const std::vector<KeptLine>& lines) {
    std::string mark;
    for (std::size_t at = 0; at < lines.size(); ++at)
        if (lines[at].failedRuns > 0)
            mark += " " + std::to_string(at + 2) + "=" + std::to_string(lines[at].failedRuns);
    return mark.empty() ? mark : std::string(failingMark) + mark.substr(1);
}

// Replaces outbox.txt by one of these lines under a new id (none left and no taken file to
// count: removes it), then drops the journal, which the new id has made void.
bool writeOutbox(Outbox& outbox, const std::vector<KeptLine>& lines) {
    const std::string path = pathOf(outbox, outboxFileName);
    if (lines.empty() && outbox.takenLines < 0) {
        removeFile(path);
        platform::syncFolder(outbox.folder.c_str());
    } else {
        const std::string mark =
            (outbox.takenLines < 0 ? ""
                                   : std::string(takenMark) + std::to_string(outbox.takenLines)) +
            failingMarkOf(lines);
        const std::string stream =
            std::string(streamMark) +
            internal::hexText(
                {reinterpret_cast<const char*>(outbox.stream.data()), outbox.stream.size()}) +
            std::string(serialMark) + std::to_string(outbox.lastSerial) +
            std::string(sequenceMark) + std::to_string(outbox.sequence);
        std::string text =
            std::string(headerStart) + newId() + mark + stream + std::string(headerEnd) + "\n";
        for (const KeptLine& kept : lines)
            text += lineMarks(kept.line) + kept.line.text + "\n";
        if (text.size() > maxUploadFileSize)
            return fail(outbox, path + ": would grow larger than 16 MiB");
        if (!replaceSynced(path.c_str(), pathOf(outbox, newOutboxFileName).c_str(), text))
            return fail(outbox, fullPath(path.c_str()) + ": cannot be written");
    }
    removeFile(pathOf(outbox, journalFileName));
    return loadOutbox(outbox);
}

// A line taken over now: the next serial of the stream, the time, its number where it came
// from.
UploadLine takenNow(Outbox& outbox, UploadLine line, int source) {
    if (isZero(outbox.stream))
        outbox.stream = newStream();
    line.serial = ++outbox.lastSerial;
    line.taken = unixSeconds();
    line.source = source;
    return line;
}

// No writer can be at outbox.taken any more: the writer's window has passed since its last
// change (the rename that took it over counts), or the clock was set back.
bool settled(const Outbox& outbox) {
    double seconds = 0;
    const double window = outbox.writerWindowMs / 1000.0;
    return !platform::secondsSinceChange(pathOf(outbox, takenFileName).c_str(), seconds) ||
           seconds >= window || seconds < -60;
}

// Waits, up to the writer's window and a step more, until outbox.taken has settled.
bool awaitSettled(const Outbox& outbox) {
    for (std::uint32_t waited = 0; !settled(outbox); waited += settleStepMs) {
        if (waited > outbox.writerWindowMs || platform::stopRequested())
            return false;
        platform::sleepMs(settleStepMs);
    }
    return true;
}

// A NUL shown as \x00, so that tosend-rejected.txt stays a text.
std::string escapedNuls(std::string_view text) {
    std::string shown;
    for (const char c : text)
        shown += c == '\0' ? std::string("\\x00") : std::string(1, c);
    return shown;
}

// Moves the lines of outbox.taken not moved yet behind those still pending: the whole ones, and
// once it has settled the last one too, which then goes with the file. A line that holds a NUL
// goes to tosend-rejected.txt instead, so that outbox.txt stays readable; so does the last line
// before a tail of NUL bytes, whose end they took.
bool absorbTaken(Outbox& outbox, bool final) {
    const std::string taken = pathOf(outbox, takenFileName);
    const WholeFile file = readWholeFile(taken.c_str(), maxUploadFileSize);
    if (file.status != FileRead::Read) {
        outbox.unusable = readUploadFile(taken.c_str()).cause;
        return false;
    }
    int droppedNuls = 0;
    const std::string text = decodeTakenText(file.bytes, droppedNuls);
    const int whole = lineEnds(text);
    const int from = std::max(outbox.takenLines, 0);
    std::vector<KeptLine> lines = kept(outbox, pendingLines(outbox));
    std::string rejects;
    for (const UploadLine& line : uploadLines(text)) {
        if (line.number <= from || (!final && line.number > whole))
            continue;
        const bool cut = droppedNuls > 0 && line.number > whole;
        if (!cut && line.text.find('\0') == std::string::npos) {
            lines.push_back({takenNow(outbox, line, line.number)});
            continue;
        }
        rejects += timeStamp(Zone::Local) + "\t" +
                   (cut ? "cut short by NUL bytes" : "holds a NUL byte") + "\t" +
                   escapedNuls(line.text) + "\n";
        ++outbox.rejected;
    }
    const std::string rejected = pathOf(outbox, rejectedFileName);
    if (!rejects.empty() && !appendSynced(rejected.c_str(), rejects))
        return fail(outbox, fullPath(rejected.c_str()) + ": cannot be written");
    outbox.droppedNuls = std::max(outbox.droppedNuls, droppedNuls);
    outbox.takenLines = final ? -1 : whole;
    if (!writeOutbox(outbox, lines))
        return false;
    if (final) {
        removeFile(taken);
        platform::syncFolder(outbox.folder.c_str());
    }
    return true;
}

// A tosend.txt that no run could read stays where the operator put it.
std::string unusableUploadFile(const std::string& path) {
    std::error_code status;
    const std::filesystem::file_status kind = std::filesystem::status(path, status);
    if (!std::filesystem::exists(kind))
        return {};
    if (!std::filesystem::is_regular_file(kind))
        return fullPath(path.c_str()) + ": is not a regular file";
    if (std::filesystem::file_size(path, status) > maxUploadFileSize)
        return fullPath(path.c_str()) + ": larger than 16 MiB";
    return {};
}

// Takes tosend.txt over as outbox.taken, once the one of an earlier run has settled and gone.
void takeUploadFile(Outbox& outbox) {
    const std::string taken = pathOf(outbox, takenFileName);
    if (exists(taken) && !(absorbTaken(outbox, awaitSettled(outbox)) && !exists(taken))) {
        if (outbox.usable && outbox.unusable.empty())
            outbox.held = std::string(takenFileName) + " is still being written";
        return;
    }
    const std::string upload = pathOf(outbox, uploadFileName);
    outbox.unusable = unusableUploadFile(upload);
    if (!outbox.unusable.empty())
        return;
    std::string reason;
    switch (platform::moveFile(upload.c_str(), taken.c_str(), false, reason)) {
    case platform::MoveResult::Moved:
        outbox.takenLines = 0;
        absorbTaken(outbox, settled(outbox));
        break;
    case platform::MoveResult::Missing:
        break;
    case platform::MoveResult::Failed:
        outbox.held = reason;
        break;
    }
}

// Lines put in by hand, or kept by an outbox of the earlier form: without an id their
// confirmations could not count, without a serial they could go in no batch.
bool lacksMarks(const Outbox& outbox) {
    return !outbox.lines.empty() &&
           (outbox.id.empty() || isZero(outbox.stream) ||
            std::any_of(outbox.lines.begin(), outbox.lines.end(),
                        [](const UploadLine& line) { return line.serial == 0; }));
}

// The lines still to send, each given its serial now where it has none, numbered as before.
std::vector<UploadLine> marked(Outbox& outbox) {
    std::vector<UploadLine> lines = pendingLines(outbox);
    for (UploadLine& line : lines)
        if (line.serial == 0)
            line = takenNow(outbox, line, line.number);
    return lines;
}

bool appendJournal(Outbox& outbox, const std::string& entry) {
    const std::string header =
        outbox.journalStarted ? "" : std::string(headerStart) + outbox.id + "\n";
    const std::string journal = pathOf(outbox, journalFileName);
    const bool written =
        outbox.journalStarted
            ? appendSynced(journal.c_str(), entry)
            : replaceSynced(journal.c_str(), pathOf(outbox, newOutboxFileName).c_str(),
                            header + entry);
    if (!written) {
        outbox.cause = fullPath(journal.c_str()) + ": cannot be written";
        return false;
    }
    outbox.journalStarted = true;
    return true;
}

} // namespace

Outbox takeOver(const std::string& folder, std::uint32_t writerWindowMs) {
    Outbox outbox;
    outbox.folder = folder;
    outbox.usable = true;
    outbox.writerWindowMs = writerWindowMs;
    removeFile(pathOf(outbox, newOutboxFileName)); // a run killed while writing it
    if (!loadOutbox(outbox))
        return outbox;
    // Lines put in by hand get an id, so that their confirmations count.
    if (lacksMarks(outbox) && !writeOutbox(outbox, kept(outbox, marked(outbox))))
        return outbox;
    takeUploadFile(outbox);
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
    if (!appendJournal(outbox, std::to_string(number) + "\n"))
        return false;
    outbox.done.push_back(number);
    return true;
}

std::optional<std::int64_t> nextSequence(Outbox& outbox) {
    const std::int64_t sequence = outbox.sequence + 1;
    if (!appendJournal(outbox, sequenceEntry + std::to_string(sequence) + "\n"))
        return std::nullopt;
    outbox.sequence = sequence;
    return sequence;
}

bool startNewStream(Outbox& outbox) {
    std::vector<UploadLine> lines = pendingLines(outbox);
    outbox.stream = newStream();
    outbox.lastSerial = outbox.sequence = 0;
    for (UploadLine& line : lines)
        line.serial = ++outbox.lastSerial;
    return writeOutbox(outbox, kept(outbox, lines));
}

bool rejectLine(Outbox& outbox, const UploadLine& line, std::string_view time,
                std::string_view reason) {
    const std::string entry =
        std::string(time) + "\t" + std::string(reason) + "\t" + line.text + "\n";
    const std::string rejected = pathOf(outbox, rejectedFileName);
    if (!appendSynced(rejected.c_str(), entry)) {
        outbox.cause = fullPath(rejected.c_str()) + ": cannot be written";
        return false;
    }
    return confirmLine(outbox, line.number);
}

bool deferLine(Outbox& outbox, int number, bool othersTaken) {
    const int runs = failedRuns(outbox, number) + (othersTaken ? 1 : 0);
    if (runs >= failingRunsAtMost)
        return true;
    outbox.deferred.push_back(number);
    const auto found = std::find_if(outbox.failing.begin(), outbox.failing.end(), numbered(number));
    if (found != outbox.failing.end())
        found->runs = runs;
    else if (runs > 0)
        outbox.failing.push_back({number, runs});
    return false;
}

bool finishOutbox(Outbox& outbox) {
    std::vector<UploadLine> lines = pendingLines(outbox);
    std::stable_partition(lines.begin(), lines.end(), [&outbox](const UploadLine& line) {
        return std::find(outbox.deferred.begin(), outbox.deferred.end(), line.number) ==
               outbox.deferred.end();
    });
    const bool reordered = !outbox.deferred.empty();
    if (reordered && !writeOutbox(outbox, kept(outbox, lines)))
        return false;
    if (outbox.takenLines >= 0 && exists(pathOf(outbox, takenFileName)))
        return absorbTaken(outbox, awaitSettled(outbox));
    return reordered || outbox.done.empty() || writeOutbox(outbox, kept(outbox, lines));
}

} // namespace gsm
