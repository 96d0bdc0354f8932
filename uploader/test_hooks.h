// Pieces of the modem functions that their tests reach directly; the program itself needs only
// serial_fuggv.h.
#pragma once

#include "serial_fuggv.h"

#include <string>
#include <string_view>

namespace gsm {

// One log entry as stored: "Error: " and the masked text, each LF written as CR LF.
std::string logEntry(std::string_view text);

// Letters, digits and "-._~" stay; every other byte becomes %XX (upper-case hex).
std::string percentEncode(std::string_view text);

// The form fields of one upload line, without the closing CR LF; its length is the
// request's Content-Length.
std::string makeForm(int stationId, std::string_view password, int hour, int block, int data);

// The complete POST request for a form: header lines, empty line, the form and CR LF.
std::string makeRequest(std::string_view host, std::string_view form);

// The activity status in an answer to "AT+CPAS\r": the integer after the first word (at most
// 23 characters) when there is one, else the integer after "+CPAS:" (optionally followed by a
// space) anywhere in the text, else -1.
int scanActivityStatus(std::string_view text);

// Splits an upload line into hour, block id and data value: the first three fields separated
// by spaces or tabs (a CR counts as one), further fields ignored. Each must be an optional sign
// and one or more digits within the int range. Returns why the line is to be skipped, or an
// empty text when it holds its three integers.
std::string parseUploadLine(std::string_view text, int& hour, int& block, int& data);

// "Delivered D of N lines; G given up; S skipped", or why nothing was.
std::string runOutcome(const RunTally& tally);

// 7 when lines were not delivered, else 8 when lines were skipped or the file changed during
// the run, else 0.
int runExitCode(const RunTally& tally);

} // namespace gsm
