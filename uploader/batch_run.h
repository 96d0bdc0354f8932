// The outbox's lines in batches (server/BATCH.md): as many lines as fit one request, tagged under
// the key that the password and the server's salt give, so that the password never leaves the
// station; a line is confirmed only on a reply whose tag holds.
#pragma once

#include "channel/channel.h"
#include "files/first_look.h"
#include "files/run_tally.h"
#include "settings/settings.h"

namespace gsm {

enum class BatchEnd {
    Over,     // every line sent, or the run stops: the tally says which
    FallBack, // the server has no batch path and the settings allow forms for this run
};

// Sends the outbox's lines in batches on the connection made, counting them in the tally.
BatchEnd uploadBatches(const Settings& settings, FirstLook& look, Channel& channel,
                       RunTally& tally);

} // namespace gsm
