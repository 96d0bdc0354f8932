#include "pin_guard.h"
#include "run_end.h"
#include "serial_fuggv.h"
#include "test_hooks.h"
#include "text_scan.h"

#include <string>
#include <utility>

namespace gsm {

using internal::Decimal;
using internal::isSpace;
using internal::parseDecimal;
using internal::skipSpace;

namespace {

// The integer behind the activity tag (one optional space between), -1 when there is none.
int statusAfterCpasTag(std::string_view text) {
    constexpr std::string_view tag = vocabulary::activityTag;
    for (std::size_t pos = text.find(tag); pos != std::string_view::npos;
         pos = text.find(tag, pos + 1)) {
        std::size_t start = pos + tag.size();
        if (start < text.size() && text[start] == ' ')
            ++start;
        const Decimal status = parseDecimal(text, start);
        if (status.found)
            return status.value;
    }
    return -1;
}

// Sends a command and reads the two texts of an answer that may outgrow one window; prints
// them second first.
void showPairedAnswer(std::string_view command, std::string_view label, Channel& channel) {
    const Heard first = ask(channel, command);
    const Heard second = hearRest(channel);
    print(std::string(label) + second.shown + first.shown + "\n");
}

// Sends a command, waits 30 ms and tells whether the answer holds "OK".
bool acceptedAfterPause(std::string_view command, Channel& channel) {
    tell(channel, command);
    sleep(30);
    return isOK(hear(channel).text) == 1;
}

// A command's answer, collected until the rule decides it or the deadline.
Answer answerTo(std::string_view command, const DecisionRule& rule, unsigned seconds,
                Channel& channel) {
    const Deadline deadline = deadlineIn(seconds);
    tell(channel, command);
    return collect(channel, rule, "", deadline);
}

Answer finalAnswerTo(std::string_view command, unsigned seconds, Channel& channel) {
    return answerTo(command, vocabulary::finalAnswer, seconds, channel);
}

// The SIM refused the PIN: its own error code, or a plain ERROR after which it still waits for
// the PIN. Only then is the PIN wrong; a PIN taken for wrong by mistake must not be kept from
// the SIM.
bool pinRefused(const Answer& answer, const Settings& settings, Channel& channel) {
    if (holdsLine(answer.text, vocabulary::pinRefused))
        return true;
    if (decidingLine(answer.text, answer.decision) != "ERROR")
        return false;
    const Answer state = finalAnswerTo("AT+CPIN?\r", settings.pinTimeoutS, channel);
    print("\nPIN state = " + state.shown + "\n");
    return holdsLine(state.text, vocabulary::pinDemand);
}

void enterPin(const Settings& settings, Channel& channel) {
    if (pinRefusedBefore(settings.pin))
        endRunForRefusedPin(settings);
    const Answer answer =
        finalAnswerTo("AT+CPIN=" + settings.pin + "\r", settings.pinTimeoutS, channel);
    if (answer.decision.verdict != Verdict::Success) {
        if (pinRefused(answer, settings, channel)) {
            recordPinRefusal(settings.pin);
            print("Wrong PIN code");
            internal::endRun(settings, channel, "Wrong PIN code", 100, false);
        }
        constexpr std::string_view outcome = "Nothing delivered: the module did not take the PIN";
        print("\n" + std::string(outcome) + "\n");
        internal::endRun(settings, channel, outcome, 7, false);
    }
    print("\nPIN code is OK!");
    print("\nModul's activity status: READY(0)\n");
    if (acceptedAfterPause("AT+CMEE=1\r", channel))
        print("\nError reporting enabled!");
    if (acceptedAfterPause("AT+CIPSPRT=0\r", channel))
        print("\nCIPSEND prompt turned off!\n");
}

// The SIM waits for its PIN by its own state; when the answer names no state, by the activity
// status. A SIM that is ready never gets it.
bool pinWanted(std::string_view pinState, int activityStatus) {
    if (holdsLine(pinState, vocabulary::pinDemand))
        return true;
    return pinState.find(vocabulary::pinTag) == std::string_view::npos && activityStatus == 1;
}

// What follows the connection command's "OK". A result that came in the same window decides
// at once; otherwise the status read follows, and more windows while it is undecided.
Answer connectionResult(std::string_view acceptedWindow, const Deadline& deadline,
                        Channel& channel) {
    std::string early(acceptedWindow.substr(decide(vocabulary::commandAnswer, acceptedWindow).end));
    const Decision decision = decide(vocabulary::connectionResult, early);
    if (decision.verdict != Verdict::Undecided)
        return {early, decision, maskResponse(trimResponse(early), channel.secrets)};
    sleep(100);
    return collect(channel, vocabulary::connectionResult, std::move(early), deadline);
}

// The failures of one connect call, by where its attempts failed.
struct Counters {
    int context = 0;           // the GPRS context command
    int connectionCommand = 0; // the connection command's first answer
    int connection = 0;        // the connection's result
};

void logAnalysis(const Counters& counters, const Settings& settings, Channel& channel) {
    error("Analysis:\nThe value of contextCounter: " + std::to_string(counters.context) +
              "\nThe value of connectionCounter: " + std::to_string(counters.connection) +
              "\nThe value of connectionCommandCounter: " +
              std::to_string(counters.connectionCommand) + "\n\n\n",
          settings, channel);
}

// A connection kept from before (by a run that was killed, or an attempt that never ended) can
// still bring a late reply meant for another request: it is closed, never used.
void closeKept(Channel& channel) {
    print("Closing the connection kept from before\n");
    tell(channel, "AT+CIPCLOSE\r");
    print("Cipclose result: " + hear(channel).shown + "\n");
}

// A deactivated context takes no context command until it is shut. True once the shut was sent.
bool shutContext(const Settings& settings, Channel& channel) {
    const Answer shut =
        answerTo("AT+CIPSHUT\r", vocabulary::shutAnswer, settings.connectTimeoutS, channel);
    if (shut.decision.verdict != Verdict::Success)
        error("Shutting the GPRS context: " + shut.shown + "\n", settings, channel);
    channel.connection.deactivated = false;
    return true;
}

enum class Started { Connected, Failed, Undecided };

// The connection command and its result; a kept connection that the module reports is closed
// and the command sent once more.
Started startConnection(const Settings& settings, Channel& channel, Counters& counters) {
    const std::string connectionCommand =
        "AT+CIPSTART=\"TCP\",\"" + settings.serverAddress + "\",\"80\"\r";
    for (int tries = 0;; ++tries) {
        const Deadline deadline = deadlineIn(settings.connectTimeoutS);
        tell(channel, connectionCommand);
        sleep(100);
        Answer accepted = collect(channel, vocabulary::connectionCommand, "", deadline);
        if (accepted.decision.verdict == Verdict::Failure)
            hearTail(channel, accepted); // an ERROR may come with ALREADY CONNECT behind it
        print("\nAT+CIPSTART:" + accepted.shown + "\n");
        const bool firstTry = tries == 0;
        if (firstTry && holdsLine(accepted.text, vocabulary::alreadyConnected)) {
            closeKept(channel);
            continue;
        }
        if (!isOK(accepted.text)) {
            error("Connection command format: " + accepted.shown + "\n", settings, channel);
            ++counters.connectionCommand;
            return Started::Failed;
        }
        channel.connection.made = true; // the module may hold a connection from now on
        const Answer result = connectionResult(accepted.text, deadline, channel);
        print("CONNECTION STATUS: " + result.shown + "\n");
        if (result.decision.verdict == Verdict::Success)
            return Started::Connected;
        if (firstTry &&
            decidingLine(result.text, result.decision) == vocabulary::alreadyConnected) {
            closeKept(channel);
            continue;
        }
        error("Connection status: " + result.shown + "\n", settings, channel);
        ++counters.connection;
        return result.decision.verdict == Verdict::Undecided ? Started::Undecided : Started::Failed;
    }
}

} // namespace

// ---- Module start-up ----

// The integer after the answer's first word and white space; the word ends after 23 characters
// at the most, so that a longer one has its integer read from its rest.
int scanActivityStatus(std::string_view text) {
    constexpr std::size_t maxWord = 23;
    std::size_t pos = skipSpace(text, 0);
    if (pos < text.size()) {
        const std::size_t wordEnd = pos + maxWord;
        while (pos < text.size() && pos < wordEnd && !isSpace(text[pos]))
            ++pos;
        const Decimal status = parseDecimal(text, skipSpace(text, pos));
        if (status.found)
            return status.value;
    }
    // A module that echoes puts "AT+CPAS" first; its status then follows the tag.
    return statusAfterCpasTag(text);
}

int getPhoneStatus(Channel& channel) {
    print("\nGetting modul's activity status!");
    const int status = scanActivityStatus(ask(channel, "AT+CPAS\r").text);
    print("\nModul's activity status: " + std::to_string(status) + "\n");
    return status;
}

void initModul(const Settings& settings, Channel& channel) {
    print("Modul configuration is started!\n");
    showPairedAnswer("AT+CBC\r", "Akku: ", channel);
    showPairedAnswer("at+cgmi\r", "Gyarto: ", channel);
    print("Activity status: " + ask(channel, "at+cpas\r").shown + "\n");

    const Answer pinState = finalAnswerTo("AT+CPIN?\r", settings.pinTimeoutS, channel);
    print("\nPIN state = " + pinState.shown + "\n");
    if (pinState.text.find(vocabulary::pukDemand) != std::string::npos) {
        // Nothing of "tosend.txt" is delivered: a batch file must not take that for success.
        print("Meg kell adni a PUK-kodot\n");
        constexpr std::string_view outcome = "Nothing delivered: the SIM needs its PUK";
        print(std::string(outcome) + "\n");
        internal::endRun(settings, channel, outcome, 7, false);
    }
    if (pinWanted(pinState.text, getPhoneStatus(channel)))
        enterPin(settings, channel);
    channel.connection.restarted = false; // what the start-up itself heard
}

// ---- GPRS connection ----

int connect(int attempts, const Settings& settings, Channel& channel) {
    const std::string contextCommand = "AT+CIPCSGP=1," + settings.apn + "\r";
    Counters counters;
    bool shut = false;
    const bool afterLoss = !channel.connection.lost.empty() || channel.connection.doubtful;
    bool contextRefused = false;
    bool undecided = false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (platform::portGone(channel.port) || restartDue(channel))
            return 0; // no attempt can reach a device that went away or is not started
        if (undecided)
            closeKept(channel);
        undecided = false;
        if (!shut && (channel.connection.deactivated || (afterLoss && contextRefused)))
            shut = shutContext(settings, channel);
        sleep(100);
        tell(channel, contextCommand);
        sleep(100);
        const Heard context = hear(channel);
        // Refused: the module said no; a silent one refused nothing.
        contextRefused = decide(vocabulary::finalAnswer, context.text).verdict == Verdict::Failure;
        if (!isOK(context.text)) {
            error("\nSetting PDP context:" + context.shown + "\n", settings, channel);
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
        case Started::Failed:
            break;
        }
    }
    logAnalysis(counters, settings, channel);
    return 0;
}

int connected(Channel& channel) {
    return ask(channel, "AT+CIPSTATUS\r").text == vocabulary::connectedAnswer ? 1 : 0;
}

} // namespace gsm
