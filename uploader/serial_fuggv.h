// The modem functions of the uploader by the names its station programs have always used: the
// serial link to the GSM/GPRS module, the AT command exchange, the diagnostic logs, the module
// start-up, the GPRS connection, the upload request and run, and SMS. All of them live in
// namespace gsm so that connect, send, sleep and error never meet the platform's functions of the
// same names. Each is defined in the file of its duty: port_setup.cpp, command_exchange.cpp,
// logs.cpp, startup.cpp, gprs_connection.cpp, request.cpp, offer_loop.cpp, run.cpp and sms.cpp; all
// of them speak to the module through the channel (channel.h).
//
// No function here ends the process: a fatal failure is noted in the channel (or, before there
// is one, handed back as a RunEnd), and teszt, the run's top, ends the run and returns its exit
// code.
#pragma once

#include "channel/channel.h"
#include "channel/run_end.h"
#include "files/first_look.h"
#include "files/run_tally.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "texts/answers.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gsm {

using platform::PortHandle;

// Raised by every successful save; nothing in the uploader reads it.
extern int SAVE_SIGNAL;

// ---- Serial port and AT command exchange ----

// Opens and configures the settings' port. When a step fails, end tells how the run ends (exit
// code 1 to 5).
PortHandle initComPort(const Settings& settings, std::optional<RunEnd>& end);

// Writes the command unchanged and echoes it masked; 1 when the write succeeded, else 0.
int writeCommand(std::string_view command, PortHandle port);
int writeCommand(std::string_view command, platform::Line& line);

// What the module sent during one read window (readWindowAttempts, channel.h), NUL bytes
// dropped, leading and trailing line feeds removed. Bytes beyond the window's stay for the next
// call.
std::string readResponse(PortHandle port);
std::string _readResponse(PortHandle port);
std::string readResponse(platform::Line& line);
std::string _readResponse(platform::Line& line);

// 1 when "OK" occurs anywhere in the text (case-sensitive), else 0.
int isOK(std::string_view text);

// Blocks for at least ms milliseconds on the platform's clock, or until a stop is requested. The
// dialogue waits on its line's clock instead: sleep(channel, ms).
void sleep(std::uint32_t ms);

// ---- Diagnostic logs ----

// Prints "Error: " and the text and appends the same to "gprs.log"; 1 when the entry was written,
// else 0 after printing "Nemtudok logolni!": the run is to end with exit code -1, after a key
// press.
int error(std::string_view text);

// The same in a run: a log that takes no entry ends the run. Once the run is ending, nothing is
// shown or written: 0.
int error(std::string_view text, Channel& channel);

// Prints "Mentett: " and the text, appends "Error: " and the text to "save.log" and raises
// SAVE_SIGNAL; 0 after printing "Nemtudok menteni!" when the log takes no entry.
int save(std::string_view text);

// ---- Upload request ----

// Builds the request of one upload line from the settings' host, password and station id,
// and prints its length and its masked text.
std::string make_message(int hour, int block, int data, const Settings& settings);

// ---- Module start-up ----

// Asks for the activity status and prints it; -1 when the answer holds none.
int getPhoneStatus(Channel& channel);

// Battery, maker, PIN state; the PIN entry when the SIM waits for it. The run is to end with exit
// code 7 when the SIM needs its PUK and 100 when the PIN is refused.
void initModul(const Settings& settings, Channel& channel);

// ---- GPRS connection ----

// Sets up the GPRS context and the TCP connection to the server, up to attempts times;
// 1 as soon as one attempt succeeds (the channel's connection is then made anew), else 0 after
// logging the failure analysis. The connection result is waited for up to "connect_timeout"
// from the connection command on. A module that restarted is started up again before the next
// attempt; in fast mode a failed attempt lasts at least two 100 ms waits and one read window.
int connect(int attempts, const Settings& settings, Channel& channel);

// 1 when the module reports the connection exactly as "8 CONNECT OK", else 0.
int connected(Channel& channel);

// ---- Upload run ----

// Judges what follows a request's bytes: the module's send status, then the server's reply,
// read to its end so that no tail lands in the next answer. Success when the status was good and
// the reply is good: a final 2xx whose body holds "ack_text" (http_reply.h). When either stays
// undecided up to "reply_timeout", the verdict is Undecided and the connection doubtful: a late
// reply may still come on it.
Verdict process_response(const Settings& settings, Channel& channel);

// Up to three transmission attempts of one request; 1 when the server's reply was good.
int send_data(const std::string& request, const Settings& settings, Channel& channel);

// Connects and uploads the lines of the first look; tells what became of them, counted on from
// the tally of the look.
RunTally send(const Settings& settings, Channel& channel, FirstLook& look, RunTally tally);

// The whole run: port, module start-up, upload, port closed, the outcome on the console and
// in "runs.log". Every end of the run, a fatal one too, comes here. Returns the exit code.
int teszt(const Settings& settings);

// ---- SMS ----

// Sends one text message; the module must already be in SMS text mode. Nothing is judged.
void sendSMS(std::string_view destination, std::string_view message, PortHandle port);
void sendSMS(std::string_view destination, std::string_view message, platform::Line& line);

} // namespace gsm
