// The server's reply as the module passes it on, read as its bytes arrive: the module's own lines
// and its framing of received data set apart, then the reply's status line, its header, and its
// body by its length, its chunks or the connection's end. The reader keeps its state between
// reads, so that a reply costs time linear in its bytes however it is cut.
#pragma once

#include "texts/answers.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace gsm {

// Where the reader stands in the reply's HTTP.
enum class ReplyPart {
    BeforeStatus, // no status line yet (or after an interim 1xx reply)
    Header,
    Body,      // by its length (bodyLeft) or its chunks
    BodyToEnd, // neither stated: the body lasts until the connection ends or the line is quiet
    Done,      // the reply is complete
};

enum class ChunkPart { Size, Data, DataEnd, Trailer };

// More than a batch's reply with a refusal for each of its readings.
inline constexpr std::size_t maxKeptBody = 8192;
// How the body must hold the acknowledgement: as a word of its own anywhere, or as a line of its
// own (spaces, tabs and CR around it aside), which no page that merely shows the word can fake.
enum class AckRule { Word, Line };

struct Acknowledgement {
    std::string_view text; // empty: any body acknowledges
    AckRule rule = AckRule::Word;
};

struct ReplyReader {
    std::size_t taken = 0;   // bytes of the text read so far
    std::size_t textEnd = 0; // in the text, after the last byte of the reply's own text

    // The module's side: its lines between the pieces of received data, and its framing.
    std::string moduleLine;    // the line so far, while it may be one of the module's own
    bool lineIsData = false;   // the line so far is received data (unframed), not the module's
    bool lineSkipped = false;  // the line so far is the module's, or no data of a framed reply
    bool afterCr = false;      // the last byte was a CR: an LF after it ends no further line
    bool lastEndData = false;  // the last line end was the reply's
    bool skipNextLine = false; // the module's last line heads a message whose text follows
    bool framed = false;       // received data come in "+IPD,<n>:" frames, nothing else is data
    std::size_t frameLeft = 0;
    // Bytes of an unframed body that may be the module's report of the connection's loss, on a
    // line of its own where the body is still short: held until they show whether they are.
    std::string held;
    bool heldAtLineStart = false;
    bool bodyLineStart = false; // the body's next byte begins a line

    // The reply's HTTP.
    ReplyPart part = ReplyPart::BeforeStatus;
    std::string httpLine; // the status, header, chunk size or trailer line so far
    int code = 0;         // of the status line read last
    int status = 0;       // the final status, once its header is complete
    long length = -1;     // the Content-Length it states, -1 when none
    bool chunked = false;
    bool closes = false; // the server ends the connection after it
    bool keptAlive = false;
    bool asksToWait = false; // it carries Retry-After
    bool version10 = false;
    std::int64_t bodyLeft = 0;
    ChunkPart chunk = ChunkPart::Size;
    std::int64_t chunkLeft = 0; // 8 hex digits, more than a 32-bit long holds

    std::string body; // its first maxKeptBody bytes, for a reply whose body is data
    std::string ack;  // the acknowledgement looked for in the body, empty: none
    AckRule ackRule = AckRule::Word;
    // By word: the body's last bytes, as many as may hold the acknowledgement and its edges. By
    // line: the line so far without its leading blanks, and the blanks after it.
    std::string bodyTail;
    std::string blanks;
    bool acknowledged = false;

    bool malformed = false; // no HTTP reply can be read on from here: a bad reply
    bool lost = false;      // the module reported the connection's loss
    bool over = false;      // nothing more of it will be read as this reply
};

ReplyReader replyReaderFor(const Acknowledgement& ack);

// Reads the bytes of text beyond those already read, up to the reply's end; the text only ever
// grows.
void readReply(ReplyReader& reader, std::string_view text);

// The line has been quiet: a reply that can end only so (no HTTP, or a body of no stated end)
// is over.
void replyQuiet(ReplyReader& reader);

// A reply is good when its final status is 2xx and, complete by its own bytes, its body holds the
// acknowledgement by its rule (any body when there is none to look for); bad
// as soon as a status other than 2xx or 1xx, a malformed part or a loss before its status line has
// come, and bad once it is over without being good.
Verdict replyVerdict(const ReplyReader& reader);

// The quiet spell that may end the reply's reading in fast mode: short while its end can be seen
// in its bytes, a second when it states no length.
std::uint32_t drainQuietMs(const ReplyReader& reader);

// The shape of a whole text read as a reply: its final status (0 when none), whether the
// server ends the connection after it, whether it asks the station to wait (Retry-After), and its
// body as far as it came (its first maxKeptBody bytes).
struct ReplyShape {
    int status;
    bool closes;
    bool asksToWait;
    std::string body;
};

ReplyShape replyShape(std::string_view reply);

// The reply is over, complete and 2xx, but its body does not acknowledge: a page of another
// server (a proxy's, an operator's portal) stands where the upload server should answer.
bool unacknowledged(const ReplyReader& reader);

} // namespace gsm
