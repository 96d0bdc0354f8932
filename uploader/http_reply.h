// The server's reply as the module passes it on: its status line, its header, the length or the
// chunks of its body, and when it is over.
#pragma once

#include "answers.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gsm {

struct ReplyShape {
    bool header;           // the status line and the header's empty line have come
    long length;           // the Content-Length it states, -1 when none
    bool chunked;          // its body comes in chunks
    bool closes;           // the server ends the connection after it: "Connection: close", or
                           // HTTP/1.0 without "Connection: keep-alive"
    std::size_t bodyStart; // in the reply
    int status;            // the status line's code, 0 when there is none
};

ReplyShape replyShape(std::string_view reply);

// Where the reply's status line begins: the first line that begins with "HTTP/" once the
// framing of received data is removed; npos when none has come.
std::size_t statusLineAt(std::string_view reply);

// A complete line that is neither noise nor framing has come from pos on: a reply has begun.
bool holdsReplyText(std::string_view reply, std::size_t from);

// A reply is over at a report of the connection's loss, after the body its header announces
// (its length, or its last chunk), or, when it announces neither or is no HTTP reply, once the
// line has been quiet (quiet: the last read brought nothing).
bool replyOver(std::string_view reply, bool quiet);

// The quiet spell that may end the reply's reading in fast mode: short while its end can be seen
// in its bytes, a second when it states no length.
std::uint32_t drainQuietMs(std::string_view reply);

} // namespace gsm
