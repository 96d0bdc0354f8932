// The upload file "tosend.txt", read whole once at the start of the upload: a logger that
// rewrites or replaces it during the run can neither mix two versions into one line nor have
// its new lines taken for delivered ones. Files are taken as editors save them: any line end,
// a UTF-8 byte order mark, UTF-16 with its byte order mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gsm {

inline constexpr const char* uploadFileName = "tosend.txt";
inline constexpr std::size_t maxUploadFileSize = std::size_t{16} * 1024 * 1024;
inline constexpr std::size_t maxUploadLine = 4096; // characters, after decoding

struct UploadLine {
    int number;       // in the file, blank lines counted, so that the operator finds it
    std::string text; // without its line end
    bool tooLong;     // more than maxUploadLine characters
    // In the outbox: the serial given at take-over, never changed, the station's UTC time of the
    // take-over (Unix seconds), and the line's number in the tosend.txt it came from.
    std::int64_t serial = 0;
    std::int64_t taken = 0;
    int source = 0;
};

struct UploadFile {
    bool readable;                 // else cause tells why not
    std::string cause;             // one line that names the file's full path and the reason
    std::string bytes;             // as read, for the comparison at the end of the run
    std::vector<UploadLine> lines; // every line that holds more than spaces and tabs
};

// The file's text: a UTF-8 byte order mark left out, UTF-16 (either byte order, with its byte
// order mark) decoded into UTF-8. False, with the reason in cause, for NUL bytes without a byte
// order mark: such a file is no text that a line could be read from.
bool decodeUploadText(std::string_view bytes, std::string& text, std::string& cause);

// The text of a file taken over from a writer: as decodeUploadText, but NUL bytes at its end (a
// power cut's) are dropped and counted in droppedNuls, and a NUL within it is left in its line,
// which lineFault then refuses; never false.
std::string decodeTakenText(std::string_view bytes, int& droppedNuls);

// The number of line ends in the text (CR LF counting as one): the lines before the last one
// are whole, and so is the last one when the text ends with its line end.
int lineEnds(std::string_view text);

// The lines of a text. LF, CR LF and CR alone each end a line; lines of only spaces and tabs
// are left out.
std::vector<UploadLine> uploadLines(std::string_view text);

// Reads and decodes the named file, a regular file of at most maxUploadFileSize bytes.
UploadFile readUploadFile(const char* path);

// Splits an upload line into hour, block id and data value: three fields separated by spaces or
// tabs (a CR counts as one), and no more. Each must be an optional sign and one or more digits
// within the int range. Returns why the line is to be skipped, or an empty text when it holds
// its three integers.
std::string parseUploadLine(std::string_view text, int& hour, int& block, int& data);

// Why the line cannot be sent (too long, holding a NUL byte, or not three integers), or an empty
// text.
std::string lineFault(const UploadLine& line);

// Whether the named file now holds other bytes than those read at the start; also when it is
// gone or cannot be read.
bool uploadFileChanged(const char* path, std::string_view bytes);

} // namespace gsm
