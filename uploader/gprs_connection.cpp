#include "channel/console.h"
#include "serial_fuggv.h"
#include "startup.h"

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
    show(channel, "Closing the connection kept from before\n");
    show(channel, "Cipclose result: " + ask(channel, vocabulary::connectionClose).shown + "\n");
}

// A deactivated context takes no context command until it is shut. True once the shut was sent.
bool shutContext(const Settings& settings, Channel& channel) {
    const Answer shut = answerTo(channel, vocabulary::contextShut, settings.connectTimeoutS);
    if (shut.decision.verdict != Verdict::Success)
        error("Shutting the GPRS context: " + shut.shown + "\n", channel);
    noteContextShut(channel);
    return true;
}

enum class Started { Connected, Refused, Failed, Undecided };

// The connection command and its result; a kept connection that the module reports is closed
// and the command sent once more.
Started startConnection(const Settings& settings, Channel& channel, Counters& counters) {
    const std::string connectionCommand =
        commandText(vocabulary::connectionStart, "\"TCP\",\"" + settings.serverAddress + "\",\"" +
                                                     std::to_string(settings.serverPort) + "\"");
    for (int tries = 0; !ended(channel); ++tries) {
        const Deadline deadline = deadlineIn(channel, settings.connectTimeoutS);
        tell(channel, connectionCommand);
        sleep(channel, 100);
        Answer accepted = collect(channel, *vocabulary::connectionStart.answer, "", deadline);
        if (ended(channel))
            break;
        noteNetworkAnswer(channel, NetworkCommand::Connection, accepted.text, accepted.decision);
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
        noteConnectionOpened(channel);
        const Answer result = connectionResult(accepted.text, deadline, channel);
        show(channel, "CONNECTION STATUS: " + result.shown + "\n");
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

// One connect call's attempts so far.
struct Attempts {
    Counters counters;
    bool shut = false;      // the context was shut during the call
    bool afterLoss = false; // the call makes a connection that was lost or doubtful
    bool refused = false;   // the context or the connection command, at the last attempt
    bool undecided = false; // the last connection attempt passed its time undecided
};

// The context command, then the connection command and its result; Failed also when the run
// ends meanwhile.
Started attemptConnection(const std::string& contextCommand, Attempts& course,
                          const Settings& settings, Channel& channel) {
    if (course.undecided)
        closeKept(channel);
    if (!course.shut && (channel.connection.deactivated || (course.afterLoss && course.refused)))
        course.shut = shutContext(settings, channel);
    sleep(channel, 100);
    tell(channel, contextCommand);
    sleep(channel, 100);
    const Heard context = hear(channel);
    const Decision decision = decide(*vocabulary::contextSetting.answer, context.text);
    noteNetworkAnswer(channel, NetworkCommand::Context, context.text, decision);
    // Refused: the module said no; a silent one refused nothing.
    course.refused = decision.verdict == Verdict::Failure;
    if (!isOK(context.text)) {
        error("\nSetting PDP context:" + context.shown + "\n", channel);
        ++course.counters.context;
        return Started::Failed;
    }
    return startConnection(settings, channel, course.counters);
}

// In fast mode attempts refused at once would be used up before a network that is still
// attaching takes the module: each lasts at least as long as windows mode's with a silent module
// (two 100 ms waits and one whole read window).
void paceAttempt(std::uint64_t startedMs, Channel& channel) {
    constexpr std::uint64_t shortestAttemptMs = 100 + 100 + readWindowMs;
    const std::uint64_t spentMs = channel.line->nowMs() - startedMs;
    if (channel.mode == ReadMode::Fast && spentMs < shortestAttemptMs)
        sleep(channel, static_cast<std::uint32_t>(shortestAttemptMs - spentMs));
}

} // namespace

int connect(int attempts, const Settings& settings, Channel& channel) {
    const std::string contextCommand = commandText(vocabulary::contextSetting, settings.apn);
    Attempts course;
    course.afterLoss = !channel.connection.lost.empty() || channel.connection.doubtful;
    for (int made = 0; made < attempts;) {
        if (deviceGone(channel))
            return 0; // no attempt can reach a device that went away
        askIfRestarted(channel);
        if (channel.connection.restarted && !restartDue(channel)) {
            // One restart more than the run's few: it could only go on failing.
            noteEnd(channel, RunEnd::stopped(7, "Stopped: the module keeps restarting"));
            return 0;
        }
        if (restartDue(channel)) {
            startAgain(settings, channel);
            course.undecided = false; // the module holds no connection now
        }
        if (ended(channel))
            return 0;
        const std::uint64_t startedMs = channel.line->nowMs();
        const Started started = attemptConnection(contextCommand, course, settings, channel);
        if (ended(channel))
            return 0;
        if (started == Started::Connected) {
            noteConnected(channel);
            return 1;
        }
        course.undecided = started == Started::Undecided;
        course.refused = course.refused || started == Started::Refused;
        // An attempt that a restart cut short is made again once the module is started: a few
        // times a run at the most.
        if (!restartDue(channel)) {
            ++made;
            paceAttempt(startedMs, channel);
        }
    }
    logAnalysis(course.counters, channel);
    return 0;
}

int connected(Channel& channel) {
    return ask(channel, vocabulary::connectionState).text == vocabulary::connectedAnswer ? 1 : 0;
}

} // namespace gsm
