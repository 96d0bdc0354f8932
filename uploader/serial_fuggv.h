// The modem functions of the uploader: the serial link to the GSM/GPRS module, the AT command
// exchange, the diagnostic logs, the module start-up, the GPRS connection, the upload run and SMS.
// All of it lives in namespace gsm so that connect, send, sleep and error never meet the
// platform's functions of the same names. The implementation is split by concern:
// serial_fuggv.cpp (console, AT command exchange, logs, SMS), channel.cpp (how every exchange
// reaches the module), answers.cpp and vocabulary.cpp (what the answers say), http_reply.cpp
// (the server's reply), secrets.cpp (masking), modul.cpp (module start-up, GPRS connection) and
// upload_run.cpp (upload request and run).
#pragma once

#include "answers.h"
#include "channel.h"
#include "platform.h"
#include "settings.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace gsm {

using platform::PortHandle;

// Raised by every successful save; nothing in the uploader reads it.
extern int SAVE_SIGNAL;

// ---- Console ----

// Writes a text to the console with the PIN and the password masked, and flushes it.
// The text is never a format.
void print(std::string_view text);

// ---- Serial port and AT command exchange ----

// Opens and configures the settings' port; ends the process with exit code 1 to 5 when a step
// fails.
PortHandle initComPort(const Settings& settings);

// Writes the command unchanged and echoes it masked; 1 when the write succeeded, else 0. The
// one write to the port: every byte the uploader sends passes here.
int writeCommand(std::string_view command, PortHandle port);

// What the module sent during one window of 50 one-byte read attempts, NUL bytes dropped,
// leading and trailing line feeds removed. Bytes beyond the 50th stay for the next call.
std::string readResponse(PortHandle port);
std::string _readResponse(PortHandle port);

// 1 when "OK" occurs anywhere in the text (case-sensitive), else 0.
int isOK(std::string_view text);

// Blocks for at least ms milliseconds.
void sleep(std::uint32_t ms);

// ---- Diagnostic logs ----

// Prints "Error: " and the text and appends the same to "gprs.log"; ends the process with
// exit code -1 when the log cannot be opened or takes no whole entry (the settings tell
// whether to wait for a key press first).
void error(std::string_view text, const Settings& settings);

// The same once the channel is open: the end of the run for a log that cannot be written closes
// the channel's connection first.
void error(std::string_view text, const Settings& settings, Channel& channel);

// Prints "Mentett: " and the text, appends "Error: " and the text to "save.log" and raises
// SAVE_SIGNAL; ends the process like error when the log cannot be written.
void save(std::string_view text, const Settings& settings);

// Appends the run's line to "runs.log", the operator's history of runs: date and time, port,
// outcome, exit code and the uploader's version. Prints one warning when it cannot be written,
// and goes on.
void recordRun(std::string_view port, std::string_view outcome, int code);

// ---- Upload request ----

// Builds the request of one upload line from the settings' host, password and station id,
// and prints its length and its masked text.
std::string make_message(int hour, int block, int data, const Settings& settings);

// ---- Module start-up ----

// Asks for the activity status and prints it; -1 when the answer holds none.
int getPhoneStatus(Channel& channel);

// Battery, maker, PIN state; the PIN entry when the activity status is 1. Ends the process
// with exit code 7 when the SIM needs its PUK and 100 when the PIN is rejected.
void initModul(const Settings& settings, Channel& channel);

// ---- GPRS connection ----

// Sets up the GPRS context and the TCP connection to the server, up to attempts times;
// 1 as soon as one attempt succeeds (the channel's connection is then made anew), else 0 after
// logging the failure analysis. The connection result is waited for up to "connect_timeout"
// from the connection command on.
int connect(int attempts, const Settings& settings, Channel& channel);

// 1 when the module reports the connection exactly as "8 CONNECT OK", else 0.
int connected(Channel& channel);

// ---- Upload run ----

// Judges what follows a request's bytes: the module's send status, then the server's reply,
// read to its end so that no tail lands in the next answer. Success when the status was good and
// the reply's status line holds "OK". When either stays undecided up to "reply_timeout", the
// verdict is Undecided and the connection doubtful: a late reply may still come on it.
Verdict process_response(const Settings& settings, Channel& channel);

// Up to three transmission attempts of one request; 1 when the server's reply was good.
int send_data(const std::string& request, const Settings& settings, Channel& channel);

// What became of the lines of "tosend.txt" (blank ones aside): read = delivered + givenUp +
// skipped.
struct RunTally {
    bool connected = false; // the upload began
    int read = 0;
    int delivered = 0;
    int givenUp = 0;
    int skipped = 0;
    bool stoppedEarly = false; // the reconnection limit, the port's device gone, or the server
    std::string stopReason;    // the server's word that stopped the run, or empty
    bool fileChanged = false;  // "tosend.txt" holds other bytes at the end than at the start
};

// Connects and uploads every line of "tosend.txt"; tells what became of them.
RunTally send(const Settings& settings, Channel& channel);

// The whole run: port, module start-up, upload, port closed, the outcome on the console and
// in "runs.log". Returns the exit code.
int teszt(const Settings& settings);

// ---- SMS ----

// Sends one text message; the module must already be in SMS text mode. Nothing is judged.
void sendSMS(std::string_view destination, std::string_view message, PortHandle port);

} // namespace gsm
