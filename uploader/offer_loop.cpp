#include "offer_loop.h"
#include "channel/console.h"
#include "serial_fuggv.h"
#include "startup.h"
#include "texts/http_reply.h"
#include "texts/http_status_policy.h"
#include "texts/text_scan.h"

#include <string>

namespace gsm {

namespace {

constexpr int connectAttempts = 10;
constexpr int lastTry = 8;
constexpr int triesBeforeStubbornReconnect = 4;
constexpr int sendAttempts = 3;

// Failed connect calls in a row without a byte from the module: it is powered down or its line
// is cut, and the run stops instead of trying for ever.
constexpr int silentCallsAtMost = 3;

// Makes the connection again: connect calls until one succeeds, the settings' limit of failed
// calls is reached, the module stays silent or the port's device is gone; in the last three
// cases the run stops.
void rebuild(const Settings& settings, Channel& channel) {
    int silent = 0;
    std::uint64_t heard = channel.bytesHeard;
    for (int failed = 1; connect(connectAttempts, settings, channel) != 1 && !ended(channel);
         ++failed) {
        if (deviceGone(channel)) {
            reportPortGone(channel);
            return giveUp(channel);
        }
        silent = channel.bytesHeard == heard ? silent + 1 : 0;
        heard = channel.bytesHeard;
        if (silent == silentCallsAtMost) {
            error("The module has not answered " + std::to_string(silent) +
                      " connections in a row: the run stops\n",
                  channel);
            return giveUp(channel);
        }
        if (settings.reconnectLimit > 0 && failed >= settings.reconnectLimit) {
            error("Reconnection given up after " + std::to_string(failed) +
                      " failed connections: the run stops\n",
                  channel);
            return giveUp(channel);
        }
    }
}

// What the offers of one line have learnt so far.
struct OfferHistory {
    int failed = 0;            // offers that failed
    bool reportedLive = false; // the last status query reported the connection live
    int connectionsBefore = 0; // connections made in the run when the last offer began
    int badRequests = 0;       // offers that the server answered with 400
    int serverFailures = 0;    // offers that failed on a 5xx reply or on the server's silence
    int lastStatus = 0;        // the last status the server answered, 0 for none
};

// A reply of 5xx, or none although the module sent the request on a connection that stayed up:
// the server itself is failing, not the line or the network. With the outbox, so is a page that
// never acknowledges (a proxy's or a portal's in the server's place).
bool serverFailed(const Settings& settings, const Channel& channel) {
    const int status = channel.connection.replyStatus;
    return (status >= 500 && status < 600) || channel.unanswered ||
           (settings.outbox && channel.unacknowledged);
}

// With the outbox the acknowledgement must stand on a line of its own, which a page showing the
// word cannot fake.
Acknowledgement acknowledgementOf(const Settings& settings) {
    return {settings.ackText, settings.outbox ? AckRule::Line : AckRule::Word};
}

// The moments at which the run may make its connection again.
enum class Moment {
    AttemptOver,   // a transmission attempt failed
    BeforeSend,    // a send command is due
    StatusQueried, // the status query after a failed offer has been answered
    PauseOver,     // the pause after a failed offer is over
};

// The one place that decides on a new connection. One of doubtful history is never used again:
// it is made anew as soon as the attempt that left it so is over, so that a late reply cannot
// meet a later request. One reported lost is made anew before the next send command, which
// could only fail on it, and when the status query does not report it live. One that looked
// alive all along is made anew at a line's fourth failure, unless one was made during that offer.
bool reconnectionDue(Moment moment, const Channel& channel, const OfferHistory& offers) {
    const Connection& connection = channel.connection;
    switch (moment) {
    case Moment::AttemptOver:
        return connection.doubtful || restartDue(channel);
    case Moment::BeforeSend:
        return connection.doubtful || restartDue(channel) || !connection.lost.empty();
    case Moment::StatusQueried:
        return !offers.reportedLive;
    case Moment::PauseOver:
        return offers.failed == triesBeforeStubbornReconnect &&
               channel.connections == offers.connectionsBefore;
    }
    return false;
}

void reconnectIfDue(Moment moment, OfferHistory& offers, const Settings& settings,
                    Channel& channel) {
    askIfRestarted(channel);
    if (ended(channel) || !reconnectionDue(moment, channel, offers))
        return;
    const bool reported = moment == Moment::BeforeSend || moment == Moment::StatusQueried;
    if (reported && !channel.connection.lost.empty())
        print("Connection lost (" + channel.connection.lost + "): reconnecting\n");
    rebuild(settings, channel);
}

// The module takes data after "OK", or after its data prompt when the prompt was left on.
bool readyForData(std::string_view answer) {
    return isOK(answer) == 1 || holdsDataPrompt(answer);
}

// A module that may still wait for data would take the next commands for it: ESC ends its
// prompt, and the connection, whose history is now unknown, is not used again.
void leaveDataPrompt(Channel& channel) {
    tell(channel, std::string(1, vocabulary::escape));
    hearRest(channel);
    noteDoubtful(channel);
}

void showTry(int tries, const Channel& channel) {
    show(channel, std::to_string(tries) + ". proba\n");
}

// The state a status answer reports: its last line other than the command's echo.
std::string reportedState(std::string_view status) {
    std::string_view state = "no answer";
    for (std::size_t pos = 0; pos < status.size();) {
        const TextLine line = lineAt(status, pos);
        if (!line.text.empty() && !internal::startsWith(line.text, vocabulary::commandEcho))
            state = line.text;
        pos = line.end;
    }
    return std::string(state);
}

// After a failed offer: the status query, then the pause; either may lead to a new connection.
void afterFailedOffer(OfferHistory& offers, const Settings& settings, Channel& channel) {
    const Heard status = ask(channel, vocabulary::connectionState);
    show(channel, "El meg a felepitett kapcsolat? Valasz: " + status.shown + "\n");
    offers.reportedLive = status.text.find(vocabulary::liveConnection) != std::string::npos;
    noteConnectionState(channel, offers.reportedLive, reportedState(status.shown),
                        status.text.find(vocabulary::deactivatedState) != std::string::npos);
    reconnectIfDue(Moment::StatusQueried, offers, settings, channel);
    if (channel.connection.givenUp)
        return;
    showTry(offers.failed, channel);
    sleep(channel, 100);
    reconnectIfDue(Moment::PauseOver, offers, settings, channel);
}

// Whether the server's status of the last failed offer ends the line's offers: a status that
// would come again gives the line up at once, and one that refuses the station stops the run.
bool statusEndsOffers(const Connection& connection, OfferHistory& offers, Offers& outcome) {
    const int status = connection.replyStatus;
    const StatusMeaning meaning = replyMeaning(status, connection.asksToWait);
    const bool ends =
        meaning.verdict == StatusVerdict::GiveUpLine || meaning.verdict == StatusVerdict::StopRun ||
        (meaning.verdict == StatusVerdict::GiveUpOnSecond && ++offers.badRequests == 2);
    if (ends) {
        outcome.status = status;
        outcome.stopMessage = meaning.stopMessage;
        outcome.endedByStatus = true;
    }
    return ends;
}

} // namespace

void reportPortGone(Channel& channel) {
    error("The serial port's device is gone: the run stops\n", channel);
}

Offers offerLine(const std::string& request, const Settings& settings, Channel& channel) {
    OfferHistory offers;
    print("send_data jon!\n");
    showTry(offers.failed, channel);
    for (;;) {
        offers.connectionsBefore = channel.connections;
        if (send_data(request, settings, channel))
            break;
        ++offers.failed;
        offers.serverFailures += serverFailed(settings, channel) ? 1 : 0;
        if (channel.connection.replyStatus != 0)
            offers.lastStatus = channel.connection.replyStatus;
        Offers givenUp = Offers::givenUpAfter(offers.failed, offers.lastStatus);
        if (ended(channel) || statusEndsOffers(channel.connection, offers, givenUp))
            return givenUp;
        // A device that went away fails every exchange at once: no query or reconnection helps.
        if (!channel.connection.givenUp && deviceGone(channel)) {
            reportPortGone(channel);
            giveUp(channel);
        }
        if (!channel.connection.givenUp)
            afterFailedOffer(offers, settings, channel);
        if (channel.connection.givenUp || ended(channel))
            return givenUp;
        if (offers.failed > lastTry) {
            givenUp.serverFailing = offers.serverFailures == offers.failed;
            return givenUp;
        }
    }
    return Offers::deliveredAfter(offers.failed);
}

Verdict process_response(const Settings& settings, Channel& channel) {
    awaitReply(channel);
    const Deadline deadline = deadlineIn(channel, settings.replyTimeoutS);
    const Answer status = collect(channel, vocabulary::sendStatus, "", deadline);
    if (ended(channel))
        return Verdict::Undecided;
    print("\nCIPSEND status: " + status.shown + "\n");
    if (status.decision.verdict == Verdict::Success) {
        print("Szerverre varunk!\n");
        sleep(channel, 100);
        const Answer reply = collectReply(channel, status.text, status.decision.end, deadline,
                                          acknowledgementOf(settings), settings.replyTimeoutS);
        if (ended(channel))
            return Verdict::Undecided;
        print(reply.shown);
        print("\nA szerver valasza: " + reply.shown + "\n");
        // A connection that the server ends after the reply is made anew before the next
        // request, as HTTP requires, even while the module still reports it open.
        noteReply(channel, reply.text);
        if (reply.decision.verdict != Verdict::Undecided)
            return reply.decision.verdict;
    } else if (status.decision.verdict == Verdict::Failure) {
        // After SEND FAIL or ERROR a reply to an earlier request could still be due on it.
        noteSendRefused(channel);
        return Verdict::Failure;
    }
    // Nothing decided in time: a reply may still come, and must not meet a later request.
    noteReplyUndecided(channel, status.decision.verdict == Verdict::Success);
    return Verdict::Undecided;
}

int send_data(const std::string& request, const Settings& settings, Channel& channel) {
    const std::string sendCommand =
        commandText(vocabulary::dataSend, std::to_string(request.size()));
    OfferHistory none;
    for (int attempt = 1; attempt <= sendAttempts && !channel.connection.givenUp && !ended(channel);
         ++attempt) {
        sleep(channel, 100);
        print("\nProbalkozas: " + std::to_string(attempt) + ". / 3\n");
        // A loss reported since the last answer is heard before the send command is written.
        hearWaiting(channel);
        reconnectIfDue(Moment::BeforeSend, none, settings, channel);
        if (channel.connection.givenUp)
            break;
        show(channel, "AT + CIPSEND kezdete:" + sendCommand + "\n");
        tell(channel, sendCommand);
        show(channel, "AT + CIPSEND olvasas adatkuldes kov.\n");
        const Heard prompt = hear(channel);
        show(channel, "Kapott prompt: " + prompt.shown + "\n");
        if (!readyForData(prompt.text)) {
            if (decide(*vocabulary::dataSend.answer, prompt.text).verdict == Verdict::Undecided)
                leaveDataPrompt(channel);
            continue;
        }

        print("Sending " + request + "\n");
        if (!tell(channel, request)) {
            leaveDataPrompt(channel);
            continue;
        }
        if (process_response(settings, channel) == Verdict::Success) {
            print("A szerver valaszolt!");
            return 1;
        }
        // A status that would come again ends the attempts: offerLine decides on the line.
        if (ended(channel) ||
            replyMeaning(channel.connection.replyStatus, channel.connection.asksToWait).verdict !=
                StatusVerdict::Retry)
            break;
        reconnectIfDue(Moment::AttemptOver, none, settings, channel);
    }
    return 0;
}

} // namespace gsm
