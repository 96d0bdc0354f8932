// The offers of one request: up to nine, each of up to three transmission attempts (send_data),
// with status queries and reconnections between, and the server's status taken at its word.
#pragma once

#include "channel/channel.h"
#include "settings/settings.h"

#include <string>

namespace gsm {

struct Offers {
    bool delivered;
    int failed;
    int status;              // the last status the server answered, 0 for none
    std::string stopMessage; // why the server's status stops the run, or empty
    bool serverFailing;      // every offer failed on a 5xx reply or on the server's silence
    bool endedByStatus;      // the server's status gave the line up before its ninth offer
};

// Offers one request up to nine times, with status queries and reconnections between.
Offers offerLine(const std::string& request, const Settings& settings, Channel& channel);

// Logs that the port's device is gone, which stops the run.
void reportPortGone(Channel& channel);

} // namespace gsm
