#include "console.h"
#include "serial_fuggv.h"

#include <string>
#include <utility>

namespace gsm {

namespace {

// What follows the connection command's "OK". A result that came in the same window decides
// at once; otherwise the status read follows, and more windows while it is undecided.
Answer connectionResult(std::string_view acceptedWindow, const Deadline& deadline,
                        Channel& channel) {
    std::string early(acceptedWindow.substr(decide(vocabulary::commandAnswer, acceptedWindow).end));
    const Decision decision = decide(vocabulary::connectionResult, early);
    if (decision.verdict != Verdict::Undecided)
        return {early, decision, shownOf(channel, early)};
    sleep(channel, 100);
    return collect(channel, vocabulary::connectionResult, std::move(early), deadline);
}

// The failures of one connect call, by where its attempts failed.
struct Counters {
    int context = 0;           // the GPRS context command
    int connectionCommand = 0; // the connection command's first answer
    int connection = 0;        // the connection's result
};

void logAnalysis(const Counters& counters, Channel& channel) {
    error("Analysis:\nThe value of contextCounter: " + std::to_string(counters.context) +
              "\nThe value of connectionCounter: " + std::to_string(counters.connection) +
              "\nThe value of connectionCommandCounter: " +
              std::to_string(counters.connectionCommand) + "\n\n\n",
          channel);
}

// A connection kept from before (by a run that was killed, or an attempt that never ended) can
// still bring a late reply meant for another request: it is closed, never used.
void closeKept(Channel& channel) {
    print("Closing the connection kept from before\n");
    tell(channel, "AT+CIPCLOSE\r");
    const Heard result = hear(channel);
    if (!ended(channel))
        print("Cipclose result: " + result.shown + "\n");
}

// A deactivated context takes no context command until it is shut. True once the shut was sent.
bool shutContext(const Settings& settings, Channel& channel) {
    const Answer shut =
        answerTo(channel, "AT+CIPSHUT\r", vocabulary::shutAnswer, settings.connectTimeoutS);
    if (ended(channel))
        return false;
    if (shut.decision.verdict != Verdict::Success)
        error("Shutting the GPRS context: " + shut.shown + "\n", channel);
    channel.connection.deactivated = false;
    return true;
}

enum class Started { Connected, Refused, Failed, Undecided };

// The connection command and its result; a kept connection that the module reports is closed
// and the command sent once more.
Started startConnection(const Settings& settings, Channel& channel, Counters& counters) {
    const std::string connectionCommand =
        "AT+CIPSTART=\"TCP\",\"" + settings.serverAddress + "\",\"80\"\r";
    for (int tries = 0; !ended(channel); ++tries) {
        const Deadline deadline = deadlineIn(channel, settings.connectTimeoutS);
        tell(channel, connectionCommand);
        if (ended(channel))
            break;
        sleep(channel, 100);
        Answer accepted = collect(channel, vocabulary::connectionCommand, "", deadline);
        if (ended(channel))
            break;
        if (accepted.decision.verdict == Verdict::Failure)
            hearTail(channel, accepted); // an ERROR may come with ALREADY CONNECT behind it
        print("\nAT+CIPSTART:" + accepted.shown + "\n");
        const bool firstTry = tries == 0;
        if (firstTry && holdsLine(accepted.text, vocabulary::alreadyConnected)) {
            closeKept(channel);
            continue;
        }
        if (!isOK(accepted.text)) {
            error("Connection command format: " + accepted.shown + "\n", channel);
            ++counters.connectionCommand;
            return Started::Refused;
        }
        channel.connection.made = true; // the module may hold a connection from now on
        const Answer result = connectionResult(accepted.text, deadline, channel);
        if (ended(channel))
            break;
        print("CONNECTION STATUS: " + result.shown + "\n");
        if (result.decision.verdict == Verdict::Success)
            return Started::Connected;
        if (firstTry &&
            decidingLine(result.text, result.decision) == vocabulary::alreadyConnected) {
            closeKept(channel);
            continue;
        }
        error("Connection status: " + result.shown + "\n", channel);
        ++counters.connection;
        return result.decision.verdict == Verdict::Undecided ? Started::Undecided : Started::Failed;
    }
    return Started::Failed;
}

} // namespace

int connect(int attempts, const Settings& settings, Channel& channel) {
    const std::string contextCommand = "AT+CIPCSGP=1," + settings.apn + "\r";
    Counters counters;
    bool shut = false;
    const bool afterLoss = !channel.connection.lost.empty() || channel.connection.doubtful;
    bool refused = false; // the context or the connection command, at the last attempt
    bool undecided = false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (ended(channel) || deviceGone(channel) || restartDue(channel))
            return 0; // no attempt can reach a device that went away or is not started
        if (undecided)
            closeKept(channel);
        undecided = false;
        if (!shut && (channel.connection.deactivated || (afterLoss && refused)))
            shut = shutContext(settings, channel);
        if (ended(channel))
            return 0;
        sleep(channel, 100);
        tell(channel, contextCommand);
        if (ended(channel))
            return 0;
        sleep(channel, 100);
        const Heard context = hear(channel);
        if (ended(channel))
            return 0;
        // Refused: the module said no; a silent one refused nothing.
        refused = decide(vocabulary::finalAnswer, context.text).verdict == Verdict::Failure;
        if (!isOK(context.text)) {
            error("\nSetting PDP context:" + context.shown + "\n", channel);
            ++counters.context;
            continue;
        }
        switch (startConnection(settings, channel, counters)) {
        case Started::Connected: {
            Connection made;
            made.made = true;
            channel.connection = made;
            ++channel.connections;
            return 1;
        }
        case Started::Undecided:
            undecided = true;
            break;
        case Started::Refused:
            refused = true;
            break;
        case Started::Failed:
            break;
        }
    }
    if (!ended(channel))
        logAnalysis(counters, channel);
    return 0;
}

int connected(Channel& channel) {
    return ask(channel, "AT+CIPSTATUS\r").text == vocabulary::connectedAnswer ? 1 : 0;
}

} // namespace gsm
