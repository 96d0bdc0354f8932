// The offers of one request: up to nine, each of up to three transmission attempts (send_data),
// with status queries and reconnections between, and the server's status taken at its word.
#pragma once

#include "channel/channel.h"
#include "settings/settings.h"

#include <string>

namespace gsm {

struct Offers {
    bool delivered = false;
    int failed = 0;
    int status = 0;             // the last status the server answered, 0 for none
    std::string stopMessage;    // why the server's status stops the run, or empty
    bool serverFailing = false; // every offer failed on a 5xx reply or on the server's silence
    bool endedByStatus = false; // the server's status gave the line up before its ninth offer

    static Offers deliveredAfter(int failed) {
        Offers offers;
        offers.delivered = true;
        offers.failed = failed;
        return offers;
    }
    static Offers givenUpAfter(int failed, int lastStatus) {
        Offers offers;
        offers.failed = failed;
        offers.status = lastStatus;
        return offers;
    }
};

// Offers one request up to nine times, with status queries and reconnections between.
Offers offerLine(const std::string& request, const Settings& settings, Channel& channel);

// Logs that the port's device is gone, which stops the run.
void reportPortGone(Channel& channel);

} // namespace gsm
