// The batch form of the upload (server/BATCH.md): many outbox lines in one request, each with its
// serial and take-over time, tagged under a key that both ends derive from the password and that
// never crosses the air; and the server's reply, which confirms nothing unless its tag holds.
#pragma once

#include "texts/sha256.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gsm {

inline constexpr const char* batchPath = "/gsm/batch.php";
inline constexpr std::uint32_t minBatchIterations = 1000;
inline constexpr std::uint32_t maxBatchIterations = 10000000;

using BatchKey = Digest;
using StreamId = std::array<std::uint8_t, 16>;

struct BatchLine {
    std::int64_t serial; // in its stream, from 1, growing in outbox order
    std::int64_t hour;   // hour, block id and value as tosend.txt has them
    std::int64_t block;
    std::int64_t value;
    std::int64_t taken; // the station's UTC time at take-over, Unix seconds
};

struct BatchHead {
    int station;
    StreamId stream;
    std::int64_t sequence;
    std::int64_t now;  // the station's UTC time at this offer, Unix seconds
    int offsetMinutes; // the station's UTC offset, east of UTC
    std::string csq;   // "RSSI,BER" of AT+CSQ; anything else is sent as not known
    std::string cbc;   // the start-up's AT+CBC values; anything else is sent as not known
    std::string version;
    std::optional<int> previousExit;
    std::int64_t outboxLines; // all the outbox's lines, those of this request among them
};

struct BatchRequest {
    std::string bytes; // the whole request, its head and body
    std::string tag;   // the body's tag line without its LF: "-" when it asks for the salt
    std::size_t lines; // how many of the lines given, from the first, it carries
};

// The request carrying as many of the lines, from the first, as fit budget bytes in all (none
// when not even the first does, or when the lines' serials stop growing). Without a key its tag
// asks the server for the salt.
BatchRequest makeBatchRequest(std::string_view host, const BatchHead& head,
                              const std::vector<BatchLine>& lines, std::size_t budget,
                              const std::optional<BatchKey>& key);

// K: the server's PBKDF2 value of the password under the station's salt, keyed once more so
// that the key of the tags is not the stored hash itself.
BatchKey batchKey(std::string_view password, std::string_view salt, std::uint32_t iterations);

struct BatchSalt {
    std::uint32_t iterations;
    std::string salt; // raw bytes
};

// The body of a 401 to a batch that asked: "salt ITERATIONS SALT" and LF, with iterations
// within the bounds that keep a forged reply from making the tags cheap to guess.
std::optional<BatchSalt> readSaltReply(std::string_view body);

// The "+CSQ: " and "+CBC: " values within a module's answer, as the head carries them: "-"
// when the answer holds none of that form.
std::string csqField(std::string_view answer);
std::string cbcField(std::string_view answer);

// The most data bytes one send command takes, where the module's answer to its query says
// ("+CIPSEND: 1460"); none else.
std::optional<std::size_t> sendMaximum(std::string_view answer);

enum class BatchState { New, Seen, Conflict };

struct BatchRefusal {
    std::int64_t serial;
    std::string reason;
};

struct BatchReply {
    BatchState state;
    std::int64_t highest; // the highest serial the server holds of the stream
    std::int64_t time;    // the server's UTC time, Unix seconds
    std::vector<BatchRefusal> refused;
};

// The body of a 200 or 409 to the request of that tag, when its tag holds under the key and it
// keeps to the form of its status; else none, and nothing of it may be believed.
std::optional<BatchReply> readBatchReply(int status, std::string_view body, const BatchKey& key,
                                         std::string_view requestTag);

struct BatchOutcome {
    std::vector<std::int64_t> confirmed; // stored by the server
    std::vector<BatchRefusal> rejected;  // never to be taken, with the server's reason
};

// What a reply means for the serials the request carried: only a new request stores; on any
// other state every line stays to be sent again.
BatchOutcome batchOutcome(const BatchReply& reply, const std::vector<std::int64_t>& sent);

} // namespace gsm
