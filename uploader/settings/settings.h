// The uploader's deployment settings, read from "uploader.ini" in the working directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gsm {

// How a response read may end: after its whole window, or in fast mode soon after the answer's
// final result has arrived.
enum class ReadMode { Windows, Fast };

// How lines reach the server: a form each, with the password; batches, tagged under a key the
// password gives, the password never sent; or batches, and forms for a run whose server has no
// batch path.
enum class Protocol { Form, Batch, BatchOrForm };

struct Settings {
    std::string serverAddress; // dotted-decimal IPv4
    std::string serverHost;    // host name for the Host header
    unsigned serverPort = 80;  // TCP port of the connection; named in the Host line unless 80
    std::string password;      // station password, never shown
    std::string pin;           // SIM PIN, never shown
    std::string port = "COM6";
    std::string apn = "net";
    int stationId = 1;
    ReadMode readMode = ReadMode::Windows;
    unsigned connectTimeoutS = 30; // from the connection command to its result
    unsigned replyTimeoutS = 15;   // from a request's last byte to the server's reply
    unsigned pinTimeoutS = 10;     // from the PIN command to the SIM's answer
    unsigned simTimeoutS = 30;     // from the first question to the SIM until it is ready
    bool pauseOnError = true;      // the key-press wait after a failure; no for scheduled runs
    int reconnectLimit = 0; // failed connect calls in a line's reconnection loop; 0: no limit
    // Seconds from the program's start after which the run stops as a signal stops it; 0: none.
    unsigned runTimeLimitS = 0;
    // What the body of a server's reply holds when it stored the line; empty: any 2xx body.
    std::string ackText = "OK";
    // Lines leave the station only once the server confirmed them (the outbox); no: tosend.txt
    // is read, never changed, and sent whole every run.
    bool outbox = false;
    Protocol protocol = Protocol::Form;
    unsigned batchBytes = 1400; // the most a batch request may hold, its head included
    // The byte trace of the dialogue with the module (empty: none), and the most it may hold.
    std::string traceFile;
    std::uint64_t traceLimit = std::uint64_t{10} * 1024 * 1024;
    // The keys the file set and their values, secrets masked, for the trace's header.
    std::vector<std::pair<std::string, std::string>> given;
};

inline constexpr const char* settingsFileName = "uploader.ini";

// Parses the text of a settings file. On failure returns false and sets error to one line that
// names the file, the line and the key, but never the value of a secret.
bool parseSettings(std::string_view text, Settings& settings, std::string& error);

// Reads and parses the named file, a regular file of at most 64 KiB; a missing file is an error
// too.
bool loadSettings(const char* path, Settings& settings, std::string& error);

} // namespace gsm
